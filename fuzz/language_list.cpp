// The language list as the start-up reads it: every entry has a name that fits its field, at most
// one is selected, and a list that exists is never empty.
#include <cstdint>
#include <cwchar>
#include <string>

#include "foundation/language.h"
#include "foundation/lock.h"
#include "fuzz_support.h"
#include "program_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Folder().Write("config/language.ini", std::string(reinterpret_cast<const char*>(data), size));
    const int count = LoadLanguageList(fuzz::Folder().widePath());
    fuzz::Check(count >= 1);
    ScopedLock guard(&g_languageListLock);
    fuzz::Check(count == static_cast<int>(g_languageList.size()));
    int selected = 0;
    for (const LanguageEntry& entry : g_languageList) {
        const size_t length = wcsnlen(entry.name, sizeof entry.name / sizeof entry.name[0]);
        fuzz::Check(length > 0 && length < sizeof entry.name / sizeof entry.name[0]);
        selected += entry.selected ? 1 : 0;
    }
    fuzz::Check(selected <= 1);
    fuzz::Check(GetSelectedLanguage() != nullptr);
    return 0;
}
