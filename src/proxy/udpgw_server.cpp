#include "proxy/udpgw_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "platform/fd_limit.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/obfs.h"
#include "proxy/proxy_service.h"
#include "proxy/socket_util.h"
#include "proxy/socks_client.h"
#include "proxy/ssr_client.h"
#include "proxy/testing.h"
#include "proxy/udpgw_relay.h"
#include "system/udpgw_proto.h"

using namespace udpgw;

namespace {

std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<int64_t> g_queuedBytes{0};
std::atomic<int> g_descriptorReserve{-1};
// Each user's share, lowered by tests (0: the normal one).
std::atomic<int> g_userSessionsForTest{0};
std::atomic<int> g_userThreadsForTest{0};
std::atomic<int64_t> g_userQueuedBytesForTest{0};

std::mutex g_hookMutex;
std::atomic<bool> g_hookSet{false};
std::function<void(UdpGwTestPoint, UdpSession*)> g_hook;

void CallHook(UdpGwTestPoint point, UdpSession* s) {
    if (!g_hookSet.load(std::memory_order_acquire)) return;
    std::function<void(UdpGwTestPoint, UdpSession*)> hook;
    {
        std::lock_guard<std::mutex> guard(g_hookMutex);
        hook = g_hook;
    }
    if (hook) hook(point, s);
}

// Fewer than this many descriptors left: no new session.
int DescriptorReserve(int limit) {
    const int set = g_descriptorReserve.load();
    return set >= 0 ? set : std::min(kUdpGwDescriptorReserve, limit / 4);
}

// Descriptors are handed out lowest first, so a number this high means few are left: the listener
// and the sessions already running keep what remains.
bool InReserve(int highestFd) {
    const int limit = platform::DescriptorLimit();
    return highestFd >= limit - DescriptorReserve(limit);
}

int UserPoolThreads() {
    const int set = g_userThreadsForTest.load();
    return set > 0 ? set : kUdpGwUserPoolThreads;
}

int64_t UserQueuedBytes() {
    const int64_t set = g_userQueuedBytesForTest.load();
    return set > 0 ? set : kUdpGwUserQueuedBytes;
}

struct UserShares {
    std::mutex mutex;
    std::map<uid_t, std::unique_ptr<UdpGwUserShare>> byUser;
};

// Never destroyed, as the budget of all streams.
UserShares& Shares() {
    static UserShares* shares = new UserShares;
    return *shares;
}

// Bytes put on (or, negative, taken off) a queue of the record.
void CountQueued(UdpSession* s, int64_t bytes) {
    g_queuedBytes.fetch_add(bytes);
    s->share->queuedBytes.fetch_add(bytes);
}

constexpr int kRunPollMs = 500;
constexpr int kReaderPollMs = 200;
constexpr int kWriterWaitMs = 100;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A whole queue out of its session (the caller holds the queue's lock).
void TakeQueue(UdpSession* s, std::list<UdpGwQueueEntry>& queue, size_t& bytes, std::list<UdpGwQueueEntry>& out) {
    out.splice(out.end(), queue);
    CountQueued(s, -static_cast<int64_t>(bytes));
    bytes = 0;
}

void ClearQueue(UdpSession* s, std::list<UdpGwQueueEntry>& queue, size_t& bytes) {
    std::list<UdpGwQueueEntry> doomed;
    TakeQueue(s, queue, bytes, doomed);
    FreeEntries(doomed);
}

void WorkerThreadStart(MainLoopTask* task) {
    CTUNTAPProtoBase* loop = task->loop;
    loop->Work(task->session.get(), task->workType, task->generation);
    if (task->workType == kUdpGwWorkRelay) CallHook(UdpGwTestPoint::kRelayEnded, task->session.get());
    if (task->workType == kUdpGwWorkReader || task->workType == kUdpGwWorkWriter) {
        ScopedLock guard(&loop->workerLock);
        const pthread_t self = pthread_self();
        for (auto it = loop->workerIds.begin(); it != loop->workerIds.end(); ++it) {
            if (pthread_equal(*it, self)) {
                loop->workerIds.erase(it);
                break;
            }
        }
    }
    delete task;
}

void PoolRoutine(void* argument) {
    WorkerThreadStart(static_cast<MainLoopTask*>(argument));
}
void PoolDiscard(void* argument) {
    delete static_cast<MainLoopTask*>(argument);
}

}  // namespace

// ---- What the relays share: the record as a relay task sees it ----

namespace udpgw {

void FreeEntries(std::list<UdpGwQueueEntry>& entries) {
    for (UdpGwQueueEntry& e : entries) PrivateHeapFree(e.data);
    entries.clear();
}

bool SameSender(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void CountUpload(CNodeInfo* node, int bytes) {
    if (node == nullptr || bytes <= 0) return;
    node->AddBytes(static_cast<uint32_t>(bytes));
    node->AddUploadBytes(static_cast<uint32_t>(bytes));
}

void CountDownload(CNodeInfo* node, int bytes) {
    if (node == nullptr || bytes <= 0) return;
    node->AddBytes(static_cast<uint32_t>(bytes));
    node->AddDownloadBytes(static_cast<uint32_t>(bytes));
}

bool IsCurrent(UdpSession* s, uint64_t generation) {
    ScopedLock guard(&s->stateLock);
    return s->generation == generation && !s->freeFlag;
}

// The whole send queue, or false when the record moved on.
bool TakeSendQueue(UdpSession* s, uint64_t generation, std::list<UdpGwQueueEntry>& out) {
    ScopedLock guard(&s->stateLock);
    if (s->generation != generation || s->freeFlag) return false;
    ScopedLock queueGuard(&s->sendQueueLock);
    TakeQueue(s, s->sendQueue, s->sendQueueBytes, out);
    if (!out.empty()) s->relaySending = true;
    return true;
}

bool QueueReply(CTUNTAPProtoBase* loop, UdpSession* s, uint64_t generation, const uint8_t* frame, int length) {
    {
        ScopedLock guard(&s->stateLock);
        if (s->generation != generation || s->freeFlag) return false;
        s->lastRecvTime = UdpGwNow();
        s->lastUse = loop->useClock.fetch_add(1) + 1;
        // Replies of the session still queued go first.
        bool queued;
        {
            ScopedLock queueGuard(&s->replyQueueLock);
            queued = !s->replyQueue.empty();
        }
        if (!queued && loop->directSends.load(std::memory_order_relaxed) && loop->WriteReplyNow(frame, length)) {
            loop->counters.directReplies.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        auto* copy = static_cast<uint8_t*>(PrivateHeapAlloc(static_cast<size_t>(length)));
        if (copy == nullptr) return true;  // out of memory: this reply is lost, the session goes on
        std::memcpy(copy, frame, static_cast<size_t>(length));
        loop->QueueFrame(s, true, copy, length);
    }
    loop->replyEvent.Set();
    return true;
}

void SetLastSend(UdpSession* s, uint64_t generation) {
    ScopedLock guard(&s->stateLock);
    if (s->generation == generation && !s->freeFlag) s->lastSendTime = UdpGwNow();
}

// The task's own descriptor of the record's socket: closing the record never pulls the socket
// from under a task still in a wait, and the number cannot be reused for another record's socket
// while the task holds it.  The wake object is shared the same way.
UniqueFd AttachToSession(UdpSession* s, uint64_t generation, uint16_t* conid,
                         std::shared_ptr<UdpSessionCiphers>* ciphers, std::shared_ptr<UdpSessionWake>* wake) {
    ScopedLock guard(&s->stateLock);
    if (s->generation != generation || s->freeFlag || !s->udpSock) return UniqueFd();
    UniqueFd fd = std::move(s->relaySock);
    if (!fd) return UniqueFd();
    *conid = s->conid;
    s->relayActive = true;
    if (ciphers != nullptr) *ciphers = s->ciphers;
    *wake = s->wake;
    return fd;
}

// At the end of a relay task: the record is closed only when the task still serves it.  The
// control connection is closed only after the record forgot it, so no shutdown can hit its number
// once another socket has it.
void EndRelay(UdpSession* s, uint64_t generation, UniqueFd controlSock) {
    ScopedLock guard(&s->stateLock);
    if (s->generation == generation && !s->freeFlag) {
        if (controlSock && s->controlSock == controlSock.get()) s->controlSock = -1;
        UdpSessionClose(s);
    }
}

// Sends at once when the socket takes the datagram, as it nearly always does; only a full socket
// costs a wait, of at most kSendSeconds.  Bytes, or -1.
int SendDatagramTimed(int sock, const uint8_t* data, int length, const sockaddr_in* to) {
    const auto* address = reinterpret_cast<const sockaddr*>(to);
    const socklen_t addressLength = to != nullptr ? sizeof(*to) : 0;
    for (;;) {
        const ssize_t n =
            sendto(sock, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL, address, addressLength);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        pollfd p{sock, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, kSendSeconds * 1000);
        } while (r < 0 && errno == EINTR);
        if (r <= 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
    }
}

int SendDatagramNow(int sock, const uint8_t* data, int length, const sockaddr_in* to) {
    const ssize_t n = sendto(sock, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(to), sizeof(*to));
    return n < 0 ? -1 : static_cast<int>(n);
}

// The relay's one wait per pass: at most the loop's idle limit, for a reply on the socket, a
// datagram queued for the session or news on the control connection (ctrl, -1 for none).  A reply
// is taken on the wake-up that announced it, with no second wait before it is read.
int WaitForWork(CTUNTAPProtoBase* loop, int sock, UdpSessionWake* wake, int ctrl) {
    // poll skips a negative descriptor.
    pollfd p[3] = {{sock, POLLIN, 0}, {-1, POLLIN, 0}, {ctrl, POLLIN, 0}};
    if (wake != nullptr) p[1].fd = wake->fd.get();
    loop->waits.relaysWaiting.fetch_add(1);
    int r;
    do {
        r = poll(p, 3, loop->relayIdleWaitMs.load(std::memory_order_relaxed));
    } while (r < 0 && errno == EINTR);
    loop->waits.relaysWaiting.fetch_sub(1);
    if (r < 0) return kWorkFailed;
    if (r == 0) return 0;
    if ((p[0].revents | p[2].revents) & (POLLERR | POLLNVAL)) return kWorkFailed;
    if (p[1].revents & POLLIN) {
        wake->Drain();
        loop->waits.relayQueueWakes.fetch_add(1, std::memory_order_relaxed);
    }
    int ready = 0;
    if (p[0].revents & POLLIN) ready |= kWorkReply;
    if (p[2].revents & (POLLIN | POLLHUP)) ready |= kWorkControl;
    return ready;
}

bool SendQueuedFrames(UdpSession* s, uint64_t generation, const std::function<int(const UdpGwQueueEntry&)>& send,
                      int* sent) {
    *sent = 0;
    std::list<UdpGwQueueEntry> frames;
    if (!TakeSendQueue(s, generation, frames)) return false;
    bool failed = false;
    for (const UdpGwQueueEntry& frame : frames) {
        const int n = failed ? 0 : send(frame);
        if (n < 0) failed = true;
        if (n > 0) *sent += n;
    }
    const bool took = !frames.empty();
    FreeEntries(frames);
    if (took) {
        ScopedLock guard(&s->stateLock);
        if (s->generation == generation && !s->freeFlag) {
            s->relaySending = false;
            if (*sent > 0) s->lastSendTime = UdpGwNow();
        }
    }
    if (*sent > 0) CountUpload(s->node, *sent);
    return !failed;
}

}  // namespace udpgw

int64_t UdpGwNow() {
    int64_t (*clock)() = g_clock.load();
    return clock != nullptr ? clock() : static_cast<int64_t>(std::time(nullptr));
}

void SetUdpGwClockForTest(int64_t (*clock)()) {
    g_clock = clock;
}

CThreadBudget& UdpGwThreadBudget() {
    // Never destroyed: pools of streams still ending at exit draw from it.
    static CThreadBudget* budget = new CThreadBudget(kUdpGwAllPoolThreads);
    return *budget;
}

int64_t UdpGwQueuedBytes() {
    return g_queuedBytes.load();
}

UdpGwUserShare::UdpGwUserShare(uid_t u) : user(u), threads(UserPoolThreads(), &UdpGwThreadBudget()) {
}

UdpGwUserShare& UdpGwShareOf(uid_t user) {
    UserShares& shares = Shares();
    std::lock_guard<std::mutex> guard(shares.mutex);
    std::unique_ptr<UdpGwUserShare>& share = shares.byUser[user];
    if (share == nullptr) share = std::make_unique<UdpGwUserShare>(user);
    return *share;
}

int UdpGwUserSessionLimit() {
    const int set = g_userSessionsForTest.load();
    if (set > 0) return set;
    const int limit = platform::DescriptorLimit();
    const int64_t byDescriptors =
        (static_cast<int64_t>(limit) - DescriptorReserve(limit)) / 2 / kUdpGwSessionDescriptors;
    return static_cast<int>(std::clamp<int64_t>(byDescriptors, 1, kUdpGwUserSessions));
}

void SetUdpGwUserLimitsForTest(int sessions, int threads, int64_t queuedBytes) {
    g_userSessionsForTest = std::max(sessions, 0);
    g_userThreadsForTest = std::max(threads, 0);
    g_userQueuedBytesForTest = std::max<int64_t>(queuedBytes, 0);
    UserShares& shares = Shares();
    std::lock_guard<std::mutex> guard(shares.mutex);
    for (auto& entry : shares.byUser) entry.second->threads.SetLimit(UserPoolThreads());
}

void SetUdpGwDescriptorReserveForTest(int reserve) {
    g_descriptorReserve = reserve < 0 ? -1 : reserve;
}

void SetUdpGwHookForTest(std::function<void(UdpGwTestPoint, UdpSession*)> hook) {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    g_hook = std::move(hook);
    g_hookSet = static_cast<bool>(g_hook);
}

// ---- Records ----

UdpSessionCiphers::~UdpSessionCiphers() {
    delete cipher;
    delete protocol;
    delete obfs;
}

UdpSessionWake::UdpSessionWake() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
}

UdpSessionWake::~UdpSessionWake() = default;

void UdpSessionWake::Signal() {
    if (!fd) return;
    const uint64_t one = 1;
    // Only fails when the counter is full, and then it is readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd.get(), &one, sizeof(one));
}

void UdpSessionWake::Drain() {
    if (!fd) return;
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(fd.get(), &count, sizeof(count));
}

UdpSession::UdpSession(CNodeInfo* n, UdpGwUserShare* userShare) : node(n), share(userShare) {
}

UdpSession::~UdpSession() {
    {
        ScopedLock guard(&sendQueueLock);
        ClearQueue(this, sendQueue, sendQueueBytes);
    }
    ScopedLock guard(&replyQueueLock);
    ClearQueue(this, replyQueue, replyQueueBytes);
}

void UdpSessionClose(UdpSession* s) {
    if (s == nullptr) return;
    ScopedLock guard(&s->stateLock);
    // The relay task owns the control connection: it is woken here and closes it itself.
    if (s->controlSock >= 0) {
        shutdown(s->controlSock, SHUT_RDWR);
        s->controlSock = -1;
    }
    if (s->udpSock) {
        s->udpSock.reset();
        s->share->sessions.fetch_sub(1);
        g_nActiveSessions.fetch_sub(1);
    }
    s->relaySock.reset();
    s->dnsFlag = 0;
    s->conid = 0;
    s->freeFlag = 1;
    s->flags = 0;
    s->lastSendTime = 0;
    s->lastRecvTime = 0;
    s->dest = BAddr{};
    s->destText.clear();
    s->relayAddr = sockaddr_in{};
    s->relayActive = false;
    s->relaySending = false;
    s->ciphers.reset();
    // A task still waiting for this opening looks again at once and finds it ended.
    if (s->wake != nullptr) {
        s->wake->Signal();
        s->wake.reset();
    }
    ++s->generation;
    {
        ScopedLock queueGuard(&s->sendQueueLock);
        ClearQueue(s, s->sendQueue, s->sendQueueBytes);
    }
    ScopedLock queueGuard(&s->replyQueueLock);
    ClearQueue(s, s->replyQueue, s->replyQueueBytes);
}

int UdpSessionOpen(const std::shared_ptr<UdpSession>& session, CTUNTAPProtoBase* loop, int workType) {
    UdpSession* s = session.get();
    const auto refuse = [&] {
        loop->counters.refused.fetch_add(1, std::memory_order_relaxed);
        return 0;
    };
    // Taken before anything is made, so the user's streams never pass their share together.
    std::atomic<int>& userSessions = s->share->sessions;
    if (userSessions.fetch_add(1) >= UdpGwUserSessionLimit()) {
        userSessions.fetch_sub(1);
        return refuse();
    }
    bool opened = false;
    struct GiveBack {
        std::atomic<int>& sessions;
        const bool& opened;
        ~GiveBack() {
            if (!opened) sessions.fetch_sub(1);
        }
    } giveBack{userSessions, opened};
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return refuse();
    auto wake = std::make_shared<UdpSessionWake>();
    UniqueFd relaySock(fcntl(sock.get(), F_DUPFD_CLOEXEC, 0));
    if (!relaySock) return refuse();
    // Every descriptor the session will hold stays out of the reserve, the association's
    // connection (one more, made by the relay) included.
    const int highest = std::max({sock.get(), relaySock.get(), wake->fd.get()});
    if (InReserve(highest + 1)) return refuse();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return 0;
    std::shared_ptr<UdpSessionCiphers> set;
    // The owning session's snapshot: every opening uses the settings the stream started with.
    if (s->node != nullptr && loop->owner->nodeSnapshot.IsSSR()) {
        set = MakeCiphers(loop->owner->nodeSnapshot);
        ResetUdpSessionCiphers(set->cipher, set->protocol, set->obfs);
    }
    uint64_t generation;
    {
        ScopedLock guard(&s->stateLock);
        const int64_t now = UdpGwNow();
        s->lastSendTime = now;
        s->lastRecvTime = now;
        s->udpSock = std::move(sock);
        s->relaySock = std::move(relaySock);
        s->freeFlag = 0;
        s->controlSock = -1;
        s->relayAddr = sockaddr_in{};
        s->relayActive = false;
        s->relaySending = false;
        s->lastUse = loop->useClock.fetch_add(1) + 1;
        s->ciphers = std::move(set);
        s->wake = std::move(wake);
        generation = ++s->generation;
        opened = true;
    }
    // Counted before the task can end and close it.
    g_nActiveSessions.fetch_add(1);
    auto* task = new MainLoopTask{workType, loop, session, generation};
    bool waiting = false;
    // A session whose task the pool does not take stays without relay until the idle check.
    if (loop->pool == nullptr || !loop->pool->Run(task, &waiting)) {
        delete task;
    } else if (waiting && loop->EndLeastRecentlyUsed(s, true) != nullptr) {
        // Every relay thread is taken: the least recently used session makes way, and its
        // thread takes this task next.
        loop->counters.endedForThreads.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

namespace {

void FillSession(UdpSession* s, uint8_t flags, uint16_t conid, const BAddr& dest, const std::string& destText) {
    ScopedLock guard(&s->stateLock);
    s->flags = flags;
    s->conid = conid;
    s->dnsFlag = BAddr_IsDnsPort(dest) ? 1 : 0;
    s->destText = destText;
    s->dest = dest;
}

// Opens the record and reports what it now serves (its socket in sock, -1 when its relay has
// already closed it again); false when it could not be opened.
bool OpenAndReport(const std::shared_ptr<UdpSession>& s, CTUNTAPProtoBase* loop, int workType, UdpSession** out,
                   uint64_t* generation, int* sock) {
    *sock = -1;
    if (!UdpSessionOpen(s, loop, workType)) return false;
    CallHook(UdpGwTestPoint::kOpened, s.get());
    ScopedLock guard(&s->stateLock);
    if (out != nullptr) *out = s.get();
    if (generation != nullptr) *generation = s->generation;
    *sock = s->udpSock.get();
    return true;
}

}  // namespace

int UdpSessionFindOrCreate(CTUNTAPProtoBase* loop, uint8_t flags, uint16_t conid, const BAddr& dest,
                           const std::string& destText, UdpSession** out, uint64_t* generation, int workType) {
    if (out != nullptr) *out = nullptr;
    std::shared_ptr<UdpSession> found;
    std::shared_ptr<UdpSession> firstFree;
    int live = 0;
    {
        ScopedLock listGuard(&loop->sessionListLock);
        for (const std::shared_ptr<UdpSession>& s : loop->sessions) {
            ScopedLock guard(&s->stateLock);
            if (!s->freeFlag && s->conid == conid) {
                found = s;
                break;
            }
            if (s->freeFlag) {
                if (firstFree == nullptr) firstFree = s;
            } else {
                ++live;
            }
        }
    }
    int sock = -1;
    if (found != nullptr) {
        bool reopen;
        {
            ScopedLock guard(&found->stateLock);
            reopen = (flags & UDPGW_FLAG_REBIND) != 0 || !BAddr_Equal(found->dest, dest) || found->freeFlag;
            if (!reopen) {
                if (out != nullptr) *out = found.get();
                if (generation != nullptr) *generation = found->generation;
                return found->udpSock.get();
            }
        }
        UdpSessionClose(found.get());
        FillSession(found.get(), flags, conid, dest, destText);
        OpenAndReport(found, loop, workType, out, generation, &sock);
        return sock;
    }
    // One more live session would pass the stream's cap, or the share of the user's streams: the
    // least recently used one of the stream makes way.
    if (live >= loop->maxSessions.load() || loop->share->sessions.load() >= UdpGwUserSessionLimit()) {
        if (std::shared_ptr<UdpSession> ended = loop->EndLeastRecentlyUsed(nullptr, false)) {
            loop->counters.endedForSessions.fetch_add(1, std::memory_order_relaxed);
            firstFree = std::move(ended);
        }
    }
    if (firstFree != nullptr) {
        UdpSessionClose(firstFree.get());  // a free record: only the fields are reset
        FillSession(firstFree.get(), flags, conid, dest, destText);
        OpenAndReport(firstFree, loop, workType, out, generation, &sock);
        return sock;
    }
    std::shared_ptr<UdpSession> s;
    try {
        s = std::make_shared<UdpSession>(loop->node, loop->share);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    FillSession(s.get(), flags, conid, dest, destText);
    // Kept once opened, even when its relay has already ended it: the record is simply free, and
    // the task that ended it may still hold it.
    if (!OpenAndReport(s, loop, workType, out, generation, &sock)) {
        if (out != nullptr) *out = nullptr;
        return -1;
    }
    ScopedLock listGuard(&loop->sessionListLock);
    loop->sessions.push_back(std::move(s));
    return sock;
}

void UdpSessionIdleCheck(UdpSession* s) {
    ScopedLock guard(&s->stateLock);
    if (s->freeFlag) return;
    const int64_t limit = s->dnsFlag ? kUdpGwDnsIdleSeconds : kUdpGwIdleSeconds;
    const int64_t now = UdpGwNow();
    if (std::llabs(now - s->lastSendTime) >= limit || std::llabs(now - s->lastRecvTime) >= limit) {
        UdpSessionClose(s);
    }
}

void RouteHeavyUdpDestination(CTUNTAPProtoBase* loop, const BAddr& dest) {
    if (loop->LiveSessionCount() < kUdpGwRouteLiveSessions) return;
    if (dest.type != BADDR_TYPE_IPV4) return;
    const auto* ip = reinterpret_cast<const uint8_t*>(&dest.ipv4.ip);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    if (IsHostRouted(text)) return;
    int same = 0;
    {
        ScopedLock listGuard(&loop->sessionListLock);
        for (const std::shared_ptr<UdpSession>& s : loop->sessions) {
            ScopedLock guard(&s->stateLock);
            if (!s->freeFlag && BAddr_Equal(s->dest, dest)) ++same;
        }
    }
    if (same < kUdpGwRouteSameDestination) return;
    AddHostRouteOnce(text, BAddr_IsDnsPort(dest) ? 1 : 0);
}

int ParseGatewayFrames(int count, CTUNTAPProtoBase* loop, const uint8_t* buffer) {
    int pos = 0;
    while (loop->Running() && count - pos > 1) {
        const size_t span = UdpGw_FrameSpan(buffer + pos, static_cast<size_t>(count - pos));
        if (span == 0) break;
        UdpGwFrame f;
        if (UdpGw_ServerTakesFrame(buffer + pos, span, &f)) {
            char text[BADDR_MAX_PRINT_LEN];
            BAddr_ToString(&f.addr, text);
            UdpSession* s = nullptr;
            uint64_t generation = 0;
            if (UdpSessionFindOrCreate(loop, f.flags, f.conid, f.addr, text, &s, &generation, kUdpGwWorkRelay) >= 0 &&
                s != nullptr) {
                ScopedLock guard(&s->stateLock);
                // Closed in the meantime (idle check): the frame has nobody to go to.
                if (s->generation == generation && !s->freeFlag) {
                    s->lastUse = loop->useClock.fetch_add(1) + 1;
                    // Sent here when the relay runs and nothing waits before it: waking the relay
                    // thread for every datagram cost more than the datagram's whole trip.
                    int sent = -1;
                    if (loop->directSends.load(std::memory_order_relaxed) && s->relayActive && !s->relaySending) {
                        bool queued;
                        {
                            ScopedLock queueGuard(&s->sendQueueLock);
                            queued = !s->sendQueue.empty();
                        }
                        if (!queued) sent = loop->SendFrameNow(s, buffer + pos, static_cast<int>(span));
                    }
                    if (sent > 0) {
                        s->lastSendTime = UdpGwNow();
                        CountUpload(s->node, sent);
                        loop->counters.directSends.fetch_add(1, std::memory_order_relaxed);
                    } else if (sent < 0) {
                        auto* copy = static_cast<uint8_t*>(PrivateHeapAlloc(span));
                        if (copy != nullptr) {
                            std::memcpy(copy, buffer + pos, span);
                            loop->QueueFrame(s, false, copy, static_cast<int>(span));
                            if (s->wake != nullptr) s->wake->Signal();
                        }
                    }
                }
            }
            RouteHeavyUdpDestination(loop, f.addr);
            CallHook(UdpGwTestPoint::kFrameHandled, s);
        }
        pos += static_cast<int>(span);
    }
    return pos;
}

// ---- The main loop ----

CTUNTAPProtoBase::CTUNTAPProtoBase(CSocksClient* o)
    : owner(o),
      node(o != nullptr ? o->node : nullptr),
      share(&UdpGwShareOf(o != nullptr ? o->ClientUid().value_or(kUnknownSessionUser) : kUnknownSessionUser)) {
    // Relay threads are made as sessions need them, up to 500 for the stream and within the
    // shares of the user's streams and of all streams, and end after an idle spell: an idle
    // stream costs its reader and writer only.  The first 100 run at the highest priority.
    CThreadPool::Options options;
    options.onDemand = true;
    options.threadLimit = kUdpGwPoolThreads;
    options.idleExitMs = kUdpGwPoolIdleExitMs;
    options.budget = &share->threads;
    pool = CThreadPool::TryCreate(PoolRoutine, PoolDiscard, options);
}

CTUNTAPProtoBase::~CTUNTAPProtoBase() {
    stopFlag = 1;
    WakeAll();
    // No relay task may run once the records go.
    pool.reset();
    WaitWorkersDone();
    std::vector<std::shared_ptr<UdpSession>> doomed;
    {
        ScopedLock listGuard(&sessionListLock);
        doomed.swap(sessions);
    }
    for (const std::shared_ptr<UdpSession>& s : doomed) UdpSessionClose(s.get());
    doomed.clear();
    const uint64_t dropped = counters.sendDrops.load() + counters.replyDrops.load();
    const uint64_t ended = counters.endedForSessions.load() + counters.endedForThreads.load();
    if (dropped > 0 || ended > 0 || counters.refused.load() > 0) {
        std::fprintf(stderr,
                     "udpgw: stream ended; %llu datagrams dropped from full queues (%llu to send, %llu replies), "
                     "%llu sessions ended for new ones, %llu refused for want of descriptors or of its user's share\n",
                     static_cast<unsigned long long>(dropped),
                     static_cast<unsigned long long>(counters.sendDrops.load()),
                     static_cast<unsigned long long>(counters.replyDrops.load()),
                     static_cast<unsigned long long>(ended), static_cast<unsigned long long>(counters.refused.load()));
    }
}

bool CTUNTAPProtoBase::QueueFrame(UdpSession* s, bool reply, uint8_t* data, int length) {
    NamedLock& lock = reply ? s->replyQueueLock : s->sendQueueLock;
    std::list<UdpGwQueueEntry>& queue = reply ? s->replyQueue : s->sendQueue;
    size_t& bytes = reply ? s->replyQueueBytes : s->sendQueueBytes;
    std::atomic<uint64_t>& drops = reply ? counters.replyDrops : counters.sendDrops;
    const size_t maxDatagrams = static_cast<size_t>(std::max(1, queueDatagrams.load()));
    const size_t maxBytes = static_cast<size_t>(std::max(0, queueBytes.load()));
    const size_t size = static_cast<size_t>(length);
    ScopedLock guard(&lock);
    // A relay or a stream that cannot keep up loses its oldest datagrams, not the process its memory.
    while (!queue.empty() && (queue.size() + 1 > maxDatagrams || bytes + size > maxBytes)) {
        UdpGwQueueEntry oldest = queue.front();
        queue.pop_front();
        bytes -= static_cast<size_t>(oldest.length);
        CountQueued(s, -oldest.length);
        PrivateHeapFree(oldest.data);
        drops.fetch_add(1, std::memory_order_relaxed);
    }
    // Neither all streams together nor one user's take more; another user's datagrams still fit.
    if (g_queuedBytes.load() + length > kUdpGwQueuedBytesLimit ||
        s->share->queuedBytes.load() + length > UserQueuedBytes()) {
        PrivateHeapFree(data);
        drops.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    queue.push_back(UdpGwQueueEntry{data, length});
    bytes += size;
    CountQueued(s, length);
    return true;
}

std::shared_ptr<UdpSession> CTUNTAPProtoBase::EndLeastRecentlyUsed(UdpSession* keep, bool relayOnly) {
    std::shared_ptr<UdpSession> victim;
    {
        ScopedLock listGuard(&sessionListLock);
        uint64_t oldest = UINT64_MAX;
        for (const std::shared_ptr<UdpSession>& s : sessions) {
            ScopedLock guard(&s->stateLock);
            if (s->freeFlag || s.get() == keep || (relayOnly && !s->relayActive)) continue;
            if (s->lastUse < oldest) {
                oldest = s->lastUse;
                victim = s;
            }
        }
    }
    if (victim != nullptr) UdpSessionClose(victim.get());
    return victim;
}

void CTUNTAPProtoBase::WakeAll() {
    replyEvent.Set();
    ScopedLock listGuard(&sessionListLock);
    for (const std::shared_ptr<UdpSession>& s : sessions) {
        ScopedLock guard(&s->stateLock);
        if (s->wake != nullptr) s->wake->Signal();
    }
}

bool CTUNTAPProtoBase::Running() const {
    return g_bRelayRunning.load() != 0 && stopFlag.load() == 0;
}

int CTUNTAPProtoBase::LiveSessionCount() {
    ScopedLock listGuard(&sessionListLock);
    int live = 0;
    for (const std::shared_ptr<UdpSession>& s : sessions) {
        ScopedLock guard(&s->stateLock);
        if (!s->freeFlag) ++live;
    }
    return live;
}

bool CTUNTAPProtoBase::StartMainLoopWorker(int workType) {
    auto* task = new (std::nothrow) MainLoopTask{workType, this, nullptr, 0};
    if (task == nullptr) return false;
    // The thread removes itself from the list under this lock, so it is entered first.
    ScopedLock guard(&workerLock);
    pthread_t handle;
    if (!StartThread([task] { WorkerThreadStart(task); }, kUdpGwThreadStackSize, kThreadPriorityHighest, &handle)) {
        delete task;
        return false;
    }
    workerIds.push_back(handle);
    workerHandles.push_back(handle);
    return true;
}

void CTUNTAPProtoBase::WaitWorkersDone() {
    for (;;) {
        {
            ScopedLock guard(&workerLock);
            if (workerIds.empty()) break;
        }
        SleepMs(kReaderPollMs);
    }
    std::vector<pthread_t> handles;
    {
        ScopedLock guard(&workerLock);
        handles.swap(workerHandles);
    }
    for (pthread_t h : handles) pthread_join(h, nullptr);
    if (pool != nullptr) pool->Stop(true);
}

int CTUNTAPProtoBase::Run() {
    // Without a pool nothing could relay: the stream is refused and the engine tries again.
    if (pool == nullptr) return 0;
    replyEvent.Reset();
    const bool reader = StartMainLoopWorker(kUdpGwWorkReader);
    const bool writer = reader && StartMainLoopWorker(kUdpGwWorkWriter);
    if (!reader || !writer) {
        stopFlag = 1;
        WakeAll();
        WaitWorkersDone();
        return 0;
    }
    while (g_bRelayRunning.load() && !stopFlag.load()) SleepMs(kRunPollMs);
    stopFlag = 1;
    WakeAll();
    WaitWorkersDone();
    return 1;
}

int CTUNTAPProtoBase::GatewayReader() {
    size_t size = kUdpGwBufferSize;
    auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(size));
    size_t held = 0;
    const int sock = owner->localSock.get();
    while (buffer != nullptr && Running()) {
        pollfd p{sock, POLLIN, 0};
        const int r = poll(&p, 1, kReaderPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) break;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        // Both loops grow: a frame may be up to 65537 bytes, more than the first buffer holds.
        if (held == size) {
            auto* grown = static_cast<uint8_t*>(PrivateHeapRealloc(size + kUdpGwBufferSize, buffer));
            if (grown == nullptr) break;
            buffer = grown;
            size += kUdpGwBufferSize;
        }
        // The poll said there is something: take it without a second wait.  The stream from the
        // engine is the local side, never transformed.
        const ssize_t n = recv(sock, buffer + held, size - held, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        held += static_cast<size_t>(n);
        const int consumed = ParseGatewayFrames(static_cast<int>(held), this, buffer);
        if (consumed > 0) {
            held -= static_cast<size_t>(consumed);
            if (held > 0) std::memmove(buffer, buffer + consumed, held);
        }
    }
    PrivateHeapFree(buffer);
    stopFlag = 1;
    return 0;
}

bool CTUNTAPProtoBase::WriteReplyNow(const uint8_t* frame, int length) {
    std::unique_lock<std::mutex> guard(streamMutex, std::try_to_lock);
    // The writer is at work, or part of a reply still waits: the reply goes through the queue.
    if (!guard.owns_lock() || !streamTail.empty()) return false;
    const int n = owner->SendWithoutWait(owner->localSock.get(), frame, length);
    // Full or failed: the writer writes it, or meets the failure itself.
    if (n <= 0) return false;
    if (n < length) {
        // The stream now holds part of a frame: its rest must follow before anything else.
        try {
            streamTail.assign(frame + n, frame + length);
        } catch (const std::bad_alloc&) {
            stopFlag = 1;  // the stream can no longer be framed; the engine reconnects
        }
        replyEvent.Set();
    }
    return true;
}

int CTUNTAPProtoBase::FlushGatewayReplies() {
    // Held throughout, so no relay writes a reply between the ones taken here.
    std::lock_guard<std::mutex> streamGuard(streamMutex);
    std::list<UdpGwQueueEntry> collected;
    {
        ScopedLock listGuard(&sessionListLock);
        for (const std::shared_ptr<UdpSession>& s : sessions) {
            {
                ScopedLock guard(&s->stateLock);
                if (!s->freeFlag) {
                    ScopedLock queueGuard(&s->replyQueueLock);
                    TakeQueue(s.get(), s->replyQueue, s->replyQueueBytes, collected);
                }
            }
            if (!Running()) break;
            UdpSessionIdleCheck(s.get());
        }
    }
    if (collected.empty() && streamTail.empty()) return 0;
    size_t total = streamTail.size();
    for (const UdpGwQueueEntry& e : collected) total += static_cast<size_t>(e.length);
    auto* out = static_cast<uint8_t*>(PrivateHeapAllocForWrite(total));
    if (out == nullptr) {
        FreeEntries(collected);
        if (streamTail.empty()) return 0;
        // The rest of a frame is owed to the stream whatever else is lost.
        const int sent =
            owner->Send(owner->localSock.get(), streamTail.data(), static_cast<int>(streamTail.size()), kSendSeconds);
        const bool whole = sent == static_cast<int>(streamTail.size());
        streamTail.clear();
        return whole ? sent : -1;
    }
    if (!streamTail.empty()) std::memcpy(out, streamTail.data(), streamTail.size());
    size_t at = streamTail.size();
    streamTail.clear();
    for (const UdpGwQueueEntry& e : collected) {
        std::memcpy(out + at, e.data, static_cast<size_t>(e.length));
        at += static_cast<size_t>(e.length);
    }
    FreeEntries(collected);
    const int sent = owner->Send(owner->localSock.get(), out, static_cast<int>(total), kSendSeconds);
    PrivateHeapFree(out);
    if (sent != static_cast<int>(total)) return -1;
    return sent;
}

int CTUNTAPProtoBase::GatewayWriter(int idleSleepMs) {
    while (Running()) {
        const bool signalled = replyEvent.Wait(kWriterWaitMs);
        if (signalled) replyEvent.Reset();
        // Tasks that found no thread get one as soon as this stream or another gives one back.
        if (pool != nullptr) pool->Kick();
        // Every pass, so idle sessions are closed even while no reply arrives.
        const int written = FlushGatewayReplies();
        if (written < 0) break;
        if (!signalled && written == 0) {
            // Idle passes stay cheap, but a reply signalled meanwhile is flushed at once (the event
            // stays set for the wait at the top of the next pass).
            const int limit = writerIdleWaitMs.load(std::memory_order_relaxed);
            waits.writerWaiting.fetch_add(1);
            const bool woken = replyEvent.Wait(limit > 0 ? limit : idleSleepMs);
            waits.writerWaiting.fetch_sub(1);
            if (woken) waits.writerReplyWakes.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // A stream that no longer takes replies is ended; the engine reconnects.
    stopFlag = 1;
    return 0;
}

int CSSRTCPUDPMainLoop::Work(UdpSession* session, int workType, uint64_t generation) {
    switch (workType) {
    case kUdpGwWorkReader: return GatewayReader();
    case kUdpGwWorkWriter: return GatewayWriter(50);
    case kUdpGwWorkRelay: return SsrUdpSessionThread(this, session, generation);
    default: return 0;
    }
}

int CS45TCPUDPMainLoop::Work(UdpSession* session, int workType, uint64_t generation) {
    switch (workType) {
    case kUdpGwWorkReader: return GatewayReader();
    case kUdpGwWorkWriter: return GatewayWriter(15);
    case kUdpGwWorkRelay: return S45UdpSessionThread(this, session, generation);
    default: return 0;
    }
}
