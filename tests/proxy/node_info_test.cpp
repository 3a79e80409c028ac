#include "proxy/node_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/socks_service_fixture.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

constexpr uint32_t kT = 1700000000;  // an arbitrary second

TEST(SpeedAnalytics, EmptyMeterReportsZero) {
    CSpeedAnalytics meter;
    EXPECT_EQ(meter.GetRateAt(kT), 0u);
    EXPECT_EQ(meter.GetRate(), 0u);
}

TEST(SpeedAnalytics, RateIsMeanOfNonEmptySlotsOfLastTwoSeconds) {
    struct Step {
        uint32_t offset;
        uint32_t bytes;
    };
    struct Case {
        const char* name;
        std::vector<Step> adds;
        uint32_t rateAt;
        uint32_t expected;
    };
    const Case cases[] = {
        {"one second", {{0, 1000}, {0, 500}}, 0, 1500},
        {"one second, read in the next", {{0, 1000}}, 1, 1000},
        {"two consecutive seconds", {{0, 100}, {1, 300}}, 1, 200},
        {"older second dropped on the third", {{0, 100}, {1, 300}, {2, 50}}, 2, 175},
        {"gap of two seconds clears the old slot", {{0, 100}, {2, 60}}, 2, 60},
        {"pause of three seconds empties both", {{0, 100}, {1, 200}, {4, 30}}, 4, 30},
        {"long pause", {{0, 100}, {1000, 7}}, 1000, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSpeedAnalytics meter;
        for (const Step& s : c.adds) meter.AddBytesAt(s.bytes, kT + s.offset);
        EXPECT_EQ(meter.GetRateAt(kT + c.rateAt), c.expected);
    }
}

TEST(SpeedAnalytics, SameSecondReturnsCachedRateAndSlotsDoNotAge) {
    CSpeedAnalytics meter;
    meter.AddBytesAt(100, kT);
    EXPECT_EQ(meter.GetRateAt(kT), 100u);
    meter.AddBytesAt(900, kT);
    EXPECT_EQ(meter.GetRateAt(kT), 100u) << "second call in the same second must use the cache";
    EXPECT_EQ(meter.GetRateAt(kT + 1), 1000u);
    // Without new bytes the last rate stays: reading does not age the slots.
    EXPECT_EQ(meter.GetRateAt(kT + 10), 1000u);
    meter.AddBytesAt(5, kT + 10);
    EXPECT_EQ(meter.GetRateAt(kT + 11), 5u);
}

TEST(SpeedAnalytics, ClockGoingBackResetsInsteadOfLooping) {
    CSpeedAnalytics meter;
    meter.AddBytesAt(100, kT);
    meter.AddBytesAt(40, kT - 100);
    EXPECT_EQ(meter.GetRateAt(kT - 100), 40u);
}

TEST(SpeedAnalytics, CopyKeepsCountsAndShowSpeedFormats) {
    CSpeedAnalytics meter;
    meter.AddBytes(2048);
    CSpeedAnalytics copy(meter);
    CSpeedAnalytics assigned;
    assigned = meter;
    const uint32_t rate = meter.GetRate();
    EXPECT_GE(rate, 1024u);  // 2048 or, across a second boundary, still at least half
    EXPECT_EQ(copy.GetRate(), rate);
    EXPECT_EQ(assigned.GetRate(), rate);

    CSpeedAnalytics empty;
    std::wstring text;
    empty.ShowSpeed(text);
    EXPECT_EQ(text, L"0 B/s");
}

TEST(SpeedAnalytics, ConcurrentAddsInOneSecondAllCount) {
    CSpeedAnalytics meter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) meter.AddBytesAt(1, kT);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(meter.GetRateAt(kT), 40000u);
}

