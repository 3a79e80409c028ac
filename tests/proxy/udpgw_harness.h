// In-process pieces for the UDP-gateway server tests: a gateway main loop on one end of a real
// loopback TCP connection (the test holds the other end and plays the tunnel engine), and a fake
// Shadowsocks node that decrypts what the sessions send and answers as told.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/s45_client.h"
#include "proxy/ssr_client.h"
#include "proxy/udpgw_server.h"
#include "support/deadline.h"
#include "support/peers.h"
#include "system/udpgw_proto.h"

namespace udpgw_test {

using namespace std::chrono_literals;

inline sockaddr_in Loopback(uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

inline BAddr V4(const char* ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return BAddr_MakeIPv4(a.s_addr, htons(port));
}

inline BAddr V6(const char* ip, uint16_t port) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    return BAddr_MakeIPv6(a.s6_addr, htons(port));
}

inline std::string Frame(uint8_t flags, uint16_t conid, const BAddr& addr, const std::string& payload) {
    std::string out(payload.size() + 2 + UDPGW_MAX_HEADER, '\0');
    const size_t n = UdpGw_EncodeFrame(flags, conid, addr, reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size(), reinterpret_cast<uint8_t*>(out.data()), out.size());
    out.resize(n);
    return out;
}

// The Shadowsocks address-header form of a destination and payload.
inline std::string AddrForm(const BAddr& addr, const std::string& payload) {
    std::string out;
    if (addr.type == BADDR_TYPE_IPV6) {
        out.push_back(4);
        out.append(reinterpret_cast<const char*>(addr.ipv6.ip), 16);
        out.append(reinterpret_cast<const char*>(&addr.ipv6.port), 2);
    } else {
        out.push_back(1);
        out.append(reinterpret_cast<const char*>(&addr.ipv4.ip), 4);
        out.append(reinterpret_cast<const char*>(&addr.ipv4.port), 2);
    }
    return out + payload;
}

inline std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xFF);
    return s;
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct ReplyFrame {
    uint8_t flags = 0;
    uint16_t conid = 0;
    BAddr addr;
    std::string payload;
};

// One frame from the stream, or false on time-out or end.
inline bool ReadFrame(int fd, ReplyFrame& out, int timeoutMs = 5000) {
    uint8_t head[2];
    if (!testsupport::RecvExactTimed(fd, head, 2, timeoutMs)) return false;
    const size_t l = static_cast<size_t>(head[0] | (head[1] << 8));
    std::vector<uint8_t> body(l);
    if (l > 0 && !testsupport::RecvExactTimed(fd, body.data(), l, timeoutMs)) return false;
    UdpGwFrame f;
    if (UdpGw_DecodeBody(body.data(), l, &f) != UDPGW_DECODE_OK) return false;
    out.flags = f.flags;
    out.conid = f.conid;
    out.addr = f.addr;
    out.payload.assign(reinterpret_cast<const char*>(f.data), f.dataLen);
    return true;
}

// True when nothing arrives on the stream within the time.
inline bool StreamQuiet(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// A Shadowsocks node on 127.0.0.1 that records every datagram it can decrypt (with the sender's
// port) and, in echo mode, sends the same address form and payload back.
class FakeSsNode {
public:
    struct Datagram {
        uint16_t fromPort;
        std::string form;  // address type, address, port, payload
    };

    ~FakeSsNode() { Stop(); }

    bool Start(const std::string& method, const std::string& password) {
        method_ = method;
        password_ = password;
        cipher_.reset(CreateCryptor(method.c_str(), password.c_str()));
        sendCipher_.reset(CreateCryptor(method.c_str(), password.c_str()));
        if (!cipher_ || !sendCipher_) return false;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof(a);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    uint16_t port() const { return port_; }
    sockaddr_in address() const { return Loopback(port_); }
    void SetEcho(bool echo) { echo_ = echo; }

    std::vector<Datagram> Received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_.size();
    }
    bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
        return WaitUntil([&] { return Count() >= n; }, limit);
    }

    // Sends raw bytes from the node's own address.
    void SendRaw(uint16_t toPort, const std::string& bytes) {
        sockaddr_in to = Loopback(toPort);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // Encrypts an address form and sends it from the node's own address.
    void SendSealed(uint16_t toPort, const std::string& form) {
        std::lock_guard<std::mutex> guard(sendMutex_);
        SendRaw(toPort, Seal(*sendCipher_, form));
    }
    std::string SealForm(const std::string& form) {
        std::lock_guard<std::mutex> guard(sendMutex_);
        return Seal(*sendCipher_, form);
    }

private:
    static std::string Seal(CCryptor& c, const std::string& form) {
        c.Reset();
        uint8_t* out = nullptr;
        int outLength = 0;
        if (!c.Encrypt(reinterpret_cast<const uint8_t*>(form.data()), static_cast<int>(form.size()), &out, &outLength,
                       1))
            return {};
        std::string sealed(reinterpret_cast<char*>(out), static_cast<size_t>(outLength));
        PrivateHeapFree(out);
        return sealed;
    }

    void Serve() {
        std::vector<uint8_t> buf(70000);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            cipher_->Reset();
            uint8_t* plain = nullptr;
            int plainLength = 0;
            int more = 0;
            if (!cipher_->Decrypt(buf.data(), static_cast<int>(n), &plain, &plainLength, &more, 1) ||
                plain == nullptr) {
                PrivateHeapFree(plain);
                continue;
            }
            std::string form(reinterpret_cast<char*>(plain), static_cast<size_t>(plainLength));
            PrivateHeapFree(plain);
            {
                std::lock_guard<std::mutex> guard(mutex_);
                received_.push_back({ntohs(from.sin_port), form});
            }
            if (echo_) SendSealed(ntohs(from.sin_port), form);
        }
    }

    std::string method_, password_;
    std::unique_ptr<CCryptor> cipher_, sendCipher_;
    std::mutex sendMutex_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> echo_{true};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Datagram> received_;
};

