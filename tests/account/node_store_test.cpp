#include "account/node_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"

namespace {

NodeParams Record(const std::string& host, uint16_t port) {
    NodeParams r;
    r.type = kNodeTypeShadowsocks;
    r.host = host;
    r.port = port;
    r.password = "secret";
    r.method = "aes-256-cfb";
    r.protocol = "origin";
    r.obfs = "plain";
    r.status = 1;
    return r;
}

std::unique_ptr<CNodeInfo> NodeOf(const std::string& host, uint16_t port) {
    return std::make_unique<CNodeInfo>(Record(host, port));
}

class NodeStore : public ::testing::Test {
protected:
    CNodeInfo* Add(const std::string& host = "node.example", uint16_t port = 8388) {
        return store.AddNodeFromRecord(kNodeSourceLocal, Record(host, port));
    }
    CNodeMgr store;
};

TEST_F(NodeStore, IdsCountUpAndAreNeverReused) {
    EXPECT_EQ(store.NextId(0), 0);
    EXPECT_EQ(store.NextId(0), 0) << "without the flag the counter stays";
    CNodeInfo* first = Add();
    CNodeInfo* second = store.AddNode(NodeOf("b.example", 1080));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->GetId(), 0);
    EXPECT_EQ(second->GetId(), 1);

    ASSERT_EQ(store.RemoveNode(1), 1);
    EXPECT_EQ(store.RemoveNode(1), 0) << "already gone";
    EXPECT_EQ(Add()->GetId(), 2) << "the removed node's id is not given again";
    EXPECT_EQ(store.GetNodeCount(), 2);
    // The removed node lives on for whoever still holds it.
    EXPECT_EQ(second->GetHost(), "b.example");
}

TEST_F(NodeStore, RefusedNodesUseUpNoId) {
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
    };
    const Case cases[] = {
        {"port 0", "node.example", 0},
        {"empty host", "", 8388},
        {"host of blanks", "   ", 8388},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.AddNodeFromRecord(kNodeSourceLocal, Record(c.host, c.port)), nullptr);
        EXPECT_EQ(store.AddNode(NodeOf(c.host, c.port)), nullptr);
        EXPECT_EQ(store.NextId(0), 0);
    }
    EXPECT_EQ(store.AddNode(nullptr), nullptr);
    EXPECT_EQ(store.GetNodeCount(), 0);
    EXPECT_EQ(Add()->GetId(), 0);
}

TEST_F(NodeStore, WhenIdsRunOutNothingIsAddedAndNoIdRepeats) {
    const int32_t last = std::numeric_limits<int32_t>::max() - 1;
    store.SetNextIdForTest(last);
    CNodeInfo* node = Add();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetId(), last);
    EXPECT_EQ(store.NextId(1), -1);
    EXPECT_EQ(Add(), nullptr);
    EXPECT_EQ(store.AddNode(NodeOf("b.example", 1)), nullptr);
    EXPECT_EQ(store.GetNodeCount(), 1);
}

