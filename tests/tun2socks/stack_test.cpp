// The engine's changes to the TCP/IP stack, exercised in-process: crafted packets go into an
// interface set up the way the engine sets up its own, and whatever the stack sends is captured.
#include <gtest/gtest.h>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

std::vector<Packet> g_sent;

struct Accepted {
    int listener_id;
    ip_addr_t local_ip;
    u16_t local_port;
    u16_t remote_port;
};
std::vector<Accepted> g_accepted;
// When set, accepted connections stay open for the test, the last one here.
bool g_keep_accepted = false;
struct tcp_pcb* g_kept = nullptr;

uint32_t Ip4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

void Put16(Packet& p, size_t at, uint16_t v) {
    p[at] = uint8_t(v >> 8);
    p[at + 1] = uint8_t(v);
}
void Put32(Packet& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
bool IpAt(const Packet& p, size_t at, const char* ip) {
    const uint32_t a = Ip4(ip);
    return std::memcmp(&p[at], &a, 4) == 0;
}
uint16_t Get16(const Packet& p, size_t at) {
    return uint16_t(p[at] << 8 | p[at + 1]);
}
uint32_t Get32(const Packet& p, size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

uint32_t SumWords(const uint8_t* d, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(d[i] << 8 | d[i + 1]);
    if (n & 1) sum += uint32_t(d[n - 1] << 8);
    return sum;
}
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// IPv4 packet: header (20 bytes) + the transport bytes, with both checksums filled in.
Packet Ipv4(uint32_t src, uint32_t dst, uint8_t proto, Packet transport, size_t csum_at) {
    Packet p(20 + transport.size());
    p[0] = 0x45;
    Put16(p, 2, uint16_t(p.size()));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], &src, 4);
    std::memcpy(&p[16], &dst, 4);
    Put16(p, 10, Fold(SumWords(p.data(), 20)));
    if (csum_at != size_t(-1)) {
        uint8_t pseudo[12];
        std::memcpy(pseudo, &src, 4);
        std::memcpy(pseudo + 4, &dst, 4);
        pseudo[8] = 0;
        pseudo[9] = proto;
        pseudo[10] = uint8_t(transport.size() >> 8);
        pseudo[11] = uint8_t(transport.size());
        Put16(transport, csum_at, 0);
        uint16_t c = Fold(SumWords(transport.data(), transport.size(), SumWords(pseudo, 12)));
        if (proto == 17 && c == 0) c = 0xFFFF;
        Put16(transport, csum_at, c);
    }
    std::memcpy(&p[20], transport.data(), transport.size());
    return p;
}

enum { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10 };

Packet Tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags) {
    Packet t(20);
    Put16(t, 0, sport);
    Put16(t, 2, dport);
    Put32(t, 4, seq);
    Put32(t, 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    Put16(t, 14, 65535);
    return t;
}

Packet Tcp4(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq, uint32_t ack,
            uint8_t flags) {
    return Ipv4(Ip4(src), Ip4(dst), 6, Tcp(sport, dport, seq, ack, flags), 16);
}

Packet Udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    Packet u(8 + 4, 'x');
    Put16(u, 0, sport);
    Put16(u, 2, dport);
    Put16(u, 4, uint16_t(u.size()));
    return Ipv4(Ip4(src), Ip4(dst), 17, u, 6);
}

Packet Ping4(const char* src, const char* dst) {
    Packet icmp(8 + 4, 'p');
    icmp[0] = 8;
    icmp[1] = 0;
    Put16(icmp, 2, 0);
    Put16(icmp, 4, 0x1234);
    Put16(icmp, 6, 1);
    Put16(icmp, 2, Fold(SumWords(icmp.data(), icmp.size())));
    return Ipv4(Ip4(src), Ip4(dst), 1, icmp, size_t(-1));
}

