// The TUN device: the device spec, opening only existing TUN devices, and packets both
// ways through a real device inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include "base/BLog.h"
#include "support/child.h"
#include "support/deadline.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tun_device.h"
#include "system/BReactor.h"
#include "tuntap/BTap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::RunProgram;

std::vector<std::string> g_log;

void CaptureLog(int channel, int level, const char* line) {
    g_log.push_back(line);
}

bool Logged(const std::string& line) {
    for (const auto& l : g_log) {
        if (l == line) return true;
    }
    return false;
}

uint32_t Ip4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

sockaddr_in Addr4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip4(ip);
    a.sin_port = htons(port);
    return a;
}

bool Ip(const std::vector<std::string>& args) {
    static const std::string ip = testsupport::FindProgram("ip");
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {}, "", 10000) == 0;
}

TEST(BTapSpecTest, DottedQuads) {
    const struct {
        const char* text;
        const char* expect;  // null: refused
    } cases[] = {
        {"10.198.75.60", "10.198.75.60"},
        {"10.198.075.060", "10.198.75.60"},
        {"000.0.00.255", "0.0.0.255"},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.", nullptr},
        {".1.2.3", nullptr},
        {"1..2.3", nullptr},
        {"1.2.3.0004", nullptr},
        {"1.2.3.4 ", nullptr},
        {"1.2.3.-4", nullptr},
        {"a.b.c.d", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t out = 0;
        const int ok = BTap_ParseDottedQuad(c.text, &out);
        EXPECT_EQ(ok, c.expect ? 1 : 0);
        if (c.expect && ok) {
            EXPECT_EQ(out, Ip4(c.expect));
        }
    }
}

TEST(BTapSpecTest, FiveFieldsSplitAtTheFirstFourColons) {
    BTapTunSpec spec;
    ASSERT_EQ(BTap_ParseTunSpec("tap0901:velko0:10.198.75.60:10.198.75.0:255.255.255.0", &spec), 1);
    EXPECT_EQ(spec.component_id, "tap0901");
    EXPECT_EQ(spec.name, "velko0");
    EXPECT_EQ(spec.local, Ip4("10.198.75.60"));
    EXPECT_EQ(spec.remote_network, Ip4("10.198.75.0"));
    EXPECT_EQ(spec.remote_mask, Ip4("255.255.255.0"));

    const char* refused[] = {
        "tap0901:velko0:10.198.75.60:10.198.75.0",                  // four fields
        "tap0901:velko0:10.198.75.60:10.198.75.0:255.255.255.0:x",  // extra text lands in the mask
        "tap0901:velko0:10.198.75.60:10.198.75.0:",
        "tap0901:velko0:10.198.75.256:10.198.75.0:255.255.255.0",
        "",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(BTap_ParseTunSpec(text, &spec), 0);
    }
    EXPECT_EQ(BTap_ParseTunSpec(nullptr, &spec), 0);
}

TEST(BTapOpenTest, OnlyExistingTunDevicesOpen) {
    REQUIRE_NETNS();
    const struct {
        const char* what;
        std::vector<std::vector<std::string>> setup;
        const char* spec;
        int expect;
        const char* message;  // logged when refused: which device, and why
        bool held = false;    // another descriptor holds the device
    } cases[] = {
        {"a TUN device made beforehand",
         {{"tuntap", "add", "dev", "zt0", "mode", "tun"}},
         "tap0901:zt0:10.198.75.60:10.198.75.0:255.255.255.0",
         1,
         nullptr},
        {"a missing device",
         {},
         "tap0901:zt0:10.198.75.60:10.198.75.0:255.255.255.0",
         0,
         "Could not find device zt0: No such device"},
        {"a TAP device",
         {{"tuntap", "add", "dev", "zt0", "mode", "tap"}},
         "tap0901:zt0:10.198.75.60:10.198.75.0:255.255.255.0",
         0,
         "ioctl(TUNSETIFF) failed on zt0: Invalid argument (not a TUN device of one queue)"},
        {"an interface that is no TUN device",
         {},
         "tap0901:lo:10.198.75.60:10.198.75.0:255.255.255.0",
         0,
         "ioctl(TUNSETIFF) failed on lo: Invalid argument (not a TUN device of one queue)"},
        {"a TUN device another program holds",
         {{"tuntap", "add", "dev", "zt0", "mode", "tun"}},
         "tap0901:zt0:10.198.75.60:10.198.75.0:255.255.255.0",
         0,
         "ioctl(TUNSETIFF) failed on zt0: Device or resource busy",
         true},
        {"a name pattern",
         {},
         "tap0901:zt%d:10.198.75.60:10.198.75.0:255.255.255.0",
         0,
         "Could not find device zt%d: not an interface name"},
        {"a bad device spec",
         {{"tuntap", "add", "dev", "zt0", "mode", "tun"}},
         "tap0901:zt0:10.198.75.60:10.198.75.0",
         0,
         "failed to parse TUN device specification"},
        {"no device spec", {}, nullptr, 0, "no device specification provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = testsupport::RunInNewNetns([&] {
            for (const auto& cmd : c.setup) {
                if (!Ip(cmd)) return 101;
            }
            int holder = -1;
            if (c.held) {
                holder = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
                struct ifreq ifr {};
                std::strncpy(ifr.ifr_name, "zt0", IFNAMSIZ - 1);
                ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
                if (holder < 0 || ioctl(holder, TUNSETIFF, &ifr) != 0) return 105;
            }
            g_log.clear();
            BLog_GlobalInit();
            BLog_SetOutput(CaptureLog, nullptr);
            BReactor reactor;
            if (!BReactor_Init(&reactor)) return 102;
            BTap tap;
            const int ok = BTap_Init(
                &tap, &reactor, c.spec, [](void*) {}, nullptr);
            if (ok) BTap_Free(&tap);
            BReactor_Free(&reactor);
            BLog_GlobalFree();
            if (holder >= 0) close(holder);
            if (c.message && !Logged(c.message)) {
                for (const auto& line : g_log) std::fprintf(stderr, "logged: %s\n", line.c_str());
                return 103;
            }
            // A refused open must not leave a device behind.
            if (!ok && c.setup.empty() && if_nametoindex("zt0") != 0) return 104;
            return ok;
        });
        EXPECT_EQ(rc, c.expect);
    }
}

