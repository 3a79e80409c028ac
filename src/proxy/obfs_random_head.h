// The obfs plug-in "random_head": the connection starts with a random header whose last four
// bytes complement its CRC-32; the stream itself waits until the server's first reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/obfs_http_simple.h"

// Bytes held back while waiting for the server's first reply; past this the connection fails.
inline constexpr size_t kObfsMaxKeptBytes = 8u << 20;

class CObfsRandomHead : public CObfsHttpSimple {
public:
    CObfsRandomHead(const std::string& name, const std::string& parameter);

    // The base operation, both flags cleared, the kept bytes dropped.
    void SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) override;
    int ClientEncode(uint8_t*& buffer, int length, int capacity, int& outLength) override;
    bool HoldsOutgoing() const override { return !sendBuffer_.empty(); }

    size_t KeptBytes() const { return sendBuffer_.size(); }

protected:
    int DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) override;

private:
    // headerSent_ of the base is the header-sent flag, headerReceived_ the first-reply flag.
    std::vector<uint8_t> sendBuffer_;
    bool overflowed_ = false;
};