TEST_F(NodeStore, AddedNodesGetHostTrimmedAndUnknownNamesReplaced) {
    struct Case {
        const char* name;
        std::string method, obfs, protocol;
        std::string wantMethod, wantObfs, wantProtocol;
    };
    const Case cases[] = {
        {"known names kept as written", "AES-256-CFB", "Http_Simple", "auth_chain_a", "AES-256-CFB", "Http_Simple",
         "auth_chain_a"},
        {"unknown cipher", "aes-512-xyz", "plain", "origin", "none", "plain", "origin"},
        {"unknown obfs", "rc4-md5", "tls9", "origin", "rc4-md5", "plain", "origin"},
        {"empty protocol", "rc4-md5", "plain", "", "rc4-md5", "plain", "origin"},
        {"all empty", "", "", "", "none", "plain", "origin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeParams r = Record("  host.example  ", 443);
        r.method = c.method;
        r.obfs = c.obfs;
        r.protocol = c.protocol;
        auto viaNode = std::make_unique<CNodeInfo>(r);
        for (CNodeInfo* node : {store.AddNodeFromRecord(kNodeSourceProvider, r), store.AddNode(std::move(viaNode))}) {
            ASSERT_NE(node, nullptr);
            const NodeFields f = node->GetFields();
            EXPECT_EQ(f.host, "host.example");
            EXPECT_EQ(f.method, c.wantMethod);
            EXPECT_EQ(f.obfs, c.wantObfs);
            EXPECT_EQ(f.protocol, c.wantProtocol);
        }
    }
}

TEST_F(NodeStore, RecordIsCopiedWithItsSourceKind) {
    NodeParams r = Record("h.example", 9000);
    r.type = kNodeTypeSocks5;
    r.username = "u";
    r.remarks = "Tokyo 1";
    r.status = 0;
    r.countryIndex = 7;
    r.additionalRoute = "1.2.3.0/24";
    r.enabled = 0;
    r.obfsParam = "op";
    r.protocolParam = "pp";
    r.group = "G";
    r.udpPort = 5353;
    r.udpOverTcp = 1;
    CNodeInfo* node = store.AddNodeFromRecord(kNodeSourceProvider, r);
    ASSERT_NE(node, nullptr);
    const NodeFields f = node->GetFields();
    EXPECT_EQ(f.type, kNodeTypeSocks5);
    EXPECT_EQ(f.port, 9000);
    EXPECT_EQ(f.username, "u");
    EXPECT_EQ(f.password, "secret");
    EXPECT_EQ(f.remarks, "Tokyo 1");
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.countryIndex, 7);
    EXPECT_EQ(f.additionalRoute, "1.2.3.0/24");
    EXPECT_EQ(f.enabled, 0);
    EXPECT_EQ(f.obfsParam, "op");
    EXPECT_EQ(f.protocolParam, "pp");
    EXPECT_EQ(f.group, "G");
    EXPECT_EQ(f.udpPort, 5353);
    EXPECT_EQ(f.udpOverTcp, 1);
    EXPECT_EQ(f.sourceKind, kNodeSourceProvider);
    EXPECT_EQ(node->lastTestResult.load(), -1);
}

TEST_F(NodeStore, CurrentNodeFollowsSelectionAndRemoval) {
    EXPECT_EQ(store.GetCurrentNodeId(), -1);
    store.SelectFirstNode();
    EXPECT_EQ(store.GetCurrentNodeId(), -1) << "no node to select";
    CNodeInfo* a = Add("a.example");
    CNodeInfo* b = Add("b.example");

    store.SelectFirstNode();
    EXPECT_EQ(store.GetCurrentNode(), a);
    store.SelectNode(b->GetId());
    EXPECT_EQ(store.GetCurrentNode(), b);
    for (int32_t id : {-1, 99}) {
        store.SelectNode(id);
        EXPECT_EQ(store.GetCurrentNodeId(), b->GetId()) << "id " << id << " changes nothing";
    }
    store.SelectNodeOf(nullptr);
    EXPECT_EQ(store.GetCurrentNode(), b);
    store.SelectNodeOf(a);
    EXPECT_EQ(store.GetCurrentNode(), a);

    // Removing the current node leaves its id current but yields no node until validated.
    ASSERT_EQ(store.RemoveNode(a->GetId()), 1);
    EXPECT_EQ(store.GetCurrentNodeId(), a->GetId());
    EXPECT_EQ(store.GetCurrentNode(), nullptr);
    EXPECT_EQ(store.HasNodeId(a->GetId()), 0);
    EXPECT_EQ(store.FindNode(a->GetId()), nullptr);
    store.SelectNodeOf(a);
    EXPECT_EQ(store.GetCurrentNodeId(), a->GetId()) << "a removed node cannot be selected";
    store.ValidateCurrentNode();
    EXPECT_EQ(store.GetCurrentNodeId(), -1);

    store.SelectNode(b->GetId());
    store.ValidateCurrentNode();
    EXPECT_EQ(store.GetCurrentNodeId(), b->GetId());
    store.ClearCurrentNode();
    EXPECT_EQ(store.GetCurrentNode(), nullptr);
    EXPECT_EQ(store.GetNodes(), std::vector<CNodeInfo*>{b});
}

