// Socket primitives with time-outs in seconds, name resolution with the host cache, and the text
// tests that tell an IP literal or a loopback address from a host name.
//
// Time-outs, in seconds: -1 waits without limit; 0 does not wait; n > 0 waits at most n seconds.
// Waits use poll() (descriptors may pass 1024); sends use MSG_NOSIGNAL.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/unique_fd.h"

class CSocketBase {
public:
    virtual ~CSocketBase() = default;
    // 1 when exactly one byte arrived within the time-out.
    virtual int ReadByte(int sock, uint8_t* out, int seconds);
    // which: 0 both, 1 receive only, 2 send only.
    virtual void SetTimeouts(int sock, int seconds, int which);
    virtual int Recv(int sock, void* buffer, int size, int seconds);
    virtual int RecvFrom(int sock, void* buffer, int size, sockaddr* from, socklen_t* fromLen, int seconds);
    virtual int SendAll(int sock, const void* data, int length, int seconds);
    virtual int SendTo(int sock, const void* data, int length, const sockaddr* to, socklen_t toLen, int seconds);
};

// One receive after waiting for readability: > 0 bytes; 0 on time-out; -1 on end of stream or error.
int RecvWithTimeout(int sock, void* buffer, int size, int seconds);
int RecvFromWithTimeout(int sock, void* buffer, int size, sockaddr* from, socklen_t* fromLen, int seconds);
// A datagram without blocking once ready, waiting up to seconds for one (0: no wait, < 0: no
// limit): its length, with the sender in from; 0 when none came in time or the wait or receive
// was interrupted; -1 on error.
int ReceiveDatagramWithin(int sock, void* buffer, int size, int seconds, sockaddr_in& from);
// Exactly `size` bytes, however TCP splits them, each wait bounded by `seconds`: returns size, or
// -1 on time-out, end of stream or error.
int RecvExact(int sock, void* buffer, int size, int seconds);
// Sends everything: returns length; on a time-out the bytes sent so far, with errno ETIMEDOUT
// (callers treat any result other than length as failure); -1 on error.
int SendAllWithTimeout(int sock, const void* data, int length, int seconds);
// The same with the limit in milliseconds, counted from the last progress (bytes the socket took,
// or bytes that left its send queue for the peer), and a wait that ends
// early (errno ECANCELED, the bytes sent so far) once `goOn` says no; it is asked at least every
// `checkMs` while the socket takes nothing.
int SendAllWithin(int sock, const void* data, int length, int ms, int checkMs, const std::function<bool()>& goOn);
int SendToWithTimeout(int sock, const void* data, int length, const sockaddr* to, socklen_t toLen, int seconds);
// After a non-blocking connect: 0 when connected, -1 on failure or time-out.
int WaitConnect(int sock, int seconds);
// Connects the socket and, when it is non-blocking, waits at most timeoutMs for the connection.
// False when it failed or did not complete in time (errno tells which).
bool ConnectWithin(int sock, const sockaddr_in& address, int timeoutMs);
void SetNoDelay(int sock);
bool SetBlocking(int sock, bool blocking);
// Closing the socket then resets the connection (SO_LINGER 0) instead of ending it in order, so
// the peer cannot take a stream that was cut for a whole one.
void SetResetOnClose(int sock);
// The pending error of the socket (SO_ERROR), or errno when it cannot be read.
int PendingSocketError(int sock);

// IPv4 socket address of host (dotted text, cached name, or the system resolver) and port.
// With a cancel flag the name goes to the cancellable resolver (platform/name_lookup.h): once
// the flag is set the lookup ends at once with 0 and nothing is stored.
int ResolveServerAddress(uint16_t port, sockaddr_in* out, const char* host, const std::atomic<bool>* cancel = nullptr);
int ResolveHost(const char* host, std::string& outAddress, const std::atomic<bool>* cancel = nullptr);

// The host cache: name -> dotted IPv4 text, valid for two days.
inline constexpr int64_t kHostCacheValiditySeconds = 172800;
bool DnsCacheContains(const std::string& host);
int DnsCacheLookup(const std::string& host, std::string& outAddress);
void DnsCacheStore(const std::string& host, const std::string& address);
// The same with the clock given, for tests.
int DnsCacheLookupAt(const std::string& host, std::string& outAddress, int64_t now);
void DnsCacheStoreAt(const std::string& host, const std::string& address, int64_t now);
// Forgets every entry; for tests.
void DnsCacheClear();

// The DNS client classes' socket record and helpers.
struct SocketClient {
    UniqueFd sock;
    int lastError = 0;
    sockaddr_in peer{};
};
void CloseSocketClient(SocketClient& client);
int RecvLength16(SocketClient& client, uint16_t* outLength);
// Connects the client's socket (a connect cut short by a signal is tried again): 1 with the
// peer set, else 0 with the error kept.
int ConnectClientTo(SocketClient& client, const sockaddr_in& address);
int ConnectSocket(SocketClient& client, const wchar_t* host, uint16_t port);
void SetSocketTimeouts3000(SocketClient& client);
int RecvFromAny(SocketClient& client, void* buffer, int size);
int MakeSockaddr(SocketClient& client, sockaddr_in* out, const wchar_t* host, uint16_t port);
int BindAny(SocketClient& client);

bool IsLoopbackHost(const wchar_t* text);
bool IsLoopbackAddressRecord(const uint8_t address[4]);
bool IsHostLiteral(const char* text);
bool IsHostLiteralW(const wchar_t* text);
// Dotted IPv4 text to network-order address; false for anything else.
bool ParseDottedIPv4(const char* text, in_addr* out);
