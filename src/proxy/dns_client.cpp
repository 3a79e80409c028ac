#include "proxy/dns_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/text.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs.h"

namespace {

constexpr size_t kMaxRelayHostChars = 259;
constexpr size_t kSocks5UdpHeaderIPv4 = 10;
constexpr size_t kSocks5UdpHeaderIPv6 = 22;
constexpr size_t kSsAddressHeaderIPv4 = 7;
constexpr size_t kSsAddressHeaderIPv6 = 19;

// Where a resolver is not given: the root name servers A to I.
const char* const kRootServers[] = {
    "a.root-servers.net", "b.root-servers.net", "c.root-servers.net", "d.root-servers.net", "e.root-servers.net",
    "f.root-servers.net", "g.root-servers.net", "h.root-servers.net", "i.root-servers.net",
};
constexpr int kRootServerDepth = 10;

// The tick count in milliseconds, as the id source.
uint64_t TickCountMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::atomic<int> g_dnsSocketTimeoutMs{kDnsSocketTimeoutMs};

void ApplyDnsSocketTimeouts(int sock) {
    const int ms = DnsSocketTimeoutMs();
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::wstring CutWide(const std::wstring& text, size_t maxChars) {
    return text.size() <= maxChars ? text : text.substr(0, maxChars);
}

std::wstring WideOf(const char* text) { return text != nullptr ? Utf8ToWideString(text) : std::wstring(); }

// Length of the SOCKS5 UDP request header at the start of a datagram; 0 when the datagram is too
// short for it or its address type is unknown.
size_t Socks5UdpHeaderLength(const uint8_t* data, size_t length) {
    if (length < 4) return 0;
    size_t header = 0;
    switch (data[3]) {
    case 1: header = kSocks5UdpHeaderIPv4; break;
    case 3:
        if (length < 5) return 0;
        header = 4 + 1 + static_cast<size_t>(data[4]) + 2;
        break;
    case 4: header = kSocks5UdpHeaderIPv6; break;
    default: return 0;
    }
    return length >= header ? header : 0;
}

// The same for the Shadowsocks address header.
size_t SsAddressHeaderLength(const uint8_t* data, size_t length) {
    if (length < 1) return 0;
    size_t header = 0;
    switch (data[0]) {
    case 1: header = kSsAddressHeaderIPv4; break;
    case 3:
        if (length < 2) return 0;
        header = 1 + 1 + static_cast<size_t>(data[1]) + 2;
        break;
    case 4: header = kSsAddressHeaderIPv6; break;
    default: return 0;
    }
    return length >= header ? header : 0;
}

std::unique_ptr<CDnsRR> MakeRecord(uint16_t type) {
    switch (type) {
    case 1: return std::make_unique<CDnsRRA>();
    case 2: return std::make_unique<CDnsRRNS>();
    case 5: return std::make_unique<CDnsRRCNAME>();
    case 15: return std::make_unique<CDnsRRMX>();
    default: return std::make_unique<CDnsRRDefault>();
    }
}

}  // namespace

int DnsSocketTimeoutMs() { return g_dnsSocketTimeoutMs.load(); }

int SetDnsSocketTimeoutMsForTest(int ms) { return g_dnsSocketTimeoutMs.exchange(ms > 0 ? ms : kDnsSocketTimeoutMs); }

// ---- CNeuroBuffer ----

CNeuroBuffer::~CNeuroBuffer() { PrivateHeapFree(data_); }

bool CNeuroBuffer::Reserve(size_t n) {
    if (n <= capacity_ && data_ != nullptr) return true;
    const size_t size = step_ * (n / step_ + 1);
    auto* grown = static_cast<uint8_t*>(PrivateHeapAlloc(size));
    if (grown == nullptr) return false;
    if (length_ > 0) std::memcpy(grown, data_, length_);
    PrivateHeapFree(data_);
    data_ = grown;
    capacity_ = size;
    return true;
}

bool CNeuroBuffer::Append(const void* data, size_t n) {
    if (n == 0) return true;
    if (data == nullptr || !Reserve(length_ + n)) return false;
    std::memcpy(data_ + length_, data, n);
    length_ += n;
    return true;
}

bool CNeuroBuffer::AppendU8(uint8_t v) { return Append(&v, 1); }

bool CNeuroBuffer::AppendU16(uint16_t v) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return Append(bytes, 2);
}

