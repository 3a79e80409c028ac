// The server side of SOCKS4, SOCKS4a and SOCKS5 towards the local client, shared by every
// session class.  The subclasses connect to the node and relay; this class answers the
// greeting and the request, serves BIND itself and runs the relay loops through the
// subclass's own Send, Recv, SendTo and RecvFrom.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "proxy/node_info.h"
#include "proxy/socket_util.h"
#include "proxy/udp_port_watch.h"

// Time-outs of the handshake, in seconds.
inline constexpr int kClientTimeoutSeconds = 5;
inline constexpr int kNodeByteTimeoutSeconds = 10;
inline constexpr int kNodeConnectSeconds = 10;
inline constexpr int kBindWaitSeconds = 120;
// The whole local handshake (greeting, authentication, request) must arrive within this, however
// the client spreads its bytes.
inline constexpr int kHandshakeDeadlineMs = 30000;
// Relay loops wait at most this long before they look at the relay flag again.
inline constexpr int kRelayPollMs = 200;
inline constexpr int kUdpRelayBufferSize = 131014;
// How long a finding that only the client's user has sockets on the client's UDP port holds:
// nothing in a datagram tells which socket on a shared port sent it, so a datagram is judged by a
// look at the kernel's UDP table that began at most this long before (UdpPortWatch).
inline constexpr int kUdpPortRecheckMs = 100;
// kUdpPortRecheckMs, or what a test set.
int UdpPortRecheckMs();

// The kernel's buffers of the local client's connection while a stream is relayed, each way.
// The local client is on loopback, where they cost no speed; left to grow, hundreds of streams to
// a slower client (the tunnel engine) hold megabytes each of the machine's TCP memory, and its
// pressure then drops and stalls every connection on the machine.
inline constexpr int kLocalSocketBuffer = 128 * 1024;
// The node connection's receive buffer while a stream is relayed.  Left to the kernel it grows to
// tens of megabytes whenever the local client is slower than the node, and hundreds of such
// streams put the machine under TCP memory pressure.  Each stream takes its share of a budget
// among the streams relayed when it starts, out of what the streams before it left, between a
// floor and a ceiling: a few streams keep a window for a fast, distant node; many together stay
// near the budget, even when they all start at once (a buffer is never made smaller later).
inline constexpr int kNodeReceiveBudget = 64 << 20;
inline constexpr int kNodeReceiveFloor = 128 << 10;
inline constexpr int kNodeReceiveCeiling = 4 << 20;
// The node connection's receive buffer for one of `relays` streams relayed at a time, when the
// streams relayed already hold `taken` bytes of the budget.
int NodeReceiveShare(int relays, int64_t taken);

class CSocksClient : public CSocketBase {
public:
    // localUser and localPassword: the credentials local clients must give (null or empty: none).
    CSocksClient(int localSock, const char* localUser, const char* localPassword);
    ~CSocksClient() override;
    CSocksClient(const CSocksClient&) = delete;
    CSocksClient& operator=(const CSocksClient&) = delete;

    using CSocketBase::Recv;
    using CSocketBase::RecvFrom;
    using CSocketBase::SendTo;

    // Node tests: the test sessions override them; a relaying session passes them all (1), and
    // GetActualProxyAddress leaves the address empty.
    virtual int RunTest(CNodeInfo* testNode, int udp) { return 1; }
    virtual int TestTcp(CNodeInfo* testNode) { return 1; }
    virtual int TestUdp(CNodeInfo* testNode) { return 1; }
    virtual int GetActualProxyAddress(CNodeInfo* testNode, const char* url, std::string& address) {
        address.clear();
        return 1;
    }
    // Used only by the node tests.
    void SetTestTargets(const wchar_t* testHost, const wchar_t* dnsServer);
    virtual int RunUdpTest() { return 1; }
    virtual int RunTcpTests() { return 1; }

    // The whole life of the session; returns when the connection is finished.
    virtual int Serve();

    // The session's own I/O.  Send: bytes sent, 0 when nothing was sent, -1 on error or when
    // not everything could be sent.  Recv: bytes, 0 when nothing is to be passed on, -1 at end
    // of stream or on error.  RecvFrom: 0 for a datagram that is dropped.
    virtual int Send(int sock, const void* data, int length, int seconds) = 0;
    virtual int SendTo(int sock, const void* data, int length, int seconds) = 0;
    virtual int Recv(int sock, void* buffer, int size, int seconds, int* sendBack, int* needMore) = 0;
    virtual int RecvFrom(int sock, void* buffer, int size, int seconds, int* out1, int* out2) = 0;
    // Plain bytes to the local client, only what the socket takes without waiting: bytes written
    // (maybe fewer than length, 0 when it is full), or -1 on error.
    virtual int SendWithoutWait(int sock, const void* data, int length);

