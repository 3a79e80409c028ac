// Engine logging: one channel per module, each with its own level; lines are formatted under one
// lock into a shared 2048-byte buffer and handed to the output function.  The program installs a
// discarding output, so nothing is written; tests install their own to see the lines.
#pragma once

#include <cstdarg>

enum {
    BLOG_NONE = 0,
    BLOG_ERROR = 1,
    BLOG_WARNING = 2,
    BLOG_NOTICE = 3,
    BLOG_INFO = 4,
    BLOG_DEBUG = 5,
};

// Channel numbers (indexes into the channel table).
enum {
    BLOG_CHANNEL_tun2socks = 3,
    BLOG_CHANNEL_BReactor = 49,
    BLOG_CHANNEL_BSignal = 50,
    BLOG_CHANNEL_BSocksClient = 57,
    BLOG_CHANNEL_PacketProtoDecoder = 65,
    BLOG_CHANNEL_BTap = 78,
    BLOG_CHANNEL_UdpGwClient = 89,
    BLOG_CHANNEL_SocksUdpGwClient = 90,
    BLOG_CHANNEL_BNetwork = 91,
    BLOG_CHANNEL_BConnection = 92,
    BLOG_NUM_CHANNELS = 147,
};

enum { BLOG_BUFFER_SIZE = 2048 };

typedef void (*BLog_output_func)(int channel, int level, const char* line);
typedef void (*BLog_free_func)(void);

// The program's output and free functions: both do nothing.
void log_output_discard(int channel, int level, const char* line);
void log_free_discard(void);

struct BLogChannel {
    const char* name;
    int level;
};

// Process-wide log state (engine thread in practice; every write happens under the mutex).
struct BLogGlobal {
    int enabled;
    int has_output;  // an output other than the discarding one: only then is anything formatted
    BLogChannel channels[BLOG_NUM_CHANNELS];
    BLog_output_func output;
    BLog_free_func free_func;
    char buffer[BLOG_BUFFER_SIZE];
    int used;
    int logging;
};
extern BLogGlobal blog_global;

// Enables logging with the built-in channel table and the discarding output.
void BLog_GlobalInit(void);
// Teardown: destroys the mutex, disables logging, calls the free function.
void BLog_GlobalFree(void);
// Replaces the output and free functions (after BLog_GlobalInit).
void BLog_SetOutput(BLog_output_func output, BLog_free_func free_func);

const char* BLog_ChannelName(int channel);
int BLog_GetChannelLevel(int channel);
void BLog_SetChannelLoglevel(int channel, int level);

// One comparison: would a message of this level on this channel be formatted?
inline bool BLog_WouldLog(int channel, int level) {
    return blog_global.enabled && blog_global.has_output && channel >= 0 && channel < BLOG_NUM_CHANNELS &&
           level <= blog_global.channels[channel].level;
}

// A whole line: formatted under the mutex and passed to the output function.
void BLog_Write(int level, int channel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void BLog_WriteV(int level, int channel, const char* fmt, va_list ap);

// Building a line from pieces (e.g. a prefix and a message): Begin takes the mutex, Append adds
// text to the line buffer, Finish passes the line to the output and releases the mutex.  Only call
// these after BLog_WouldLog returned true.
void BLog_Begin(void);
void BLog_AppendText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void BLog_AppendTextV(const char* fmt, va_list ap);
void BLog_Finish(int channel, int level);

// In a module: #define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_<name>, then BLog(BLOG_ERROR, "...").
#define BLog(level, ...)                                                                                          \
    do {                                                                                                          \
        if (BLog_WouldLog(BLOG_CURRENT_CHANNEL, (level))) BLog_Write((level), BLOG_CURRENT_CHANNEL, __VA_ARGS__); \
    } while (0)
