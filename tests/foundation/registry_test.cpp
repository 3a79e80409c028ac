#include "foundation/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/ini.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

using testsupport::ReadTextFile;
using testsupport::TempDir;
using testsupport::WriteTextFile;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetUserConfigDirOverride(userConfig);
        platform::SetSystemConfigDirOverride(systemConfig);
        platform::SetSystemProgramConfigDirOverride(programConfig);
    }
    void TearDown() override {
        platform::SetUserConfigDirOverride("");
        platform::SetSystemConfigDirOverride("");
        platform::SetSystemProgramConfigDirOverride("");
    }

    TempDir dir;
    std::string userConfig = dir / "user";
    std::string systemConfig = dir / "xdg";
    std::string programConfig = dir / "etc";
    std::string userStore = userConfig + "/zorvane/registry.ini";
    std::string machineStore = programConfig + "/registry.ini";
    std::string autostart = systemConfig + "/autostart";
};

TEST_F(RegistryTest, OpenOfAMissingKeyFailsAndCreatesNothing) {
    {
        CRegistry reg(HKEY_CURRENT_USER);
        EXPECT_EQ(reg.Open(KEY_ALL_ACCESS, L"SOFTWARE\\Zorvane"), 0);
        EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_FALSE(platform::FileExists(userConfig));

    WriteTextFile(userStore, "[SOFTWARE\\Other]\nx=sz:1\n");
    CRegistry reg(HKEY_CURRENT_USER);
    EXPECT_EQ(reg.Open(KEY_ALL_ACCESS, L"SOFTWARE\\Zorvane"), 0);
    EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg.Open(KEY_ALL_ACCESS, L"SOFTWARE\\Oth"), 0);  // a prefix is not a parent
    EXPECT_EQ(reg.Open(KEY_ALL_ACCESS, nullptr), 0);
    EXPECT_EQ(ReadTextFile(userStore), "[SOFTWARE\\Other]\nx=sz:1\n");

    // The other root is another file.
    CRegistry machine(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(machine.Open(KEY_READ, L"SOFTWARE\\Other"), 0);
    EXPECT_EQ(machine.LastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, KeysOpenWithoutRegardToCaseAndStepByStep) {
    WriteTextFile(userStore, "[SOFTWARE\\Zorvane\\Sub]\nv=sz:deep\n");
    {
        CRegistry reg(HKEY_CURRENT_USER);
        ASSERT_EQ(reg.Open(KEY_READ, L"software\\ZORVANE\\sub"), 1);
        EXPECT_EQ(reg.LastError(), ERROR_SUCCESS);
        const wchar_t* text = nullptr;
        ASSERT_EQ(reg.ReadString(L"V", &text, nullptr), 1);
        EXPECT_STREQ(text, L"deep");
    }
    // A parent of a stored key exists; opening goes on from the key opened last.
    CRegistry reg(HKEY_CURRENT_USER);
    ASSERT_EQ(reg.Open(KEY_READ, L"\\SOFTWARE\\"), 1);
    ASSERT_EQ(reg.Open(KEY_READ, L"Zorvane"), 1);
    ASSERT_EQ(reg.Open(KEY_READ, L"Sub"), 1);
    const wchar_t* text = nullptr;
    ASSERT_EQ(reg.ReadString(L"v", &text, nullptr), 1);
    EXPECT_STREQ(text, L"deep");

    reg.Close();
    EXPECT_EQ(reg.Open(KEY_READ, L"SOFTWARE"), 0);  // no current key after Close
}

// A store that is no regular file, or is past the cap, is an empty store: it neither blocks nor
// exhausts the reader.
TEST_F(RegistryTest, AStoreThatIsNoRegularFileOrTooLargeIsEmpty) {
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, userStore, "[SOFTWARE\\Zorvane]\nx=sz:from the file\n", kIniMaxFileBytes);
        const std::optional<std::string> seen = testsupport::RunForked(
            [] {
                CRegistry reg(HKEY_CURRENT_USER);
                return std::string(reg.Open(KEY_READ, L"SOFTWARE\\Zorvane") ? "found" : "missing");
            },
            20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "missing");
    }
}