void ExpectPlainDefaults(const CNodeInfo& n) {
    EXPECT_EQ(n.GetProbeFlag(), 0);
    EXPECT_EQ(n.GetType(), kNodeTypeSocks5);
    EXPECT_TRUE(n.GetHost().empty());
    EXPECT_TRUE(n.GetResolvedAddress().empty());
    EXPECT_EQ(n.GetPort(), 0);
    EXPECT_EQ(n.GetEnabled(), 1);
    EXPECT_EQ(n.latency.load(), 0u);
    EXPECT_EQ(n.uploadTotal.load(), 0.0);
    EXPECT_EQ(n.downloadTotal.load(), 0.0);
    EXPECT_EQ(n.connectAttempts.load(), 0u);
    EXPECT_EQ(n.connectFailures.load(), 0u);
    EXPECT_EQ(n.GetStatus(), -1);
    EXPECT_EQ(n.GetSourceKind(), 0);
    EXPECT_EQ(n.lastTestResult.load(), -1);
    EXPECT_EQ(n.GetCountryIndex(), -1);
    EXPECT_EQ(n.GetRemainingTraffic(), 0);
    EXPECT_EQ(n.GetUdpPort(), 0);
    EXPECT_EQ(n.GetUdpOverTcp(), 0);
}

TEST(NodeInfo, PlainConstructorsGiveDefaults) {
    CNodeInfo a;
    ExpectPlainDefaults(a);
    EXPECT_EQ(a.GetId(), 0);
    CNodeInfo b(42);
    ExpectPlainDefaults(b);
    EXPECT_EQ(b.GetId(), 42);
    EXPECT_TRUE(b.IsSocks5());
    EXPECT_EQ(b.GetRateAt(kT), 0u);
}

TEST(NodeInfo, FromParamsCopiesFieldsAndIsNotTested) {
    NodeParams p;
    p.type = kNodeTypeShadowsocks;
    p.host = "ss.example";
    p.port = 8388;
    p.username = "u";
    p.password = "pw";
    p.method = "aes-256-cfb";
    p.remarks = "Tokyo 1";
    p.status = 1;
    p.countryIndex = 12;
    p.additionalRoute = "1.2.3.0/24";
    p.enabled = 0;
    p.protocol = "auth_chain_a";
    p.obfs = "http_simple";
    p.obfsParam = "example.org";
    p.protocolParam = "1:pass";
    p.group = "Group";
    p.udpPort = 5353;
    p.udpOverTcp = 1;

    const CNodeInfo n(p);
    EXPECT_EQ(n.GetId(), 0);
    EXPECT_TRUE(n.IsSSR());
    EXPECT_EQ(n.GetHost(), "ss.example");
    EXPECT_EQ(n.GetPort(), 8388);
    EXPECT_EQ(n.GetUsername(), "u");
    EXPECT_EQ(n.GetPassword(), "pw");
    EXPECT_EQ(n.GetMethod(), "aes-256-cfb");
    EXPECT_EQ(n.GetRemarks(), "Tokyo 1");
    EXPECT_EQ(n.GetStatus(), 1);
    EXPECT_EQ(n.GetCountryIndex(), 12);
    EXPECT_EQ(n.GetAdditionalRoute(), "1.2.3.0/24");
    EXPECT_EQ(n.GetEnabled(), 0);
    EXPECT_EQ(n.GetProtocol(), "auth_chain_a");
    EXPECT_EQ(n.GetObfs(), "http_simple");
    EXPECT_EQ(n.GetObfsParam(), "example.org");
    EXPECT_EQ(n.GetProtocolParam(), "1:pass");
    EXPECT_EQ(n.GetGroup(), "Group");
    EXPECT_EQ(n.GetUdpPort(), 5353);
    EXPECT_EQ(n.GetUdpOverTcp(), 1);
    // A new node has not been tested: -1, the same as the other constructors.
    EXPECT_EQ(n.lastTestResult.load(), -1);
    EXPECT_EQ(n.GetSourceKind(), 0);
    EXPECT_EQ(n.latency.load(), 0u);
    EXPECT_EQ(n.GetProbeFlag(), 0);
    EXPECT_TRUE(n.GetResolvedAddress().empty());
    EXPECT_TRUE(n.GetLocation().empty());
    EXPECT_FALSE(n.IsUnderMaintenance());
}