bool CNeuroBuffer::AppendU32(uint32_t v) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return Append(bytes, 4);
}

bool CNeuroBuffer::Assign(const void* data, size_t n) {
    Clear();
    return Append(data, n);
}

void CNeuroBuffer::Clear() {
    length_ = 0;
    readPos_ = 0;
    step_ = kDefaultStep;
}

bool CNeuroBuffer::Seek(size_t position) {
    if (position > length_) return false;
    readPos_ = position;
    return true;
}

bool CNeuroBuffer::ReadU8(uint8_t& v) { return ReadBytes(&v, 1); }

bool CNeuroBuffer::ReadU16(uint16_t& v) {
    uint8_t bytes[2];
    if (!ReadBytes(bytes, 2)) return false;
    v = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return true;
}

bool CNeuroBuffer::ReadU32(uint32_t& v) {
    uint8_t bytes[4];
    if (!ReadBytes(bytes, 4)) return false;
    v = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
        (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    return true;
}

bool CNeuroBuffer::ReadBytes(void* out, size_t n) {
    if (n > Remaining()) return false;
    if (n > 0) std::memcpy(out, data_ + readPos_, n);
    readPos_ += n;
    return true;
}

bool CNeuroBuffer::Skip(size_t n) {
    if (n > Remaining()) return false;
    readPos_ += n;
    return true;
}

// ---- CDnsBuffer ----

bool CDnsBuffer::ReadName(std::string& name) { return ReadNameImpl(name, true); }

bool CDnsBuffer::ReadPlainName(std::string& name) { return ReadNameImpl(name, false); }

bool CDnsBuffer::ReadNameImpl(std::string& name, bool allowPointers) {
    name.clear();
    std::string out;
    size_t pos = readPos_;
    size_t resume = 0;
    bool jumped = false;
    int hops = 0;
    size_t wireLength = 0;
    for (;;) {
        if (pos >= length_) return false;
        const uint8_t length = data_[pos];
        if (length == 0) {
            ++pos;
            break;
        }
        if (length >= 64) {
            if (!allowPointers || pos + 1 >= length_) return false;
            const size_t target = (static_cast<size_t>(length & 0x3F) << 8) | data_[pos + 1];
            // A pointer that leads back into itself (directly or round other pointers) would
            // never end.
            if (++hops > kDnsMaxPointerHops || target >= length_) return false;
            if (!jumped) {
                resume = pos + 2;
                jumped = true;
            }
            pos = target;
            continue;
        }
        if (pos + 1 + length > length_) return false;
        wireLength += 1u + length;
        if (wireLength + 1 > kDnsMaxNameWireLength) return false;
        out.append(reinterpret_cast<const char*>(data_ + pos + 1), length);
        out.push_back('.');
        pos += 1u + length;
    }
    if (!out.empty() && out.back() == '.') out.pop_back();
    readPos_ = jumped ? resume : pos;
    name = std::move(out);
    return true;
}

// ---- Header and question ----

void WriteDnsHeader(CNeuroBuffer& buffer, const DnsHeader& h) {
    buffer.AppendU16(h.id);
    buffer.AppendU16(h.flags);
    buffer.AppendU16(h.questionCount);
    buffer.AppendU16(h.answerCount);
    buffer.AppendU16(h.authorityCount);
    buffer.AppendU16(h.additionalCount);
}

bool ReadDnsHeader(CNeuroBuffer& buffer, DnsHeader& h) {
    return buffer.ReadU16(h.id) && buffer.ReadU16(h.flags) && buffer.ReadU16(h.questionCount) &&
           buffer.ReadU16(h.answerCount) && buffer.ReadU16(h.authorityCount) && buffer.ReadU16(h.additionalCount);
}

int DnsTypeFromName(const char* word) {
    static const char* const kWords[] = {"A",  "NS",   "MD",  "MF",  "CNAME", "SOA",   "MB",    "MG",
                                         "MR", "NULL", "WKS", "PTR", "HINFO", "MINFO", "MX",    "TXT"};
    if (word == nullptr) return -1;
    for (size_t i = 0; i < sizeof(kWords) / sizeof(kWords[0]); ++i) {
        if (strcasecmp(word, kWords[i]) == 0) return static_cast<int>(i) + 1;
    }
    return -1;
}

void DnsQuestion::SetName(const std::string& name) {
    labels.clear();
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            labels.push_back(name.substr(start));
            break;
        }
        labels.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string DnsQuestion::Name() const {
    std::string name;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) name.push_back('.');
        name += labels[i];
    }
    return name;
}

