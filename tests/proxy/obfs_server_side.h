// The server halves of the obfs plug-ins, written from their wire layouts, for the tests: each
// takes what a client sends, checks it against the layout, hands out the stream bytes it
// carried, and wraps the server's answers the way the client expects them.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "proxy/obfs.h"

namespace obfs_server {

using Bytes = std::vector<uint8_t>;

inline void AppendBe16(Bytes& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline size_t Be16(const uint8_t* p) {
    return (static_cast<size_t>(p[0]) << 8) | p[1];
}

class ServerHalf {
public:
    virtual ~ServerHalf() = default;
    // Bytes from the client; false when they break the layout (the server then hangs up).
    virtual bool Feed(const uint8_t* data, size_t length) = 0;
    // What the server sends of its own accord now (a reply head, a handshake flight).
    virtual Bytes TakeHandshake() { return {}; }
    // Wraps stream bytes for the client.
    virtual Bytes Wrap(const Bytes& payload) = 0;
    // Stream bytes received since the last call.
    Bytes TakeData() {
        Bytes out;
        out.swap(data_);
        return out;
    }
    std::string error;

protected:
    bool Fail(const std::string& why) {
        error = why;
        return false;
    }
    Bytes data_;
    Bytes in_;
    std::mt19937 random_{0x0B5F};
};

// plain: stream bytes pass as they are.
class PlainServerHalf : public ServerHalf {
public:
    bool Feed(const uint8_t* data, size_t length) override {
        data_.insert(data_.end(), data, data + length);
        return true;
    }
    Bytes Wrap(const Bytes& payload) override { return payload; }
};

// http_simple and http_post: the request head ends with a blank line; its path carries the
// first stream bytes percent-encoded; the first reply starts with a response head.
class HttpServerHalf : public ServerHalf {
public:
    bool Feed(const uint8_t* data, size_t length) override {
        if (headDone_) {
            data_.insert(data_.end(), data, data + length);
            return true;
        }
        in_.insert(in_.end(), data, data + length);
        static const char kBlank[] = "\r\n\r\n";
        const auto blank = std::search(in_.begin(), in_.end(), kBlank, kBlank + 4);
        if (blank == in_.end()) return in_.size() < 65536 || Fail("no end of head");
        const std::string head(in_.begin(), blank);
        const Bytes rest(blank + 4, in_.end());
        in_.clear();

        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const size_t sp1 = requestLine.find(' ');
        const size_t sp2 = requestLine.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return Fail("bad request line");
        method = requestLine.substr(0, sp1);
        const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        if (requestLine.substr(sp2 + 1) != "HTTP/1.1") return Fail("bad version");
        if (target.empty() || target[0] != '/') return Fail("bad target");
        Bytes first;
        for (size_t i = 1; i < target.size(); i += 3) {
            if (target[i] != '%' || i + 2 >= target.size() ||
                !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(target[i + 2])))
                return Fail("bad path");
            first.push_back(static_cast<uint8_t>(std::stoi(target.substr(i + 1, 2), nullptr, 16)));
        }
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd - start);
            if (line.empty()) return Fail("empty header line");
            headerLines.push_back(line);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) return Fail("header without colon: " + line);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            headers[line.substr(0, colon)] = value;
        }
        if (!headers.count("Host")) return Fail("no Host header");
        headDone_ = true;
        data_.insert(data_.end(), first.begin(), first.end());
        data_.insert(data_.end(), rest.begin(), rest.end());
        return true;
    }

    Bytes Wrap(const Bytes& payload) override {
        Bytes out;
        if (!replied_) {
            replied_ = true;
            const std::string head =
                "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
                "Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n";
            out.assign(head.begin(), head.end());
        }
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    std::string method;
    std::vector<std::string> headerLines;
    std::map<std::string, std::string> headers;

private:
    bool headDone_ = false;
    bool replied_ = false;
};