TEST(NodeInfo, CopyAndAssignCopyEveryField) {
    CNodeInfo src(7);
    src.SetProbeFlag(3);
    src.SetType(kNodeTypeHttp);
    src.SetHost("h");
    src.SetResolvedAddress("10.0.0.1");
    src.SetPort(3128);
    src.SetPassword("p");
    src.latency = 55;
    src.stat2 = 9;
    src.AddUploadBytes(100);
    src.AddDownloadBytes(200);
    src.connectAttempts = 4;
    src.connectFailures = 2;
    src.SetStatus(0);
    src.SetLocation("Osaka");
    src.SetRegion("Kansai");
    src.SetSourceKind(2);
    src.lastTestResult = 5;
    src.SetRemainingTraffic(1LL << 40);
    src.SetGroup("g");
    src.Edit([](NodeFields& f) { f.spareTexts[5] = "last"; });
    src.AddBytesAt(300, kT);

    auto check = [](const CNodeInfo& copy) {
        EXPECT_EQ(copy.GetId(), 7);
        EXPECT_EQ(copy.GetProbeFlag(), 3);
        EXPECT_TRUE(copy.IsHttp());
        EXPECT_EQ(copy.GetServerAddress(), "10.0.0.1");
        EXPECT_EQ(copy.GetPort(), 3128);
        EXPECT_EQ(copy.GetPassword(), "p");
        EXPECT_EQ(copy.latency.load(), 55u);
        EXPECT_EQ(copy.stat2.load(), 9u);
        EXPECT_EQ(copy.uploadTotal.load(), 100.0);
        EXPECT_EQ(copy.downloadTotal.load(), 200.0);
        EXPECT_EQ(copy.connectAttempts.load(), 4u);
        EXPECT_EQ(copy.connectFailures.load(), 2u);
        EXPECT_TRUE(copy.IsUnderMaintenance());
        EXPECT_EQ(copy.GetLocation(), "Osaka");
        EXPECT_EQ(copy.GetRegion(), "Kansai");
        EXPECT_EQ(copy.GetSourceKind(), 2);
        EXPECT_EQ(copy.lastTestResult.load(), 5);
        EXPECT_EQ(copy.GetRemainingTraffic(), 1LL << 40);
        EXPECT_EQ(copy.GetGroup(), "g");
        EXPECT_EQ(copy.GetFields().spareTexts[5], "last");
    };
    {
        SCOPED_TRACE("copy constructor");
        CNodeInfo copy(src);
        check(copy);
        EXPECT_EQ(copy.GetRateAt(kT), 300u);
    }
    {
        SCOPED_TRACE("assignment");
        CNodeInfo copy(99);
        copy.SetHost("old");
        copy = src;
        check(copy);
        EXPECT_EQ(copy.GetRateAt(kT), 300u);
    }
}

TEST(NodeInfo, ServerAddressAndTotals) {
    CNodeInfo n;
    n.SetHost("node.example");
    EXPECT_EQ(n.GetServerAddress(), "node.example");
    n.SetResolvedAddress("192.0.2.7");
    EXPECT_EQ(n.GetServerAddress(), "192.0.2.7");

    n.AddUploadBytes(0);
    n.AddUploadBytes(0xFFFFFFFFu);
    n.AddUploadBytes(1);
    EXPECT_EQ(n.uploadTotal.load(), 4294967296.0);
    n.AddDownloadBytes(10);
    n.AddDownloadBytes(0);
    EXPECT_EQ(n.downloadTotal.load(), 10.0);
}

TEST(NodeInfo, ConcurrentTotalsLoseNothing) {
    CNodeInfo n;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                n.AddUploadBytes(3);
                n.AddDownloadBytes(5);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(n.uploadTotal.load(), 120000.0);
    EXPECT_EQ(n.downloadTotal.load(), 200000.0);
}