// IPv6 with TCP, optionally behind a hop-by-hop options header.
Packet Tcp6(const uint8_t src[16], const uint8_t dst[16], uint16_t sport, uint16_t dport, uint8_t flags,
            bool hop_by_hop) {
    Packet tcp = Tcp(sport, dport, 1000, 0, flags);
    uint8_t pseudo[40] = {};
    std::memcpy(pseudo, src, 16);
    std::memcpy(pseudo + 16, dst, 16);
    pseudo[34] = uint8_t(tcp.size() >> 8);
    pseudo[35] = uint8_t(tcp.size());
    pseudo[39] = 6;
    Put16(tcp, 16, Fold(SumWords(tcp.data(), tcp.size(), SumWords(pseudo, 40))));
    Packet ext;
    if (hop_by_hop) ext = {6, 0, 1, 4, 0, 0, 0, 0};  // next header TCP, PadN
    Packet p(40 + ext.size() + tcp.size());
    p[0] = 0x60;
    Put16(p, 4, uint16_t(ext.size() + tcp.size()));
    p[6] = hop_by_hop ? 0 : 6;
    p[7] = 64;
    std::memcpy(&p[8], src, 16);
    std::memcpy(&p[24], dst, 16);
    if (!ext.empty()) std::memcpy(&p[40], ext.data(), ext.size());
    std::memcpy(&p[40 + ext.size()], tcp.data(), tcp.size());
    return p;
}

err_t CaptureOutput(struct netif*, struct pbuf* p) {
    Packet out(p->tot_len);
    pbuf_copy_partial(p, out.data(), p->tot_len, 0);
    g_sent.push_back(out);
    return ERR_OK;
}
err_t CaptureOutput4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
    return CaptureOutput(n, p);
}
err_t CaptureOutput6(struct netif* n, struct pbuf* p, const ip6_addr_t*) {
    return CaptureOutput(n, p);
}

err_t InitNetif(struct netif* n) {
    n->name[0] = 'h';
    n->name[1] = 'o';
    n->output = CaptureOutput4;
    n->output_ip6 = CaptureOutput6;
    return ERR_OK;
}

template <int Id>
err_t AcceptInto(void*, struct tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb) return ERR_VAL;
    g_accepted.push_back({Id, pcb->local_ip, pcb->local_port, pcb->remote_port});
    if (g_keep_accepted) {
        g_kept = pcb;
        return ERR_OK;
    }
    tcp_abort(pcb);
    return ERR_ABRT;
}

class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        g_accepted.clear();
        g_keep_accepted = false;
        g_kept = nullptr;
        lwip_init();
        tcp_bound_pcbs = nullptr;
        tcp_listen_pcbs.listen_pcbs = nullptr;
        tcp_active_pcbs = nullptr;
        tcp_tw_pcbs = nullptr;
        ip4_addr_t addr, mask, gw;
        ip4_addr_set_u32(&addr, Ip4("10.198.75.61"));
        ip4_addr_set_u32(&mask, Ip4("255.255.255.0"));
        ip4_addr_set_any(&gw);
        std::memset(&netif_, 0, sizeof(netif_));
        ASSERT_NE(netif_add(&netif_, &addr, &mask, &gw, nullptr, InitNetif, ip_input), nullptr);
        netif_set_up(&netif_);
        netif_set_link_up(&netif_);
        netif_set_flags(&netif_, NETIF_FLAG_CATCH_ALL_TCP);
        netif_set_default(&netif_);
        name_[0] = netif_.name[0];
        name_[1] = netif_.name[1];
        name_[2] = char('0' + netif_.num);
    }

    void TearDown() override {
        while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
        while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
        while (tcp_listen_pcbs.listen_pcbs) tcp_close(reinterpret_cast<tcp_pcb*>(tcp_listen_pcbs.listen_pcbs));
        while (tcp_bound_pcbs) tcp_close(tcp_bound_pcbs);
        netif_remove(&netif_);
    }

    void Input(const Packet& p) {
        struct pbuf* b = pbuf_alloc(PBUF_RAW, u16_t(p.size()), PBUF_POOL);
        ASSERT_NE(b, nullptr);
        pbuf_take(b, p.data(), u16_t(p.size()));
        if ((p[0] >> 4) == 6) ip6_input(b, &netif_);
        else ip4_input(b, &netif_);
    }

    template <int Id>
    struct tcp_pcb* InterfaceListener(u8_t type = IPADDR_TYPE_V4) {
        struct tcp_pcb* pcb = tcp_new_ip_type(type);
        EXPECT_EQ(tcp_bind_to_netif(pcb, name_), ERR_OK);
        struct tcp_pcb* l = tcp_listen(pcb);
        tcp_accept(l, AcceptInto<Id>);
        return l;
    }

    template <int Id>
    struct tcp_pcb* PortListener(const char* ip, u16_t port) {
        struct tcp_pcb* pcb = tcp_new();
        ip_addr_t a;
        ip_addr_set_zero_ip4(&a);
        if (ip) ip4_addr_set_u32(ip_2_ip4(&a), Ip4(ip));
        EXPECT_EQ(tcp_bind(pcb, &a, port), ERR_OK);
        struct tcp_pcb* l = tcp_listen(pcb);
        tcp_accept(l, AcceptInto<Id>);
        return l;
    }

    // SYN, then the ACK of the stack's SYN-ACK: returns the SYN-ACK (empty when none came).
    Packet Handshake(const char* dst, uint16_t dport, uint16_t sport = 40000, uint32_t seq = 5000) {
        g_sent.clear();
        Input(Tcp4("10.198.75.60", sport, dst, dport, seq, 0, kSyn));
        if (g_sent.size() != 1 || g_sent[0][33] != (kSyn | kAck)) return {};
        Packet synack = g_sent[0];
        Input(Tcp4("10.198.75.60", sport, dst, dport, seq + 1, Get32(synack, 24) + 1, kAck));
        return synack;
    }

    struct netif netif_;
    char name_[3];
};