TEST_F(NodeStore, UpdateNodeKeepsWhatWasLearntOnlyForTheSameHost) {
    struct Case {
        const char* name;
        std::string newHost;
        std::string wantHost;
        bool learntKept;
    };
    const Case cases[] = {
        {"same host", "node.example", "node.example", true},
        {"letter case only", "NODE.Example", "NODE.Example", true},
        {"same host with blanks", "  node.example ", "node.example", true},
        {"another host", "other.example", "other.example", false},
        {"empty host keeps the old", "", "node.example", true},
        {"host of blanks keeps the old", "   ", "node.example", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeMgr local;
        CNodeInfo* node = local.AddNodeFromRecord(kNodeSourceProvider, Record("node.example", 8388));
        ASSERT_NE(node, nullptr);
        node->Edit([](NodeFields& f) {
            f.location = "Osaka";
            f.region = "Kansai";
            f.resolvedAddress = "192.0.2.7";
        });

        NodeParams r = Record(c.newHost, 9999);
        r.method = "not-a-cipher";  // an edit takes names as given
        r.remarks = "edited";
        ASSERT_EQ(local.UpdateNode(node->GetId(), r), node);
        const NodeFields f = node->GetFields();
        EXPECT_EQ(f.host, c.wantHost);
        EXPECT_EQ(f.location, c.learntKept ? "Osaka" : "");
        EXPECT_EQ(f.region, c.learntKept ? "Kansai" : "");
        EXPECT_EQ(f.resolvedAddress, c.learntKept ? "192.0.2.7" : "");
        EXPECT_EQ(f.port, 9999);
        EXPECT_EQ(f.method, "not-a-cipher");
        EXPECT_EQ(f.remarks, "edited");
        EXPECT_EQ(f.id, 0);
        EXPECT_EQ(f.sourceKind, kNodeSourceProvider);
    }
}

TEST_F(NodeStore, UpdateNodeRefusesUnknownIdAndPortZeroAndZeroesStatistics) {
    CNodeInfo* node = Add();
    node->latency = 42;
    node->stat2 = 1;
    node->AddUploadBytes(100);
    node->AddDownloadBytes(200);
    node->connectAttempts = 3;
    node->connectFailures = 2;
    node->stat3 = 1;

    EXPECT_EQ(store.UpdateNode(77, Record("x.example", 1)), nullptr);
    EXPECT_EQ(store.UpdateNode(node->GetId(), Record("x.example", 0)), nullptr);
    EXPECT_EQ(node->GetHost(), "node.example") << "a refused edit changes nothing";
    EXPECT_EQ(node->latency.load(), 42u);

    ASSERT_EQ(store.UpdateNode(node->GetId(), Record("node.example", 8388)), node);
    EXPECT_EQ(node->latency.load(), 0u);
    EXPECT_EQ(node->stat2.load(), 0u);
    EXPECT_EQ(node->uploadTotal.load(), 0.0);
    EXPECT_EQ(node->downloadTotal.load(), 0.0);
    EXPECT_EQ(node->connectAttempts.load(), 0u);
    EXPECT_EQ(node->connectFailures.load(), 0u);
    EXPECT_EQ(node->stat3.load(), 0u);
}

TEST_F(NodeStore, ClearAllNodeStatsZeroesEveryListedNode) {
    CNodeInfo* a = Add("a.example");
    CNodeInfo* b = Add("b.example");
    for (CNodeInfo* n : {a, b}) {
        n->latency = 9;
        n->AddUploadBytes(10);
        n->connectAttempts = 1;
    }
    store.ClearAllNodeStats();
    for (CNodeInfo* n : {a, b}) {
        EXPECT_EQ(n->latency.load(), 0u);
        EXPECT_EQ(n->uploadTotal.load(), 0.0);
        EXPECT_EQ(n->connectAttempts.load(), 0u);
    }
}

TEST_F(NodeStore, TotalTrafficIsShownOneAndAHalfTimes) {
    std::wstring text;
    store.ShowTotalTraffic(text);
    EXPECT_EQ(text, FormatByteSize(0));
    EXPECT_EQ(store.GetTotalTraffic(), 0);

    CNodeInfo* a = Add("a.example");
    CNodeInfo* b = Add("b.example");
    CNodeInfo* gone = Add("c.example");
    a->AddUploadBytes(400);
    a->AddDownloadBytes(100);
    b->AddDownloadBytes(500);
    gone->AddUploadBytes(1u << 30);
    store.RemoveNode(gone->GetId());
    EXPECT_EQ(store.GetTotalTraffic(), 1000) << "removed nodes do not count";
    store.ShowTotalTraffic(text);
    EXPECT_EQ(text, FormatByteSize(1500));

    // Every sum is truncated to whole bytes as it goes.
    a->uploadTotal = 0.75;
    a->downloadTotal = 0.75;
    b->uploadTotal = 0.75;
    b->downloadTotal = 0.75;
    EXPECT_EQ(store.GetTotalTraffic(), 0);
}

TEST_F(NodeStore, HugeTrafficSaturatesInsteadOfTurningNegative) {
    CNodeInfo* a = Add();
    a->uploadTotal = 1e19;
    a->downloadTotal = 1e19;
    EXPECT_EQ(store.GetTotalTraffic(), std::numeric_limits<int64_t>::max());
    std::wstring text;
    store.ShowTotalTraffic(text);
    EXPECT_EQ(text, FormatByteSize(std::numeric_limits<int64_t>::max()));
}

TEST_F(NodeStore, ProbeResultForAnEditedHostIsDropped) {
    CNodeInfo* node = Add("alpha.example");
    NodeProbeResult found;
    found.latency = 25;
    found.resolvedAddress = "192.0.2.1";
    found.countryIndex = 3;

    // The probe measured alpha, but the user pointed the node at beta meanwhile.
    const std::string probed = node->Snapshot().host;
    store.UpdateNode(node->GetId(), Record("beta.example", 8388));
    EXPECT_FALSE(store.StoreProbeResult(node, probed, found));
    NodeFields f = node->GetFields();
    EXPECT_EQ(f.resolvedAddress, "");
    EXPECT_EQ(f.countryIndex, -1);
    EXPECT_EQ(node->latency.load(), 0u);

    // A change of letter case is the same host.
    store.UpdateNode(node->GetId(), Record("BETA.example", 8388));
    EXPECT_TRUE(store.StoreProbeResult(node, "beta.example", found));
    f = node->GetFields();
    EXPECT_EQ(f.resolvedAddress, "192.0.2.1");
    EXPECT_EQ(f.countryIndex, 3);
    EXPECT_EQ(node->latency.load(), 25u);

    // A known address stays; a result without latency or country leaves those alone.
    NodeProbeResult later;
    later.resolvedAddress = "192.0.2.99";
    EXPECT_TRUE(store.StoreProbeResult(node, "beta.example", later));
    f = node->GetFields();
    EXPECT_EQ(f.resolvedAddress, "192.0.2.1");
    EXPECT_EQ(f.countryIndex, 3);
    EXPECT_EQ(node->latency.load(), 25u);
    EXPECT_FALSE(store.StoreProbeResult(nullptr, "beta.example", later));
}

// Two settings a node flips between; a reader must always see one of them whole.
struct Profile {
    const char* host;
    uint16_t port;
    const char* method;
    const char* password;
    const char* address;  // what a probe resolves the host to
};
constexpr Profile kProfiles[2] = {
    {"alpha.example", 1001, "aes-128-gcm", "alpha-secret", "192.0.2.1"},
    {"beta.example", 2002, "chacha20-ietf-poly1305", "beta-secret", "198.51.100.2"},
};

const Profile* ProfileOf(const std::string& host) {
    for (const Profile& p : kProfiles)
        if (host == p.host) return &p;
    return nullptr;
}

NodeParams RecordOf(const Profile& p) {
    NodeParams r = Record(p.host, p.port);
    r.method = p.method;
    r.password = p.password;
    return r;
}

// Edits, probe writes, session reads, painting, counting and adding at once.  Every thread starts
// together and works a minimum number of rounds and until the editor is done, so they overlap
// however the scheduler runs them.  Run under ThreadSanitizer too.
TEST(NodeStoreConcurrency, ReadersSeeWholeEditsAndProbesNeverWriteForAnotherHost) {
    CNodeMgr store;
    std::vector<CNodeInfo*> nodes;
    for (int i = 0; i < 4; ++i) nodes.push_back(store.AddNodeFromRecord(kNodeSourceProvider, RecordOf(kProfiles[0])));
    store.SelectFirstNode();

    constexpr int kEdits = 3000;
    constexpr int kMinRounds = 300;
    // Removed nodes live as long as the store: each adding thread adds this many, no more.
    constexpr int kAdds = 300;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<bool> editorDone{false};
    // Relaxed on purpose: reading it must not order a reader after the other threads' writes.
    auto goOn = [&](int round) { return round < kMinRounds || !editorDone.load(std::memory_order_relaxed); };
    std::atomic<int> torn{0};
    std::atomic<int> wrongAddress{0};
    std::atomic<int> shortList{0};
    std::atomic<int> dropped{0};
    std::atomic<int> stored{0};

    auto editor = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < kEdits; ++i) {
            CNodeInfo* node = nodes[i % nodes.size()];
            store.UpdateNode(node->GetId(), RecordOf(kProfiles[(i / nodes.size() + 1) % 2]));
        }
        editorDone = true;
    };
    auto probe = [&] {
        start.arrive_and_wait();
        for (int round = 0; goOn(round); ++round) {
            for (CNodeInfo* node : store.GetNodes()) {
                const std::string host = node->Snapshot().host;
                const Profile* p = ProfileOf(host);
                if (p == nullptr) continue;
                NodeProbeResult r;
                r.latency = 7;
                r.resolvedAddress = p->address;
                r.countryIndex = p == &kProfiles[0] ? 1 : 2;
                (store.StoreProbeResult(node, host, r) ? stored : dropped)++;
            }
        }
    };
    auto session = [&] {
        start.arrive_and_wait();
        for (int round = 0; goOn(round); ++round) {
            CNodeInfo* node = store.GetCurrentNode();
            if (node == nullptr) continue;
            const NodeSnapshot s = node->Snapshot();
            const Profile* p = ProfileOf(s.host);
            if (p == nullptr || s.port != p->port || s.method != p->method || s.password != p->password) torn++;
            if (p != nullptr && !s.resolvedAddress.empty() && s.resolvedAddress != p->address) wrongAddress++;
            node->AddUploadBytes(10);
            node->AddDownloadBytes(20);
            node->AddBytes(30);
            node->connectAttempts++;
        }
    };
    // A dialog and the login worker: add and remove nodes, select, clear statistics.
    std::vector<int32_t> addedIds[2];
    auto window = [&](std::vector<int32_t>& ids) {
        std::wstring text;
        start.arrive_and_wait();
        for (int round = 0; goOn(round); ++round) {
            if (round < kAdds) {
                CNodeInfo* extra = store.AddNodeFromRecord(kNodeSourceLocal, RecordOf(kProfiles[1]));
                ids.push_back(extra->GetId());
                store.RemoveNode(extra->GetId());
            }
            store.ShowTotalTraffic(text);
            for (CNodeInfo* node : store.GetNodes()) {
                const NodeFields f = node->GetFields();
                const Profile* p = ProfileOf(f.host);
                if (p == nullptr || f.port != p->port) torn++;
                if (p != nullptr && !f.resolvedAddress.empty() && f.resolvedAddress != p->address) wrongAddress++;
                store.SelectNodeOf(node);
            }
            store.ValidateCurrentNode();
            store.ClearAllNodeStats();
        }
    };
    // The node list painting itself: the list and nothing else, so no other lock or atomic
    // orders its reads after an addition.
    auto painter = [&] {
        start.arrive_and_wait();
        for (int round = 0; goOn(round) || round < kAdds * 4; ++round) {
            const std::vector<CNodeInfo*> list = store.GetNodes();
            if (list.size() < nodes.size() || store.GetNodeCount() < static_cast<int>(nodes.size())) shortList++;
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(editor);
    threads.emplace_back(painter);
    threads.emplace_back(probe);
    threads.emplace_back(probe);
    threads.emplace_back(session);
    threads.emplace_back(session);
    threads.emplace_back(window, std::ref(addedIds[0]));
    threads.emplace_back(window, std::ref(addedIds[1]));
    ASSERT_EQ(threads.size(), static_cast<size_t>(kThreads));
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(wrongAddress.load(), 0);
    EXPECT_EQ(shortList.load(), 0);
    for (CNodeInfo* node : store.GetNodes()) {
        const NodeFields f = node->GetFields();
        const Profile* p = ProfileOf(f.host);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(f.resolvedAddress.empty() || f.resolvedAddress == p->address) << f.host << " " << f.resolvedAddress;
    }
    // Every id is unique across the nodes added and removed meanwhile by two threads.
    std::set<int32_t> ids;
    for (CNodeInfo* node : nodes) EXPECT_TRUE(ids.insert(node->GetId()).second);
    for (const std::vector<int32_t>& added : addedIds)
        for (int32_t id : added) EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_EQ(ids.size(), nodes.size() + 2 * kAdds);
    RecordProperty("probe results stored", stored.load());
    RecordProperty("probe results dropped", dropped.load());
}

TEST(NodeStoreSingleton, ReleaseDropsEveryNodeAndTheNextInstanceStartsEmpty) {
    CNodeMgr* first = CNodeMgr::GetInstance();
    ASSERT_EQ(CNodeMgr::GetInstance(), first);
    first->AddNodeFromRecord(kNodeSourceLocal, Record("a.example", 1));
    first->SelectFirstNode();
    CNodeMgr::ReleaseInstance();
    CNodeMgr* second = CNodeMgr::GetInstance();
    EXPECT_EQ(second->GetNodeCount(), 0);
    EXPECT_EQ(second->GetCurrentNodeId(), -1);
    EXPECT_EQ(second->NextId(0), 0);
    CNodeMgr::ReleaseInstance();
}

}  // namespace
