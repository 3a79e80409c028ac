#include "proxy/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <new>
#include <optional>

#include "platform/socket_owner.h"
#include "platform/thread_start.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/s45_client.h"
#include "proxy/ssr_client.h"
#include "proxy/testing.h"

CSSManager g_listener;

namespace {

struct SessionContext {
    CListener* listener;
    int sock;
    uint32_t threadId;
    uid_t user;
};

struct SessionThreadEntry {
    pthread_t handle;
    uid_t user;
};

struct SessionRegistry {
    std::mutex mutex;
    std::condition_variable emptied;
    std::map<uint32_t, SessionThreadEntry> threads;
    // Sessions of each local user; users without any are not kept.
    std::map<uid_t, size_t> perUser;

    // Under the mutex.
    void Add(uint32_t id, pthread_t handle, uid_t user) {
        const auto [at, added] = threads.insert_or_assign(id, SessionThreadEntry{handle, user});
        if (added) ++perUser[user];
    }
};

std::atomic<size_t> g_maxUserSessionsForTest{0};
std::atomic<size_t> g_maxSessionsForTest{0};

size_t MaxUserSessions() {
    const size_t set = g_maxUserSessionsForTest.load();
    return set > 0 ? set : kMaxUserSessionThreads;
}

size_t MaxSessions() {
    const size_t set = g_maxSessionsForTest.load();
    return set > 0 ? set : kMaxSessionThreads;
}

// Deliberately never destroyed: detached session threads may still unregister while the
// process exits.
SessionRegistry& Registry() {
    static SessionRegistry* registry = new SessionRegistry;
    return *registry;
}

std::atomic<uint32_t> g_nextThreadId{1};

uint32_t NextThreadId() {
    uint32_t id = g_nextThreadId.fetch_add(1);
    if (id == 0) id = g_nextThreadId.fetch_add(1);
    return id;
}

// "address:port" of the local client, for the log.
std::string PeerText(int sock) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return "?";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// True when Stop woke us during the wait.
bool WaitForWake(int wakeFd, int ms) {
    pollfd p{wakeFd, POLLIN, 0};
    return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

// Who made an accepted connection, as far as the kernel can tell.
struct ClientOwner {
    enum Kind {
        kUser,     // uid: the user owning the client's socket
        kUnknown,  // the kernel could not be asked
        kGone,     // the client has closed or reset its socket: no one owns it any more
    } kind;
    uid_t uid;
};

// The owner of the client's end of the accepted connection.  A socket its process has closed
// lingers a while without an owner (it has no inode then, and reads as root's, or for a moment
// still as its maker's): a client gone before we look is never taken for the user that names.
ClientOwner ClientUser(int sock) {
    sockaddr_in peer{}, local{};
    socklen_t peerLength = sizeof(peer), localLength = sizeof(local);
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return {errno == ENOTCONN ? ClientOwner::kGone : ClientOwner::kUnknown, kUnknownSessionUser};
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || peer.sin_family != AF_INET)
        return {ClientOwner::kUnknown, kUnknownSessionUser};
    const std::optional<platform::SocketRecord> client = platform::TcpSocketReached(peer, local);
    if (!client) return {ClientOwner::kUnknown, kUnknownSessionUser};
    if (client->inode == 0) return {ClientOwner::kGone, kUnknownSessionUser};
    return {ClientOwner::kUser, client->uid};
}

enum class Admission { kStarted, kUserLimit, kTotalLimit, kNoThread };

// Starts the session thread registered before it runs (the registry lock is held across the
// limits' check and the creation, so no other accept counts between them and the thread cannot
// unregister first).
Admission StartSessionThread(CListener* listener, int sock, uid_t user) {
    auto* context = static_cast<SessionContext*>(PrivateHeapAlloc(sizeof(SessionContext)));
    if (context == nullptr) return Admission::kNoThread;
    context->listener = listener;
    context->sock = sock;
    context->threadId = NextThreadId();
    context->user = user;
    const uint32_t id = context->threadId;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        PrivateHeapFree(context);
        return Admission::kNoThread;
    }
    pthread_attr_setstacksize(&attr, kSessionThreadStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    SessionRegistry& registry = Registry();
    Admission admission = Admission::kNoThread;
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        const auto mine = registry.perUser.find(user);
        if (mine != registry.perUser.end() && mine->second > MaxUserSessions()) {
            admission = Admission::kUserLimit;
        } else if (registry.threads.size() > MaxSessions()) {
            admission = Admission::kTotalLimit;
        } else {
            pthread_t thread{};
            if (platform::StartPthread(&thread, &attr, SessionThread, context) == 0) {
                registry.Add(id, thread, user);
                admission = Admission::kStarted;
            }
        }
    }
    pthread_attr_destroy(&attr);
    if (admission != Admission::kStarted) PrivateHeapFree(context);
    return admission;
}

}  // namespace

