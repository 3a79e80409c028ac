// The UDP-gateway server.  The tunnel engine carries every UDP datagram of the virtual adapter over
// one TCP stream (a SOCKS5 CONNECT to 127.0.0.1 and the gateway port), framed as in
// system/udpgw_proto.h.  The session that accepted that stream runs a main loop here on its own
// thread: a reader splits the stream into frames and keeps one UDP session per connection id, each
// session's relay runs as a task on the loop's thread pool and sends the datagrams to the current
// node (Shadowsocks UDP, or a SOCKS5 UDP association per session), and a writer sends the replies
// back as frames on the same stream.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/lock.h"
#include "foundation/thread_pool.h"
#include "platform/unique_fd.h"
#include "proxy/listener.h"
#include "system/BAddr.h"

class CCryptor;
class CNodeInfo;
class CObfs;
class CSocksClient;
class CTUNTAPProtoBase;

inline constexpr int kUdpGwBufferSize = 65507;
inline constexpr int kUdpGwSsRelayBufferSize = 131014;
inline constexpr uint32_t kUdpGwThreadStackSize = 307200;
inline constexpr int kUdpGwIdleSeconds = 60;
inline constexpr int kUdpGwDnsIdleSeconds = 20;
// A destination gets its own host route once this many sessions are live and this many of them
// go to it.
inline constexpr int kUdpGwRouteLiveSessions = 300;
inline constexpr int kUdpGwRouteSameDestination = 100;
// The engine uses at most 1000 connection ids; beyond that many live sessions on one stream the
// least recently used one is ended.
inline constexpr int kUdpGwMaxSessions = 1000;
// Each send or reply queue keeps at most this many datagrams and bytes; the oldest go first.
inline constexpr int kUdpGwQueueDatagrams = 128;
inline constexpr int kUdpGwQueueBytes = 256 * 1024;
// All queues of all streams together; beyond it a new datagram is dropped.
inline constexpr int64_t kUdpGwQueuedBytesLimit = 64LL * 1024 * 1024;
// Relay threads of one stream, and of all streams together.
inline constexpr int kUdpGwPoolThreads = 500;
inline constexpr int kUdpGwAllPoolThreads = 1000;
// A relay thread idle this long ends.
inline constexpr int kUdpGwPoolIdleExitMs = 10000;
// New sessions are refused while fewer descriptors than this are left, so the listener and the
// other sessions keep working.
inline constexpr int kUdpGwDescriptorReserve = 256;
// Descriptors a session may hold: its UDP socket, its wake-up, its relay's own copy of the socket
// and, with a SOCKS5 node, the association's connection.  All but the last are made when it opens.
inline constexpr int kUdpGwSessionDescriptors = 4;
// The gateway streams of one local user (the user owning the stream's client socket) hold
// together at most this many sessions, and never more than half the descriptors above the
// reserve; twice what the engine's one stream uses, so a stream it opens again while the old one
// ends still has room.
inline constexpr int kUdpGwUserSessions = 2000;
// ...at most this many of all streams' relay threads...
inline constexpr int kUdpGwUserPoolThreads = 500;
// ...and at most this much of all queues' bytes, so another user's datagrams still find room.
inline constexpr int64_t kUdpGwUserQueuedBytes = kUdpGwQueuedBytesLimit / 2;

enum UdpGwWorkType : int {
    kUdpGwWorkReader = 0,
    kUdpGwWorkWriter = 1,
    kUdpGwWorkRelay = 2,
};

// One whole frame, length field included, in a private-heap buffer.
struct UdpGwQueueEntry {
    uint8_t* data = nullptr;
    int length = 0;
};

// The cipher and plug-ins of one opening of a session (Shadowsocks nodes only).  A relay task keeps
// the set it started with, so a reopened record never shares them with a task still ending.
struct UdpSessionCiphers {
    UdpSessionCiphers() = default;
    ~UdpSessionCiphers();
    UdpSessionCiphers(const UdpSessionCiphers&) = delete;
    UdpSessionCiphers& operator=(const UdpSessionCiphers&) = delete;
    CCryptor* cipher = nullptr;
    CObfs* protocol = nullptr;
    CObfs* obfs = nullptr;
    // The reader seals datagrams while the relay opens replies: one of them at a time.
    std::mutex use;
};

