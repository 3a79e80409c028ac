#include "proxy/node_options.h"

#include "proxy/cipher_registry.h"

using platform::ToolOption;

const char kNodeToolUsage[] =
    "  --type T          the node's kind: 4 SOCKS4, 5 SOCKS5, 6 Shadowsocks (ShadowsocksR with\n"
    "                    --protocol or --obfs)\n"
    "  --host H --port P the node's address (a name or an IP address) and port (1 to 65535)\n"
    "  --user U          SOCKS5: user name for the node (RFC 1929), with its password; SOCKS4:\n"
    "                    its user id\n"
    "  --password W      the node's password (type 6 and SOCKS5 with --user: required); better\n"
    "                    --password-file FILE\n"
    "                    (its first line; mode 0600) or ZORVANE_PASSWORD in the environment\n"
    "  --method M        type 6: the cipher, such as aes-256-gcm (required)\n"
    "  --protocol P --protocol-param S  type 6: a ShadowsocksR protocol (default origin)\n"
    "  --obfs O --obfs-param S          type 6: a ShadowsocksR obfs plug-in (default plain)\n";

std::vector<ToolOption> NodeToolOptions() {
    return {{"--type"},   {"--host"},     {"--port"},           {"--user"}, {"--password", ToolOption::kSecret},
            {"--method"}, {"--protocol"}, {"--protocol-param"}, {"--obfs"}, {"--obfs-param"}};
}

std::optional<NodeParams> NodeFromToolArgs(const platform::ToolArgs& args) {
    long type = 0, port = 0;
    if (!args.Has("--type")) {
        args.UsageError("--type is required: 4 SOCKS4, 5 SOCKS5 or 6 Shadowsocks");
        return std::nullopt;
    }
    if (!args.Number("--type", kNodeTypeSocks4, kNodeTypeShadowsocks, type)) return std::nullopt;
    if (args.Get("--host").empty()) {
        args.UsageError("--host is required");
        return std::nullopt;
    }
    if (!args.Has("--port")) {
        args.UsageError("--port is required");
        return std::nullopt;
    }
    if (!args.Number("--port", 1, 65535, port)) return std::nullopt;

    NodeParams node;
    node.type = static_cast<int32_t>(type);
    node.host = args.Get("--host");
    node.port = static_cast<uint16_t>(port);
    node.username = args.Get("--user");
    node.password = args.Get("--password");
    node.method = args.Get("--method");
    node.protocol = args.Get("--protocol", "origin");
    node.obfs = args.Get("--obfs", "plain");
    node.protocolParam = args.Get("--protocol-param");
    node.obfsParam = args.Get("--obfs-param");
    if (node.type != kNodeTypeShadowsocks) {
        // A SOCKS node would ignore them: the user meant another node.
        for (const char* option : {"--method", "--protocol", "--protocol-param", "--obfs", "--obfs-param"}) {
            if (!args.Has(option)) continue;
            args.UsageError(std::string(option) + " is for type 6 (Shadowsocks) only");
            return std::nullopt;
        }
        if (node.type == kNodeTypeSocks5 && !node.username.empty() && node.password.empty()) {
            args.UsageError("--user needs the node's password: --password-file F, ZORVANE_PASSWORD or --password");
            return std::nullopt;
        }
        return node;
    }

    const char* problem = nullptr;
    if (node.password.empty() || node.method.empty()) problem = "type 6 needs --password and --method";
    else if (!IsSupportedCipher(node.method.c_str())) problem = "--method: no such cipher";
    else if (!IsSupportedProtocol(node.protocol.c_str())) problem = "--protocol: no such protocol";
    else if (!IsSupportedObfs(node.obfs.c_str())) problem = "--obfs: no such obfs plug-in";
    if (problem == nullptr) return node;
    args.UsageError(problem);
    return std::nullopt;
}