// ---- Registry ----

void RegisterThread(uint32_t id, pthread_t handle, uid_t user) {
    SessionRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.Add(id, handle, user);
}

void UnregisterThread(uint32_t id) {
    SessionRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    const auto entry = registry.threads.find(id);
    if (entry == registry.threads.end()) return;
    const auto count = registry.perUser.find(entry->second.user);
    if (count != registry.perUser.end() && --count->second == 0) registry.perUser.erase(count);
    registry.threads.erase(entry);
    if (registry.threads.empty()) registry.emptied.notify_all();
}

size_t GetSessionThreadCount() {
    SessionRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    return registry.threads.size();
}

size_t GetSessionThreadCountOfUser(uid_t user) {
    SessionRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    const auto count = registry.perUser.find(user);
    return count != registry.perUser.end() ? count->second : 0;
}

void SetSessionLimitsForTest(size_t perUser, size_t total) {
    g_maxUserSessionsForTest = perUser;
    g_maxSessionsForTest = total;
}

bool WaitForSessionThreads(int timeoutMs) {
    SessionRegistry& registry = Registry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    return registry.emptied.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return registry.threads.empty(); });
}

// ---- Sessions ----

CSocksClient* CreateSessionForNode(CNodeInfo* node, int sock, const std::string& localUser,
                                   const std::string& localPassword) {
    if (node == nullptr) return nullptr;
    switch (node->GetType()) {
    case kNodeTypeSocks4:
    case kNodeTypeSocks5: return new (std::nothrow) CS45CLient(sock, localUser.c_str(), localPassword.c_str(), node);
    case kNodeTypeShadowsocks:
        return new (std::nothrow) CSSRCLient(sock, localUser.c_str(), localPassword.c_str(), node);
    default:
        // HTTP and unknown types are not served.
        return nullptr;
    }
}

void* SessionThread(void* arg) {
    auto* context = static_cast<SessionContext*>(arg);
    if (context == nullptr) return nullptr;
    UniqueFd sock(context->sock);
    const uint32_t id = context->threadId;
    const uid_t clientUser = context->user;
    PrivateHeapFree(context);

    const std::string client = PeerText(sock.get());
    CNodeInfo* node = g_pCurrentNode.load();
    if (node == nullptr) {
        ProxyLog("proxy: connection from %s closed: no current node", client.c_str());
        sock.reset();
        UnregisterThread(id);
        return nullptr;
    }
    g_nActiveSessions.fetch_add(1);
    std::string user, password;
    g_localProxyConfig.GetLocalCredentials(user, password);
    CSocksClient* session = CreateSessionForNode(node, sock.get(), user, password);
    if (session == nullptr) {
        ProxyLog("proxy: connection from %s closed: node type %d is not served", client.c_str(),
                 static_cast<int>(node->GetType()));
        sock.reset();
        g_nActiveSessions.fetch_sub(1);
        UnregisterThread(id);
        return nullptr;
    }
    sock.release();  // the session has it now
    if (clientUser != kUnknownSessionUser) session->SetClientUid(clientUser);
    session->listenPortCopy = g_localProxyConfig.listenPort.load();
    int served = 0;
    try {
        served = session->Serve();
    } catch (...) {
        // Out of memory inside a session ends that session only.
        session->Refuse("out of memory");
    }
    if (served == 0) {
        const std::string& reason = session->closeReason();
        ProxyLog("proxy: connection from %s closed: %s", client.c_str(),
                 reason.empty() ? "the session gave up" : reason.c_str());
    }
    delete session;
    g_nActiveSessions.fetch_sub(1);
    UnregisterThread(id);
    return nullptr;
}

// ---- Listener ----