bool DnsQuestion::Write(CNeuroBuffer& buffer) const {
    if (type < 0 || type > 0xFFFF) return false;
    size_t wire = 1;
    for (const std::string& label : labels) {
        if (label.size() > kDnsMaxLabelLength) return false;
        wire += 1 + label.size();
    }
    if (wire > kDnsMaxNameWireLength) return false;
    for (const std::string& label : labels) {
        buffer.AppendU8(static_cast<uint8_t>(label.size()));
        buffer.Append(label.data(), label.size());
    }
    buffer.AppendU8(0);
    buffer.AppendU16(static_cast<uint16_t>(type));
    buffer.AppendU16(questionClass);
    return true;
}

bool DnsQuestion::Read(CDnsBuffer& buffer) {
    std::string name;
    uint16_t t = 0;
    uint16_t c = 0;
    const size_t start = buffer.ReadPosition();
    if (!buffer.ReadPlainName(name) || !buffer.ReadU16(t) || !buffer.ReadU16(c)) {
        buffer.Seek(start);
        return false;
    }
    SetName(name);
    type = t;
    questionClass = c;
    return true;
}

// ---- Records ----

bool CDnsRR::Parse(CDnsBuffer& buffer) {
    const size_t start = buffer.ReadPosition();
    std::string owner;
    uint16_t t = 0;
    uint16_t c = 0;
    uint32_t life = 0;
    uint16_t length = 0;
    if (!buffer.ReadName(owner) || !buffer.ReadU16(t) || !buffer.ReadU16(c) || !buffer.ReadU32(life) ||
        !buffer.ReadU16(length)) {
        buffer.Seek(start);
        return false;
    }
    name = std::move(owner);
    type = t;
    recordClass = c;
    ttl = life;
    dataLength = length;
    return true;
}

void CDnsRR::CopyHeader(const CDnsRR& other) {
    name = other.name;
    type = other.type;
    recordClass = other.recordClass;
    ttl = other.ttl;
    dataLength = other.dataLength;
}

void CDnsRR::CopyData(const CDnsRR&) {}

std::string CDnsRR::HeaderText() const {
    return FormatStringA("Name=%s\nTTL=%u\nTYPE=%u\n", name.c_str(), ttl, static_cast<unsigned>(type));
}

std::string CDnsRR::ToText() const { return HeaderText(); }

bool CDnsRR::DataExtent(const CDnsBuffer& buffer, size_t& start, size_t& end) const {
    start = buffer.ReadPosition();
    end = start + dataLength;
    return end <= buffer.Length();
}

bool CDnsRRA::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end) || dataLength != 4) return false;
    const uint8_t* p = buffer.Data() + start;
    address = FormatStringA("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    return buffer.Seek(end);
}

std::string CDnsRRA::ToText() const { return "A Record:\n" + HeaderText() + "A=" + address + "\n"; }

void CDnsRRA::CopyData(const CDnsRR& other) {
    if (auto* same = dynamic_cast<const CDnsRRA*>(&other)) address = same->address;
}

bool CDnsRRA::GetDataText(std::string& text) const {
    text = address;
    return true;
}

bool CDnsRRNS::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end) || !buffer.ReadName(host)) return false;
    return buffer.Seek(end);
}

std::string CDnsRRNS::ToText() const { return "NS Record:\n" + HeaderText() + "NS=" + host + "\n"; }

void CDnsRRNS::CopyData(const CDnsRR& other) {
    if (auto* same = dynamic_cast<const CDnsRRNS*>(&other)) host = same->host;
}

bool CDnsRRNS::GetDataText(std::string& text) const {
    text = host;
    return true;
}

bool CDnsRRCNAME::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end) || !buffer.ReadName(canonicalName)) return false;
    return buffer.Seek(end);
}

std::string CDnsRRCNAME::ToText() const {
    return "CNAME Record:\n" + HeaderText() + "CNAME=" + canonicalName + "\n";
}

