// UDP ASSOCIATE datagrams through a Shadowsocks session, as its UDP relay moves them: a local
// client's datagram (RSV RSV FRAG, address header, data) read from the session's local UDP
// socket and sent on to the node, a node's reply read and handed back with the SOCKS header, and
// the gateway form of both.  The session is a real one on loopback sockets, set up by its own
// SOCKS dialogue; the node is a UDP socket of this program.  With the origin protocol what reaches
// the node decrypts to the datagram without its first three bytes, and a reply sealed with the
// node's cipher comes back whole behind three zero bytes.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/obfs.h"
#include "proxy/ssr_client.h"

namespace {

using fuzz::Check;
using Bytes = std::vector<uint8_t>;

struct Kind {
    const char* method;
    const char* protocol;
};
const Kind kKinds[] = {
    {"aes-256-cfb", "origin"},
    {"chacha20-ietf-poly1305", "origin"},
    {"rc4-md5", "origin"},
    {"none", "origin"},
    {"aes-128-gcm", "auth_aes128_md5"},
    {"chacha20-ietf", "auth_chain_a"},
    {"xchacha20-ietf-poly1305", "auth_chain_b"},
};
constexpr char kPassword[] = "fuzz password";
constexpr int kBufferSize = 131014;

int UdpSocket(sockaddr_in* bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0);
    socklen_t len = sizeof(a);
    Check(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (bound) *bound = a;
    return fd;
}

// A loopback TCP connection: the session's local end and the client's.
void TcpPair(int* session, int* client) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(listener, 1) == 0);
    socklen_t len = sizeof(a);
    Check(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0);
    *session = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    Check(*session >= 0);
    close(listener);
}

Bytes Drain(int fd) {
    Bytes last;
    uint8_t buffer[70000];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) return last;
        last.assign(buffer, buffer + n);
    }
}

// One session with its node and local client, set up once per kind.
struct Rig {
    std::unique_ptr<CNodeInfo> node = std::make_unique<CNodeInfo>();
    std::unique_ptr<CSSRCLient> session;
    int nodeFd = -1;     // the node's UDP socket
    int clientUdp = -1;  // the local client's UDP socket
    int clientTcp = -1;
    sockaddr_in localUdp{};     // the session's local UDP socket
    sockaddr_in sessionNode{};  // the session's UDP socket towards the node
    std::unique_ptr<CCryptor> nodeCipher;

    explicit Rig(const Kind& kind) {
        sockaddr_in nodeAddr{};
        nodeFd = UdpSocket(&nodeAddr);
        node->SetType(kNodeTypeShadowsocks);
        node->SetHost("127.0.0.1");
        node->SetPort(ntohs(nodeAddr.sin_port));
        node->SetMethod(kind.method);
        node->SetPassword(kPassword);
        node->SetProtocol(kind.protocol);
        node->SetObfs("plain");
        int sessionTcp = -1;
        TcpPair(&sessionTcp, &clientTcp);
        // Greeting and UDP ASSOCIATE from 0.0.0.0:0; with the relay flag down the session returns
        // right after its reply, keeping its sockets, cipher and plug-ins.
        const uint8_t dialogue[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
        Check(send(clientTcp, dialogue, sizeof(dialogue), MSG_NOSIGNAL) == sizeof(dialogue));
        session = std::make_unique<CSSRCLient>(sessionTcp, nullptr, nullptr, node.get());
        Check(g_bRelayRunning.load() == 0);
        Check(session->Serve() == 1);
        Check(session->localUdpSock.valid() && session->nodeSock.valid());
        socklen_t len = sizeof(localUdp);
        Check(getsockname(session->localUdpSock.get(), reinterpret_cast<sockaddr*>(&localUdp), &len) == 0);
        len = sizeof(sessionNode);
        Check(getsockname(session->nodeSock.get(), reinterpret_cast<sockaddr*>(&sessionNode), &len) == 0);
        clientUdp = UdpSocket(nullptr);
        nodeCipher.reset(CreateCryptor(kind.method, kPassword));
        Check(nodeCipher != nullptr);
    }
};

Rig& RigFor(size_t index) {
    static std::unique_ptr<Rig> rigs[std::size(kKinds)];
    if (!rigs[index]) rigs[index] = std::make_unique<Rig>(kKinds[index]);
    return *rigs[index];
}

Bytes Open(CCryptor& cipher, const Bytes& sealed) {
    cipher.Reset();
    uint8_t* out = nullptr;
    int outLength = 0, needMore = 0;
    Bytes plain;
    if (cipher.Decrypt(sealed.data(), static_cast<int>(sealed.size()), &out, &outLength, &needMore, 1) && out)
        plain.assign(out, out + outLength);
    PrivateHeapFree(out);
    return plain;
}

Bytes Seal(CCryptor& cipher, const Bytes& plain) {
    cipher.Reset();
    uint8_t* out = nullptr;
    int outLength = 0;
    Check(cipher.Encrypt(plain.data(), static_cast<int>(plain.size()), &out, &outLength, 1) == 1);
    Bytes sealed(out, out + outLength);
    PrivateHeapFree(out);
    return sealed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;
    FuzzedDataProvider in(data, size);
    const size_t kind = in.ConsumeIntegral<uint8_t>() % std::size(kKinds);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const bool origin = std::string(kKinds[kind].protocol) == "origin";
    const Bytes datagram = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 30000));
    const Bytes reply = in.ConsumeRemainingBytes<uint8_t>();
    Rig& rig = RigFor(kind);
    CSSRCLient& s = *rig.session;
    std::vector<uint8_t> buffer(kBufferSize);
    int a = 0, b = 0;

    // The local client's datagram, through the relay's two steps.
    if (!datagram.empty()) {
        Check(sendto(rig.clientUdp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&rig.localUdp),
                     sizeof(rig.localUdp)) == static_cast<ssize_t>(datagram.size()));
        const int n = s.RecvUdp(s.localUdpSock.get(), buffer.data(), kBufferSize, 1, &a, &b);
        Check(n == static_cast<int>(datagram.size()));
        const int sent = s.SendUdp(s.nodeSock.get(), buffer.data(), n, 1);
        Check(sent >= 0);
        const Bytes atNode = Drain(rig.nodeFd);
        const bool carried = datagram.size() > 3 && datagram[2] == 0;
        if (origin) {
            Check((sent > 0) == carried);
            if (carried) Check(Open(*rig.nodeCipher, atNode) == Bytes(datagram.begin() + 3, datagram.end()));
        }
    }

    // The node's reply: the input as it is, or sealed as the node seals it.
    if (!reply.empty()) {
        const bool sealed = mode & 1;
        const Bytes wire = sealed ? Seal(*rig.nodeCipher, reply) : reply;
        Check(sendto(rig.nodeFd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&rig.sessionNode),
                     sizeof(rig.sessionNode)) == static_cast<ssize_t>(wire.size()));
        const int n = s.RecvUdp(s.nodeSock.get(), buffer.data(), kBufferSize, 1, &a, &b);
        Check(n >= 0 && n <= kBufferSize);
        if (n > 0) Check(n >= 4 && buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 0);
        if (origin && sealed) {
            Check(n == static_cast<int>(reply.size()) + 3);
            Check(std::memcmp(buffer.data() + 3, reply.data(), reply.size()) == 0);
        }
    }

    Drain(s.localUdpSock.get());
    Drain(s.nodeSock.get());
    return 0;
}
