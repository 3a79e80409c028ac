// The provider configuration as the start-up loads it: config/agent.dat as it is, or a text
// packed by the target in the plain container, so that mutations reach the JSON behind the
// container's digest.  Whatever it holds, the values stay within their ranges, and a file that
// does not load leaves every default.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "account/agent_config.h"
#include "foundation/data_file.h"
#include "foundation/text.h"
#include "fuzz_support.h"
#include "program_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int form = in.ConsumeIntegralInRange(0, 3);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    if (form == 0) {
        fuzz::Folder().Write("config/agent.dat", bytes);
    } else {
        CFileBuilder writer(Utf8ToWide(fuzz::Folder() / "config/agent.dat").c_str());
        const unsigned char version[4] = {static_cast<unsigned char>(form), 1, 1, 1};
        writer.SetVersion(version);
        fuzz::Check(writer.Open(0, 0) == 1);
        const int written = writer.Write(bytes.data(), static_cast<int>(bytes.size()));
        fuzz::Check(written == kDataFileOk || (bytes.empty() && written == kDataFileBadLength));
    }
    ResetAgentConfigForTest();
    const int loaded = LoadAgentConfig(fuzz::Folder().widePath());
    fuzz::Check(loaded == IsAgentConfigLoaded());
    const AgentConfig& c = GetAgentConfig();
    fuzz::Check(c.webadHeight >= 0 && c.webadHeight <= 100);
    if (!loaded) fuzz::Check(GetAgentSoftName() == L"Zorvane" && IsHiddenIpPort() == 0);
    // The text alone, as it is handed to the parser.
    ResetAgentConfigForTest();
    if (ParseAgentConfigText(bytes)) fuzz::Check(IsAgentConfigLoaded() == 1);
    return 0;
}
