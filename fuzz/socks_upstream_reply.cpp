// The upstream SOCKS client on any bytes from a SOCKS4 or SOCKS5 node: the method choice, the
// RFC 1929 status and the CONNECT or UDP ASSOCIATE reply with every address type.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "proxy/node_info.h"
#include "proxy/s45_client.h"

namespace {

CNodeInfo* g_node = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_node = new CNodeInfo;
    g_node->SetHost("127.0.0.1");
    g_node->SetPort(fuzz::RefusingLoopbackPort());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    // First byte: bit 0 SOCKS4 node, bit 1 a node user name (RFC 1929), bit 2 UDP ASSOCIATE
    // instead of CONNECT, bit 3 a target given by name.
    const uint8_t mode = data[0];
    g_node->SetType(mode & 1 ? kNodeTypeSocks4 : kNodeTypeSocks5);
    g_node->SetUsername(mode & 2 ? "user" : "");
    g_node->SetPassword(mode & 2 ? "secret" : "");
    fuzz::StreamPair pair;
    pair.Feed(data + 1, size - 1);

    CS45CLient session(-1, nullptr, nullptr, g_node);
    session.nodeSock.reset(pair.Release());
    session.addressType = mode & 8 ? 3 : 1;
    // A SOCKS4 node gets addresses only: a name would be looked up first.
    session.targetHost = (mode & 8) && !(mode & 1) ? "example.com" : "127.0.0.1";
    session.targetPort = 80;
    if (mode & 4 && !(mode & 1)) {
        sockaddr_in relay{};
        if (Socks5ClientGreeting(session.nodeSock.get(), &session) &&
            Socks5ClientRequest(session.nodeSock.get(), &session, 3, &relay)) {
            fuzz::Check(relay.sin_family == AF_INET);
        }
    } else {
        Socks45ClientHandshake(&session);
    }
    return 0;
}