TEST_F(StackTest, SynToAnyAddressIsAnsweredFromThatAddressAndReachesTheInterfaceListener) {
    InterfaceListener<1>();
    const struct {
        const char* dst;
        uint16_t port;
    } cases[] = {{"203.0.113.5", 443}, {"192.0.2.77", 80}, {"10.198.75.61", 22}, {"10.198.75.99", 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dst) + ":" + std::to_string(c.port));
        g_accepted.clear();
        Packet synack = Handshake(c.dst, c.port);
        ASSERT_EQ(synack.size(), 20u + 24u);  // the SYN-ACK carries the MSS option
        EXPECT_TRUE(IpAt(synack, 12, c.dst)) << "source address";
        EXPECT_TRUE(IpAt(synack, 16, "10.198.75.60"));
        EXPECT_EQ(synack[8], 255) << "time to live";
        EXPECT_EQ(Get16(synack, 20), c.port) << "source port";
        EXPECT_EQ(Get16(synack, 22), 40000);
        EXPECT_EQ(synack[33], kSyn | kAck);
        EXPECT_EQ(Get32(synack, 28), 5001u) << "acknowledges the SYN";
        EXPECT_EQ(Get16(synack, 34), 5840) << "receive window";
        EXPECT_EQ(Get16(synack, 42), 1460) << "MSS option";
        ASSERT_EQ(g_accepted.size(), 1u);
        EXPECT_EQ(g_accepted[0].listener_id, 1);
        EXPECT_EQ(ip4_addr_get_u32(ip_2_ip4(&g_accepted[0].local_ip)), Ip4(c.dst));
        EXPECT_EQ(g_accepted[0].local_port, c.port);
        EXPECT_EQ(g_accepted[0].remote_port, 40000);
    }
}

TEST_F(StackTest, PortListenerWinsOverTheInterfaceListenerInEitherOrder) {
    for (bool interface_first : {true, false}) {
        SCOPED_TRACE(interface_first ? "interface listener made first" : "port listener made first");
        TearDown();
        SetUp();
        if (interface_first) InterfaceListener<1>();
        PortListener<2>(nullptr, 80);
        PortListener<3>("10.198.75.61", 8080);
        if (!interface_first) InterfaceListener<1>();

        const struct {
            const char* dst;
            uint16_t port;
            int listener;
        } cases[] = {
            {"10.198.75.61", 80, 2},   {"203.0.113.5", 80, 2},  // any-address port listener
            {"10.198.75.61", 8080, 3},                          // exact address
            {"203.0.113.5", 8080, 1},  {"203.0.113.5", 81, 1},  // no port listener matches
        };
        uint16_t sport = 41000;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.dst) + ":" + std::to_string(c.port));
            g_accepted.clear();
            ASSERT_FALSE(Handshake(c.dst, c.port, sport++).empty());
            ASSERT_EQ(g_accepted.size(), 1u);
            EXPECT_EQ(g_accepted[0].listener_id, c.listener);
            EXPECT_EQ(g_accepted[0].local_port, c.port);
        }
    }
}

bool InTimeWait(uint16_t remote_port) {
    for (struct tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
        if (pcb->remote_port == remote_port) return true;
    }
    return false;
}

