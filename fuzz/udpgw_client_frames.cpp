// The tunnel engine's side of the UDP-gateway codec: a gateway client with three connections
// open (two IPv4, one IPv6) is given the input as the byte stream the gateway server sends,
// split into receives of a size the first byte chooses.  Every datagram it hands on belongs to
// one of its connections and fits the UDP MTU; a decoder error ends the link.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/BAddr.h"
#include "system/BReactor.h"
#include "system/flow/ByteStream.h"
#include "tun2socks/UdpGwClient.h"

namespace {

constexpr int kUdpMtu = 1472;

void Check(bool condition) {
    if (!condition) std::abort();
}

BAddr Ip4(const char* ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return BAddr_MakeIPv4(a.s_addr, htons(port));
}

BAddr Ip6(const char* ip, uint16_t port) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    return BAddr_MakeIPv6(a.s6_addr, htons(port));
}

// Connection ids 0, 1, 2 in the order they are opened.
struct Pair {
    BAddr local;
    BAddr remote;
};
const std::vector<Pair>& Pairs() {
    static const std::vector<Pair> pairs = {
        {Ip4("10.0.0.2", 40000), Ip4("192.0.2.1", 53)},
        {Ip6("fd00::2", 40001), Ip6("2001:db8::1", 443)},
        {Ip4("10.0.0.2", 40002), Ip4("198.51.100.7", 7)},
    };
    return pairs;
}

struct Harness {
    BReactor reactor;
    UdpGwClient client;
    StreamSink sink;
    StreamSource source;
    const uint8_t* input = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t chunk = 1;
    bool serverError = false;
    size_t delivered = 0;
};

Harness* g_harness = nullptr;

void SinkSend(void* user, const uint8_t* data, int length) {
    auto* h = static_cast<Harness*>(user);
    ByteStream_Done(&h->sink, length);
}

void SourceRecv(void* user, uint8_t* data, int avail) {
    auto* h = static_cast<Harness*>(user);
    if (h->serverError || h->pos >= h->size) return;  // the link stays quiet from now on
    const size_t n = std::min({h->chunk, h->size - h->pos, static_cast<size_t>(avail)});
    std::memcpy(data, h->input + h->pos, n);
    h->pos += n;
    ByteStream_Done(&h->source, static_cast<int>(n));
}

void ServerError(void* user) {
    static_cast<Harness*>(user)->serverError = true;
}

void Received(void* user, BAddr local, BAddr remote, const uint8_t* data, int length) {
    auto* h = static_cast<Harness*>(user);
    Check(length >= 0 && length <= kUdpMtu);
    // The whole payload is readable (a copy reads every byte).
    const std::vector<uint8_t> payload(data, data + length);
    bool known = false;
    for (const Pair& p : Pairs()) known = known || (BAddr_Equal(p.local, local) && BAddr_Equal(p.remote, remote));
    Check(known);
    ++h->delivered;
}

// Runs every pending job, as the loop does before it waits: the link is all in memory, so
// nothing else ever wakes it.
void RunJobs(BReactor* reactor) {
    while (BJob* job = reactor->jobs_top) {
        BJob_Unset(job);
        job->handler(job->user);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_harness = new Harness;
    if (!BReactor_Init(&g_harness->reactor)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 300000) return 0;
    Harness& h = *g_harness;
    h.chunk = size_t(data[0]) + 1;
    h.input = data + 1;
    h.size = size - 1;
    h.pos = 0;
    h.serverError = false;
    h.delivered = 0;

    Check(UdpGwClient_Init(&h.client, kUdpMtu, 8, 4, 1000000, &h.reactor, &h, ServerError, Received));
    static const uint8_t kHello[] = {'h', 'i'};
    for (const Pair& p : Pairs()) UdpGwClient_SendDatagram(&h.client, p.local, p.remote, 0, kHello, 2);
    FlowIface_Init(&h.sink, SinkSend, &h, &h.reactor);
    FlowIface_Init(&h.source, SourceRecv, &h, &h.reactor);
    Check(UdpGwClient_ConnectServer(&h.client, &h.sink, &h.source));
    RunJobs(&h.reactor);
    Check(UdpGwClient_NumConnections(&h.client) == 3);

    UdpGwClient_DisconnectServer(&h.client);
    FlowIface_Free(&h.source);
    FlowIface_Free(&h.sink);
    UdpGwClient_Free(&h.client);
    RunJobs(&h.reactor);
    return 0;
}