TEST_F(RegistryTest, ValuesOfEachTypeRoundTrip) {
    WriteTextFile(userStore, "; kept\n[SOFTWARE\\Zorvane]\n");
    CRegistry reg(HKEY_CURRENT_USER);
    ASSERT_EQ(reg.Open(KEY_ALL_ACCESS, L"SOFTWARE\\Zorvane"), 1);

    const wchar_t* dirText = L"/opt/zor vane/\u00e9";
    ASSERT_EQ(reg.WriteValue(0, REG_SZ, L"Install_dir", dirText), 1);
    uint32_t dword = 0xDEADBEEF;
    ASSERT_EQ(reg.WriteValue(sizeof dword, REG_DWORD, L"Count", &dword), 1);
    const wchar_t multi[] = L"10.0.0.1\0second text\0\u4e2d\0\0";
    ASSERT_EQ(reg.WriteValue(sizeof multi, REG_MULTI_SZ, L"IPAddress", multi), 1);
    const unsigned char blob[] = {0, 1, 2, 0xff, 0x80};
    ASSERT_EQ(reg.WriteValue(sizeof blob, REG_BINARY, L"Blob", blob), 1);
    const wchar_t padded[] = L"  padded  ";
    ASSERT_EQ(reg.WriteValue(0, REG_SZ, L"Padded", padded), 1);

    const wchar_t* text = nullptr;
    uint32_t size = 99;
    ASSERT_EQ(reg.ReadString(L"install_dir", &text, &size), 1);
    EXPECT_STREQ(text, dirText);
    EXPECT_EQ(size, std::wcslen(dirText) * sizeof(wchar_t));

    ASSERT_EQ(reg.ReadString(L"Padded", &text, &size), 1);
    EXPECT_STREQ(text, padded);

    ASSERT_EQ(reg.ReadString(L"Count", &text, &size), 1);
    ASSERT_EQ(size, 4u);
    uint32_t readBack = 0;
    std::memcpy(&readBack, text, 4);
    EXPECT_EQ(readBack, 0xDEADBEEFu);

    ASSERT_EQ(reg.ReadString(L"Blob", &text, &size), 1);
    ASSERT_EQ(size, sizeof blob);
    EXPECT_EQ(std::memcmp(text, blob, sizeof blob), 0);

    // A multi-string read as a string shows its first text; the size covers the whole list.
    ASSERT_EQ(reg.ReadString(L"IPAddress", &text, &size), 1);
    EXPECT_STREQ(text, L"10.0.0.1");
    EXPECT_EQ(size, 24 * sizeof(wchar_t));  // three texts, their NULs and the closing NUL

    std::vector<std::wstring> texts{L"already"};
    ASSERT_EQ(reg.ReadMultiString(L"IPAddress", texts), 1);
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"already", L"10.0.0.1", L"second text", L"\u4e2d"}));
    EXPECT_EQ(reg.ReadMultiString(L"Install_dir", texts), 0);  // not a multi-string
    EXPECT_EQ(texts.size(), 4u);

    // The store is a readable INI file with the type in each value; other lines survive.
    std::string file = ReadTextFile(userStore);
    EXPECT_EQ(file.rfind("; kept\n[SOFTWARE\\Zorvane]\n", 0), 0u) << file;
    EXPECT_NE(file.find("Install_dir=sz:/opt/zor vane/\xC3\xA9\n"), std::string::npos) << file;
    EXPECT_NE(file.find("Count=dword:3735928559\n"), std::string::npos) << file;
    EXPECT_NE(
        file.find("IPAddress=multi_sz:" + Base64Encode(std::string("10.0.0.1\0second text\0\xE4\xB8\xAD", 24)) + "\n"),
        std::string::npos)
        << file;
    EXPECT_NE(file.find("Blob=binary:AAEC/4A=\n"), std::string::npos) << file;
}