// random_head: the client's header is 8 to 103 bytes whose last four complement the CRC-32 of
// the rest (little-endian); the server answers it with a piece of its own, then the stream runs
// unwrapped.  The client sends nothing else before that answer, so the header is all that came
// until then.  It cannot be found by the first length that checks out: when the byte before the
// complement equals the low byte of the CRC register, the header one byte shorter checks out too
// (about one header in 256).
class RandomHeadServerHalf : public ServerHalf {
public:
    bool Feed(const uint8_t* data, size_t length) override {
        if (headerLength != 0) {
            data_.insert(data_.end(), data, data + length);
            return true;
        }
        in_.insert(in_.end(), data, data + length);
        for (size_t l = std::min<size_t>(in_.size(), 103); l >= 8; --l) {
            if (LoadLe32(in_.data() + l - 4) == 0xFFFFFFFFu - Crc32(in_.data(), l - 4)) {
                if (l != in_.size()) return Fail("stream bytes before the reply to the header");
                headerLength = l;
                in_.clear();
                replyPending_ = true;
                return true;
            }
        }
        return in_.size() < 103 || Fail("no valid header");
    }
    Bytes TakeHandshake() override {
        if (!replyPending_) return {};
        replyPending_ = false;
        Bytes reply(12 + random_() % 80);
        for (auto& b : reply) b = static_cast<uint8_t>(random_());
        return reply;
    }
    Bytes Wrap(const Bytes& payload) override { return payload; }

    size_t headerLength = 0;

private:
    bool replyPending_ = false;
};

// tls1.2_ticket_auth and _fastauth.  Tags: HMAC-SHA1 keyed with the node key and the client id
// over all but the last 10 bytes, its first 10 bytes in those last 10.
class TlsServerHalf : public ServerHalf {
public:
    enum class Tamper { kNone, kServerRandom, kFinished };

    explicit TlsServerHalf(Bytes key, Tamper tamper = Tamper::kNone) : key_(std::move(key)), tamper_(tamper) {}

    bool Feed(const uint8_t* data, size_t length) override {
        in_.insert(in_.end(), data, data + length);
        for (;;) {
            if (stage_ == Stage::kHello) {
                if (in_.size() < 5) return true;
                if (in_[0] != 0x16 || in_[1] != 0x03 || in_[2] != 0x01) return Fail("hello record header");
                const size_t size = 5 + Be16(in_.data() + 3);
                if (in_.size() < size) return true;
                if (!ParseHello(size)) return false;
                Drop(size);
                stage_ = Stage::kFinished;
                flightPending_ = true;
            } else if (stage_ == Stage::kFinished) {
                if (in_.size() < 43) return true;
                static const uint8_t kHead[11] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
                if (std::memcmp(in_.data(), kHead, sizeof kHead) != 0) return Fail("finished layout");
                if (!TagOk(in_.data(), 43)) return Fail("finished tag");
                Drop(43);
                stage_ = Stage::kData;
            } else {
                if (in_.size() < 5) return true;
                if (in_[0] != 0x17 || in_[1] != 0x03 || in_[2] != 0x03) return Fail("data record header");
                const size_t size = Be16(in_.data() + 3);
                if (in_.size() < 5 + size) return true;
                data_.insert(data_.end(), in_.begin() + 5, in_.begin() + 5 + size);
                records.push_back(size);
                Drop(5 + size);
            }
        }
    }

    Bytes TakeHandshake() override {
        if (!flightPending_) return {};
        flightPending_ = false;
        return Flight();
    }