int QueueLength(const char* name) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    const int rc = ioctl(s, SIOCGIFTXQLEN, &ifr);
    close(s);
    return rc == 0 ? ifr.ifr_qlen : -1;
}

// The engine lengthens a short device queue while it runs and gives a device someone else made
// its own length back, whether it is closed or deleted first.
TEST(BTapOpenTest, ADeviceMadeElsewhereGetsItsQueueBack) {
    REQUIRE_NETNS();
    for (const bool deleteFirst : {false, true}) {
        SCOPED_TRACE(deleteFirst ? "deleted while open" : "closed");
        const int rc = testsupport::RunInNewNetns([&] {
            if (!Ip({"tuntap", "add", "dev", "zt0", "mode", "tun"}) || !Ip({"link", "set", "zt0", "txqueuelen", "300"}))
                return 101;
            BLog_GlobalInit();
            BReactor reactor;
            if (!BReactor_Init(&reactor)) return 102;
            BTap tap;
            if (!BTap_Init(
                    &tap, &reactor, "tap0901:zt0:10.198.75.60:10.198.75.0:255.255.255.0", [](void*) {}, nullptr))
                return 103;
            const int whileOpen = QueueLength("zt0");
            if (deleteFirst && !Ip({"link", "del", "zt0"})) return 104;
            BTap_Free(&tap);
            BReactor_Free(&reactor);
            BLog_GlobalFree();
            if (whileOpen != 4096) return 105;
            if (deleteFirst) return if_nametoindex("zt0") == 0 ? 0 : 106;
            return QueueLength("zt0") == 300 ? 0 : 107;
        });
        EXPECT_EQ(rc, 0);
    }
}