TEST(NodeInfo, ShortTypeNames) {
    const struct {
        int32_t type;
        const char* name;
    } cases[] = {{3, "HTTP"}, {4, "S4"}, {5, "S5"}, {6, "SR"}, {7, "N/A"}, {0, "N/A"}, {-1, "N/A"}, {2, "N/A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CNodeInfo n;
        n.SetType(c.type);
        std::string out = "stale";
        GetProxyTypeShortName(&n, out);
        EXPECT_EQ(out, c.name);
    }
    std::string out;
    GetProxyTypeShortName(nullptr, out);
    EXPECT_EQ(out, "N/A");
}

// ---- Edits while others read ----

// Edit number k changes every field a session reads, each to a value that names k; a reader that
// mixes two edits finds fields naming different numbers.
void ApplyEdit(NodeFields& f, uint32_t k) {
    static const char* const kMethods[] = {"aes-256-cfb", "chacha20-ietf-poly1305", "rc4-md5"};
    const std::string key = std::to_string(k);
    f.type = k % 2 ? kNodeTypeShadowsocks : kNodeTypeSocks5;
    f.host = "n" + key + ".example";
    // Empty in every third edit, and the lengths vary, so short and heap-held texts alternate.
    f.resolvedAddress = k % 3 == 0 ? "" : "192.0.2." + std::to_string(k % 250) + std::string(k % 20, ' ');
    f.port = static_cast<uint16_t>(1000 + k % 60000);
    f.username = "u" + key;
    f.password = "pw" + key + std::string(k % 40, 'x');
    f.method = kMethods[k % 3];
}

// What a reader saw, whatever the form of the read.
struct Seen {
    int32_t type;
    std::string host, resolvedAddress, username, password, method;
    uint16_t port;
};

Seen SeenOf(const NodeFields& f) {
    return {f.type, f.host, f.resolvedAddress, f.username, f.password, f.method, f.port};
}

// The edit number the fields come from, or -1 with `why` set when they come from more than one.
int64_t EditOf(const Seen& s, std::string& why) {
    if (s.host.size() < 10 || s.host.compare(0, 1, "n") != 0) {
        why = "host " + s.host;
        return -1;
    }
    const uint32_t k = static_cast<uint32_t>(std::stoul(s.host.substr(1)));
    NodeFields expected;
    ApplyEdit(expected, k);
    const Seen e = SeenOf(expected);
    if (s.type != e.type || s.resolvedAddress != e.resolvedAddress || s.username != e.username ||
        s.password != e.password || s.method != e.method || s.port != e.port) {
        why = "host of edit " + std::to_string(k) + " with port " + std::to_string(s.port) + ", user " + s.username +
              ", method " + s.method + ", resolved '" + s.resolvedAddress + "'";
        return -1;
    }
    return k;
}

TEST(NodeInfoEdits, ReadersSeeOnlyWholeEdits) {
    const struct {
        const char* name;
        std::function<Seen(const CNodeInfo&)> read;
    } cases[] = {
        {"snapshot",
         [](const CNodeInfo& n) {
             const NodeSnapshot s = n.Snapshot();
             EXPECT_EQ(s.GetServerAddress(), s.resolvedAddress.empty() ? s.host : s.resolvedAddress);
             return Seen{s.type, s.host, s.resolvedAddress, s.username, s.password, s.method, s.port};
         }},
        {"all fields", [](const CNodeInfo& n) { return SeenOf(n.GetFields()); }},
        {"copy constructor",
         [](const CNodeInfo& n) {
             const CNodeInfo copy(n);
             return SeenOf(copy.GetFields());
         }},
        {"assignment",
         [](const CNodeInfo& n) {
             CNodeInfo copy(5);
             copy = n;
             return SeenOf(copy.GetFields());
         }},
    };
    constexpr int kWriters = 2;
    constexpr int kReaders = 3;
    constexpr int kMinReads = 3000;
    constexpr size_t kMinEditsSeen = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeInfo node(1);
        node.Edit([](NodeFields& f) { ApplyEdit(f, 0); });
        std::atomic<int> readersLeft{kReaders};
        std::atomic<int> mixed{0};
        std::string firstMix;
        std::mutex firstMixLock;
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                for (uint32_t k = 1 + w; readersLeft.load() > 0; k += kWriters) {
                    node.Edit([k](NodeFields& f) { ApplyEdit(f, k); });
                    // Fields outside the pairing change by themselves at the same time.
                    node.SetRemarks("remarks " + std::to_string(k));
                    node.ClearStats();
                }
            });
        }
        std::vector<size_t> editsSeen(kReaders, 0);
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                int64_t last = -1;
                for (int reads = 0;
                     (reads < kMinReads || editsSeen[r] < kMinEditsSeen) && std::chrono::steady_clock::now() < deadline;
                     ++reads) {
                    std::string why;
                    const int64_t k = EditOf(c.read(node), why);
                    if (k < 0) {
                        if (mixed.fetch_add(1) == 0) {
                            std::lock_guard<std::mutex> guard(firstMixLock);
                            firstMix = why;
                        }
                    } else if (k != last) {
                        last = k;
                        ++editsSeen[r];
                    }
                }
                readersLeft.fetch_sub(1);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(mixed.load(), 0) << "first mixed read: " << firstMix;
        for (int r = 0; r < kReaders; ++r) {
            EXPECT_GE(editsSeen[r], kMinEditsSeen) << "reader " << r << " saw too few edits";
        }
    }
}

