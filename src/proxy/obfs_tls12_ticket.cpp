#include "proxy/obfs_tls12_ticket.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/text.h"

namespace {

constexpr uint8_t kChangeCipherSpec = 0x14;
constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kApplicationData = 0x17;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordPayload = 0xFFFF;
// Up to the end of the server random (record header 5, handshake header 4, version 2,
// random 32) and a little more: the least the server's first flight can be.
constexpr size_t kMinServerHandshake = 76;
constexpr size_t kServerRandomOffset = 11;

const uint8_t kCipherSuites[32] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc,
                                   0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13,
                                   0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a, 0x01, 0x00};
const uint8_t kRenegotiationInfo[5] = {0xff, 0x01, 0x00, 0x01, 0x00};
const uint8_t kExtendedMasterSecret[4] = {0x00, 0x17, 0x00, 0x00};
// Signature algorithms, status request, SCT, next protocol, point formats, curves and the
// padding header; 102 zero bytes of padding follow.
const uint8_t kTailExtensions[63] = {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                                     0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03,
                                     0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00,
                                     0x75, 0x50, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0a, 0x00,
                                     0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18, 0x00, 0x15, 0x00, 0x66};
constexpr size_t kPaddingZeros = 102;
const uint8_t kFinishedHead[11] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};

void Append(std::vector<uint8_t>& out, const uint8_t* data, size_t length) {
    out.insert(out.end(), data, data + length);
}

void AppendBe16(std::vector<uint8_t>& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// One application-data record; a piece too long for the 16-bit length takes several.
void AppendApplicationRecords(std::vector<uint8_t>& out, const uint8_t* data, size_t length) {
    do {
        const size_t size = std::min(length, kMaxRecordPayload);
        out.push_back(kApplicationData);
        out.push_back(0x03);
        out.push_back(0x03);
        AppendBe16(out, size);
        Append(out, data, size);
        data += size;
        length -= size;
    } while (length > 0);
}

}  // namespace

CObfsTls12TickAuth::CObfsTls12TickAuth(const std::string& name, const std::string& parameter)
    : CObfsBase(name, parameter), fastAuth_(strcasecmp(name.c_str(), "tls1.2_ticket_fastauth") == 0) {
    ownOverhead_ = kOverhead;
    RandomBytes(clientId_, sizeof clientId_);
}

void CObfsTls12TickAuth::SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) {
    CObfsBase::SetIvKey(iv, ivLength, key, keyLength);
    ownOverhead_ = kOverhead;
    sendBuffer_.clear();
    sendBuffer_.shrink_to_fit();
    recvBuffer_.clear();
    recvBuffer_.shrink_to_fit();
    state_ = 0;
    recordCount_ = 0;
    overflowed_ = false;
    decodeFailed_ = false;
    RandomBytes(clientId_, sizeof clientId_);
}

void CObfsTls12TickAuth::ComputeTag(const uint8_t* data, size_t m, uint8_t tag[kTagLength]) const {
    uint8_t digest[20];
    const size_t keyLength = static_cast<size_t>(std::clamp<int32_t>(serverInfo_.keyLength, 0, sizeof serverInfo_.key));
    HmacSha1(serverInfo_.key, keyLength, clientId_, sizeof clientId_, data, m - kTagLength, digest);
    std::memcpy(tag, digest, kTagLength);
}

void CObfsTls12TickAuth::WriteTag(uint8_t* data, size_t m) const {
    ComputeTag(data, m, data + m - kTagLength);
}

bool CObfsTls12TickAuth::TagMatches(const uint8_t* data, size_t m) const {
    if (m < kTagLength) return false;
    uint8_t tag[kTagLength];
    ComputeTag(data, m, tag);
    return std::memcmp(tag, data + m - kTagLength, kTagLength) == 0;
}

std::string CObfsTls12TickAuth::ServerName() const {
    std::string name = serverInfo_.host;
    if (!serverInfo_.parameter.empty()) {
        std::vector<std::string> parts;
        SplitA(serverInfo_.parameter, ",", parts, true);
        std::vector<std::string> names;
        for (const auto& part : parts) {
            std::string entry = TrimA(part, " ");
            if (!entry.empty()) names.push_back(std::move(entry));
        }
        if (names.size() == 1) {
            name = names[0];
        } else if (names.size() > 1) {
            const int count = static_cast<int>(names.size());
            name = names[static_cast<size_t>(ObfsRandomInRange(count) % count)];
        }
    }
    name = TrimA(name, " ");
    // An address is no server name.
    if (!name.empty() && name.back() >= '0' && name.back() <= '9') name.clear();
    return name;
}

