// The billing service's replies as the login takes them: the check every command's reply passes,
// the login reply and the node list, each through the account client into a node store of its
// own.  Kept entries have a host, a port, a password and a method, and the store holds exactly
// those.
#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "account/billing_api.h"
#include "account/node_store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int command = data[0] % 3;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string error;
    Json::Value root;
    const int checked = CheckBillingReply(reply, root, error);
    if (checked) fuzz::Check(root.isObject());

    uint32_t token = 0;
    if (ParseLoginReplyText(reply, token, error)) fuzz::Check(checked == 1);

    std::vector<ProxyListEntry> entries;
    if (ParseProxyListReplyText(reply, entries, error)) {
        fuzz::Check(checked == 1);
        for (const ProxyListEntry& e : entries) {
            fuzz::Check(!e.hostname.empty() && e.port != 0 && !e.password.empty() && !e.method.empty());
        }
    } else {
        fuzz::Check(entries.empty());
    }

    CNodeMgr store;
    CAgentDownloadProxy client;
    client.SetNodeStoreForTest(&store);
    switch (command) {
    case 0: fuzz::Check(client.ParseLoginReply(reply) == (client.IsLoggedIn() ? 1 : 0)); break;
    case 1:
        if (client.ParseProxyListReply(reply)) fuzz::Check(store.GetNodeCount() <= static_cast<int>(entries.size()));
        else fuzz::Check(store.GetNodeCount() == 0);
        break;
    default: {
        Json::Value parsed;
        fuzz::Check(client.ParseReply(reply, parsed) == checked);
        break;
    }
    }
    (void)client.GetLastErrorText();
    return 0;
}
