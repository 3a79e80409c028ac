// The local SOCKS4, SOCKS4a and SOCKS5 service on any bytes from a local client: greeting,
// method choice, RFC 1929 authentication and the request, with and without required local
// credentials.  The session is the SOCKS-node session whose node refuses connections, so every
// CONNECT and UDP ASSOCIATE ends at the node; BIND is served for real on loopback and ends when the
// client's stream does.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/s45_client.h"

namespace {

class Session : public CS45CLient {
public:
    using CS45CLient::CS45CLient;
    // The node never answers.
    int ConnectServer(bool, bool, sockaddr_in*) override { return 0; }
    // The gateway stream has a target of its own (udpgw_server_frames); behind this answer it would
    // send datagrams wherever the input says.
    int ConnectGatewayStream() override { return 0; }
};

CNodeInfo* g_node = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_node = new CNodeInfo;
    g_node->SetType(kNodeTypeSocks5);
    g_node->SetHost("127.0.0.1");
    g_node->SetPort(fuzz::RefusingLoopbackPort());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    // First byte: bit 0 asks for local credentials ("al", "pw"), bit 1 makes the node SOCKS4.
    const uint8_t mode = data[0];
    g_node->SetType(mode & 2 ? kNodeTypeSocks4 : kNodeTypeSocks5);
    fuzz::StreamPair pair;
    pair.Feed(data + 1, size - 1);
    {
        Session session(pair.Release(), mode & 1 ? "al" : nullptr, mode & 1 ? "pw" : nullptr, g_node);
        session.Serve();
    }
    return 0;
}