// The stack closes first (the server side went) and so holds the connection in TIME-WAIT, while
// the client's kernel is free to give its next connection the same source port at once.  That SYN
// starts a new connection whatever its sequence number; until then the old FIN, sent again, is
// still acknowledged.
TEST_F(StackTest, SynFromAPortInTimeWaitStartsANewConnection) {
    InterfaceListener<1>();
    g_keep_accepted = true;
    const char* dst = "203.0.113.5";
    const struct {
        const char* what;
        uint32_t seq;  // of the new SYN; the old connection ended at 5002
    } cases[] = {
        {"above the old connection's last sequence number", 5002 + 100000},
        {"inside the old receive window", 5002 + 100},
        {"below it, after an upload faster than the client's clock", 4000},
    };
    uint16_t sport = 42000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sport++;
        ASSERT_FALSE(Handshake(dst, 443, sport).empty());
        ASSERT_NE(g_kept, nullptr);
        g_sent.clear();
        tcp_close(g_kept);
        ASSERT_EQ(g_sent.size(), 1u);
        ASSERT_EQ(g_sent[0][33], kFin | kAck);
        const uint32_t fin_ack = Get32(g_sent[0], 24) + 1;
        Input(Tcp4("10.198.75.60", sport, dst, 443, 5001, fin_ack, kAck));
        Input(Tcp4("10.198.75.60", sport, dst, 443, 5001, fin_ack, kFin | kAck));
        ASSERT_TRUE(InTimeWait(sport));

        g_sent.clear();
        Input(Tcp4("10.198.75.60", sport, dst, 443, 5001, fin_ack, kFin | kAck));
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][33], kAck) << "a repeated FIN is acknowledged";
        EXPECT_EQ(Get32(g_sent[0], 28), 5002u);
        EXPECT_TRUE(InTimeWait(sport));

        g_accepted.clear();
        g_kept = nullptr;
        const Packet synack = Handshake(dst, 443, sport, c.seq);
        if (synack.empty()) {
            ADD_FAILURE() << "answered with flags " << (g_sent.empty() ? -1 : int(g_sent[0][33]));
            continue;
        }
        EXPECT_EQ(Get32(synack, 28), c.seq + 1);
        ASSERT_EQ(g_accepted.size(), 1u);
        EXPECT_EQ(g_accepted[0].remote_port, sport);
        EXPECT_FALSE(InTimeWait(sport)) << "the old connection gave way";
        tcp_abort(g_kept);
    }
}

// Only a record in TIME-WAIT gives way: a SYN (or SYN-ACK) on a live connection's ports draws an
// ACK and leaves that connection as it was.
TEST_F(StackTest, SynOnAnEstablishedConnectionLeavesItAlone) {
    InterfaceListener<1>();
    g_keep_accepted = true;
    const char* dst = "203.0.113.5";
    const struct {
        const char* what;
        uint8_t flags;
        uint32_t seq;
    } cases[] = {
        {"SYN with a new sequence number", kSyn, 90000},
        {"SYN inside the window", kSyn, 5001 + 10},
        {"SYN-ACK", kSyn | kAck, 90000},
    };
    uint16_t sport = 43000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sport++;
        const Packet synack = Handshake(dst, 443, sport);
        ASSERT_FALSE(synack.empty());
        struct tcp_pcb* live = g_kept;
        ASSERT_NE(live, nullptr);
        g_accepted.clear();
        g_sent.clear();
        Input(Tcp4("10.198.75.60", sport, dst, 443, c.seq, Get32(synack, 24) + 1, c.flags));
        EXPECT_TRUE(g_accepted.empty()) << "no new connection";
        EXPECT_EQ(live->state, ESTABLISHED);
        EXPECT_EQ(live->rcv_nxt, 5001u) << "nothing of the SYN was taken";
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][33], kAck);
        EXPECT_EQ(Get32(g_sent[0], 28), 5001u);
        tcp_abort(live);
    }
}

TEST_F(StackTest, WithoutAnyListenerASynIsReset) {
    g_sent.clear();
    Input(Tcp4("10.198.75.60", 40000, "203.0.113.5", 443, 5000, 0, kSyn));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][33] & kRst, kRst);
    EXPECT_EQ(Get16(g_sent[0], 20), 443);
}