    // Records of at most 1000 bytes, so a reply spans several.
    Bytes Wrap(const Bytes& payload) override {
        Bytes out;
        for (size_t pos = 0; pos < payload.size();) {
            const size_t size = std::min<size_t>(1000, payload.size() - pos);
            out.insert(out.end(), {0x17, 0x03, 0x03});
            AppendBe16(out, size);
            out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
                       payload.begin() + static_cast<std::ptrdiff_t>(pos + size));
            pos += size;
        }
        return out;
    }

    // The server's first flight: server hello (its random tagged), cipher change, finished
    // (tagged over the whole flight).
    Bytes Flight() {
        Bytes random(32);
        for (size_t i = 0; i < 22; ++i) random[i] = static_cast<uint8_t>(random_());
        WriteTag(random.data(), 32);
        if (tamper_ == Tamper::kServerRandom) random[25] ^= 0x01;
        Bytes body = {0x03, 0x03};
        body.insert(body.end(), random.begin(), random.end());
        body.push_back(0x20);
        body.insert(body.end(), clientId.begin(), clientId.end());
        body.insert(body.end(), {0xc0, 0x2f, 0x00, 0x00, 0x09, 0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00});
        Bytes flight = {0x16, 0x03, 0x03};
        AppendBe16(flight, body.size() + 4);
        flight.insert(flight.end(), {0x02, 0x00});
        AppendBe16(flight, body.size());
        flight.insert(flight.end(), body.begin(), body.end());
        flight.insert(flight.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
        for (int i = 0; i < 32; ++i) flight.push_back(static_cast<uint8_t>(random_()));
        WriteTag(flight.data(), flight.size());
        if (tamper_ == Tamper::kFinished) flight.back() ^= 0x80;
        return flight;
    }

    Bytes clientId;
    std::string serverName;
    size_t ticketLength = 0;
    uint32_t clientTime = 0;
    std::vector<size_t> records;  // payload sizes of the client's data records

private:
    enum class Stage { kHello, kFinished, kData };

    void Drop(size_t n) { in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n)); }

    void Tag(const uint8_t* data, size_t m, uint8_t out[10]) const {
        Bytes hmacKey = key_;
        hmacKey.insert(hmacKey.end(), clientId.begin(), clientId.end());
        uint8_t digest[20];
        HmacSha1(hmacKey.data(), data, hmacKey.size(), m - 10, digest);
        std::memcpy(out, digest, 10);
    }
    void WriteTag(uint8_t* data, size_t m) const { Tag(data, m, data + m - 10); }
    bool TagOk(const uint8_t* data, size_t m) const {
        uint8_t tag[10];
        Tag(data, m, tag);
        return std::memcmp(tag, data + m - 10, 10) == 0;
    }

    bool ParseHello(size_t size) {
        const uint8_t* p = in_.data();
        if (size < 5 + 4 + 2 + 32 + 1 + 32 + 32 + 2) return Fail("hello too short");
        if (p[5] != 0x01 || p[6] != 0x00 || Be16(p + 7) != size - 9) return Fail("handshake header");
        if (p[9] != 0x03 || p[10] != 0x03) return Fail("client version");
        if (p[43] != 0x20) return Fail("session id length");
        clientId.assign(p + 44, p + 76);
        if (!TagOk(p + 11, 32)) return Fail("client random tag");
        clientTime = (static_cast<uint32_t>(p[11]) << 24) | (p[12] << 16) | (p[13] << 8) | p[14];
        static const uint8_t kSuites[32] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc,
                                            0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13,
                                            0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a, 0x01, 0x00};
        if (std::memcmp(p + 76, kSuites, 32) != 0) return Fail("cipher suites");
        const size_t extEnd = 110 + Be16(p + 108);
        if (extEnd != size) return Fail("extension length");
        bool sni = false, ticket = false;
        for (size_t pos = 110; pos < extEnd;) {
            if (extEnd - pos < 4) return Fail("extension header");
            const size_t type = Be16(p + pos), len = Be16(p + pos + 2);
            if (extEnd - pos - 4 < len) return Fail("extension body");
            const uint8_t* e = p + pos + 4;
            if (type == 0x0000) {
                if (len < 5 || Be16(e) != len - 2 || e[2] != 0 || Be16(e + 3) != len - 5)
                    return Fail("server name layout");
                serverName.assign(reinterpret_cast<const char*>(e + 5), len - 5);
                sni = true;
            } else if (type == 0x0023) {
                ticketLength = len;
                ticket = true;
            }
            pos += 4 + len;
        }
        if (!sni || !ticket) return Fail("missing server name or ticket");
        return true;
    }

    Bytes key_;
    Tamper tamper_;
    Stage stage_ = Stage::kHello;
    bool flightPending_ = false;
};

// The server half of the obfs plug-in with this name; key: the node key (for the TLS forms).
inline std::unique_ptr<ServerHalf> MakeServerHalf(const std::string& name, const Bytes& key) {
    if (name == "plain") return std::make_unique<PlainServerHalf>();
    if (name.rfind("http", 0) == 0) return std::make_unique<HttpServerHalf>();
    if (name == "random_head") return std::make_unique<RandomHeadServerHalf>();
    return std::make_unique<TlsServerHalf>(key);
}

}  // namespace obfs_server