// A device that a virtual machine manager made keeps its virtio-net header size and offloads.  While
// the engine holds it, the device reads and writes behind a 10-byte header without offloads; then
// it has its own settings back.
TEST(BTapOpenTest, ADeviceMadeElsewhereGetsItsHeaderSizeAndOffloadsBack) {
    REQUIRE_NETNS();
    const struct {
        const char* what;
        int headerSize;
        unsigned offloads;
    } cases[] = {
        {"a 12-byte header", 12, 0},
        {"checksum and segmentation offloads", 10, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6},
        {"a 12-byte header and offloads with ECN", 12, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN},
        {"a 24-byte header and checksum offload", 24, TUN_F_CSUM},
        {"IPv6 segmentation offload", 10, TUN_F_CSUM | TUN_F_TSO6},
        {"UDP segmentation offload", 10, TUN_F_CSUM | 0x20 | 0x40},  // TUN_F_USO4 | TUN_F_USO6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = testsupport::RunInNewNetns([&] {
            if (testsupport::SetTunDeviceElsewhere("zt0", c.headerSize, c.offloads) != 0) return 101;
            const std::vector<uint32_t> own = testsupport::TunActiveFeatures("zt0");
            const bool checksum = (c.offloads & TUN_F_CSUM) != 0;
            if (own.empty() || testsupport::TunOffloadOn("zt0", ETHTOOL_GTXCSUM) != int(checksum)) return 102;
            BLog_GlobalInit();
            BReactor reactor;
            if (!BReactor_Init(&reactor)) return 103;
            BTap tap;
            if (!BTap_Init(
                    &tap, &reactor, "tap0901:zt0:10.198.75.60:10.198.75.0:255.255.255.0", [](void*) {}, nullptr))
                return 104;
            int whileOpen = -1;
            ioctl(tap.fd, TUNGETVNETHDRSZ, &whileOpen);
            const int checksumWhileOpen = testsupport::TunOffloadOn("zt0", ETHTOOL_GTXCSUM);
            const int segmentationWhileOpen = testsupport::TunOffloadOn("zt0", ETHTOOL_GTSO);
            BTap_Free(&tap);
            BReactor_Free(&reactor);
            BLog_GlobalFree();
            if (whileOpen != 10) return 105;
            if (checksumWhileOpen != 0 || segmentationWhileOpen != 0) return 106;
            if (testsupport::TunHeaderSize("zt0") != c.headerSize) return 107;
            return testsupport::TunActiveFeatures("zt0") == own ? 0 : 108;
        });
        EXPECT_EQ(rc, 0);
    }
}

// The TUN device zt0 at 10.9.0.1/24, up, with the given MTU or the kernel's, in this thread's
// network namespace.
bool MakeDevice(const char* mtu = nullptr) {
    return Ip({"tuntap", "add", "dev", "zt0", "mode", "tun"}) && Ip({"addr", "add", "10.9.0.1/24", "dev", "zt0"}) &&
           (!mtu || Ip({"link", "set", "zt0", "mtu", mtu})) && Ip({"link", "set", "zt0", "up"});
}

// The engine's object on zt0; a device error ends the loop with 3.
bool OpenDevice(BTap* tap, BReactor* reactor) {
    return BTap_Init(
        tap, reactor, "tap0901:zt0:10.9.0.1:10.9.0.0:255.255.255.0",
        [](void* r) { BReactor_Quit(static_cast<BReactor*>(r), 3); }, reactor);
}

// A datagram sent into the device at once and again every 100 ms until Stop: until the kernel has
// noticed the carrier that came with the open, the device drops what is routed into it.
struct Resend {
    BReactor* reactor;
    int s;
    sockaddr_in to;
    const void* data;
    size_t size;
    BReactorTimer timer{};