CListener::~CListener() {
    Stop();
}

int StartListener() {
    return g_listener.Start();
}

int CListener::Start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (acceptThread_.joinable()) return IsOpen() ? 1 : 0;
    lastError = kListenerNoError;
    lastErrno = 0;
    // Non-blocking: a connection that vanishes between poll and accept must not block the
    // accept thread where Stop cannot reach it.
    UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) {
        lastErrno = errno;
        lastError = kListenerSocketFailed;
        return 0;
    }
    const int one = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

    uint32_t port = g_localProxyConfig.listenPort.load();
    int tries = portTries;
    for (;;) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
        lastErrno = errno;
        if (autoPort && --tries > 0 && port < 65535) {
            ++port;
            continue;
        }
        lastError = kListenerBindFailed;
        return 0;
    }
    if (listen(sock.get(), SOMAXCONN) != 0) {
        lastErrno = errno;
        lastError = kListenerListenFailed;
        return 0;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) port = ntohs(bound.sin_port);

    wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd) {
        lastErrno = errno;
        lastError = kListenerThreadFailed;
        return 0;
    }
    listenSock = sock.get();
    try {
        acceptThread_ = platform::StartThread(AcceptThread, this);
    } catch (...) {
        lastError = kListenerThreadFailed;
        listenSock = -1;
        wakeFd.reset();
        return 0;
    }
    // The accept thread closes it; Stop, which ends that thread, waits for this lock.
    sock.release();
    if (port != g_localProxyConfig.listenPort.load()) g_localProxyConfig.listenPort = static_cast<uint16_t>(port);
    return 1;
}

void CListener::Stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!acceptThread_.joinable()) return;
    const uint64_t one = 1;
    while (write(wakeFd.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    acceptThread_.join();
    wakeFd.reset();
}

namespace {

// A descriptor held back for the moment the table is full: given up, it lets the pending
// connection in, so a client is served as soon as it comes instead of waiting in the backlog until
// some other descriptor is closed.  Taken again once one is free.
UniqueFd OpenSpare() {
    return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

// Only Stop ends this loop; the listening socket is closed here, once, after the last accept.
void AcceptThread(CListener* listener) {
    UniqueFd listening(listener->listenSock.load());
    const int sock = listening.get();
    const int wakeFd = listener->wakeFd.get();
    UniqueFd spare = OpenSpare();
    for (;;) {
        if (!spare) spare = OpenSpare();
        pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (WaitForWake(wakeFd, kAcceptBackoffMs)) break;
            continue;
        }
        if (fds[1].revents) break;
        if (fds[0].revents == 0) continue;

        UniqueFd client(accept4(sock, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client && (errno == EMFILE || errno == ENFILE) && spare) {
            // The freed slot goes to the pending client at once; the spare is taken again on the
            // next pass, once some descriptor is free.
            spare.reset();
            client.reset(accept4(sock, nullptr, nullptr, SOCK_CLOEXEC));
        }
        if (!client) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EINTR and the like pass; wait a
            // little so a full descriptor table does not spin this thread.
            if (WaitForWake(wakeFd, kAcceptBackoffMs)) break;
            continue;
        }
        const ClientOwner owner = ClientUser(client.get());
        if (owner.kind == ClientOwner::kGone) {
            // No answer reaches it any more; counted for the user its socket reads as, it would
            // take that user's share.
            ProxyLog("proxy: connection from %s closed: its client had closed it already",
                     PeerText(client.get()).c_str());
            continue;
        }
        const uid_t user = owner.uid;
        // The session thread owns it once started.
        switch (StartSessionThread(listener, client.get(), user)) {
        case Admission::kStarted: client.release(); break;
        case Admission::kUserLimit:
            ProxyLog("proxy: connection from %s closed: its user (uid %d) has more than %zu sessions",
                     PeerText(client.get()).c_str(), static_cast<int>(user), MaxUserSessions());
            break;
        case Admission::kTotalLimit:
            ProxyLog("proxy: connection from %s closed: more than %zu sessions", PeerText(client.get()).c_str(),
                     MaxSessions());
            break;
        case Admission::kNoThread:
            ProxyLog("proxy: connection from %s closed: no thread for its session", PeerText(client.get()).c_str());
            break;
        }
    }
    listener->listenSock = -1;
}
