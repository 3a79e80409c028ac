#include "taphelper/tap_helper.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "foundation/language.h"
#include "foundation/text.h"
#include "netcfg/adapters.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace taphelper {

namespace {

// The word the program puts into its TAP connection's name ("VELKO <n>").
constexpr wchar_t kConnectionWord[] = L"VELKO";
constexpr wchar_t kCommand[] = L"DETECTTAP";
constexpr size_t kMaxPath = 1023;
constexpr size_t kMaxMessage = 4095;

}  // namespace

void PrintMessage(const char* msgid) {
    std::wstring text = Utf8ToWide(Gettext(msgid));
    if (text.size() > kMaxMessage) text.resize(kMaxMessage);
    const std::string out = WideToUtf8(text);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

bool TapConnectionExists() {
    // The adapter list alone: the connection list would also ask for DNS servers, which may
    // start resolvectl, and TAP starts nothing.
    const auto adapters = netcfg::GetAdaptersInfoAlloc();
    if (!adapters) return false;
    for (const auto& adapter : *adapters) {
        if (adapter.type != 6 && adapter.type != 71) continue;
        if (ContainsNoCase(kConnectionWord, netcfg::ConnectionNameOf(adapter.link))) return true;
    }
    return false;
}

int RunTapHelper(int argc, char** argv) {
    std::string path = platform::ExecutablePath();
    if (path.size() > kMaxPath) path.resize(kMaxPath);
    const std::string folder = platform::DirName(path);
    // The program folder is the current one, as the program expects of its helpers.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) std::perror("TAP: chdir");
    InitLanguage(Utf8ToWide(folder), "tolm");
    std::setlocale(LC_CTYPE, "");

    PrintMessage("Detecting installed drivers...\r\n");
    if (argc != 2) {
        PrintMessage("Parameters missing\r\n");
        return kExitNoConnection;
    }
    if (!ContainsNoCase(kCommand, Utf8ToWide(argv[1]))) {
        PrintMessage("Parameters erorr\r\n");
        return kExitNoConnection;
    }
    if (TapConnectionExists()) {
        PrintMessage("TAP driver already installed\r\n");
        return kExitConnectionExists;
    }
    PrintMessage("Installing TAP driver...\r\n");
    return kExitNoConnection;
}

}  // namespace taphelper