std::vector<uint8_t> CObfsTls12TickAuth::BuildClientHello() const {
    uint8_t clientRandom[32];
    StoreBe32(clientRandom, ObfsUnixTime());
    RandomBytes(clientRandom + 4, 18);
    WriteTag(clientRandom, sizeof clientRandom);

    const std::string name = ServerName();
    const size_t n = name.size();
    const size_t t = static_cast<size_t>(ObfsRandomInRange(196) % 196) + 64;
    std::vector<uint8_t> ticket(t);
    RandomBytes(ticket.data(), t);

    const size_t extensionLength = n + t + 187;
    const size_t b = 99 + extensionLength;
    std::vector<uint8_t> hello;
    hello.reserve(b + 9);
    hello.insert(hello.end(), {0x16, 0x03, 0x01});
    AppendBe16(hello, b + 6);
    hello.insert(hello.end(), {0x01, 0x00});
    AppendBe16(hello, b + 2);
    hello.insert(hello.end(), {0x03, 0x03});
    Append(hello, clientRandom, sizeof clientRandom);
    hello.push_back(0x20);
    Append(hello, clientId_, sizeof clientId_);
    Append(hello, kCipherSuites, sizeof kCipherSuites);
    AppendBe16(hello, extensionLength);
    Append(hello, kRenegotiationInfo, sizeof kRenegotiationInfo);
    hello.insert(hello.end(), {0x00, 0x00});
    AppendBe16(hello, n + 5);
    AppendBe16(hello, n + 3);
    hello.push_back(0x00);
    AppendBe16(hello, n);
    Append(hello, reinterpret_cast<const uint8_t*>(name.data()), n);
    Append(hello, kExtendedMasterSecret, sizeof kExtendedMasterSecret);
    hello.insert(hello.end(), {0x00, 0x23});
    AppendBe16(hello, t);
    Append(hello, ticket.data(), t);
    Append(hello, kTailExtensions, sizeof kTailExtensions);
    hello.insert(hello.end(), kPaddingZeros, 0);
    return hello;
}

std::vector<uint8_t> CObfsTls12TickAuth::BuildFinished() const {
    std::vector<uint8_t> finished(43);
    std::memcpy(finished.data(), kFinishedHead, sizeof kFinishedHead);
    RandomBytes(finished.data() + sizeof kFinishedHead, 22);
    WriteTag(finished.data(), finished.size());
    return finished;
}

int CObfsTls12TickAuth::HandOver(uint8_t*& buffer, const std::vector<uint8_t>& out, int& outLength) {
    outLength = 0;
    if (out.empty()) return kObfsOk;
    if (!ReplaceBuffer(buffer, out.data(), out.size())) return kObfsFailed;
    outLength = static_cast<int>(out.size());
    return kObfsOk;
}

int CObfsTls12TickAuth::ClientEncode(uint8_t*& buffer, int length, int /*capacity*/, int& outLength) {
    outLength = 0;
    if (length < 0 || (buffer == nullptr && length > 0)) return kObfsFailed;
    if (overflowed_) return kObfsFailed;
    const size_t total = static_cast<size_t>(length);

    if (state_ & kSendingData) {
        std::vector<uint8_t> out;
        out.reserve(total + total / 100 * kRecordHeader + 64);
        size_t pos = 0;
        auto emit = [&](size_t size) {
            AppendApplicationRecords(out, buffer + pos, size);
            pos += size;
            ++recordCount_;
        };
        // Short records first, as a browser's first requests are.
        while (recordCount_ <= 4 && total - pos > 256)
            emit(std::min(static_cast<size_t>(ObfsRandomInRange(512) % 512) + 64, total - pos));
        while (total - pos > 2048)
            emit(std::min(static_cast<size_t>(ObfsRandomInRange(4096) % 4096) + 100, total - pos));
        if (pos < total) emit(total - pos);
        return HandOver(buffer, out, outLength);
    }

    if (length > 0) {
        if (sendBuffer_.size() + total > kMaxKeptBytes) {
            // The server never finished its handshake; holding more would only grow.
            overflowed_ = true;
            sendBuffer_.clear();
            sendBuffer_.shrink_to_fit();
            return kObfsFailed;
        }
        AppendApplicationRecords(sendBuffer_, buffer, total);
    }

    std::vector<uint8_t> out;
    if (!(state_ & kHelloSent)) {
        out = BuildClientHello();
        state_ |= kHelloSent;
    } else {
        if (!(state_ & kFinishedQueued)) {
            const std::vector<uint8_t> finished = BuildFinished();
            sendBuffer_.insert(sendBuffer_.begin(), finished.begin(), finished.end());
            state_ |= kFinishedQueued;
        }
        if (length == 0 || fastAuth_) {
            out.swap(sendBuffer_);
            sendBuffer_.clear();
        }
        if (length == 0) state_ |= kSendingData;
    }
    if (out.empty()) return length > 0 ? kObfsKept : kObfsOk;
    return HandOver(buffer, out, outLength);
}

