// The protocol "auth_sha1_v4": an authentication packet (CRC-32 and HMAC-SHA1) in front of the
// first piece, then packets checked with a CRC-16 of their size and an Adler-32.  Datagrams
// pass unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/obfs.h"

class CProtocol_auth_sha1_v4 : public CProtocolAuth {
public:
    explicit CProtocol_auth_sha1_v4(const std::string& parameter);

    int ClientPreEncrypt(uint8_t*& buffer, int length, int& outLength) override;
    // kObfsKept while a packet is incomplete; kObfsFailed (receive buffer cleared) on a bad
    // CRC, size or Adler-32.
    int ClientPostDecrypt(uint8_t*& buffer, int length, int& outLength) override;

    static constexpr int kDataUnit = 2000;

private:
    void PackAuthPacket(const uint8_t* data, int length, std::vector<uint8_t>& out);
    void PackDataPacket(const uint8_t* data, int length, std::vector<uint8_t>& out);
};
