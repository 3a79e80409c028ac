// The obfs plug-ins "tls1.2_ticket_auth" and "tls1.2_ticket_fastauth": the connection starts
// with a TLS 1.2 client hello carrying a session ticket, both sides prove the shared key with
// HMAC-SHA1 tags in their randoms and finished messages, and the stream then travels in TLS
// application-data records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/obfs.h"

class CObfsTls12TickAuth : public CObfsBase {
public:
    // Handshake state flags.
    static constexpr uint32_t kHelloSent = 1;
    static constexpr uint32_t kFinishedQueued = 2;
    static constexpr uint32_t kSendingData = 4;
    static constexpr uint32_t kServerVerified = 8;
    static constexpr int kOverhead = 5;
    static constexpr size_t kClientIdLength = 32;
    static constexpr size_t kTagLength = 10;
    // Bytes the server may send before its handshake is complete; past this it fails.
    static constexpr size_t kMaxServerHandshake = 128u << 10;
    // Bytes held back until the handshake allows sending; past this the connection fails.
    static constexpr size_t kMaxKeptBytes = 8u << 20;

    CObfsTls12TickAuth(const std::string& name, const std::string& parameter);

    // The base operation, own overhead 5 again, buffers dropped, state and counters 0, a new
    // client id.
    void SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) override;
    int ClientEncode(uint8_t*& buffer, int length, int capacity, int& outLength) override;
    bool HoldsOutgoing() const override { return !sendBuffer_.empty(); }

    uint32_t GetHandshakeState() const { return state_; }
    const uint8_t* GetClientId() const { return clientId_; }
    bool IsFastAuth() const { return fastAuth_; }
    uint32_t GetDataRecordCount() const { return recordCount_; }

protected:
    int DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) override;

private:
    // The tag of the m bytes at data: HMAC-SHA1 keyed with key || client id over the first
    // m - 10 bytes, its first 10 bytes.
    void ComputeTag(const uint8_t* data, size_t m, uint8_t tag[kTagLength]) const;
    void WriteTag(uint8_t* data, size_t m) const;
    bool TagMatches(const uint8_t* data, size_t m) const;
    std::string ServerName() const;
    std::vector<uint8_t> BuildClientHello() const;
    std::vector<uint8_t> BuildFinished() const;
    // Moves the complete application records at the front of the receive buffer into out;
    // false when a record of another type is in the way.
    bool TakeDataRecords(std::vector<uint8_t>& out);
    int DecodeChecked(uint8_t*& buffer, int length, int& outLength, int& sendBack);
    int HandOver(uint8_t*& buffer, const std::vector<uint8_t>& out, int& outLength);

    uint32_t state_ = 0;
    std::vector<uint8_t> sendBuffer_;
    std::vector<uint8_t> recvBuffer_;
    uint8_t clientId_[kClientIdLength] = {};
    uint32_t recordCount_ = 0;
    bool fastAuth_ = false;
    bool overflowed_ = false;
    bool decodeFailed_ = false;
};