void CDnsRRCNAME::CopyData(const CDnsRR& other) {
    if (auto* same = dynamic_cast<const CDnsRRCNAME*>(&other)) canonicalName = same->canonicalName;
}

bool CDnsRRCNAME::GetDataText(std::string& text) const {
    text = canonicalName;
    return true;
}

bool CDnsRRMX::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end) || !buffer.ReadU16(preference) || !buffer.ReadName(exchange)) return false;
    return buffer.Seek(end);
}

std::string CDnsRRMX::ToText() const {
    return "MX Record\n" + HeaderText() + FormatStringA("Preference=%u\nExchange=%s\n", preference, exchange.c_str());
}

void CDnsRRMX::CopyData(const CDnsRR& other) {
    if (auto* same = dynamic_cast<const CDnsRRMX*>(&other)) {
        preference = same->preference;
        exchange = same->exchange;
    }
}

bool CDnsRRDefault::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end)) return false;
    data.assign(buffer.Data() + start, buffer.Data() + end);
    return buffer.Seek(end);
}

void CDnsRRDefault::CopyData(const CDnsRR& other) {
    if (auto* same = dynamic_cast<const CDnsRRDefault*>(&other)) data = same->data;
}

// ---- Sockets ----

CSocketEx::~CSocketEx() { CloseSocketClient(client_); }

int CSocketClient::Connect(const wchar_t* host, uint16_t port) {
    if (!ConnectSocket(client_, host, port)) return 0;
    ApplyDnsSocketTimeouts(client_.sock);
    return 1;
}

// A server that stops reading must not hold the client: the whole message gets one limit.
int CSocketClient::SendMessage(const uint8_t* data, int length) {
    if (client_.sock < 0 || data == nullptr || length <= 0 || length > 0xFFFF) return 0;
    std::vector<uint8_t> framed;
    framed.push_back(static_cast<uint8_t>(length >> 8));
    framed.push_back(static_cast<uint8_t>(length));
    framed.insert(framed.end(), data, data + length);
    const uint64_t deadline = TickCountMs() + static_cast<uint64_t>(DnsSocketTimeoutMs());
    size_t sent = 0;
    while (sent < framed.size()) {
        const uint64_t now = TickCountMs();
        if (now >= deadline) {
            client_.lastError = ETIMEDOUT;
            return 0;
        }
        pollfd p{client_.sock, POLLOUT, 0};
        const int ready = poll(&p, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) {
            client_.lastError = errno;
            return 0;
        }
        if (ready <= 0) continue;
        const ssize_t n = send(client_.sock, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            client_.lastError = errno;
            return 0;
        }
        sent += static_cast<size_t>(n);
    }
    client_.lastError = 0;
    return 1;
}

int CSocketClient::ReceiveMessage(CNeuroBuffer& buffer) {
    uint16_t length = 0;
    if (client_.sock < 0 || !RecvLength16(client_, &length)) return 0;
    std::vector<uint8_t> bytes(length);
    size_t got = 0;
    while (got < bytes.size()) {
        // The socket's 3-second receive limit bounds each wait.
        const ssize_t n = recv(client_.sock, bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            client_.lastError = n < 0 ? errno : 0;
            return 0;
        }
        got += static_cast<size_t>(n);
    }
    return buffer.Assign(bytes.data(), bytes.size()) ? 1 : 0;
}

CProxySocketClient::CProxySocketClient(const wchar_t* relayHost, uint16_t relayPort, const wchar_t* dnsHost,
                                       uint16_t dnsPort)
    : relayHost_(CutWide(relayHost != nullptr ? relayHost : L"", kMaxRelayHostChars)),
      relayPort_(relayPort),
      dnsHost_(CutWide(dnsHost != nullptr ? dnsHost : L"", kMaxRelayHostChars)),
      dnsPort_(dnsPort) {
    client_.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client_.sock < 0) {
        client_.lastError = errno;
        return;
    }
    if (!BindAny(client_)) {
        CloseSocketClient(client_);
        return;
    }
    ApplyDnsSocketTimeouts(client_.sock);
}

int CProxySocketClient::Open() {
    if (client_.sock < 0) return 0;
    if (!MakeSockaddr(client_, &dnsServer_, dnsHost_.c_str(), dnsPort_)) return 0;
    return ConnectRelay();
}

