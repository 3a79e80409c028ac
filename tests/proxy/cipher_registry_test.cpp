#include "proxy/cipher_registry.h"

#include <gtest/gtest.h>

namespace {

TEST(CipherNames, TablesInDialogOrder) {
    std::vector<std::string> ciphers;
    GetCipherNames(ciphers);
    const std::vector<std::string> expected = {"aes-128-cfb",
                                               "aes-192-cfb",
                                               "aes-256-cfb",
                                               "aes-128-ctr",
                                               "aes-192-ctr",
                                               "aes-256-ctr",
                                               "salsa20",
                                               "chacha20",
                                               "chacha20-ietf",
                                               "camellia-128-cfb",
                                               "camellia-192-cfb",
                                               "camellia-256-cfb",
                                               "aes-256-gcm",
                                               "aes-192-gcm",
                                               "aes-128-gcm",
                                               "chacha20-ietf-poly1305",
                                               "xchacha20-ietf-poly1305",
                                               "rc4-md5-6",
                                               "rc4-md5",
                                               "rc4",
                                               "none"};
    EXPECT_EQ(ciphers, expected);

    std::vector<std::pair<std::string, int>> protocols;
    GetProtocolNames(protocols);
    const std::vector<std::pair<std::string, int>> expectedProtocols = {{"origin", 0},          {"auth_sha1_v4", 0},
                                                                        {"auth_aes128_md5", 1}, {"auth_aes128_sha1", 1},
                                                                        {"auth_chain_a", 1},    {"auth_chain_b", 1}};
    EXPECT_EQ(protocols, expectedProtocols);

    std::vector<std::pair<std::string, int>> obfs;
    GetObfsNames(obfs);
    const std::vector<std::pair<std::string, int>> expectedObfs = {
        {"plain", 0},       {"http_simple", 1},        {"http_post", 1},
        {"random_head", 0}, {"tls1.2_ticket_auth", 1}, {"tls1.2_ticket_fastauth", 1}};
    EXPECT_EQ(obfs, expectedObfs);

    // The getters append.
    GetCipherNames(ciphers);
    EXPECT_EQ(ciphers.size(), 42u);
}

TEST(CipherNames, LookupsIgnoreCase) {
    const struct {
        const char* name;
        int cipher;
        int protocol;
        int obfs;
    } cases[] = {
        {"aes-128-cfb", 0, -1, -1},
        {"AES-256-CFB", 2, -1, -1},
        {"ChaCha20-IETF-Poly1305", 15, -1, -1},
        {"none", 20, -1, -1},
        {"aes-256-ofb", -1, -1, -1},
        {"origin", -1, 0, -1},
        {"AUTH_CHAIN_B", -1, 5, -1},
        {"plain", -1, -1, 0},
        {"TLS1.2_Ticket_FastAuth", -1, -1, 5},
        {"", -1, -1, -1},
        {"aes-128-cf", -1, -1, -1},
        {"aes-128-cfbx", -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IndexOfCipher(c.name), c.cipher);
        EXPECT_EQ(IndexOfProtocol(c.name), c.protocol);
        EXPECT_EQ(IndexOfObfs(c.name), c.obfs);
        EXPECT_EQ(IsSupportedCipher(c.name), c.cipher >= 0);
        EXPECT_EQ(IsSupportedProtocol(c.name), c.protocol >= 0);
        EXPECT_EQ(IsSupportedObfs(c.name), c.obfs >= 0);
    }
    EXPECT_FALSE(IsSupportedCipher(nullptr));
    EXPECT_EQ(IndexOfObfs(nullptr), -1);
}

}  // namespace