    virtual int NegotiateMethod();
    virtual int HandleSocks4Request();
    virtual int AuthenticateUserPass();
    virtual int HandleSocks5Request();
    virtual int ConnectTarget();
    virtual int UdpAssociate() = 0;
    virtual int BindSocks5();
    virtual int BindSocks4();
    virtual int CheckCredentials(const std::string& user, const std::string& password);
    // They send the connect reply themselves.
    virtual int ConnectUpstream() = 0;
    virtual int ConnectGatewayStream() = 0;
    // What UdpAssociate returns once its reply went out; by default 1, the association made.
    virtual int OnUdpAssociated() { return 1; }
    // A first byte that is no SOCKS version.  0: close (the default: no session class speaks
    // another protocol), 1: done, other: go on with Dispatch.
    virtual int HandleOtherProtocol(int firstByte) { return 0; }
    virtual int Dispatch();
    virtual int RelayUdp() = 0;
    virtual int RelayTcp() = 0;
    virtual int RunMainLoop() = 0;

    // One byte or one receive or one send on the local or node socket, with the handshake
    // time-outs.  A byte read succeeds only when exactly one byte arrived.
    int ReadClientByte(uint8_t* out);
    int ReadNodeByte(uint8_t* out);
    int RecvClient(void* buffer, int size);
    int RecvNode(void* buffer, int size);
    int SendClient(const void* data, int length);
    int SendNode(const void* data, int length);
    // Exactly size bytes from the local client, however TCP splits them.
    bool RecvClientExact(void* buffer, int size);
    // Everything or failure.
    bool SendClientAll(const void* data, int length);
    // Exact forms through the session's own Send and Recv (upstream handshakes).
    bool RecvExactVia(int sock, void* buffer, int size, int seconds);
    bool SendAllVia(int sock, const void* data, int length, int seconds);

    // 8-byte SOCKS4 reply; address and port in network order.  True when all 8 bytes went out.
    bool SendSocks4Reply(uint8_t code, uint32_t address, uint16_t port);
    // 10-byte SOCKS5 reply with an IPv4 address (network order).
    bool SendSocks5Reply(uint8_t rep, uint32_t address, uint16_t port);
    bool SendSocks5Failure(uint8_t rep) { return SendSocks5Reply(rep, 0, 0); }
    // A UDP socket for UDP ASSOCIATE, bound to the address the local client reached us on (the
    // loopback address), so only local programs can send to it.  bound receives its address.  On
    // failure none, after Refuse and the failure reply to the local client.
    UniqueFd OpenLocalUdpSocket(sockaddr_in* bound);
    // The reply to CONNECT in the request's version: success with `bound`, else the failure form.
    bool SendConnectReply(bool ok, const sockaddr_in& bound);

    // Records why the session gives up (the first reason given wins, the innermost being the most
    // precise) and returns 0, the failure result of the handshake steps.  The session thread logs
    // it when the session ends without relaying.
    int Refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The node socket from ConnectNodeSocket; 1, or 0 after Refuse has said why it failed.
    int ConnectNode(bool udp, bool wait, sockaddr_in* outAddress);
    const std::string& closeReason() const { return closeReason_; }

    // Node counters; only positive counts are added.
    void CountUpload(int n);
    void CountDownload(int n);

    // A datagram on the local UDP socket is the local client's when it comes from the TCP
    // peer's address and from the port the UDP ASSOCIATE request named or, when it named none,
    // from the port of the first datagram taken, and every socket that can send from there is
    // one of the TCP peer's own user.
    bool IsLocalClientUdpSender(const sockaddr_in& from);
    // The user of the local client's TCP connection, asked of the kernel once (the listener may
    // have told it already); nullopt when it cannot be told.
    std::optional<uid_t> ClientUid();
    void SetClientUid(uid_t uid) { clientUid_ = uid; }
    // Datagrams on the node's UDP socket are taken only from the node's relay address.
    bool IsNodeUdpSender(const sockaddr_in& from) const;

