// The protocols "auth_aes128_md5" and "auth_aes128_sha1": an AES-sealed authentication block in
// front of the first piece, then packets whose size and content carry HMACs keyed with the
// user key and the packet number.  Datagrams carry the user id and an HMAC.  The name the
// object was created with chooses MD5 or SHA-1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/obfs.h"

class CProtocol_auth_aes128_md5 : public CProtocolAuth {
public:
    CProtocol_auth_aes128_md5(const std::string& name, const std::string& parameter);

    // The base reset, and the user key and id cleared, the packet numbers back to 1.
    void SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) override;
    int ClientPreEncrypt(uint8_t*& buffer, int length, int& outLength) override;
    // kObfsKept while a packet is incomplete; kObfsFailed (receive buffer cleared) on a bad
    // HMAC or size.
    int ClientPostDecrypt(uint8_t*& buffer, int length, int& outLength) override;
    int ClientUdpPreEncrypt(uint8_t*& buffer, int length, int& outLength) override;
    int ClientUdpPostDecrypt(uint8_t*& buffer, int length, int& outLength) override;

    static constexpr int kAuthDataLimit = 1200;
    static constexpr int kDataUnit = 2000;

    // For tests: what the first header or datagram established.
    const std::vector<uint8_t>& UserKey() const { return userKey_; }
    const uint8_t* UserId() const { return userId_; }
    int DigestLength() const { return digestLength_; }

private:
    void EstablishUser();
    // HMAC with the chosen digest; out holds at least 20 bytes.
    void Hmac(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length, uint8_t* out) const;
    void PackAuthPacket(const uint8_t* data, int length, std::vector<uint8_t>& out);
    void PackDataPacket(const uint8_t* data, int length, int pieceLength, std::vector<uint8_t>& out);

    bool sha1_ = false;
    int digestLength_ = 16;
    bool userEstablished_ = false;
    std::vector<uint8_t> userKey_;
    uint8_t userId_[4] = {};
    uint32_t packId_ = 1;
    uint32_t recvId_ = 1;
};
