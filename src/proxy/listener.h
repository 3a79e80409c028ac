// The local SOCKS service: one listening socket on 127.0.0.1, one accept thread, and one
// thread per accepted connection running the session object that fits the current node.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "proxy/socket_util.h"

class CNodeInfo;
class CSocksClient;

enum ListenerError : int32_t {
    kListenerNoError = 0,
    kListenerBindFailed = 1,
    kListenerSocketFailed = 2,
    kListenerListenFailed = 3,
    kListenerThreadFailed = 4,
};

// A connection is refused while more than this many sessions of its local user exist (the user
// owning the client's socket, as the kernel's socket tables tell it), so one user's sessions never
// refuse another's; connections whose user cannot be told share one such limit of their own.  A
// connection whose client has closed it before it is taken is closed at once, counted for no one.
inline constexpr size_t kMaxUserSessionThreads = 500;
// ...and while more than this many exist in all: every session is a thread and descriptors.
inline constexpr size_t kMaxSessionThreads = 2000;
inline constexpr uid_t kUnknownSessionUser = static_cast<uid_t>(-1);
inline constexpr size_t kSessionThreadStackSize = 307200;
// Back-off after an accept error that may pass (no descriptors, no memory, aborted connection).
inline constexpr int kAcceptBackoffMs = 100;

class CListener : public CSocketBase {
public:
    CListener() = default;
    // Stops the accept thread (which closes the listening socket) when it runs.
    ~CListener() override;
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;

    // Binds 127.0.0.1 at the listen port of LocalProxyConfig (or the next free ones with the
    // auto-port flag), listens and starts the accept thread.  On success the listen port holds
    // the port bound.  1 or 0; lastError tells why.
    int Start();
    // Wakes the accept thread and waits for it; the accept thread closes the listening socket.
    void Stop();
    bool IsOpen() const { return listenSock.load() >= 0; }

    // -1 while closed.  The accept thread owns the socket and closes it; this is its number.
    std::atomic<int> listenSock{-1};
    int32_t reserved = 0;
    uint8_t autoPort = 1;
    std::atomic<int32_t> lastError{kListenerNoError};
    // errno of the step that failed.
    std::atomic<int> lastErrno{0};
    int32_t portTries = 100;
    // Written by Stop to end the accept thread.
    UniqueFd wakeFd;

private:
    std::mutex mutex_;
    std::thread acceptThread_;
};

class CSSManager : public CListener {};

extern CSSManager g_listener;

int StartListener();
void AcceptThread(CListener* listener);
// Thread procedure of every session thread; its argument is the session context.
void* SessionThread(void* context);

// The session-thread registry: thread id -> thread and the local user it serves.  Its size is the
// number of session threads alive.  It is never destroyed, so threads still running at process
// exit find it intact.
void RegisterThread(uint32_t id, pthread_t handle, uid_t user = kUnknownSessionUser);
void UnregisterThread(uint32_t id);
size_t GetSessionThreadCount();
size_t GetSessionThreadCountOfUser(uid_t user);
// Waits until no session thread is left; false when some are still there after timeoutMs.
bool WaitForSessionThreads(int timeoutMs);

// The session object for a node, by its type: SOCKS4 and SOCKS5 nodes get a CS45CLient,
// Shadowsocks and ShadowsocksR nodes a CSSRCLient.  Any other type gets null and the connection
// is closed.
CSocksClient* CreateSessionForNode(CNodeInfo* node, int sock, const std::string& localUser,
                                   const std::string& localPassword);