int CProxySocketClient::ConnectRelay() {
    sockaddr_in relay{};
    if (client_.sock < 0 || !MakeSockaddr(client_, &relay, relayHost_.c_str(), relayPort_)) return 0;
    int r;
    do {
        r = connect(client_.sock, reinterpret_cast<const sockaddr*>(&relay), sizeof(relay));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        client_.lastError = errno;
        return 0;
    }
    client_.peer = relay;
    return 1;
}

int CProxySocketClient::WriteUdpHeader(uint8_t* buffer, int size) {
    if (buffer == nullptr || size < static_cast<int>(kSocks5UdpHeaderIPv4)) return 0;
    buffer[0] = 0;
    buffer[1] = 0;
    buffer[2] = 0;
    buffer[3] = 1;
    std::memcpy(buffer + 4, &dnsServer_.sin_addr.s_addr, 4);
    std::memcpy(buffer + 8, &dnsServer_.sin_port, 2);
    return static_cast<int>(kSocks5UdpHeaderIPv4);
}

bool CProxySocketClient::Wrap(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    if (data == nullptr || length <= 0) return false;
    uint8_t header[32];
    const int headerLength = WriteUdpHeader(header, sizeof(header));
    if (headerLength <= 0) return false;
    out.assign(header, header + headerLength);
    out.insert(out.end(), data, data + length);
    return true;
}

