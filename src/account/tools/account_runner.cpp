// account-runner EMAIL PASSWORD [--program-dir DIR]
//
// Logs in to the provider's billing service as the login window does and prints the bought
// nodes, one line each: type, host, port, method, protocol, obfs, group, remarks (tab-separated).
// Exit status 0 with at least one node; otherwise the failure text on standard error and 1.
// The program folder (default: this program's) gives config/config.ini, whose section
// "endpoints" may point the billing origin elsewhere, and curl-ca-bundle.crt.
#include <cstdio>
#include <cstring>
#include <string>

#include "account/billing_api.h"
#include "account/node_store.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/text.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: account-runner EMAIL PASSWORD [--program-dir DIR]\n");
    return 2;
}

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
    std::string email, password, programDir;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--program-dir") == 0) {
            if (++i >= argc) return Usage();
            programDir = argv[i];
        } else if (positional == 0) {
            email = argv[i];
            ++positional;
        } else if (positional == 1) {
            password = argv[i];
            ++positional;
        } else {
            return Usage();
        }
    }
    if (positional != 2) return Usage();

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