TEST_F(RegistryTest, EmptyValuesAndMissingValues) {
    WriteTextFile(userStore, "[K]\nhand=C:\\plain text\nbad=dword:12x\n");
    CRegistry reg(HKEY_CURRENT_USER);
    ASSERT_EQ(reg.Open(KEY_ALL_ACCESS, L"K"), 1);

    ASSERT_EQ(reg.WriteValue(0, REG_SZ, L"Empty", L""), 1);
    const wchar_t* text = nullptr;
    uint32_t size = 99;
    ASSERT_EQ(reg.ReadString(L"Empty", &text, &size), 1);
    EXPECT_STREQ(text, L"");
    EXPECT_EQ(size, 0u);

    const wchar_t emptyList[] = L"\0";
    ASSERT_EQ(reg.WriteValue(sizeof emptyList, REG_MULTI_SZ, L"NoTexts", emptyList), 1);
    std::vector<std::wstring> texts;
    EXPECT_EQ(reg.ReadMultiString(L"NoTexts", texts), 0);
    EXPECT_TRUE(texts.empty());
    ASSERT_EQ(reg.ReadString(L"NoTexts", &text, &size), 1);
    EXPECT_EQ(size, 0u);

    EXPECT_EQ(reg.ReadString(L"Missing", &text, &size), 0);
    EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(text, L"");

    // A value written by hand without a type reads as text; a broken number is an error.
    ASSERT_EQ(reg.ReadString(L"hand", &text, &size), 1);
    EXPECT_STREQ(text, L"C:\\plain text");
    EXPECT_EQ(reg.ReadString(L"bad", &text, &size), 0);
    EXPECT_EQ(reg.LastError(), ERROR_INVALID_DATA);

    ASSERT_EQ(reg.DeleteValue(L"Empty"), 1);
    EXPECT_EQ(reg.ReadString(L"Empty", &text, &size), 0);
    EXPECT_EQ(reg.DeleteValue(L"Empty"), 0);
    EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, BadWritesAreRefused) {
    WriteTextFile(machineStore, "[SOFTWARE\\Zorvane]\n");
    CRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_EQ(reg.Open(KEY_READ, L"SOFTWARE\\Zorvane"), 1);
    EXPECT_EQ(reg.WriteValue(0, REG_SZ, L"x", L"y"), 0);
    EXPECT_EQ(reg.LastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reg.DeleteValue(L"x"), 0);
    EXPECT_EQ(reg.LastError(), ERROR_ACCESS_DENIED);

    CRegistry rw(HKEY_LOCAL_MACHINE);
    ASSERT_EQ(rw.Open(KEY_ALL_ACCESS, L"SOFTWARE\\Zorvane"), 1);
    uint32_t dword = 1;
    EXPECT_EQ(rw.WriteValue(2, REG_DWORD, L"short", &dword), 0);
    EXPECT_EQ(rw.LastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rw.WriteValue(0, 99, L"type", L"x"), 0);
    EXPECT_EQ(rw.WriteValue(0, REG_SZ, L"a=b", L"x"), 0);  // not a name the file can hold
    EXPECT_EQ(rw.WriteValue(0, REG_SZ, L"null", nullptr), 0);
    EXPECT_EQ(ReadTextFile(machineStore), "[SOFTWARE\\Zorvane]\n");

    // A key removed behind an open handle is not brought back by a write.
    WriteTextFile(machineStore, "[Elsewhere]\n");
    EXPECT_EQ(rw.WriteValue(0, REG_SZ, L"x", L"y"), 0);
    EXPECT_EQ(rw.LastError(), ERROR_KEY_DELETED);
    EXPECT_EQ(ReadTextFile(machineStore), "[Elsewhere]\n");
}

TEST_F(RegistryTest, UserStoreIsPrivate) {
    WriteTextFile(userStore, "[K]\n");
    ASSERT_EQ(::chmod(userStore.c_str(), 0644), 0);
    CRegistry reg(HKEY_CURRENT_USER);
    ASSERT_EQ(reg.Open(KEY_ALL_ACCESS, L"K"), 1);
    ASSERT_EQ(reg.WriteValue(0, REG_SZ, L"v", L"secret"), 1);
    EXPECT_EQ(ModeOf(userStore), 0600u);
}

// Reads an Exec line back the way a desktop environment does: the string escapes first, then
// the quoting of the argument, then the doubled '%'.
std::string UnquoteExec(const std::string& value) {
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            unescaped += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            unescaped += value[i];
        }
    }
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') return "<not quoted>";
    std::string arg;
    for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (c == '\\') {
            char next = unescaped[++i];
            if (std::strchr("\"`$\\", next) == nullptr) return "<bad escape>";
            arg += next;
        } else if (c == '"' || c == '`' || c == '$') {
            return "<unescaped reserved character>";
        } else if (c == '%') {
            if (unescaped[++i] != '%') return "<lone %>";
            arg += '%';
        } else {
            arg += c;
        }
    }
    return arg;
}