// Wakes a relay task the moment a datagram is queued for its session.  One per opening of a record:
// the task holds the one it started with, so a reopened record neither wakes a task still ending
// nor has its signals taken by one, and the descriptor stays open while anyone may still use it.
struct UdpSessionWake {
    UdpSessionWake();
    ~UdpSessionWake();
    UdpSessionWake(const UdpSessionWake&) = delete;
    UdpSessionWake& operator=(const UdpSessionWake&) = delete;
    void Signal();
    void Drain();
    UniqueFd fd;  // an eventfd; none when it could not be made (the relay then waits out its pause)
};

// What the gateway streams of one local user hold together.  One per user, never destroyed: pools
// and records of streams still ending may use it.
struct UdpGwUserShare {
    explicit UdpGwUserShare(uid_t user);
    const uid_t user;
    // Sessions open (each with its descriptors) in all the user's streams.
    std::atomic<int> sessions{0};
    std::atomic<int64_t> queuedBytes{0};
    // Relay threads: a part of the budget of all streams.
    CThreadBudget threads;
};

// The share of a local user (kUnknownSessionUser for streams whose user cannot be told).
UdpGwUserShare& UdpGwShareOf(uid_t user);

// One per connection id in use; a freed record is reused.
struct UdpSession {
    UdpSession(CNodeInfo* node, UdpGwUserShare* share);
    // Frees the queued entries; Close first to give back the sockets.
    ~UdpSession();
    UdpSession(const UdpSession&) = delete;
    UdpSession& operator=(const UdpSession&) = delete;

    CNodeInfo* node;
    // The share of the stream's user, which the record's sessions and queued bytes count on.
    UdpGwUserShare* const share;
    UniqueFd udpSock;
    // The relay task's own descriptor of udpSock, made with it so the reserve check counts it; the
    // task takes it when it starts.
    UniqueFd relaySock;
    uint8_t dnsFlag = 0;
    uint16_t conid = 0;
    uint8_t freeFlag = 1;
    uint8_t flags = 0;
    int64_t lastSendTime = 0;
    int64_t lastRecvTime = 0;
    std::string destText;
    BAddr dest;
    NamedLock stateLock;
    std::shared_ptr<UdpSessionCiphers> ciphers;
    // Signalled after each datagram is put on the send queue; null while the record is free.
    std::shared_ptr<UdpSessionWake> wake;
    NamedLock sendQueueLock;
    std::list<UdpGwQueueEntry> sendQueue;
    NamedLock replyQueueLock;
    std::list<UdpGwQueueEntry> replyQueue;
    // The SOCKS5 association's TCP connection: the relay task owns it, this is only its number for
    // the shutdown that wakes the task (-1 when none).
    int controlSock = -1;
    sockaddr_in relayAddr{};
    // Bytes in each queue (under the queue's lock).
    size_t sendQueueBytes = 0;
    size_t replyQueueBytes = 0;
    // The loop's use clock at the last datagram either way (under the state lock).
    uint64_t lastUse = 0;
    // A relay task serves the current opening (not only waits in the pool's queue).
    bool relayActive = false;
    // The relay task is sending frames it took from the queue; meanwhile the reader queues too, so
    // the datagrams keep their order.
    bool relaySending = false;
    // Which opening of the record is current; every open and every close moves it on.  A relay
    // task serves the generation it was started for and leaves the record alone once it changed.
    uint64_t generation = 0;
};

struct MainLoopTask {
    int workType = 0;
    CTUNTAPProtoBase* loop = nullptr;
    // Keeps the record alive for as long as the task may touch it.
    std::shared_ptr<UdpSession> session;
    uint64_t generation = 0;
};

class CTUNTAPProtoBase {
public:
    // Copies the owner's node.  The pool is made here, without threads: relay threads come as
    // sessions need them.  Without a pool (no memory) Run refuses the stream.
    explicit CTUNTAPProtoBase(CSocksClient* owner);
    // Stops the pool, then closes and frees every session.
    virtual ~CTUNTAPProtoBase();
    CTUNTAPProtoBase(const CTUNTAPProtoBase&) = delete;
    CTUNTAPProtoBase& operator=(const CTUNTAPProtoBase&) = delete;