    // The relays shared by the session classes.  recvMax: largest single receive;
    // sendSeconds: how long a send waits for the peer to take something.  Each direction runs
    // until its sender ends its stream, and the end is passed on to the other side (a
    // half-close); the relay ends (1) when both directions have ended.  Ended earlier (a send
    // that timed out, an error, the relay stopped), both connections are reset and the relay
    // returns 0 with the reason recorded: a cut stream must never look complete.
    int RunTcpRelay(int bufferSize, int recvMax, int sendSeconds);
    // Resets both connections when they close and records why; 0.
    int CutRelay(const char* why);
    // While the relay runs its sends wait at most the relay's limit and end when it stops.
    int SendAll(int sock, const void* data, int length, int seconds) override;
    // Decoded bytes from the node that a Recv hands out without reading the socket.
    virtual bool HasPendingNodeInput() const { return false; }
    // Bytes for the node that the session still holds back (an obfs handshake not yet done);
    // the node's sending side is shut only once they are out.
    virtual bool HoldsNodeOutput() const { return false; }
    // The relay has been idle for a whole wait: whatever the session keeps for its streams goes
    // back to the heap, as the relay buffer's pages do.
    virtual void TrimIdleSession() {}
    // controlSock: a second TCP connection whose end ends the association (-1 for none).
    int RunUdpRelay(int controlSock);
    // The relay loop under RunUdpRelay and the Shadowsocks relay: datagrams from the local
    // client that passUp accepts go to the node, the node's go to the local client, until the
    // relay stops, a socket fails or the local client's TCP connection (or controlSock, -1 for
    // none) ends.  receive and send are the session's datagram calls (bytes, < 0 on failure).
    int RelayDatagrams(int controlSock, const std::function<int(int sock, uint8_t* buffer, int size)>& receive,
                       const std::function<int(int sock, const uint8_t* data, int length)>& send,
                       const std::function<bool(const uint8_t* data, int length)>& passUp);

    // The session's node and its one snapshot of the node's settings: the session reads the
    // settings only from the snapshot, so an edit of the node never reaches it half done.
    void UseNode(CNodeInfo* given);

    int stopRequest = 0;
    CNodeInfo* node = nullptr;
    NodeSnapshot nodeSnapshot;
    UniqueFd localSock;
    // Towards the node, or after BIND the accepted peer.
    UniqueFd nodeSock;
    UniqueFd localUdpSock;
    // Where the local client's datagrams last came from.
    sockaddr_in localClientUdpAddr{};
    uint8_t version = 5;
    uint8_t command = 0;
    uint8_t reserved = 0;
    // 1 IPv4, 3 domain name.
    uint8_t addressType = 0;
    std::string targetHost;
    uint16_t targetPort = 0;  // host order
    sockaddr_in localClientAddr{};
    // DST.ADDR and DST.PORT of a UDP ASSOCIATE request, network order.
    uint32_t udpClientIp = 0;
    uint16_t udpClientPort = 0;
    sockaddr_in nodeUdpAddr{};
    int firstByte = 0;
    int otherProtocol = 0;
    int otherProtocolAllowed = 1;
    uint16_t listenPortCopy = 0;
    std::string localUser;
    std::string localPassword;
    // The target is the UDP-gateway address.
    int gatewayFlag = 0;
    std::wstring testHost = L"www.example.com";
    std::wstring testDnsServer = L"8.8.8.8";

private:
    // Steady-clock milliseconds by which the local handshake must be done; 0 outside it.
    int64_t handshakeDeadline_ = 0;
    // The relay's send limit in milliseconds while it runs; 0 outside it.
    int relaySendMs_ = 0;
    // The user of the TCP peer, once the listener or the first datagram asked for it.
    std::optional<uid_t> clientUid_;
    bool udpRefusalLogged_ = false;
    // Who can send from the address datagrams last came from.
    UdpPortWatch udpPortWatch_;
    // Another user's socket was found on the client's UDP port once datagrams had been taken from
    // it: the association ends.
    bool udpPortShared_ = false;
    std::string closeReason_;

    int Bind(bool socks4);
    // Every socket that can send from `from` is one of the client's user's, as the latest look at
    // the UDP table tells (waiting for one only for a new address, or when the looks fell behind).
    bool ClientUdpPortIsPrivate(const sockaddr_in& from);
    void LogUdpRefusal(const sockaddr_in& from, const char* why);
    // Milliseconds the handshake may still wait for the local client (at most `capMs`); 0 once
    // its deadline passed.
    int HandshakeWaitMs(int capMs) const;
    bool WaitClientReadable();
    // A zero-terminated text of at most 254 bytes from the local client.
    bool ReadZeroTerminated(std::string& out);
};

// A socket connected to the node (TCP or UDP), bound to 0.0.0.0 first; with `wait`, the
// connect is non-blocking with a 10 s limit.  A failed try is repeated while its number is at
// most the connect retry limit (so up to 4 tries); every try counts as an attempt on the node,
// every failed one as a failure.  A TCP connect's time becomes the node's latency; a UDP
// "connect" only names the peer and says nothing about it.  outAddress, when given, receives the
// node's address.  Returns the socket, or none and, when `why` is given, what failed.
UniqueFd ConnectNodeSocket(CNodeInfo* node, const NodeSnapshot& where, bool udp, bool wait, sockaddr_in* outAddress,
                           std::string* why = nullptr);
