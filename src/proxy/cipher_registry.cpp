#include "proxy/cipher_registry.h"

#include <strings.h>

namespace {

struct PluginName {
    const char* name;
    int needsParameter;
};

// The node dialogs list the names in this order; each table ends with an empty name.
const char* const kCipherNames[] = {
    "aes-128-cfb",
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
    "none",
    "",
};

const PluginName kProtocols[] = {
    {"origin", 0},
    {"auth_sha1_v4", 0},
    {"auth_aes128_md5", 1},
    {"auth_aes128_sha1", 1},
    {"auth_chain_a", 1},
    {"auth_chain_b", 1},
    {"", 0},
};

const PluginName kObfs[] = {
    {"plain", 0},
    {"http_simple", 1},
    {"http_post", 1},
    {"random_head", 0},
    {"tls1.2_ticket_auth", 1},
    {"tls1.2_ticket_fastauth", 1},
    {"", 0},
};

int IndexIn(const char* const* table, const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; table[i][0] != '\0'; ++i)
        if (strcasecmp(table[i], name) == 0) return i;
    return -1;
}

int IndexIn(const PluginName* table, const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; table[i].name[0] != '\0'; ++i)
        if (strcasecmp(table[i].name, name) == 0) return i;
    return -1;
}

void AppendPlugins(const PluginName* table, std::vector<std::pair<std::string, int>>& out) {
    for (int i = 0; table[i].name[0] != '\0'; ++i) out.emplace_back(table[i].name, table[i].needsParameter);
}

}  // namespace

bool IsSupportedCipher(const char* name) {
    return IndexIn(kCipherNames, name) >= 0;
}
bool IsSupportedProtocol(const char* name) {
    return IndexIn(kProtocols, name) >= 0;
}
bool IsSupportedObfs(const char* name) {
    return IndexIn(kObfs, name) >= 0;
}
int IndexOfCipher(const char* name) {
    return IndexIn(kCipherNames, name);
}
int IndexOfProtocol(const char* name) {
    return IndexIn(kProtocols, name);
}
int IndexOfObfs(const char* name) {
    return IndexIn(kObfs, name);
}

void GetCipherNames(std::vector<std::string>& out) {
    for (int i = 0; kCipherNames[i][0] != '\0'; ++i) out.emplace_back(kCipherNames[i]);
}

void GetProtocolNames(std::vector<std::pair<std::string, int>>& out) {
    AppendPlugins(kProtocols, out);
}
void GetObfsNames(std::vector<std::pair<std::string, int>>& out) {
    AppendPlugins(kObfs, out);
}
