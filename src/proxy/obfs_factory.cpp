#include "proxy/obfs_factory.h"

#include <strings.h>

#include <new>
#include <string>

#include "proxy/obfs_http_simple.h"
#include "proxy/obfs_plain.h"
#include "proxy/obfs_random_head.h"
#include "proxy/obfs_tls12_ticket.h"
#include "proxy/protocol_auth_aes128.h"
#include "proxy/protocol_auth_chain.h"
#include "proxy/protocol_auth_sha1_v4.h"
#include "proxy/protocol_origin.h"

namespace {

bool NameIs(const char* name, const char* known) {
    return strcasecmp(name, known) == 0;
}

}  // namespace

CObfs* CreateObfsOrProtocol(const char* name, const char* parameter) {
    EnsureCrc32Table();
    if (name == nullptr) return nullptr;
    // Plug-ins get the canonical lower-case name: the auth protocols mix it into their keys,
    // and the server uses it in that form.
    try {
        if (NameIs(name, "origin")) return new CProtocolOrigin();
        const std::string protocolParameter = parameter != nullptr ? parameter : "";
        if (NameIs(name, "auth_sha1_v4")) return new CProtocol_auth_sha1_v4(protocolParameter);
        if (NameIs(name, "auth_aes128_md5")) return new CProtocol_auth_aes128_md5("auth_aes128_md5", protocolParameter);
        if (NameIs(name, "auth_aes128_sha1"))
            return new CProtocol_auth_aes128_md5("auth_aes128_sha1", protocolParameter);
        if (NameIs(name, "auth_chain_a")) return new CProtocolAuthChainA("auth_chain_a", protocolParameter);
        if (NameIs(name, "auth_chain_b")) return new CProtocolAuthChainB("auth_chain_b", protocolParameter);
        if (NameIs(name, "plain")) return new CObfsPlain();
        const std::string obfsParameter = parameter != nullptr ? parameter : "";
        if (NameIs(name, "http_simple")) return new CObfsHttpSimple("http_simple", obfsParameter);
        if (NameIs(name, "http_post")) return new CObfsHttpSimple("http_post", obfsParameter);
        if (NameIs(name, "random_head")) return new CObfsRandomHead("random_head", obfsParameter);
        if (NameIs(name, "tls1.2_ticket_auth")) return new CObfsTls12TickAuth("tls1.2_ticket_auth", obfsParameter);
        if (NameIs(name, "tls1.2_ticket_fastauth"))
            return new CObfsTls12TickAuth("tls1.2_ticket_fastauth", obfsParameter);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return nullptr;
}