// A Shadowsocks session whose stream writes fail: the writer must end the stream.
class FailingWriteSession : public CSSRCLient {
public:
    using CSSRCLient::CSSRCLient;
    int Send(int sock, const void* data, int length, int seconds) override {
        if (sock == localSock.get()) return -1;
        return CSSRCLient::Send(sock, data, length, seconds);
    }
    int SendWithoutWait(int sock, const void* data, int length) override {
        if (sock == localSock.get()) return -1;
        return CSSRCLient::SendWithoutWait(sock, data, length);
    }
};

// A gateway main loop serving one end of a loopback TCP connection; the test holds the other end
// (`stream`) and plays the engine.
class GatewayHarness {
public:
    ~GatewayHarness() { Stop(); }

    // kind: 6 for the Shadowsocks loop, 5 for the SOCKS loop.  nodeUdp: where the Shadowsocks loop
    // sends (what the session resolved when it answered the stream).  configure sees the loop
    // before it runs.
    bool Start(CNodeInfo* node, const sockaddr_in& nodeUdp, bool failingWrites = false,
               const std::function<void(CTUNTAPProtoBase&)>& configure = {}) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof(a);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (listener >= 0) ::close(listener);
            return false;
        }
        stream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(stream, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(listener);
            return false;
        }
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (accepted < 0) return false;
        int one = 1;
        setsockopt(stream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (node->GetType() == kNodeTypeShadowsocks) {
            owner_.reset(failingWrites ? new FailingWriteSession(accepted, nullptr, nullptr, node)
                                       : new CSSRCLient(accepted, nullptr, nullptr, node));
            owner_->nodeUdpAddr = nodeUdp;
            loop.reset(new CSSRTCPUDPMainLoop(owner_.get()));
        } else {
            owner_.reset(new CS45CLient(accepted, nullptr, nullptr, node));
            loop.reset(new CS45TCPUDPMainLoop(owner_.get()));
        }
        if (configure) configure(*loop);
        done_ = false;
        runner_ = std::thread([this] {
            result = loop->Run();
            done_ = true;
        });
        return true;
    }

    bool Send(const std::string& bytes) { return testsupport::SendAllTimed(stream, bytes.data(), bytes.size(), 5000); }

    bool WaitDone(std::chrono::milliseconds limit = 15s) {
        return WaitUntil([&] { return done_.load(); }, limit);
    }
    bool Done() const { return done_.load(); }

    // Ends the stream and waits for the loop; false when it did not end in time.
    bool Stop() {
        if (!runner_.joinable()) return true;
        if (stream >= 0) {
            ::close(stream);
            stream = -1;
        }
        const bool ended = WaitDone();
        if (!ended) g_bRelayRunning = 0;  // never leave a thread behind
        runner_.join();
        loop.reset();
        owner_.reset();
        return ended;
    }

    int stream = -1;
    std::unique_ptr<CTUNTAPProtoBase> loop;
    std::atomic<int> result{-1};

private:
    std::unique_ptr<CSocksClient> owner_;
    std::thread runner_;
    std::atomic<bool> done_{false};
};

// A Shadowsocks node record pointing at 127.0.0.1:port.
inline std::unique_ptr<CNodeInfo> SsNode(uint16_t port, const std::string& method, const std::string& password,
                                         const std::string& protocol = "origin", const std::string& obfs = "plain") {
    auto node = std::make_unique<CNodeInfo>();
    node->SetType(kNodeTypeShadowsocks);
    node->SetHost("127.0.0.1");
    node->SetPort(port);
    node->SetMethod(method);
    node->SetPassword(password);
    node->SetProtocol(protocol);
    node->SetObfs(obfs);
    return node;
}

}  // namespace udpgw_test