TEST_F(StackTest, OneInterfaceBindPerIpVersion) {
    struct tcp_pcb* first = tcp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_EQ(tcp_bind_to_netif(first, name_), ERR_OK);

    struct tcp_pcb* second = tcp_new_ip_type(IPADDR_TYPE_V4);
    EXPECT_EQ(tcp_bind_to_netif(second, name_), -8);
    EXPECT_EQ(ERR_USE, -8);
    const char other[3] = {'h', 'o', char(name_[2] + 1)};
    EXPECT_EQ(tcp_bind_to_netif(second, other), ERR_OK) << "another interface's name is free";
    tcp_close(second);

    struct tcp_pcb* v6 = tcp_new_ip_type(IPADDR_TYPE_V6);
    EXPECT_EQ(tcp_bind_to_netif(v6, name_), ERR_OK);

    // The bind carries over to the listener made from it...
    struct tcp_pcb* listener = tcp_listen(first);
    ASSERT_NE(listener, nullptr);
    struct tcp_pcb* third = tcp_new_ip_type(IPADDR_TYPE_V4);
    EXPECT_EQ(tcp_bind_to_netif(third, name_), ERR_USE);
    // ...and closing it frees the name again, as does closing a record that was only bound.
    tcp_close(listener);
    EXPECT_EQ(tcp_bind_to_netif(third, name_), ERR_OK);
    tcp_close(third);
    tcp_close(v6);
    EXPECT_EQ(tcp_bound_pcbs, nullptr);
    EXPECT_EQ(tcp_listen_pcbs.listen_pcbs, nullptr);
}

TEST_F(StackTest, UdpAndIcmpWithoutTcpCatchAll) {
    const struct {
        const char* what;
        Packet packet;
        int icmp_type;  // expected reply type, -1 for none
        int icmp_code;
    } cases[] = {
        {"UDP to the interface's own address", Udp4("10.198.75.60", 5353, "10.198.75.61", 53), 3, 2},
        {"UDP to another address", Udp4("10.198.75.60", 5353, "203.0.113.5", 53), -1, 0},
        {"UDP to another address on the interface's network", Udp4("10.198.75.60", 5353, "10.198.75.99", 53), -1, 0},
        {"echo request to the interface's own address", Ping4("10.198.75.60", "10.198.75.61"), 0, 0},
        {"echo request to another address", Ping4("10.198.75.60", "203.0.113.5"), -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        Input(c.packet);
        if (c.icmp_type < 0) {
            EXPECT_TRUE(g_sent.empty());
            continue;
        }
        ASSERT_EQ(g_sent.size(), 1u);
        const Packet& r = g_sent[0];
        EXPECT_EQ(r[9], 1) << "ICMP";
        EXPECT_TRUE(IpAt(r, 12, "10.198.75.61"));
        EXPECT_TRUE(IpAt(r, 16, "10.198.75.60"));
        EXPECT_EQ(r[20], c.icmp_type);
        EXPECT_EQ(r[21], c.icmp_code);
        if (c.icmp_type == 3) {
            // The reply quotes the offending header.
            EXPECT_EQ(std::memcmp(&r[28], c.packet.data(), 20), 0);
        }
    }
}

TEST_F(StackTest, CorruptIpv4HeaderIsDropped) {
    InterfaceListener<1>();
    Packet p = Tcp4("10.198.75.60", 40000, "203.0.113.5", 443, 5000, 0, kSyn);
    p[10] ^= 0x55;
    g_sent.clear();
    Input(p);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(StackTest, Ipv6SynIsCaughtUnlessBehindExtensionHeaders) {
    InterfaceListener<1>(IPADDR_TYPE_V4);
    InterfaceListener<6>(IPADDR_TYPE_V6);
    uint8_t src[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    ip6_addr_t own;
    std::memset(&own, 0, sizeof(own));
    own.addr[0] = htonl(0xfd000000);
    own.addr[3] = htonl(2);
    netif_ip6_addr_set(&netif_, 0, &own);
    netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_VALID);

    g_sent.clear();
    Input(Tcp6(src, dst, 40000, 443, kSyn, false));
    ASSERT_EQ(g_sent.size(), 1u);
    const Packet& synack = g_sent[0];
    EXPECT_EQ(synack[0] >> 4, 6);
    EXPECT_EQ(std::memcmp(&synack[8], dst, 16), 0) << "answered from the address asked for";
    EXPECT_EQ(Get16(synack, 40), 443);
    EXPECT_EQ(synack[53], kSyn | kAck);

    g_sent.clear();
    Input(Tcp6(src, dst, 40001, 443, kSyn, true));
    EXPECT_TRUE(g_sent.empty());
}

}  // namespace
