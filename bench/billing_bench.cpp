// The provider's node list of 2,000 nodes: parsing the reply alone, and the whole hand-over into a
// fresh node store (what the login worker does once per login).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "account/billing_api.h"
#include "account/node_store.h"
#include "benchmark_main.h"

namespace {

// A reply as the billing service sends it: groups of 20 nodes, every key present, some names
// with "_compatible" and padding that the parser takes off.
std::string MakeReply(int nodes) {
    std::string reply = "{\"errcode\":0,\"errmsg\":\"\",\"proxylist\":[";
    for (int i = 0; i < nodes; ++i) {
        if (i % 20 == 0) reply += i == 0 ? "[" : "],[";
        else reply += ",";
        const std::string n = std::to_string(i);
        reply += "{\"type\":6,\"port\":" + std::to_string(10000 + i % 50000) + ",\"name\":\" Node " + n +
                 " \",\"hostname\":\"node" + n + ".example.net\",\"password\":\"secret" + n +
                 "\",\"method\":\"aes-256-cfb\",\"protocol\":\"auth_sha1_v4_compatible\",\"protocolparam\":\"\","
                 "\"obfs\":\"http_simple_compatible\",\"obfsparam\":\"cdn.example.com\",\"traffic_remaining\":" +
                 std::to_string(1073741824LL * (i % 7 + 1)) + ",\"product_name\":\"Plan " + std::to_string(i % 3) +
                 "\",\"group_name\":\"Group\"}";
    }
    return reply + "]]}";
}

const std::string& Reply() {
    static const std::string reply = MakeReply(2000);
    return reply;
}

void BM_ParseProxyListReplyText(benchmark::State& state) {
    const std::string& reply = Reply();
    for (auto _ : state) {
        std::vector<ProxyListEntry> entries;
        std::string error;
        if (!ParseProxyListReplyText(reply, entries, error) || entries.size() != 2000) state.SkipWithError("parse");
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetItemsProcessed(state.iterations() * 2000);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_ParseProxyListReplyText)->Unit(benchmark::kMillisecond);

void BM_ParseProxyListReplyIntoStore(benchmark::State& state) {
    const std::string& reply = Reply();
    for (auto _ : state) {
        CNodeMgr store;
        CAgentDownloadProxy client;
        client.SetNodeStoreForTest(&store);
        if (!client.ParseProxyListReply(reply) || store.GetNodeCount() != 2000) state.SkipWithError("parse");
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ParseProxyListReplyIntoStore)->Unit(benchmark::kMillisecond);

}  // namespace

ZORVANE_BENCHMARK_MAIN()
