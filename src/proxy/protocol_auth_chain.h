// The protocols "auth_chain_a" and "auth_chain_b": every packet's HMAC seeds the padding of the
// next one, the payload is RC4-encrypted with a per-connection key, and the first piece carries
// an AES-sealed authentication block.  auth_chain_b differs only in how it picks the padding
// length: from two size lists derived from the key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxy/obfs.h"

class CProtocolAuthChainA : public CProtocolAuth {
public:
    CProtocolAuthChainA(const std::string& name, const std::string& parameter);
    ~CProtocolAuthChainA() override;

    // The base reset, then every hash, id, random state and key cleared; overhead 4.
    void SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) override;
    int ClientPreEncrypt(uint8_t*& buffer, int length, int& outLength) override;
    // kObfsKept while a packet is incomplete; kObfsFailed (receive buffer cleared) on a wrong
    // HMAC, an impossible length or a first packet without the server's MSS.
    int ClientPostDecrypt(uint8_t*& buffer, int length, int& outLength) override;
    int ClientUdpPreEncrypt(uint8_t*& buffer, int length, int& outLength) override;
    int ClientUdpPostDecrypt(uint8_t*& buffer, int length, int& outLength) override;

    // The padding length of a packet of length payload bytes; re-seeds random from lastHash.
    virtual int GetRandLen(int length, Xorshift128PlusState& random, const uint8_t lastHash[16]);

    static constexpr int kAuthDataLimit = 1200;
    static constexpr int kOwnOverhead = 4;
    // A server may announce any MSS; below the overhead plus this many bytes it is raised, so
    // that every packet still carries a useful amount of payload.
    static constexpr int kMinUnitLength = 256;

    // The payload bytes per packet after the first: TCP MSS less the overhead.
    int UnitLength() const;
    // For tests.
    const std::vector<uint8_t>& UserKey() const { return userKey_; }
    const uint8_t* UserId() const { return userId_; }
    int LastPieceLength() const { return lastPieceLength_; }

    // Random state operations shared with the subclass.
    static void InitFromHashAndLength(Xorshift128PlusState& random, const uint8_t hash[16], int length);
    static void InitFromHash(Xorshift128PlusState& random, const uint8_t hash[16]);
    static int StartPosition(int randomLength, Xorshift128PlusState& random);

private:
    struct Rc4Pair;

    void EstablishUser();
    void PackAuthHeader(std::vector<uint8_t>& out);
    void PackDataPacket(const uint8_t* data, int length, std::vector<uint8_t>& out);
    // MD5 of Base64(user key) ‖ Base64(hash): the key of the connection's or a datagram's RC4.
    void DeriveRc4Key(const uint8_t hash[16], uint8_t key[16]) const;

    int32_t lastPieceLength_ = 0;
    uint8_t lastClientHash_[16] = {};
    uint8_t lastServerHash_[16] = {};
    // The key text of the "uid:key" parameter (whole, up to its bound), else the node key.
    std::vector<uint8_t> userKey_;
    bool userEstablished_ = false;
    uint8_t userId_[4] = {};
    uint32_t packId_ = 1;
    uint32_t recvId_ = 1;
    Xorshift128PlusState clientRandom_;
    Xorshift128PlusState serverRandom_;
    uint8_t connectionKey_[32] = {};
    int32_t rc4KeyLength_ = 16;
    std::unique_ptr<Rc4Pair> rc4_;
};

class CProtocolAuthChainB : public CProtocolAuthChainA {
public:
    CProtocolAuthChainB(const std::string& name, const std::string& parameter);

    // The base operation, then the size lists rebuilt from the key.
    void SetServerInfo(ServerInfo info) override;
    void SetServerInfo(const ServerInfo* info) override;
    int GetRandLen(int length, Xorshift128PlusState& random, const uint8_t lastHash[16]) override;

    const std::vector<uint32_t>& FirstSizes() const { return firstSizes_; }
    const std::vector<uint32_t>& SecondSizes() const { return secondSizes_; }

private:
    void BuildSizeLists();

    std::vector<uint32_t> firstSizes_;
    std::vector<uint32_t> secondSizes_;
};