int CProxySocketClient::Send(const uint8_t* data, int length) {
    std::vector<uint8_t> datagram;
    if (client_.sock < 0 || !Wrap(data, length, datagram)) return 0;
    ssize_t n;
    do {
        n = send(client_.sock, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    client_.lastError = n < 0 ? errno : 0;
    return n == static_cast<ssize_t>(datagram.size()) ? 1 : 0;
}

int CProxySocketClient::Receive(CNeuroBuffer& message) {
    uint8_t datagram[kDnsReplyBufferSize];
    const int n = RecvFromAny(client_, datagram, sizeof(datagram));
    if (n <= 0) return 0;
    const size_t header = Socks5UdpHeaderLength(datagram, static_cast<size_t>(n));
    if (header == 0) return 0;
    return message.Assign(datagram + header, static_cast<size_t>(n) - header) ? 1 : 0;
}

CSSRProxySocketClient::CSSRProxySocketClient(const wchar_t* relayHost, uint16_t relayPort, const wchar_t* dnsHost,
                                             uint16_t dnsPort, CCryptor* cipher, CObfs* protocol)
    : CSSProxySocketClient(relayHost, relayPort, dnsHost, dnsPort), cipher_(cipher), protocol_(protocol) {}

int CSSRProxySocketClient::WriteUdpHeader(uint8_t* buffer, int size) {
    if (buffer == nullptr || size < static_cast<int>(kSsAddressHeaderIPv4)) return 0;
    buffer[0] = 1;
    std::memcpy(buffer + 1, &dnsServer_.sin_addr.s_addr, 4);
    std::memcpy(buffer + 5, &dnsServer_.sin_port, 2);
    return static_cast<int>(kSsAddressHeaderIPv4);
}

bool CSSRProxySocketClient::Wrap(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    if (cipher_ == nullptr || data == nullptr || length <= 0) return false;
    uint8_t header[32];
    const int headerLength = WriteUdpHeader(header, sizeof(header));
    if (headerLength <= 0) return false;
    const int plainLength = headerLength + length;
    auto* plain = static_cast<uint8_t*>(PrivateHeapAlloc(static_cast<size_t>(plainLength)));
    if (plain == nullptr) return false;
    std::memcpy(plain, header, static_cast<size_t>(headerLength));
    std::memcpy(plain + headerLength, data, static_cast<size_t>(length));
    int framedLength = plainLength;
    if (protocol_ != nullptr && !protocol_->ClientUdpPreEncrypt(plain, plainLength, framedLength)) {
        PrivateHeapFree(plain);
        return false;
    }
    // Every datagram starts a new IV.
    cipher_->Reset();
    uint8_t* sealed = nullptr;
    int sealedLength = 0;
    const int ok = cipher_->Encrypt(plain, framedLength, &sealed, &sealedLength, 1);
    PrivateHeapFree(plain);
    if (!ok || sealed == nullptr || sealedLength <= 0) {
        PrivateHeapFree(sealed);
        return false;
    }
    out.assign(sealed, sealed + sealedLength);
    PrivateHeapFree(sealed);
    return true;
}

int CSSRProxySocketClient::Send(const uint8_t* data, int length) { return CProxySocketClient::Send(data, length); }

int CSSRProxySocketClient::Receive(CNeuroBuffer& message) {
    if (cipher_ == nullptr) return 0;
    uint8_t datagram[kDnsReplyBufferSize];
    const int n = RecvFromAny(client_, datagram, sizeof(datagram));
    if (n <= 0) return 0;
    cipher_->Reset();
    uint8_t* plain = nullptr;
    int plainLength = 0;
    int needMore = 0;
    if (!cipher_->Decrypt(datagram, n, &plain, &plainLength, &needMore, 1) || plain == nullptr || plainLength <= 0) {
        PrivateHeapFree(plain);
        return 0;
    }
    int unframedLength = plainLength;
    if (protocol_ != nullptr && !protocol_->ClientUdpPostDecrypt(plain, plainLength, unframedLength)) {
        PrivateHeapFree(plain);
        return 0;
    }
    const size_t length = unframedLength > 0 ? static_cast<size_t>(unframedLength) : 0;
    const size_t header = SsAddressHeaderLength(plain, length);
    const int ok = header != 0 && message.Assign(plain + header, length - header) ? 1 : 0;
    PrivateHeapFree(plain);
    return ok;
}

// ---- CDnsClient ----

CDnsClient::CDnsClient() {
    header_.id = static_cast<uint16_t>(TickCountMs() >> 16);
    // Recursion desired: the resolvers asked are recursive ones and would otherwise only refer.
    header_.flags = kDnsFlagRecursionDesired;
    header_.questionCount = 1;
}

CDnsClient::~CDnsClient() { ClearRecords(); }

void CDnsClient::ClearRecords() {
    questions_.Clear();
    answers_.Clear();
    authority_.Clear();
    additional_.Clear();
}

bool CDnsClient::BuildQuery(const char* name, const char* typeWord) {
    const int type = DnsTypeFromName(typeWord);
    if (name == nullptr || type < 0) return false;
    DnsQuestion question;
    question.SetName(name);
    question.type = type;
    message_.Clear();
    WriteDnsHeader(message_, header_);
    if (!question.Write(message_)) {
        message_.Clear();
        return false;
    }
    return true;
}

int CDnsClient::ParseRecords(CDnsRRPtrList& list, int count) {
    int added = 0;
    for (int i = 0; i < count; ++i) {
        CDnsRR base;
        if (!base.CDnsRR::Parse(message_)) break;
        std::unique_ptr<CDnsRR> record = MakeRecord(base.type);
        record->CopyHeader(base);
        if (!record->Parse(message_)) break;
        list.Add(std::move(record));
        ++added;
    }
    return added;
}

int CDnsClient::ParseReply() {
    ClearRecords();
    message_.Seek(0);
    reply_ = header_;
    if (!ReadDnsHeader(message_, reply_)) return 0;
    for (int i = 0; i < reply_.questionCount; ++i) {
        DnsQuestion question;
        if (!question.Read(message_)) return 0;
        lastQuestionType_ = question.type;
    }
    ParseRecords(answers_, reply_.answerCount);
    return 1;
}

int CDnsClient::Query(const char* server, const char* name, const char* typeWord) {
    if (server == nullptr || !BuildQuery(name, typeWord)) return 0;
    CSocketClient socket;
    const std::wstring host = WideOf(server);
    if (!socket.Connect(host.c_str(), dnsPort_)) return 0;
    if (!socket.SendMessage(message_.Data(), static_cast<int>(message_.Length()))) return 0;
    if (!socket.ReceiveMessage(message_)) return 0;
    socket.Close();
    return ParseReply();
}

int CDnsClient::Resolve(const char* server, const char* name, const char* typeWord, std::string& result, int depth) {
    if (depth < 1) {
        result += name != nullptr ? name : "";
        result += " Domain Does not exist Probably\n";
        return 0;
    }
    if (server == nullptr || *server == '\0') {
        for (const char* root : kRootServers) {
            if (Resolve(root, name, typeWord, result, kRootServerDepth)) return 1;
        }
        return 0;
    }
    --depth;
    if (!Query(server, name, typeWord)) return 0;
    if (!answers_.Empty() || (reply_.flags & kDnsFlagAuthoritative) != 0) return 1;

    // A referral: ask the name servers it names, by their glue address when there is one.
    std::vector<std::string> servers;
    for (size_t i = 0; i < authority_.Count(); ++i) {
        const CDnsRR* record = authority_.At(i);
        std::string host;
        if (record->type != 2 || !record->GetDataText(host) || host.empty()) continue;
        std::string glue;
        servers.push_back(GlueAddress(host, glue) ? glue : host);
    }
    for (const std::string& next : servers) {
        if (depth < 1) break;
        if (Resolve(next.c_str(), name, typeWord, result, depth)) return 1;
    }
    return 0;
}

bool CDnsClient::GlueAddress(const std::string& host, std::string& address) {
    for (size_t i = 0; i < additional_.Count(); ++i) {
        const CDnsRR* record = additional_.At(i);
        if (record->type == 1 && strcasecmp(record->name.c_str(), host.c_str()) == 0) {
            return record->GetDataText(address);
        }
    }
    return false;
}

std::string CDnsClient::LookupMX(std::string& result, const char* server, const char* name,
                                 std::vector<std::string>& exchanges, int depth) {
    exchanges.clear();
    if (Resolve(server, name, "MX", result, depth)) {
        for (size_t i = 0; i < answers_.Count(); ++i) {
            const CDnsRR* record = answers_.At(i);
            if (auto* mx = dynamic_cast<const CDnsRRMX*>(record)) exchanges.push_back(mx->exchange);
            result += record->ToText();
        }
    }
    return result;
}

std::string CDnsClient::LookupA(std::string& result, const char* server, const char* name,
                                std::vector<std::string>& addresses, int depth) {
    addresses.clear();
    if (Resolve(server, name, "A", result, depth)) {
        for (size_t i = 0; i < answers_.Count(); ++i) {
            const CDnsRR* record = answers_.At(i);
            // Records whose data is not text (MX and others) add no address.
            std::string text;
            if (record->GetDataText(text)) addresses.push_back(text);
            result += record->ToText();
        }
    }
    return result;
}

// ---- Through a relay ----

void CProxyDNSClient::SetServer(const char* relayHost, uint16_t relayPort) {
    relayHost_ = CutWide(WideOf(relayHost), kMaxRelayHostChars);
    relayPort_ = relayPort;
}

int CProxyDNSClient::Query(const char* server, const char* name, const char* typeWord) {
    if (server == nullptr || !BuildQuery(name, typeWord)) return 0;
    const std::wstring dnsHost = WideOf(server);
    CProxySocketClient socket(relayHost_.c_str(), relayPort_, dnsHost.c_str(), dnsPort_);
    if (!socket.Open()) return 0;
    if (!socket.Send(message_.Data(), static_cast<int>(message_.Length()))) return 0;
    if (!socket.Receive(message_)) return 0;
    socket.Close();
    return ParseReply();
}

CSSRDnsClient::CSSRDnsClient(CCryptor* cipher, CObfs* protocol, CObfs* obfs)
    : cipher_(cipher), protocol_(protocol), obfs_(obfs) {}

int CSSRDnsClient::Query(const char* server, const char* name, const char* typeWord) {
    if (server == nullptr || cipher_ == nullptr || !BuildQuery(name, typeWord)) return 0;
    const std::wstring dnsHost = WideOf(server);
    CSSRProxySocketClient socket(relayHost_.c_str(), relayPort_, dnsHost.c_str(), dnsPort_, cipher_, protocol_);
    if (!socket.Open()) return 0;
    if (!socket.Send(message_.Data(), static_cast<int>(message_.Length()))) return 0;
    if (!socket.Receive(decoded_)) return 0;
    socket.Close();
    if (!message_.Assign(decoded_.Data(), decoded_.Length())) return 0;
    DnsHeader reply = header_;
    if (!ReadDnsHeader(message_, reply)) return 0;
    if (reply.id != header_.id || (reply.flags & kDnsFlagResponse) == 0 || (reply.flags & kDnsFlagZBits) != 0) {
        return 0;
    }
    return ParseReply();
}