TEST(NodeInfoEdits, SingleFieldAccessorsAndEditMeetInOneRecord) {
    CNodeInfo node(3);
    node.Edit([](NodeFields& f) {
        f.host = "h.example";
        f.port = 8388;
        f.protocol = "auth_chain_a";
        f.obfs = "tls1.2_ticket_auth";
        f.obfsParam = "cdn.example";
        f.protocolParam = "7:key";
        f.udpPort = 5300;
        f.udpOverTcp = 1;
    });
    node.SetType(kNodeTypeShadowsocks);
    node.SetUsername("user");
    node.SetPassword("pw");
    node.SetMethod("aes-128-gcm");
    node.SetResolvedAddress("192.0.2.1");
    const NodeSnapshot s = node.Snapshot();
    EXPECT_TRUE(s.IsSSR());
    EXPECT_EQ(s.host, "h.example");
    EXPECT_EQ(s.GetServerAddress(), "192.0.2.1");
    EXPECT_EQ(node.GetServerAddress(), "192.0.2.1");
    EXPECT_EQ(s.port, 8388);
    EXPECT_EQ(s.username, "user");
    EXPECT_EQ(s.password, "pw");
    EXPECT_EQ(s.method, "aes-128-gcm");
    EXPECT_EQ(s.protocol, "auth_chain_a");
    EXPECT_EQ(s.protocolParam, "7:key");
    EXPECT_EQ(s.obfs, "tls1.2_ticket_auth");
    EXPECT_EQ(s.obfsParam, "cdn.example");
    EXPECT_EQ(s.udpPort, 5300);
    EXPECT_EQ(s.udpOverTcp, 1);
    // A snapshot is a copy: a later edit leaves it alone.
    node.SetHost("other.example");
    EXPECT_EQ(s.host, "h.example");
    EXPECT_EQ(node.Snapshot().host, "other.example");
    EXPECT_EQ(node.GetId(), 3);

    node.latency = 12;
    node.stat2 = 1;
    node.AddUploadBytes(10);
    node.AddDownloadBytes(20);
    node.connectAttempts = 3;
    node.connectFailures = 2;
    node.stat3 = 4;
    node.lastTestResult = 1;
    node.ClearStats();
    EXPECT_EQ(node.latency.load(), 0u);
    EXPECT_EQ(node.stat2.load(), 0u);
    EXPECT_EQ(node.uploadTotal.load(), 0.0);
    EXPECT_EQ(node.downloadTotal.load(), 0.0);
    EXPECT_EQ(node.connectAttempts.load(), 0u);
    EXPECT_EQ(node.connectFailures.load(), 0u);
    EXPECT_EQ(node.stat3.load(), 0u);
    EXPECT_EQ(node.lastTestResult.load(), 1) << "the test result is not a statistic";
}

}  // namespace

// ---- Sessions through the local service while the node is edited ----

