#include "proxy/obfs_factory.h"

#include <strings.h>

#include <new>

#include "proxy/obfs_plain.h"
#include "proxy/protocol_origin.h"

namespace {

bool NameIs(const char* name, const char* known) { return strcasecmp(name, known) == 0; }

}  // namespace

CObfs* CreateObfsOrProtocol(const char* name, const char* parameter) {
    EnsureCrc32Table();
    if (name == nullptr) return nullptr;
    // Plug-ins get the canonical lower-case name: the auth protocols mix it into their keys,
    // and the server uses it in that form.
    try {
        if (NameIs(name, "origin")) return new CProtocolOrigin();
        // The auth protocols (auth_sha1_v4, auth_aes128_md5, auth_aes128_sha1, auth_chain_a,
        // auth_chain_b) come next, on this framework.  Until their classes exist these names
        // create nothing, so a session that needs one ends as for an unknown name.
        if (NameIs(name, "auth_sha1_v4")) return nullptr;
        if (NameIs(name, "auth_aes128_md5") || NameIs(name, "auth_aes128_sha1")) return nullptr;
        if (NameIs(name, "auth_chain_a")) return nullptr;
        if (NameIs(name, "auth_chain_b")) return nullptr;
        if (NameIs(name, "plain")) return new CObfsPlain();
        // Likewise the disguising obfs plug-ins (http_simple, http_post, random_head,
        // tls1.2_ticket_auth, tls1.2_ticket_fastauth) come next.
        if (NameIs(name, "http_simple") || NameIs(name, "http_post")) return nullptr;
        if (NameIs(name, "random_head")) return nullptr;
        if (NameIs(name, "tls1.2_ticket_auth") || NameIs(name, "tls1.2_ticket_fastauth"))
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return nullptr;
}