    bool Start() {
        BReactorTimer_Init(
            &timer, 100,
            [](void* user) {
                Resend* r = static_cast<Resend*>(user);
                r->Send();
                BReactor_SetTimer(r->reactor, &r->timer);
            },
            this);
        BReactor_SetTimer(reactor, &timer);
        return Send();
    }
    bool Send() { return sendto(s, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0; }
    void Stop() { BReactor_StopTimer(reactor, &timer); }
};

// Reads packets the kernel routes into the device, and writes packets the kernel then delivers.
TEST(BTapIoTest, PacketsBothWays) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunInNewNetns([] {
        if (!MakeDevice("1400")) return 10;
        BReactor reactor;
        if (!BReactor_Init(&reactor)) return 11;
        BTap tap;
        if (!OpenDevice(&tap, &reactor)) return 12;
        if (BTap_GetMTU(&tap) != 1400) return 13;

        // A UDP datagram to a host behind the device comes out of it as one IPv4 packet.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in local = Addr4("10.9.0.1", 5000);
        if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return 14;
        const sockaddr_in to = Addr4("10.9.0.2", 6000);
        static const char payload[] = "through the device";
        Resend resend{&reactor, s, to, payload, sizeof(payload)};
        if (!resend.Start()) return 15;

        struct Reader {
            BReactor* reactor;
            PacketSource* source;
            std::vector<uint8_t> buf;
            std::vector<uint8_t> got;
        } reader{&reactor, BTap_GetOutput(&tap), std::vector<uint8_t>(1400), {}};
        FlowIface_SetUser(
            reader.source,
            [](void* user, int len) {
                Reader* r = static_cast<Reader*>(user);
                std::vector<uint8_t> p(r->buf.begin(), r->buf.begin() + len);
                // Skip whatever else the kernel sends (router solicitations and the like).
                if (len >= 28 && p[0] == 0x45 && p[9] == 17) {
                    r->got = p;
                    BReactor_Quit(r->reactor, 0);
                } else {
                    PacketSource_Receiver_Recv(r->source, r->buf.data());
                }
            },
            &reader);
        PacketSource_Receiver_Recv(reader.source, reader.buf.data());
        BReactorTimer timeout;
        BReactorTimer_Init(
            &timeout, 5000, [](void* r) { BReactor_Quit(static_cast<BReactor*>(r), 2); }, &reactor);
        BReactor_SetTimer(&reactor, &timeout);
        const int run = BReactor_Run(&reactor);
        resend.Stop();
        if (run != 0) return 16;
        const std::vector<uint8_t>& p = reader.got;
        if (p.size() != 28 + sizeof(payload)) return 17;
        if (std::memcmp(&p[16], &to.sin_addr, 4) != 0 || std::memcmp(&p[28], payload, sizeof(payload)) != 0) return 18;

        // The reply written to the device (addresses and ports swapped, checksum 0 for "none")
        // reaches the socket.  A packet shorter than 14 bytes is not written at all.
        std::vector<uint8_t> reply(p);
        std::memcpy(&reply[12], &p[16], 4);
        std::memcpy(&reply[16], &p[12], 4);
        std::memcpy(&reply[20], &p[22], 2);
        std::memcpy(&reply[22], &p[20], 2);
        reply[26] = reply[27] = 0;
        BTap_Send(&tap, reply.data(), 10);
        BTap_Send(&tap, reply.data(), int(reply.size()));
        pollfd pfd{s, POLLIN, 0};
        if (poll(&pfd, 1, 2000) != 1) return 19;
        char back[64] = {};
        sockaddr_in from{};
        socklen_t fromlen = sizeof(from);
        const ssize_t n = recvfrom(s, back, sizeof(back), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n != ssize_t(sizeof(payload)) || std::memcmp(back, payload, sizeof(payload)) != 0) return 20;
        if (from.sin_addr.s_addr != Ip4("10.9.0.2") || from.sin_port != htons(6000)) return 21;

        BReactor_StopTimer(&reactor, &timeout);
        BTap_Free(&tap);
        BReactor_Free(&reactor);
        close(s);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Whether the TCP or UDP checksum of an IPv4 packet (no options) is right.
bool TransportChecksumRight(const std::vector<uint8_t>& p) {
    if (p.size() < 28 || p[0] != 0x45) return false;
    const size_t length = p.size() - 20;
    uint32_t sum = p[9] + uint32_t(length);
    for (size_t i = 12; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    for (size_t i = 20; i < p.size(); i += 2) sum += uint32_t(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

// Packets that the kernel queued before the engine turned the device's offloads off carry only the
// start of their checksum (virtio-net's "needs checksum"): the engine completes it, so the stack,
// which checks every checksum, takes them.  Here the offload goes on through the engine's own
// descriptor once the device is open.
TEST(BTapIoTest, ChecksumsTheKernelLeftToTheReaderAreCompleted) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunInNewNetns([] {
        if (!MakeDevice()) return 10;
        BReactor reactor;
        if (!BReactor_Init(&reactor)) return 11;
        BTap tap;
        if (!OpenDevice(&tap, &reactor)) return 12;
        if (ioctl(tap.fd, TUNSETOFFLOAD, (unsigned long)TUN_F_CSUM) != 0 ||
            testsupport::TunOffloadOn("zt0", ETHTOOL_GTXCSUM) != 1)
            return 13;

        // A UDP datagram (sent again every 100 ms until the device's carrier is noticed), then a
        // TCP connection's SYN.
        const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Addr4("10.9.0.2", 6000);
        static const char payload[] = "a checksum left to the reader";
        Resend resend{&reactor, udp, to, payload, sizeof(payload)};
        if (!resend.Start()) return 18;

        struct Reader {
            BReactor* reactor;
            Resend* resend;
            PacketSource* source;
            int tcp;
            std::vector<uint8_t> buf;
            std::vector<uint8_t> udp, syn;
        } reader{&reactor, &resend, BTap_GetOutput(&tap), tcp, std::vector<uint8_t>(1500), {}, {}};
        FlowIface_SetUser(
            reader.source,
            [](void* user, int len) {
                Reader* r = static_cast<Reader*>(user);
                std::vector<uint8_t> p(r->buf.begin(), r->buf.begin() + len);
                if (len >= 28 && p[0] == 0x45 && p[9] == 17 && r->udp.empty()) {
                    r->udp = p;
                    r->resend->Stop();
                    sockaddr_in to = r->resend->to;
                    to.sin_port = htons(7000);
                    connect(r->tcp, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                } else if (len >= 40 && p[0] == 0x45 && p[9] == 6 && (p[33] & 0x02)) {
                    r->syn = p;
                    BReactor_Quit(r->reactor, 0);
                    return;
                }
                PacketSource_Receiver_Recv(r->source, r->buf.data());
            },
            &reader);
        PacketSource_Receiver_Recv(reader.source, reader.buf.data());
        BReactorTimer timeout;
        BReactorTimer_Init(
            &timeout, testsupport::ScaledMs(5000), [](void* r) { BReactor_Quit(static_cast<BReactor*>(r), 2); },
            &reactor);
        BReactor_SetTimer(&reactor, &timeout);
        const int run = BReactor_Run(&reactor);
        BReactor_StopTimer(&reactor, &timeout);
        resend.Stop();
        BTap_Free(&tap);
        BReactor_Free(&reactor);
        close(udp);
        close(tcp);
        if (run != 0) return 14;
        if (reader.udp.size() != 28 + sizeof(payload) || std::memcmp(&reader.udp[28], payload, sizeof(payload)) != 0)
            return 15;
        if (!TransportChecksumRight(reader.udp)) return 16;
        return TransportChecksumRight(reader.syn) ? 0 : 17;
    });
    EXPECT_EQ(rc, 0);
}

// An ICMP echo request from 10.9.0.2 to 10.9.0.1 with sequence number seq, checksums set.
std::vector<uint8_t> EchoRequest(uint16_t seq) {
    std::vector<uint8_t> p(60, 0);
    p[0] = 0x45;
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 1;
    const uint32_t from = Ip4("10.9.0.2"), to = Ip4("10.9.0.1");
    std::memcpy(&p[12], &from, 4);
    std::memcpy(&p[16], &to, 4);
    p[20] = 8;
    p[26] = uint8_t(seq >> 8);
    p[27] = uint8_t(seq);
    const auto checksum = [&p](size_t begin, size_t end, size_t at) {
        uint32_t sum = 0;
        for (size_t i = begin; i < end; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        p[at] = uint8_t(~sum >> 8);
        p[at + 1] = uint8_t(~sum);
    };
    checksum(0, 20, 10);
    checksum(20, p.size(), 22);
    return p;
}

// A round of the loop that writes more packets than a read burst gets as many answers, and the
// kernel queues them in the device.  They are read as they come: left behind, the queue grows
// round after round until the kernel drops answers (under load, the applications'
// acknowledgements, whose loss leaves their connections waiting for a retransmission time-out).
TEST(BTapIoTest, EveryAnswerToARoundLargerThanTheBurstIsRead) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunInNewNetns([] {
        if (!MakeDevice()) return 10;
        BReactor reactor;
        if (!BReactor_Init(&reactor)) return 11;
        BTap tap;
        if (!OpenDevice(&tap, &reactor)) return 12;
        constexpr int kRounds = 30, kPerRound = 4 * BTAP_READ_BURST;
        struct Echoes {
            BReactor* reactor;
            BTap* tap;
            PacketSource* source;
            std::vector<uint8_t> buf;
            BReactorTimer warmup{}, round{};
            int rounds = 0;
            int answers = 0;  // replies to the rounds' requests
            int ahead = 0;    // most requests written and not yet read, before a round
        } e{&reactor, &tap, BTap_GetOutput(&tap), std::vector<uint8_t>(1500)};
        // Until the kernel has noticed the carrier it drops what it routes into the device: one
        // request every 100 ms until the first answer.
        BReactorTimer_Init(
            &e.warmup, 100,
            [](void* user) {
                Echoes* x = static_cast<Echoes*>(user);
                const std::vector<uint8_t> p = EchoRequest(0);
                BTap_Send(x->tap, p.data(), int(p.size()));
                BReactor_SetTimer(x->reactor, &x->warmup);
            },
            &e);
        BReactorTimer_Init(
            &e.round, 0,
            [](void* user) {
                Echoes* x = static_cast<Echoes*>(user);
                x->ahead = std::max(x->ahead, x->rounds * kPerRound - x->answers);
                for (int i = 0; i < kPerRound; i++) {
                    const std::vector<uint8_t> p = EchoRequest(uint16_t(1 + i));
                    BTap_Send(x->tap, p.data(), int(p.size()));
                }
                if (++x->rounds < kRounds) BReactor_SetTimer(x->reactor, &x->round);
            },
            &e);
        FlowIface_SetUser(
            e.source,
            [](void* user, int len) {
                Echoes* x = static_cast<Echoes*>(user);
                const uint8_t* p = x->buf.data();
                if (len >= 28 && p[0] == 0x45 && p[9] == 1 && p[20] == 0) {
                    const int seq = p[26] << 8 | p[27];
                    if (seq == 0 && x->rounds == 0 && BReactorTimer_IsRunning(&x->warmup)) {
                        BReactor_StopTimer(x->reactor, &x->warmup);
                        BReactor_SetTimer(x->reactor, &x->round);
                    } else if (seq > 0 && ++x->answers == kRounds * kPerRound) {
                        BReactor_Quit(x->reactor, 0);
                        return;
                    }
                }
                PacketSource_Receiver_Recv(x->source, x->buf.data());
            },
            &e);
        PacketSource_Receiver_Recv(e.source, e.buf.data());
        BReactor_SetTimer(&reactor, &e.warmup);
        {
            const std::vector<uint8_t> p = EchoRequest(0);
            BTap_Send(&tap, p.data(), int(p.size()));
        }
        BReactorTimer timeout;
        BReactorTimer_Init(
            &timeout, testsupport::ScaledMs(5000), [](void* r) { BReactor_Quit(static_cast<BReactor*>(r), 2); },
            &reactor);
        BReactor_SetTimer(&reactor, &timeout);
        const int run = BReactor_Run(&reactor);
        BReactor_StopTimer(&reactor, &timeout);
        BReactor_StopTimer(&reactor, &e.warmup);
        BReactor_StopTimer(&reactor, &e.round);
        BTap_Free(&tap);
        BReactor_Free(&reactor);
        std::fprintf(stderr, "rounds %d, answers %d of %d, most unanswered before a round %d\n", e.rounds, e.answers,
                     kRounds * kPerRound, e.ahead);
        if (run != 0) return 13;
        return e.ahead <= kPerRound ? 0 : 14;
    });
    EXPECT_EQ(rc, 0);
}

// A device that goes away while the engine reads from it is a device error, not a hang.
TEST(BTapIoTest, DeviceDeletedWhileReadingIsReported) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunInNewNetns([] {
        if (!Ip({"tuntap", "add", "dev", "zt0", "mode", "tun"}) || !Ip({"link", "set", "zt0", "up"})) return 10;
        BReactor reactor;
        if (!BReactor_Init(&reactor)) return 11;
        BTap tap;
        if (!OpenDevice(&tap, &reactor)) return 12;
        std::vector<uint8_t> buf(size_t(BTap_GetMTU(&tap)));
        FlowIface_SetUser(
            BTap_GetOutput(&tap),
            [](void* user, int) {
                PacketSource* src = static_cast<PacketSource*>(user);
                (void)src;
            },
            BTap_GetOutput(&tap));
        PacketSource_Receiver_Recv(BTap_GetOutput(&tap), buf.data());
        if (!Ip({"link", "del", "zt0"})) return 13;
        BReactorTimer timeout;
        BReactorTimer_Init(
            &timeout, 5000, [](void* r) { BReactor_Quit(static_cast<BReactor*>(r), 2); }, &reactor);
        BReactor_SetTimer(&reactor, &timeout);
        const int code = BReactor_Run(&reactor);
        BReactor_StopTimer(&reactor, &timeout);
        BTap_Free(&tap);
        BReactor_Free(&reactor);
        return code;
    });
    EXPECT_EQ(rc, 3);
}

}  // namespace

namespace {

// A descriptor opened elsewhere (here a packet socket pair): the packets written to the other end
// come out one per read, whole and in order; sends go out whole; the object owns the descriptor.
TEST(BTapFdTest, PacketsBothWaysThroughAGivenDescriptor) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    BReactor reactor;
    ASSERT_TRUE(BReactor_Init(&reactor));
    BTap tap;
    ASSERT_TRUE(BTap_InitFd(
        &tap, &reactor, fds[1], 1400, [](void* r) { BReactor_Quit(static_cast<BReactor*>(r), 3); }, &reactor));
    EXPECT_EQ(BTap_GetMTU(&tap), 1400);

    const std::vector<uint8_t> first(60, 0x45), second(1400, 0x60);
    ASSERT_EQ(send(fds[0], first.data(), first.size(), 0), ssize_t(first.size()));
    ASSERT_EQ(send(fds[0], second.data(), second.size(), 0), ssize_t(second.size()));
    struct Reader {
        BReactor* reactor;
        PacketSource* source;
        std::vector<uint8_t> buf;
        std::vector<std::vector<uint8_t>> got;
    } reader{&reactor, BTap_GetOutput(&tap), std::vector<uint8_t>(1400), {}};
    FlowIface_SetUser(
        reader.source,
        [](void* user, int len) {
            Reader* r = static_cast<Reader*>(user);
            r->got.emplace_back(r->buf.begin(), r->buf.begin() + len);
            if (r->got.size() == 2) BReactor_Quit(r->reactor, 0);
            else PacketSource_Receiver_Recv(r->source, r->buf.data());
        },
        &reader);
    PacketSource_Receiver_Recv(reader.source, reader.buf.data());
    BReactorTimer timeout;
    BReactorTimer_Init(
        &timeout, 5000, [](void* r) { BReactor_Quit(static_cast<BReactor*>(r), 2); }, &reactor);
    BReactor_SetTimer(&reactor, &timeout);
    EXPECT_EQ(BReactor_Run(&reactor), 0);
    BReactor_StopTimer(&reactor, &timeout);
    ASSERT_EQ(reader.got.size(), 2u);
    EXPECT_EQ(reader.got[0], first);
    EXPECT_EQ(reader.got[1], second);

    BTap_Send(&tap, first.data(), 13);  // shorter than 14 bytes: not written
    BTap_Send(&tap, second.data(), int(second.size()));
    std::vector<uint8_t> back(2000);
    EXPECT_EQ(recv(fds[0], back.data(), back.size(), MSG_DONTWAIT), ssize_t(second.size()));
    EXPECT_EQ(recv(fds[0], back.data(), back.size(), MSG_DONTWAIT), -1);

    BTap_Free(&tap);
    EXPECT_EQ(recv(fds[0], back.data(), back.size(), 0), 0);  // the object closed its end
    BReactor_Free(&reactor);
    close(fds[0]);

    // A descriptor it cannot use is closed all the same.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(BReactor_Init(&reactor));
    EXPECT_FALSE(BTap_InitFd(
        &tap, &reactor, fds[1], 0, [](void*) {}, nullptr));
    EXPECT_EQ(recv(fds[0], back.data(), back.size(), 0), 0);
    BReactor_Free(&reactor);
    close(fds[0]);
}

}  // namespace