    // Serves the stream until it ends, the relay flag clears or a stream thread fails; then waits
    // for the workers and the pool.  1, or 0 when the stream was refused (no pool, or a stream
    // thread could not be started).
    virtual int Run();
    // 0 reader, 1 writer, 2 the session relay of the loop's kind; anything else returns 0.
    virtual int Work(UdpSession* session, int workType, uint64_t generation) = 0;
    // Called by the reader with the record's state lock held, for a session whose relay runs and
    // has nothing queued: sends the frame at once, without waiting.  Bytes sent, 0 when the frame
    // is discarded, -1 when it has to go through the queue (the socket is full, the relay is not
    // ready or the send failed: the relay then sends it, or ends, as for any queued frame).
    virtual int SendFrameNow(UdpSession* session, const uint8_t* frame, int length) { return -1; }
    virtual int Hook() { return 1; }

    // The relay flag is set and the stop flag clear.
    bool Running() const;
    int GatewayReader();
    // idleSleepMs: the longest pause after a pass without replies; a reply signalled during it
    // ends it.
    int GatewayWriter(int idleSleepMs);
    // Writes every queued reply in one send and closes idle sessions; bytes written, 0, or < 0.
    int FlushGatewayReplies();
    // A relay's reply straight onto the stream, when nothing is queued before it and the stream
    // takes it without waiting (a part it could not take is written by the writer before anything
    // else).  False when the reply has to be queued for the writer.
    bool WriteReplyNow(const uint8_t* frame, int length);
    bool StartMainLoopWorker(int workType);
    void WaitWorkersDone();
    // Sessions that are not free.
    int LiveSessionCount();
    bool HasPool() const { return pool != nullptr; }
    // Ends the idle waits of the writer and of every relay, so they see a stop at once.
    void WakeAll();

    CSocksClient* owner;
    CNodeInfo* node;
    // The share of the local user whose client socket the stream is.
    UdpGwUserShare* share;
    NamedLock workerLock;
    std::list<pthread_t> workerIds;
    std::vector<pthread_t> workerHandles;
    std::atomic<int> stopFlag{0};
    std::vector<std::shared_ptr<UdpSession>> sessions;
    NamedLock sessionListLock;
    CManualEvent replyEvent;
    std::unique_ptr<CThreadPool> pool;
    // Whoever writes to the stream holds this: the writer, or a relay writing its reply itself.
    std::mutex streamMutex;
    // The rest of a reply the stream took only in part; it goes out before anything else.
    std::vector<uint8_t> streamTail;
    // Datagrams go out from the reader and replies from their relay without a hand-off to another
    // thread, whenever nothing waits before them.  Tests turn it off to drive the queues.
    std::atomic<bool> directSends{true};

    // The longest idle waits in milliseconds: a relay pass that sent nothing, and the writer after
    // a pass without replies (<= 0: the loop's own pause).  Both end early when work arrives; tests
    // stretch them to show that.
    std::atomic<int> relayIdleWaitMs{10};
    std::atomic<int> writerIdleWaitMs{0};
    // The idle waits, for tests: how many are in progress, and how many a queued datagram or a
    // reply ended early.
    struct WaitCounts {
        std::atomic<int> relaysWaiting{0};
        std::atomic<uint64_t> relayQueueWakes{0};
        std::atomic<int> writerWaiting{0};
        std::atomic<uint64_t> writerReplyWakes{0};
    } waits;