std::string ExecLine(const std::string& entry) {
    size_t at = entry.find("\nExec=");
    if (at == std::string::npos) return "";
    size_t end = entry.find('\n', at + 1);
    return entry.substr(at + 6, end - at - 6);
}

TEST_F(RegistryTest, AutoStartEntryIsWrittenAndRemoved) {
    std::string file = autostart + "/Zorvane.desktop";
    ASSERT_EQ(SetAutoStart(L"/opt/zorvane/Ostrel", true, L"Zorvane"), 1);
    EXPECT_EQ(ReadTextFile(file),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zorvane\n"
              "Exec=\"/opt/zorvane/Ostrel\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(ModeOf(file), 0644u);

    // Setting again replaces the entry.
    ASSERT_EQ(SetAutoStart(L"/usr/bin/other", true, L"Zorvane"), 1);
    EXPECT_EQ(ExecLine(ReadTextFile(file)), "\"/usr/bin/other\"");

    EXPECT_EQ(SetAutoStart(nullptr, false, L"Zorvane"), 1);
    EXPECT_FALSE(platform::FileExists(file));
    EXPECT_EQ(SetAutoStart(nullptr, false, L"Zorvane"), 1);  // already gone
}

TEST_F(RegistryTest, AutoStartExecQuotesTheProgramPath) {
    struct Case {
        const char* path;
        const char* execLine;  // null: only the round trip is checked
    } cases[] = {
        {"/opt/my apps/Ostrel", "\"/opt/my apps/Ostrel\""},
        {"/opt/\"q\"/100%/Ostrel", "\"/opt/\\\\\"q\\\\\"/100%%/Ostrel\""},
        {"/opt/$HOME/`x`/a\\b", "\"/opt/\\\\$HOME/\\\\`x\\\\`/a\\\\\\\\b\""},
        {"/opt/%f %u/\xC3\xA9 'single'", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(SetAutoStart(Utf8ToWide(c.path).c_str(), true, L"Zorvane"), 1);
        std::string exec = ExecLine(ReadTextFile(autostart + "/Zorvane.desktop"));
        if (c.execLine) {
            EXPECT_EQ(exec, c.execLine);
        }
        EXPECT_EQ(UnquoteExec(exec), c.path);
    }
}

TEST_F(RegistryTest, AutoStartRefusesBadInput) {
    const wchar_t* badNames[] = {L"", L".", L"..", L"a/b", L"../evil", L"a\nb", L"tab\there", L"\x7f"};
    for (const wchar_t* name : badNames) {
        SCOPED_TRACE(WideToUtf8(name));
        EXPECT_EQ(SetAutoStart(L"/opt/zorvane/Ostrel", true, name), 0);
        EXPECT_EQ(SetAutoStart(nullptr, false, name), 0);
    }
    EXPECT_EQ(SetAutoStart(L"/opt/zorvane/Ostrel", true, nullptr), 0);
    EXPECT_EQ(SetAutoStart(nullptr, true, L"Zorvane"), 0);
    EXPECT_EQ(SetAutoStart(L"", true, L"Zorvane"), 0);
    EXPECT_EQ(SetAutoStart(L"/opt/a\nb", true, L"Zorvane"), 0);  // would break the entry
    EXPECT_FALSE(platform::FileExists(systemConfig));

    // Names that are fine as file names are kept as they are.
    ASSERT_EQ(SetAutoStart(L"/x", true, L"My App\\1"), 1);
    EXPECT_NE(ReadTextFile(autostart + "/My App\\1.desktop").find("\nName=My App\\\\1\n"), std::string::npos);
}

TEST_F(RegistryTest, AutoStartReportsRealFailures) {
    // The autostart folder cannot be made: a file stands in its place.
    WriteTextFile(autostart, "not a folder");
    EXPECT_EQ(SetAutoStart(L"/opt/zorvane/Ostrel", true, L"Zorvane"), 0);
    ASSERT_TRUE(platform::RemoveFile(autostart));

    // The entry cannot be replaced or removed: a folder stands in its place.
    ASSERT_TRUE(platform::MakeDirs(autostart + "/Zorvane.desktop"));
    EXPECT_EQ(SetAutoStart(L"/opt/zorvane/Ostrel", true, L"Zorvane"), 0);
    EXPECT_EQ(SetAutoStart(nullptr, false, L"Zorvane"), 0);
    EXPECT_TRUE(platform::IsDirectory(autostart + "/Zorvane.desktop"));
}

}  // namespace