bool CObfsTls12TickAuth::TakeDataRecords(std::vector<uint8_t>& out) {
    size_t pos = 0;
    bool ok = true;
    while (recvBuffer_.size() - pos >= kRecordHeader) {
        if (recvBuffer_[pos] != kApplicationData) {
            ok = false;
            break;
        }
        const size_t size = LoadBe16(recvBuffer_.data() + pos + 3);
        if (recvBuffer_.size() - pos - kRecordHeader < size) break;
        Append(out, recvBuffer_.data() + pos + kRecordHeader, size);
        pos += kRecordHeader + size;
    }
    recvBuffer_.erase(recvBuffer_.begin(), recvBuffer_.begin() + static_cast<std::ptrdiff_t>(pos));
    return ok;
}

int CObfsTls12TickAuth::DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) {
    outLength = 0;
    sendBack = 0;
    // Nothing after a forged or damaged part can be trusted; nor is it kept.
    if (decodeFailed_) return kObfsFailed;
    const int result = DecodeChecked(buffer, length, outLength, sendBack);
    if (result == kObfsFailed) {
        decodeFailed_ = true;
        outLength = 0;
        sendBack = 0;
    }
    return result;
}

int CObfsTls12TickAuth::DecodeChecked(uint8_t*& buffer, int length, int& outLength, int& sendBack) {
    if (state_ & kServerVerified) {
        recvBuffer_.insert(recvBuffer_.end(), buffer, buffer + length);
        std::vector<uint8_t> out;
        // Records before a bad one are still handed over; the bad one stays at the front and
        // fails the next call.
        if (!TakeDataRecords(out) && out.empty()) return kObfsFailed;
        if (out.empty()) return recvBuffer_.empty() ? kObfsOk : kObfsKept;
        return HandOver(buffer, out, outLength);
    }

    recvBuffer_.insert(recvBuffer_.end(), buffer, buffer + length);
    const size_t size = recvBuffer_.size();
    if (size < kMinServerHandshake) return kObfsKept;
    // The server random: 22 bytes and their tag.
    if (!TagMatches(recvBuffer_.data() + kServerRandomOffset, 32)) return kObfsFailed;

    size_t end = size;
    if (!TagMatches(recvBuffer_.data(), size)) {
        size_t pos = 0;
        bool afterChangeCipherSpec = false;
        bool finishedSeen = false;
        while (pos < size) {
            if (size - pos < kRecordHeader) return size > kMaxServerHandshake ? kObfsFailed : kObfsKept;
            const uint8_t type = recvBuffer_[pos];
            if (type != kChangeCipherSpec && type != kHandshake) break;
            const size_t recordSize = kRecordHeader + LoadBe16(recvBuffer_.data() + pos + 3);
            if (size - pos < recordSize) return size > kMaxServerHandshake ? kObfsFailed : kObfsKept;
            if (type == kChangeCipherSpec) {
                afterChangeCipherSpec = true;
            } else if (afterChangeCipherSpec) {
                finishedSeen = true;
            }
            pos += recordSize;
        }
        // The flight may pause between two records; only its finished message (the handshake
        // record after the cipher change) or a record of another type closes it.
        if (pos == size && !finishedSeen) return size > kMaxServerHandshake ? kObfsFailed : kObfsKept;
        if (!TagMatches(recvBuffer_.data(), pos)) return kObfsFailed;
        end = pos;
    }

    recvBuffer_.erase(recvBuffer_.begin(), recvBuffer_.begin() + static_cast<std::ptrdiff_t>(end));
    state_ |= kServerVerified;
    sendBack = 1;
    // Records that came with the handshake are handed over now: the server may wait for an
    // answer to them before it sends anything else.
    std::vector<uint8_t> out;
    TakeDataRecords(out);  // a bad record stays in front and fails the next call
    return HandOver(buffer, out, outLength);
}
