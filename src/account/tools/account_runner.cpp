// account-runner EMAIL [--password-file FILE] [--program-dir DIR]
// (the password also from ZORVANE_PASSWORD, or as the second argument whatever its first
// character, which is then cleared)
//
// Logs in to the provider's billing service as the login window does and prints the bought
// nodes, one line each: type, host, port, method, protocol, obfs, group, remarks (tab-separated).
// Exit status 0 with at least one node; otherwise the failure text on standard error and 1; 2 for
// wrong arguments, such as a program folder that does not exist.
// The program folder (default: this program's) gives config/config.ini, whose section
// "endpoints" may point the billing origin elsewhere, and curl-ca-bundle.crt.
#include <cstdio>
#include <string>

#include "account/billing_api.h"
#include "account/node_store.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/tool_args.h"

namespace {

const char kUsage[] =
    "usage: account-runner EMAIL [--password-file FILE] [--program-dir DIR]\n"
    "       ZORVANE_PASSWORD=W account-runner EMAIL [--program-dir DIR]\n"
    "       account-runner [--program-dir DIR] EMAIL [--] PASSWORD\n"
    "Logs in to the provider's billing service and prints the bought nodes, one a line:\n"
    "type, host, port, method, protocol, obfs, group, remarks (tab-separated).\n"
    "  --password-file FILE  the account's password: the file's first line (mode 0600).  The safe\n"
    "                        way: every local user can read a PASSWORD argument until the runner\n"
    "                        has cleared it, and it stays in the shell's history\n"
    "  PASSWORD              taken as it stands, also when it starts with '-'; put -- before a\n"
    "                        password that reads as one of these options (-h, --help, ...)\n"
    "  --program-dir DIR     an existing program folder whose config/config.ini (section\n"
    "                        \"endpoints\") and curl-ca-bundle.crt are used (default: this program's)\n";

// One line per node: a tab or line break inside a field would break the line apart.
std::string Field(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using platform::ToolOption;
    platform::ToolArgs args("account-runner", kUsage,
                            {{"--password", ToolOption::kSecret, 1}, {"--program-dir", ToolOption::kDirectory}}, 1, 2);
    if (const auto status = args.Parse(argc, argv)) return *status;
    const std::string email = args.positional()[0], password = args.Get("--password"),
                      programDir = args.Get("--program-dir");
    if (!args.Has("--password")) return args.UsageError("no password: give --password-file FILE or ZORVANE_PASSWORD");

    InitAppPaths();
    if (!programDir.empty()) SetAppDir(Utf8ToWide(programDir));
    LoadSettings();

    CAgentDownloadProxy* client = CAgentDownloadProxy::GetInstance();
    client->SetAccountUtf8(email, password);
    int status = 0;
    if (!client->Login() || !client->GetAllProxyList()) {
        status = Fail(GettextFormat("Login failed: %s", {client->GetLastErrorText()}));
    } else if (CNodeMgr::GetInstance()->GetNodeCount() <= 0) {
        status = Fail(Gettext("You have not purchased any packages yet."));
    } else {
        for (CNodeInfo* node : CNodeMgr::GetInstance()->GetNodes()) {
            const NodeFields f = node->GetFields();
            std::printf("%d\t%s\t%u\t%s\t%s\t%s\t%s\t%s\n", f.type, Field(f.host).c_str(), f.port,
                        Field(f.method).c_str(), Field(f.protocol).c_str(), Field(f.obfs).c_str(),
                        Field(f.group).c_str(), Field(f.remarks).c_str());
        }
    }
    std::fflush(stdout);
    CSingleton<CAgentDownloadProxy>::ReleaseInstance();
    CSingleton<CNodeMgr>::ReleaseInstance();
    return status;
}