    // Limits of this stream; tests lower them.
    std::atomic<int> maxSessions{kUdpGwMaxSessions};
    std::atomic<int> queueDatagrams{kUdpGwQueueDatagrams};
    std::atomic<int> queueBytes{kUdpGwQueueBytes};
    // Ticks once per datagram either way; orders the sessions by their last use.
    std::atomic<uint64_t> useClock{0};
    struct Counters {
        std::atomic<uint64_t> sendDrops{0};
        std::atomic<uint64_t> replyDrops{0};
        // Ended for a new one: too many sessions, or no relay thread left.
        std::atomic<uint64_t> endedForSessions{0};
        std::atomic<uint64_t> endedForThreads{0};
        // Not opened: too few descriptors left, or the user's streams hold their share.
        std::atomic<uint64_t> refused{0};
        // Sent by the reader itself, and replies written by their relay itself.
        std::atomic<uint64_t> directSends{0};
        std::atomic<uint64_t> directReplies{0};
    } counters;
    // Puts a frame on the session's send or reply queue within the queue limits; the oldest
    // entries are dropped (and counted) to make room.  False when the frame itself was dropped.
    bool QueueFrame(UdpSession* s, bool reply, uint8_t* data, int length);
    // Ends the least recently used live session other than keep; with relayOnly, only one whose
    // relay runs.  The record ended (now free), or null when there was none.
    std::shared_ptr<UdpSession> EndLeastRecentlyUsed(UdpSession* keep, bool relayOnly);
};

// Shadowsocks and ShadowsocksR nodes: each datagram one Shadowsocks UDP datagram with a fresh IV,
// through the session's own protocol plug-in and cipher, to the node's address.
class CSSRTCPUDPMainLoop : public CTUNTAPProtoBase {
public:
    explicit CSSRTCPUDPMainLoop(CSocksClient* owner) : CTUNTAPProtoBase(owner) {}
    ~CSSRTCPUDPMainLoop() override = default;
    int Work(UdpSession* session, int workType, uint64_t generation) override;
    int SendFrameNow(UdpSession* session, const uint8_t* frame, int length) override;
};

// SOCKS5 nodes: one UDP association on the node per session.
class CS45TCPUDPMainLoop : public CTUNTAPProtoBase {
public:
    explicit CS45TCPUDPMainLoop(CSocksClient* owner) : CTUNTAPProtoBase(owner) {}
    ~CS45TCPUDPMainLoop() override = default;
    int Work(UdpSession* session, int workType, uint64_t generation) override;
    int SendFrameNow(UdpSession* session, const uint8_t* frame, int length) override;
};

// Consumes the whole frames at the front of buffer; returns the bytes consumed.
int ParseGatewayFrames(int count, CTUNTAPProtoBase* loop, const uint8_t* buffer);
// The live session of the connection id, reopened when the rebind flag is set or the destination
// changed, or a free or new record opened for it.  Returns its UDP socket (and the session and the
// generation it now serves), or -1.
int UdpSessionFindOrCreate(CTUNTAPProtoBase* loop, uint8_t flags, uint16_t conid, const BAddr& dest,
                           const std::string& destText, UdpSession** out, uint64_t* generation, int workType);
// A fresh UDP socket, cipher set, wake-up and relay task for the record; 1, or 0 when no socket
// could be made, too few descriptors are left or the user's streams hold all the sessions of their
// share.  When no relay thread can be had, the least recently used session with a relay is ended
// to make one free.
int UdpSessionOpen(const std::shared_ptr<UdpSession>& session, CTUNTAPProtoBase* loop, int workType);
// Gives back the sockets, empties the queues and frees the record.
void UdpSessionClose(UdpSession* session);
// Closes a live session idle for 20 s (DNS) or 60 s in either direction.
void UdpSessionIdleCheck(UdpSession* session);
// Adds a host route for an IPv4 destination that 100 of at least 300 live sessions use.
void RouteHeavyUdpDestination(CTUNTAPProtoBase* loop, const BAddr& dest);
int SsrUdpSessionThread(CTUNTAPProtoBase* loop, UdpSession* session, uint64_t generation);
int S45UdpSessionThread(CTUNTAPProtoBase* loop, UdpSession* session, uint64_t generation);

// Shared by the relay pools of every stream.
CThreadBudget& UdpGwThreadBudget();
// The sessions one user's streams may hold together now (by kUdpGwUserSessions and the
// descriptors).
int UdpGwUserSessionLimit();
// Bytes waiting in the queues of every stream.
int64_t UdpGwQueuedBytes();
// The clock of the session times, in seconds (time(), or a test's; see proxy/testing.h).
int64_t UdpGwNow();
