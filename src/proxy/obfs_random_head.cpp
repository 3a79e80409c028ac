#include "proxy/obfs_random_head.h"

namespace {

constexpr int kMaxRandomPart = 96;  // r is 0 to 95, the header r + 8 bytes

}  // namespace

CObfsRandomHead::CObfsRandomHead(const std::string& name, const std::string& parameter)
    : CObfsHttpSimple(name, parameter) {
}

void CObfsRandomHead::SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) {
    CObfsHttpSimple::SetIvKey(iv, ivLength, key, keyLength);
    sendBuffer_.clear();
    sendBuffer_.shrink_to_fit();
    overflowed_ = false;
}

int CObfsRandomHead::ClientEncode(uint8_t*& buffer, int length, int /*capacity*/, int& outLength) {
    outLength = 0;
    if (length < 0 || (buffer == nullptr && length > 0)) return kObfsFailed;
    if (overflowed_) return kObfsFailed;
    if (!headerSent_) {
        const int r = ObfsRandomInRange(kMaxRandomPart) % kMaxRandomPart;
        std::vector<uint8_t> header(static_cast<size_t>(r) + 8);
        RandomBytes(header.data(), static_cast<size_t>(r) + 4);
        const uint32_t crc = Crc32(header.data(), static_cast<size_t>(r) + 4);
        StoreLe32(header.data() + r + 4, 0xFFFFFFFFu - crc);
        sendBuffer_.assign(buffer, buffer + length);
        if (!ReplaceBuffer(buffer, header.data(), header.size())) {
            sendBuffer_.clear();
            return kObfsFailed;
        }
        headerSent_ = 1;
        outLength = static_cast<int>(header.size());
        return kObfsOk;
    }
    if (!headerReceived_) {
        if (sendBuffer_.size() + static_cast<size_t>(length) > kObfsMaxKeptBytes) {
            // The server never answered; holding more would only grow without end.
            overflowed_ = true;
            sendBuffer_.clear();
            sendBuffer_.shrink_to_fit();
            return kObfsFailed;
        }
        sendBuffer_.insert(sendBuffer_.end(), buffer, buffer + length);
        return kObfsKept;
    }
    if (sendBuffer_.empty()) {
        outLength = length;
        return kObfsOk;
    }
    sendBuffer_.insert(sendBuffer_.end(), buffer, buffer + length);
    if (!ReplaceBuffer(buffer, sendBuffer_.data(), sendBuffer_.size())) {
        // The new bytes stay out of the queue: the caller still holds them.
        sendBuffer_.resize(sendBuffer_.size() - static_cast<size_t>(length));
        return kObfsFailed;
    }
    outLength = static_cast<int>(sendBuffer_.size());
    sendBuffer_.clear();
    sendBuffer_.shrink_to_fit();
    return kObfsOk;
}

int CObfsRandomHead::DecodePiece(uint8_t*& /*buffer*/, int length, int& outLength, int& sendBack) {
    outLength = 0;
    sendBack = 0;
    if (headerReceived_) {
        outLength = length;
        return kObfsOk;
    }
    // The server's first reply only says that it took the header: drop it and let the session
    // send an empty piece at once, which releases what was held.
    headerReceived_ = 1;
    sendBack = 1;
    return kObfsOk;
}