namespace socks_test {
namespace {

class NodeEditUnderSessionsTest : public SocksServiceTest {};

// Two upstream peers with different credentials: a session that takes the address of one and the
// credentials of the other fails.
TEST_F(NodeEditUnderSessionsTest, EverySessionUsesOneWholeEdit) {
    testsupport::TempDir dir;
    const std::string body = "whole-edit body\n";
    testsupport::WriteTextFile(dir / "f.txt", body);
    testsupport::HttpFileServer http;
    ASSERT_TRUE(http.Start(dir.path()));

    struct Peers {
        testsupport::MicrosocksPeer socksA, socksB;
        testsupport::SsServerPeer ssA, ssB;
    } peers;
    const struct Case {
        const char* name;
        int type;
        // Starts the two peers; fills the node settings that reach each.
        std::function<bool(Peers&, NodeFields&, NodeFields&)> start;
    } cases[] = {
        {"SOCKS5 nodes with user and password", kNodeTypeSocks5,
         [&dir](Peers& p, NodeFields& a, NodeFields& b) {
             if (!p.socksA.Start(dir.path(), "alice", "a-secret") || !p.socksB.Start(dir.path(), "bob", "b-secret"))
                 return false;
             a.port = p.socksA.port();
             a.username = "alice";
             a.password = "a-secret";
             b.port = p.socksB.port();
             b.username = "bob";
             b.password = "b-secret";
             return true;
         }},
        {"Shadowsocks nodes with cipher and password", kNodeTypeShadowsocks,
         [&dir](Peers& p, NodeFields& a, NodeFields& b) {
             if (!p.ssA.Start(dir.path(), "aes-256-cfb", "alpha", false) ||
                 !p.ssB.Start(dir.path(), "chacha20-ietf-poly1305", "bravo", false))
                 return false;
             a.port = p.ssA.port();
             a.method = "aes-256-cfb";
             a.password = "alpha";
             b.port = p.ssB.port();
             b.method = "chacha20-ietf-poly1305";
             b.password = "bravo";
             return true;
         }},
    };
    constexpr int kClients = 3;
    constexpr int kConnectionsEach = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFields a, b;
        for (NodeFields* f : {&a, &b}) {
            f->type = c.type;
            f->host = "127.0.0.1";
            f->protocol = "origin";
            f->obfs = "plain";
        }
        ASSERT_TRUE(c.start(peers, a, b)) << "peer did not start";
        CNodeInfo* node = UseNode(c.type, a.port);
        node->Edit([&](NodeFields& f) { f = a; });
        ASSERT_EQ(SetCurrentNode(node), 1);

        std::atomic<bool> stop{false};
        std::atomic<int> edits{0};
        std::thread editor([&] {
            for (int i = 1; !stop.load(); ++i) {
                node->Edit([&](NodeFields& f) { f = i % 2 ? b : a; });
                edits.fetch_add(1);
                std::this_thread::yield();
            }
        });
        std::atomic<int> failed{0};
        std::string firstFailure;
        std::mutex failureLock;
        std::vector<std::thread> clients;
        for (int t = 0; t < kClients; ++t) {
            clients.emplace_back([&] {
                for (int i = 0; i < kConnectionsEach; ++i) {
                    // Every connection starts after at least one more edit, however slow the editor runs.
                    const int before = edits.load();
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (edits.load() == before && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::yield();
                    }
                    UniqueFd fd = Open();
                    std::string what;
                    if (edits.load() == before) {
                        what = "no edit within 10 s";
                    } else if (!SendBytes(fd.get(), Bytes({5, 1, 0})) || RecvN(fd.get(), 2, 10000) != Bytes({5, 0})) {
                        what = "greeting";
                    } else if (!SendBytes(fd.get(), Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + Port(http.port())) ||
                               RecvN(fd.get(), 10, 10000).substr(0, 2) != Bytes({5, 0})) {
                        what = "connect reply";
                    } else if (!SendBytes(fd.get(), "GET /f.txt HTTP/1.0\r\n\r\n") ||
                               ReadUntilClose(fd.get(), 10000).bytes.find(body) == std::string::npos) {
                        what = "file through the node";
                    }
                    if (!what.empty() && failed.fetch_add(1) == 0) {
                        std::lock_guard<std::mutex> guard(failureLock);
                        firstFailure = what;
                    }
                }
            });
        }
        for (auto& t : clients) t.join();
        stop = true;
        editor.join();
        EXPECT_EQ(failed.load(), 0) << "first failure: " << firstFailure;
        peers.socksA.Stop();
        peers.socksB.Stop();
        peers.ssA.Stop();
        peers.ssB.Stop();
    }
}

}  // namespace
}  // namespace socks_test
