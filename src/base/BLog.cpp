#include "base/BLog.h"

#include "base/BAssert.h"

#include <pthread.h>

#include <cstdio>

BLogGlobal blog_global;

namespace {

pthread_mutex_t g_mutex;

// Channels no module of the engine logs on keep this name.
const char kUnused[] = "unused";

struct BuiltinChannel {
    int index;
    const char* name;
    int level;
};

const BuiltinChannel kBuiltin[] = {
    {BLOG_CHANNEL_tun2socks, "tun2socks", BLOG_INFO},
    {BLOG_CHANNEL_BReactor, "BReactor", BLOG_NOTICE},
    {BLOG_CHANNEL_BSignal, "BSignal", BLOG_NOTICE},
    {BLOG_CHANNEL_BSocksClient, "BSocksClient", BLOG_INFO},
    {BLOG_CHANNEL_PacketProtoDecoder, "PacketProtoDecoder", BLOG_INFO},
    {BLOG_CHANNEL_BTap, "BTap", BLOG_INFO},
    {BLOG_CHANNEL_UdpGwClient, "UdpGwClient", BLOG_INFO},
    {BLOG_CHANNEL_SocksUdpGwClient, "SocksUdpGwClient", BLOG_INFO},
    {BLOG_CHANNEL_BNetwork, "BNetwork", BLOG_INFO},
    {BLOG_CHANNEL_BConnection, "BConnection", BLOG_INFO},
};

}  // namespace

void log_output_discard(int channel, int level, const char* line) {
    (void)channel;
    (void)level;
    (void)line;
}

void log_free_discard(void) {
}

void BLog_GlobalInit(void) {
    for (int i = 0; i < BLOG_NUM_CHANNELS; i++) {
        blog_global.channels[i].name = kUnused;
        blog_global.channels[i].level = BLOG_INFO;
    }
    for (const BuiltinChannel& c : kBuiltin) {
        blog_global.channels[c.index].name = c.name;
        blog_global.channels[c.index].level = c.level;
    }
    blog_global.output = log_output_discard;
    blog_global.has_output = 0;
    blog_global.free_func = log_free_discard;
    blog_global.buffer[0] = '\0';
    blog_global.used = 0;
    blog_global.logging = 0;
    BASSERT_FORCE_SRC(pthread_mutex_init(&g_mutex, nullptr) == 0, "base\\BLog");
    blog_global.enabled = 1;
}

void BLog_GlobalFree(void) {
    if (!blog_global.enabled) return;
    pthread_mutex_destroy(&g_mutex);
    blog_global.enabled = 0;
    blog_global.free_func();
}

void BLog_SetOutput(BLog_output_func output, BLog_free_func free_func) {
    blog_global.output = output ? output : log_output_discard;
    // The engine logs two lines per datagram at its default level: formatting them only to throw
    // them away cost more than the datagram's own work.
    blog_global.has_output = output != nullptr;
    blog_global.free_func = free_func ? free_func : log_free_discard;
}

const char* BLog_ChannelName(int channel) {
    if (channel < 0 || channel >= BLOG_NUM_CHANNELS) return kUnused;
    return blog_global.channels[channel].name ? blog_global.channels[channel].name : kUnused;
}

int BLog_GetChannelLevel(int channel) {
    if (channel < 0 || channel >= BLOG_NUM_CHANNELS) return BLOG_NONE;
    return blog_global.channels[channel].level;
}

void BLog_SetChannelLoglevel(int channel, int level) {
    if (channel < 0 || channel >= BLOG_NUM_CHANNELS) return;
    blog_global.channels[channel].level = level;
}

void BLog_Begin(void) {
    BASSERT(blog_global.enabled);
    pthread_mutex_lock(&g_mutex);
    blog_global.logging = 1;
}

void BLog_AppendTextV(const char* fmt, va_list ap) {
    const int free_space = BLOG_BUFFER_SIZE - blog_global.used;
    if (free_space <= 1) return;
    const int w = std::vsnprintf(blog_global.buffer + blog_global.used, free_space, fmt, ap);
    if (w < 0) {
        blog_global.buffer[blog_global.used] = '\0';
        return;
    }
    if (w >= free_space) {
        // cut: the buffer is full up to its terminating zero
        blog_global.used = BLOG_BUFFER_SIZE - 1;
    } else {
        blog_global.used += w;
    }
}

void BLog_AppendText(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    BLog_AppendTextV(fmt, ap);
    va_end(ap);
}

void BLog_Finish(int channel, int level) {
    blog_global.output(channel, level, blog_global.buffer);
    blog_global.logging = 0;
    blog_global.used = 0;
    blog_global.buffer[0] = '\0';
    pthread_mutex_unlock(&g_mutex);
}

void BLog_WriteV(int level, int channel, const char* fmt, va_list ap) {
    if (!BLog_WouldLog(channel, level)) return;
    BLog_Begin();
    BLog_AppendTextV(fmt, ap);
    BLog_Finish(channel, level);
}

void BLog_Write(int level, int channel, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    BLog_WriteV(level, channel, fmt, ap);
    va_end(ap);
}
