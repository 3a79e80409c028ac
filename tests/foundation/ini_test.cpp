#include "foundation/ini.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

using testsupport::ReadTextFile;
using testsupport::TempDir;
using testsupport::WaitForFileClockPastChange;
using testsupport::WriteTextFile;

namespace {

std::wstring W(const std::string& s) {
    return Utf8ToWide(s);
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs body in a child process; true when it exited with 0.
bool InChildProcess(const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sets how long a version must stand before it is kept; restores the old value at the end.
class SettleFor {
public:
    explicit SettleFor(int64_t ns) : old_(SetIniSettleNsForTest(ns)) {}
    ~SettleFor() { SetIniSettleNsForTest(old_); }

private:
    int64_t old_;
};

class IniTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "test.ini";
    CIni ini{W(path).c_str()};
};

TEST_F(IniTest, WrittenValuesReadBackWhateverTheCaseOfSectionAndKey) {
    ASSERT_TRUE(ini.WriteString(L"Main", L"Name", L"Zorvane \u00e9\u4e2d"));
    ASSERT_TRUE(ini.WriteString(L"main", L"NAME", L"second"));  // same key: replaced, not added
    EXPECT_EQ(ini.GetString(L"MAIN", L"name"), L"second");
    EXPECT_EQ(ReadTextFile(path), "[Main]\nName=second\n");

    ASSERT_TRUE(ini.WriteString(L"Main", L"Unicode", L"Zorvane \u00e9\u4e2d"));
    EXPECT_EQ(ini.GetString(L"Main", L"unicode"), L"Zorvane \u00e9\u4e2d");

    // A null value is an empty text, and the key stays.
    ASSERT_TRUE(ini.WriteString(L"Main", L"Empty", nullptr));
    EXPECT_EQ(ini.GetString(L"Main", L"Empty", L"def"), L"");
    EXPECT_TRUE(ini.IsKeyExist(L"Main", L"Empty"));
}

TEST_F(IniTest, MissingFileKeyOrNullArgumentsGiveTheDefault) {
    EXPECT_EQ(ini.GetString(L"Main", L"Name", L"fallback"), L"fallback");
    EXPECT_EQ(ini.GetString(L"Main", L"Name", nullptr), L"");
    ASSERT_TRUE(ini.WriteString(L"Main", L"Name", L"value"));

    wchar_t* dup = ini.GetStringDup(nullptr, L"Name", L"def");
    EXPECT_STREQ(dup, L"def");
    delete[] dup;
    dup = ini.GetStringDup(L"Main", nullptr, nullptr);
    EXPECT_STREQ(dup, L"");
    delete[] dup;
    dup = ini.GetStringDup(L"Main", L"Other", L"def");
    EXPECT_STREQ(dup, L"def");
    delete[] dup;

    EXPECT_FALSE(ini.WriteString(nullptr, L"k", L"v"));
    EXPECT_FALSE(ini.WriteString(L"s", nullptr, L"v"));
    EXPECT_FALSE(ini.IsKeyExist(nullptr, L"Name"));
    EXPECT_FALSE(ini.IsSectionExist(nullptr));

    CIni noPath;
    EXPECT_EQ(noPath.GetString(L"Main", L"Name", L"d"), L"d");
    EXPECT_FALSE(noPath.WriteString(L"Main", L"Name", L"v"));
}

TEST_F(IniTest, GetStringToBufferCutsTheValue) {
    ASSERT_TRUE(ini.WriteString(L"s", L"k", L"abcdef"));
    wchar_t buf[4] = {L'x', L'x', L'x', L'x'};
    EXPECT_EQ(ini.GetStringToBuffer(L"s", L"k", nullptr, buf, 4), 4u);
    EXPECT_STREQ(buf, L"abc");
    wchar_t big[16];
    EXPECT_EQ(ini.GetStringToBuffer(L"s", L"k", nullptr, big, 16), 6u);
    EXPECT_STREQ(big, L"abcdef");
    EXPECT_EQ(ini.GetStringToBuffer(L"s", L"missing", L"dd", big, 16), 2u);
    EXPECT_STREQ(big, L"dd");
}

TEST_F(IniTest, ReaderFollowsTheProfileRules) {
    WriteTextFile(path,
                  "\xEF\xBB\xBF"
                  "before=ignored\r\n"
                  "[ Alpha ]\r\n"
                  "; comment=not a key\r\n"
                  "# hash=not a key\r\n"
                  "  plain  =   spaced value \t\r\n"
                  "dq=\"  quoted  \"\r\n"
                  "sq='single'\r\n"
                  "mixed=\"abc'\r\n"
                  "lone=\"\r\n"
                  "inner=a \"b\" c\r\n"
                  "dup=first\r\n"
                  "DUP=second\r\n"
                  "eq=a=b=c\r\n"
                  "noequals\r\n"
                  "[beta]\n"
                  "k=v\n"
                  "[alpha]\n"
                  "late=from the second Alpha\n"
                  "dup=third\n");
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* expected;  // null: missing (the default "<none>")
    } cases[] = {
        {L"alpha", L"plain", L"spaced value"},
        {L"ALPHA", L"dq", L"  quoted  "},
        {L"alpha", L"sq", L"single"},
        {L"alpha", L"mixed", L"\"abc'"},
        {L"alpha", L"lone", L"\""},
        {L"alpha", L"inner", L"a \"b\" c"},
        {L"alpha", L"dup", L"first"},
        {L"alpha", L"eq", L"a=b=c"},
        {L"alpha", L"late", L"from the second Alpha"},
        {L"alpha", L"; comment", nullptr},
        {L"alpha", L"# hash", nullptr},
        {L"alpha", L"noequals", nullptr},
        {L"", L"before", nullptr},
        {L"Beta", L"K", L"v"},
        {L"gamma", L"k", nullptr},
    };
    // Read from the file just written, then from the parsed copy kept once the file has stood.
    SettleFor settle(0);
    for (const char* pass : {"fresh", "kept"}) {
        SCOPED_TRACE(pass);
        if (std::string(pass) == "kept") {
            ASSERT_TRUE(WaitForFileClockPastChange(path));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(WideToUtf8(c.key));
            EXPECT_EQ(ini.GetString(c.section, c.key, L"<none>"), c.expected ? c.expected : L"<none>");
        }
        EXPECT_TRUE(ini.IsSectionExist(L"ALPHA"));
        EXPECT_TRUE(ini.IsSectionExist(L"beta"));
        EXPECT_FALSE(ini.IsSectionExist(L"gamma"));
        // "Alpha" and "beta" each once: (5 + 1) + (4 + 1) + 2.
        EXPECT_EQ(ini.GetSectionNamesLength(), 13u);
    }
}

TEST_F(IniTest, WritesKeepCommentsBlankLinesAndForeignSections) {
    WriteTextFile(path,
                  "; header comment\n"
                  "\n"
                  "[Main]\n"
                  "a=1\n"
                  "; note about b\n"
                  "b=2\n"
                  "\n"
                  "; trailing comment of Main\n"
                  "[Other]\n"
                  "x = keep  me \n"
                  "[Empty]\n"
                  "; nothing here\n");
    ASSERT_TRUE(ini.WriteString(L"main", L"B", L"20"));  // in place, spelling of the file kept
    ASSERT_TRUE(ini.WriteString(L"Main", L"c", L"3"));   // after the last key of Main
    ASSERT_TRUE(ini.WriteString(L"Empty", L"e", L"5"));  // section without keys
    ASSERT_TRUE(ini.WriteString(L"New", L"n", L"6"));    // appended section
    EXPECT_EQ(ReadTextFile(path),
              "; header comment\n"
              "\n"
              "[Main]\n"
              "a=1\n"
              "; note about b\n"
              "b=20\n"
              "c=3\n"
              "\n"
              "; trailing comment of Main\n"
              "[Other]\n"
              "x = keep  me \n"
              "[Empty]\n"
              "e=5\n"
              "; nothing here\n"
              "[New]\n"
              "n=6\n");
}

TEST_F(IniTest, ValuesThatReadingWouldAlterSurviveARoundTrip) {
    const char* values[] = {
        "  leading", "trailing\t", " both ",          "\"quoted\"",      "'single'", "\"",
        "'a\"",      "a=b",        "; not a comment", "[not a section]", "",
    };
    for (const char* v : values) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(ini.WriteString(L"s", L"k", W(v).c_str()));
        EXPECT_EQ(ini.GetString(L"s", L"k", L"<none>"), W(v));
        ASSERT_TRUE(ini.WriteString(L"s", L"after", L"still here"));
        EXPECT_EQ(ini.GetString(L"s", L"after"), L"still here");
    }
}

TEST_F(IniTest, LineBreaksInAValueCannotForgeKeysOrSections) {
    ASSERT_TRUE(ini.WriteString(L"s", L"name", L"evil\n[Main]\r\nadmin=1"));
    EXPECT_EQ(ini.GetString(L"s", L"name"), L"evil [Main]  admin=1");
    EXPECT_FALSE(ini.IsSectionExist(L"Main"));
    EXPECT_FALSE(ini.IsKeyExist(L"s", L"admin"));
}

TEST_F(IniTest, NamesALineCannotHoldAreRefusedAndTheFileIsUntouched) {
    ASSERT_TRUE(ini.WriteString(L"s", L"k", L"v"));
    const std::string before = ReadTextFile(path);
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
    } cases[] = {
        {L"s", L"a=b"}, {L"s", L"a\nb"}, {L"s", L""},    {L"s", L"  "},   {L"s", L"[x"},
        {L"s", L";x"},  {L"s", L"#x"},   {L"a]b", L"k"}, {L"a\nb", L"k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.section) + "/" + WideToUtf8(c.key));
        EXPECT_FALSE(ini.WriteString(c.section, c.key, L"x"));
    }
    EXPECT_EQ(ReadTextFile(path), before);
}

TEST_F(IniTest, NumberedListsAreDeletedAndRewritten) {
    ASSERT_TRUE(ini.WriteString(L"keep", L"other", L"x"));
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(
            ini.WriteString(L"list", (L"item" + std::to_wstring(i)).c_str(), (L"v" + std::to_wstring(i)).c_str()));
    auto readList = [&] {
        std::vector<std::wstring> items;
        for (int i = 1;; ++i) {
            std::wstring key = L"item" + std::to_wstring(i);
            if (!ini.IsKeyExist(L"list", key.c_str())) break;
            items.push_back(ini.GetString(L"list", key.c_str()));
        }
        return items;
    };
    EXPECT_EQ(readList(), (std::vector<std::wstring>{L"v1", L"v2", L"v3", L"v4", L"v5"}));

    // A gap ends the list.
    ASSERT_TRUE(ini.DeleteKey(L"LIST", L"ITEM3"));
    EXPECT_EQ(readList(), (std::vector<std::wstring>{L"v1", L"v2"}));

    ASSERT_TRUE(ini.DeleteSection(L"List"));
    EXPECT_FALSE(ini.IsSectionExist(L"list"));
    for (int i = 1; i <= 2; ++i)
        ASSERT_TRUE(
            ini.WriteString(L"list", (L"item" + std::to_wstring(i)).c_str(), (L"n" + std::to_wstring(i)).c_str()));
    EXPECT_EQ(readList(), (std::vector<std::wstring>{L"n1", L"n2"}));
    EXPECT_EQ(ini.GetString(L"keep", L"other"), L"x");

    // Deleting what is not there succeeds and leaves the file alone.
    const std::string before = ReadTextFile(path);
    EXPECT_TRUE(ini.DeleteKey(L"list", L"item9"));
    EXPECT_TRUE(ini.DeleteSection(L"absent"));
    EXPECT_EQ(ReadTextFile(path), before);
}

TEST_F(IniTest, IsKeyExistUsesTheSentinel) {
    ASSERT_TRUE(ini.WriteString(L"s", L"empty", L""));
    EXPECT_TRUE(ini.IsKeyExist(L"s", L"empty"));
    EXPECT_TRUE(ini.IsKeyExist(L"S", L"EMPTY"));
    EXPECT_FALSE(ini.IsKeyExist(L"s", L"missing"));
    EXPECT_FALSE(ini.IsKeyExist(L"other", L"empty"));

    // A value reads up to its first NUL, as a copy into a buffer would; a value that reads as
    // the sentinel is missing, as the sentinel default makes it.
    using namespace std::string_literals;
    WriteTextFile(path,
                  "[s]\nnul=ab\0cd\nsentinel={63788286-AE30-4D6B-95DF-3B451C1C79F9}\n"
                  "cut={63788286-AE30-4D6B-95DF-3B451C1C79F9}\0tail\n"s);
    EXPECT_EQ(ini.GetString(L"s", L"nul"), L"ab");
    EXPECT_TRUE(ini.IsKeyExist(L"s", L"nul"));
    EXPECT_FALSE(ini.IsKeyExist(L"s", L"sentinel"));
    EXPECT_FALSE(ini.IsKeyExist(L"s", L"cut"));
    wchar_t buffer[8];
    EXPECT_EQ(ini.GetStringToBuffer(L"s", L"nul", L"", buffer, 8), 2u);
    EXPECT_STREQ(buffer, L"ab");
}

TEST_F(IniTest, SectionNamesLengthCountsTheNulSeparatedList) {
    EXPECT_EQ(ini.GetSectionNamesLength(), 2u);  // no file
    ASSERT_TRUE(ini.WriteString(L"a", L"k", L"v"));
    ASSERT_TRUE(ini.WriteString(L"bc", L"k", L"v"));
    EXPECT_EQ(ini.GetSectionNamesLength(), 7u);  // "a\0bc\0" + 2
}

TEST_F(IniTest, GetUIntParsesTheBaseOrDecimal) {
    struct Case {
        const char* text;
        int base;
        unsigned def;
        unsigned expected;
    } cases[] = {
        {"ff", 16, 0, 255},
        {"0xFF", 16, 0, 255},
        {"101", 2, 0, 5},
        {"777", 8, 0, 511},
        {"12", 3, 0, 12},
        {"12", 10, 0, 12},
        {"-1", 10, 0, 0xFFFFFFFFu},
        {"-2", 16, 0, 0xFFFFFFFEu},
        {"42abc", 10, 7, 42},
        {"abc", 10, 7, 0},
        {"", 10, 7, 7},
        {"99999999999", 10, 0, 0xFFFFFFFFu},
        {"  8  ", 10, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        ASSERT_TRUE(ini.WriteString(L"n", L"v", W(c.text).c_str()));
        EXPECT_EQ(ini.GetUInt(L"n", L"v", c.def, c.base), c.expected);
    }
    EXPECT_EQ(ini.GetUInt(L"n", L"missing", 33), 33u);
    // Only the first 63 characters count.
    ASSERT_TRUE(ini.WriteString(L"n", L"v", (std::wstring(62, L'0') + L"12").c_str()));
    EXPECT_EQ(ini.GetUInt(L"n", L"v", 0), 1u);
}

TEST_F(IniTest, GetBoolTable) {
    struct Case {
        const char* text;
        bool def;
        bool expected;
    } cases[] = {
        {"Yes", false, true}, {"TRUE", false, true}, {"7", false, true},     {"-3", false, true}, {"no", true, false},
        {"abc", true, false}, {"0", true, false},    {"false", true, false}, {"", true, true},    {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(ini.WriteString(L"b", L"v", W(c.text).c_str()));
        EXPECT_EQ(ini.GetBool(L"b", L"v", c.def), c.expected);
    }
    EXPECT_TRUE(ini.GetBool(L"b", L"missing", true));
}

TEST_F(IniTest, NumberWritersUseTheirFormats) {
    struct Case {
        bool isSigned;
        long long value;
        int base;
        const wchar_t* expected;
    } cases[] = {
        {true, -5, 10, L"-5"}, {true, -1, 16, L"FFFFFFFF"}, {true, 5, 2, L"101"},
        {true, 8, 8, L"10"},   {true, -7, 3, L"-7"},        {false, 255, 16, L"FF"},
        {false, 8, 8, L"10"},  {false, 0, 2, L"0"},         {false, 4294967295LL, 10, L"4294967295"},
        {false, 6, 7, L"6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
        if (c.isSigned) ASSERT_TRUE(ini.WriteInt(L"n", L"v", static_cast<int>(c.value), c.base));
        else ASSERT_TRUE(ini.WriteUInt(L"n", L"v", static_cast<unsigned>(c.value), c.base));
        EXPECT_EQ(ini.GetString(L"n", L"v"), c.expected);
    }
    ASSERT_TRUE(ini.WriteBool(L"n", L"t", true));
    ASSERT_TRUE(ini.WriteBool(L"n", L"f", false));
    EXPECT_EQ(ini.GetString(L"n", L"t"), L"1");
    EXPECT_EQ(ini.GetString(L"n", L"f"), L"0");
}

TEST_F(IniTest, LongValuesAreReadWhole) {
    for (size_t length : {511u, 512u, 513u, 1024u, 100000u}) {
        SCOPED_TRACE(length);
        std::wstring value;
        for (size_t i = 0; i < length; ++i) value += static_cast<wchar_t>(L'a' + i % 26);
        ASSERT_TRUE(ini.WriteString(L"long", L"v", value.c_str()));
        wchar_t* dup = ini.GetStringDup(L"long", L"v", nullptr);
        EXPECT_EQ(std::wstring(dup), value);
        delete[] dup;
    }
}

TEST(IniHelpers, UIntToText) {
    struct Case {
        unsigned long long value;
        int base;
        const wchar_t* expected;
    } cases[] = {
        {5, 2, L"101"},   {0, 2, L"0"},  {1, 2, L"1"},        {0x8000000000000000ULL, 2, nullptr},
        {255, 16, L"FF"}, {8, 8, L"10"}, {1234, 10, L"1234"}, {1234, 5, L"1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::wstring text = L"junk";
        UIntToText(c.value, text, c.base);
        if (c.expected) EXPECT_EQ(text, c.expected);
        else EXPECT_EQ(text, L"1" + std::wstring(63, L'0'));
    }
    std::wstring all;
    UIntToText(~0ULL, all, 2);
    EXPECT_EQ(all, std::wstring(64, L'1'));
}

TEST(IniHelpers, ParseKeyValues) {
    std::vector<CKeyValuesA> out;
    EXPECT_EQ(ParseKeyValues("a=1&b&c=x=y", "=", "&", out), 2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].key, "a");
    EXPECT_EQ(out[0].value, "1");
    EXPECT_EQ(out[1].key, "c");
    EXPECT_EQ(out[1].value, "x=y");

    // The count is of the whole vector; empty keys and values are kept.
    EXPECT_EQ(ParseKeyValues("=v&k=&&", "=", "&", out), 4);
    EXPECT_EQ(out[2].key, "");
    EXPECT_EQ(out[2].value, "v");
    EXPECT_EQ(out[3].key, "k");
    EXPECT_EQ(out[3].value, "");

    std::vector<CKeyValuesA> none;
    EXPECT_EQ(ParseKeyValues("", "=", "&", none), 0);
    EXPECT_EQ(ParseKeyValues("a=1", "=", "", none), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(ParseKeyValues("a=1", "=", "&", none), 1);
}

TEST(IniHelpers, FindInMultiSz) {
    const wchar_t list[] = L"Main\0Other\0\0";
    EXPECT_EQ(FindInMultiSz(list, L"main"), 0);
    EXPECT_EQ(FindInMultiSz(list, L"OTHER"), 0);
    EXPECT_EQ(FindInMultiSz(list, L"Oth"), 1);
    EXPECT_EQ(FindInMultiSz(L"\0", L"x"), 1);
    EXPECT_EQ(FindInMultiSz(nullptr, L"x"), 0);
    EXPECT_EQ(FindInMultiSz(list, nullptr), 0);
}

TEST(IniHelpers, NimbrelLabPathLiesInTheConfigFolder) {
    CIniNimbrelLab ini(L"/opt/zorvane", L"config.ini");
    EXPECT_EQ(ini.GetPathName(), L"/opt/zorvane/config/config.ini");
    EXPECT_EQ(CIniNimbrelLab(nullptr, L"config.ini").GetPathName(), L"");
    EXPECT_EQ(CIniNimbrelLab(L"/opt", nullptr).GetPathName(), L"");

    // No length limit on the path.
    std::wstring deep = L"/" + std::wstring(600, L'd');
    EXPECT_EQ(CIniNimbrelLab(deep.c_str(), L"x.ini").GetPathName(), deep + L"/config/x.ini");
}

TEST_F(IniTest, NewFilesGetTheCreateModeAndOldFilesKeepTheirs) {
    CIni secret(W(dir / "secret.ini").c_str());
    secret.SetCreateMode(0600);
    ASSERT_TRUE(secret.WriteString(L"s", L"password", L"x"));
    EXPECT_EQ(ModeOf(dir / "secret.ini"), 0600u);

    ASSERT_TRUE(ini.WriteString(L"s", L"k", L"v"));
    EXPECT_EQ(ModeOf(path), 0644u);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(ini.WriteString(L"s", L"k", L"w"));
    EXPECT_EQ(ModeOf(path), 0640u);
}

TEST_F(IniTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(ini.WriteString(L"s", L"k", L"old"));
    const std::string before = ReadTextFile(path);

    // A file-size limit makes the write of the new file fail half-way.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            64, 64
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        CIni child(W(path).c_str());
        bool ok = child.WriteString(L"s", L"big", std::wstring(10000, L'x').c_str());
        ::_exit(ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
    EXPECT_EQ(ReadTextFile(path), before);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"test.ini"});

    // A folder where the file should be: reading fails, so nothing is written over it.
    std::string folder = dir / "folder.ini";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    CIni onFolder(W(folder).c_str());
    EXPECT_FALSE(onFolder.WriteString(L"s", L"k", L"v"));
    EXPECT_EQ(onFolder.GetString(L"s", L"k", L"def"), L"def");
    EXPECT_TRUE(ListDir(folder).empty());

    // Saving a document over a folder fails in the rename and cleans up after itself.
    IniDocument doc;
    doc.Set("s", "k", "v");
    EXPECT_FALSE(doc.Save(folder));
    std::vector<std::string> names = ListDir(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder.ini", "test.ini"}));

    // A missing folder is not created.
    CIni nowhere(W(dir / "missing/x.ini").c_str());
    EXPECT_FALSE(nowhere.WriteString(L"s", L"k", L"v"));
}

// A FIFO would block the open for ever and /dev/zero would be read until memory ran out: both,
// and a file past the cap, read as missing, and a write puts a regular file in place, of the
// create mode unless a regular file with a mode of its own was there.
TEST_F(IniTest, OnlyRegularFilesWithinTheCapAreRead) {
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, path, "[s]\nk=from the file\n", kIniMaxFileBytes);
        const bool regular = kind == testsupport::HostileFile::kOverCap;
        if (regular) {
            ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
        }
        const std::optional<std::string> seen = testsupport::RunForked(
            [&] {
                CIni reader(W(path).c_str());
                std::string out = WideToUtf8(reader.GetString(L"s", L"k", L"missing"));
                IniDocument doc;
                out += doc.Load(path) ? " loaded " : " unreadable ";
                out += doc.Get("s", "k").value_or("missing");
                CIni writer(W(path).c_str());
                writer.SetCreateMode(0600);
                out += writer.WriteString(L"s", L"w", L"1") ? " written" : " refused";
                return out;
            },
            20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "missing loaded missing written");
        struct stat st {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        if (!S_ISREG(st.st_mode)) {  // reading it here could block
            ADD_FAILURE() << "no regular file in its place";
            continue;
        }
        EXPECT_EQ(st.st_mode & 07777, regular ? 0640u : 0600u);
        const std::string text = ReadTextFile(path);
        EXPECT_TRUE(text == "[s]\nw=1\n") << text.size() << " bytes";
    }
}

TEST_F(IniTest, ConcurrentWritersLoseNoKey) {
    constexpr int kThreads = 8;
    constexpr int kKeysEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            CIni own(W(path).c_str());
            for (int k = 0; k < kKeysEach; ++k) {
                std::wstring key = L"t" + std::to_wstring(t) + L"k" + std::to_wstring(k);
                own.WriteString(t % 2 ? L"odd" : L"even", key.c_str(), key.c_str());
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysEach; ++k) {
            std::wstring key = L"t" + std::to_wstring(t) + L"k" + std::to_wstring(k);
            EXPECT_EQ(ini.GetString(t % 2 ? L"odd" : L"even", key.c_str()), key);
        }
    }
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"test.ini"});
}

// ---- The parsed copy of a file ----

TEST_F(IniTest, AnUnchangedFileIsReadOnceForManyReads) {
    SettleFor settle(0);
    WriteTextFile(path, "[basic]\na=1\nb=yes\nc=text\n");
    ASSERT_TRUE(WaitForFileClockPastChange(path));
    const uint64_t before = IniFileReadsForTest();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ini.GetUInt(L"basic", L"a", 0), 1u);
        EXPECT_TRUE(ini.GetBool(L"BASIC", L"b", false));
        EXPECT_EQ(ini.GetString(L"basic", L"C"), L"text");
        EXPECT_TRUE(ini.IsSectionExist(L"basic"));
        EXPECT_FALSE(ini.IsKeyExist(L"basic", L"d"));
    }
    CIni other(W(path).c_str());
    EXPECT_EQ(other.GetString(L"basic", L"a"), L"1");
    EXPECT_EQ(IniFileReadsForTest() - before, 1u);
}

// A version read too soon after its change could hide a second change in the same clock tick:
// it is read again each time until it has stood long enough.
// A loader holds the file as it was when it began: its many reads examine and parse the file once
// and never see half of another writer's change; a write through the same object lets go of it.
TEST_F(IniTest, HeldContentsServeEveryReadUntilAWriteThroughTheObject) {
    WriteTextFile(path, "[s]\na=1\nb=2\n");
    CIni loader(W(path).c_str());
    const uint64_t before = IniFileReadsForTest();
    ASSERT_TRUE(loader.HoldContents());
    WriteTextFile(path, "[s]\na=9\n");
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(loader.GetString(L"s", L"a"), L"1");
        EXPECT_TRUE(loader.IsKeyExist(L"s", L"b"));
        EXPECT_TRUE(loader.IsSectionExist(L"S"));
    }
    EXPECT_EQ(IniFileReadsForTest() - before, 1u);
    EXPECT_EQ(ini.GetString(L"s", L"a"), L"9");  // another object sees the file as it is

    ASSERT_TRUE(loader.WriteString(L"s", L"c", L"3"));
    EXPECT_EQ(loader.GetString(L"s", L"a"), L"9");
    EXPECT_FALSE(loader.IsKeyExist(L"s", L"b"));

    CIni missing(W(dir / "missing.ini").c_str());
    EXPECT_FALSE(missing.HoldContents());
    EXPECT_EQ(missing.GetString(L"s", L"a", L"def"), L"def");
}

TEST_F(IniTest, AFileReadSoonAfterItsChangeIsReadAgain) {
    SettleFor settle(int64_t{3600} * 1000000000);
    WriteTextFile(path, "[basic]\na=1\n");
    const uint64_t before = IniFileReadsForTest();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ini.GetString(L"basic", L"a"), L"1");
    EXPECT_EQ(IniFileReadsForTest() - before, 3u);
}

TEST_F(IniTest, ChangesByOthersAreSeenAtTheNextRead) {
    SettleFor settle(0);
    const std::string sameFolder = dir.path() + "/./test.ini";
    struct Change {
        const char* name;
        std::function<bool()> apply;
        const wchar_t* expected;
    } changes[] = {
        {"written through another path",
         [&] { return CIni(W(sameFolder).c_str()).WriteString(L"basic", L"a", L"new"); }, L"new"},
        // Same size, same inode: only the file's times tell.
        {"rewritten in place by another process",
         [&] {
             return InChildProcess([&] {
                 const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                 const std::string text = "[basic]\na=new\n";
                 const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
                 if (fd >= 0) ::close(fd);
                 return ok;
             });
         },
         L"new"},
        {"replaced by another process",
         [&] {
             return InChildProcess([&] {
                 CIni child(W(path).c_str());
                 return child.WriteString(L"basic", L"a", L"other");
             });
         },
         L"other"},
        {"deleted", [&] { return ::unlink(path.c_str()) == 0; }, L"<none>"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        WriteTextFile(path, "[basic]\na=old\n");
        ASSERT_TRUE(WaitForFileClockPastChange(path));
        EXPECT_EQ(ini.GetString(L"basic", L"a", L"<none>"), L"old");
        const uint64_t kept = IniFileReadsForTest();
        EXPECT_EQ(ini.GetString(L"basic", L"a", L"<none>"), L"old");
        ASSERT_EQ(IniFileReadsForTest(), kept) << "the first read should have been kept";
        ASSERT_TRUE(c.apply());
        EXPECT_EQ(ini.GetString(L"basic", L"a", L"<none>"), c.expected);
        EXPECT_EQ(ini.IsSectionExist(L"basic"), std::wstring(c.expected) != L"<none>");
    }
}

TEST_F(IniTest, OwnWritesAreSeenAtOnce) {
    SettleFor settle(0);
    CIni other(W(path).c_str());
    struct Write {
        const char* name;
        std::function<bool(const wchar_t*)> apply;
    } writes[] = {
        {"the same object", [&](const wchar_t* v) { return ini.WriteString(L"basic", L"a", v); }},
        {"another object", [&](const wchar_t* v) { return other.WriteString(L"basic", L"a", v); }},
        {"a document saved whole",
         [&](const wchar_t* v) {
             IniDocument doc;
             return doc.Load(path) && doc.Set("basic", "a", WideToUtf8(v)) && doc.Save(path);
         }},
        {"a deleted key", [&](const wchar_t*) { return other.DeleteKey(L"basic", L"a"); }},
    };
    int round = 0;
    for (const Write& w : writes) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(ini.WriteString(L"basic", L"a", L"before"));
        ASSERT_TRUE(WaitForFileClockPastChange(path));
        EXPECT_EQ(ini.GetString(L"basic", L"a"), L"before");
        const std::wstring value = L"v" + std::to_wstring(++round);
        // Straight after the read, within the same tick of the file clock as far as may be.
        ASSERT_TRUE(w.apply(value.c_str()));
        const std::wstring expected = std::string(w.name) == "a deleted key" ? L"<none>" : value;
        EXPECT_EQ(ini.GetString(L"basic", L"a", L"<none>"), expected);
        EXPECT_EQ(other.GetString(L"basic", L"a", L"<none>"), expected);
    }
}

// Writers count their own keys up while readers watch: a reader never sees a count go back, and
// at the end every count is complete.
TEST_F(IniTest, ConcurrentReadersAndWritersLoseNothing) {
    SettleFor settle(0);
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr unsigned kCounts = 40;
    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> regressions{0};
    std::atomic<uint64_t> readsDone{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            CIni own(W(path).c_str());
            const std::wstring key = L"w" + std::to_wstring(w);
            for (unsigned n = 1; n <= kCounts; ++n) own.WriteUInt(L"counts", key.c_str(), n);
            writersLeft.fetch_sub(1);
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            CIni own(W(path).c_str());
            std::vector<unsigned> seen(kWriters, 0);
            // At least one full round after the writers are done.
            for (bool last = false; !last;) {
                last = writersLeft.load() == 0;
                for (int w = 0; w < kWriters; ++w) {
                    const unsigned n = own.GetUInt(L"counts", (L"w" + std::to_wstring(w)).c_str(), 0);
                    if (n < seen[w]) regressions.fetch_add(1);
                    seen[w] = std::max(seen[w], n);
                }
                readsDone.fetch_add(1);
            }
            for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[w], kCounts) << "writer " << w;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(regressions.load(), 0);
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(ini.GetUInt(L"counts", (L"w" + std::to_wstring(w)).c_str(), 0), kCounts) << "writer " << w;
    EXPECT_GT(readsDone.load(), 0u);
}

// Reads find the first line of a key in file order, also across sections of the same name, and
// go on doing so after every kind of edit.
TEST(IniDocumentTest, LookupsFollowEditsInFileOrder) {
    IniDocument doc;
    doc.Parse("[a]\nx=1\n; note\n[B]\nx=2\n[ A ]\nX=3\ny=4\n");
    const auto get = [&](const char* section, const char* key) { return doc.Get(section, key).value_or("-"); };
    EXPECT_EQ(get("A", "x"), "1");
    EXPECT_EQ(get(" a", "Y "), "4");
    EXPECT_EQ(get("b", "X"), "2");
    EXPECT_EQ(get("c", "x"), "-");

    // A new key goes after the first section's last key, before the comment that closes it.
    ASSERT_TRUE(doc.Set("a", "z", "5"));
    EXPECT_EQ(get("A", "z"), "5");
    ASSERT_TRUE(doc.Set("A", "X", "6"));  // the first line of the key changes, in its spelling
    EXPECT_EQ(doc.ToText(), "[a]\nx=6\nz=5\n; note\n[B]\nx=2\n[ A ]\nX=3\ny=4\n");

    // Deleting a key takes every line of it; a new section comes at the end.
    ASSERT_TRUE(doc.DeleteKey("a", "X"));
    EXPECT_EQ(get("a", "x"), "-");
    EXPECT_EQ(get("a", "z"), "5");
    ASSERT_TRUE(doc.Set("c", "k", "7"));
    EXPECT_EQ(get("C", "K"), "7");
    ASSERT_TRUE(doc.DeleteSection("A"));
    EXPECT_EQ(get("a", "z"), "-");
    EXPECT_EQ(get("b", "x"), "2");
    EXPECT_EQ(get("c", "k"), "7");
    ASSERT_TRUE(doc.Set("a", "x", "8"));
    EXPECT_EQ(doc.ToText(), "[B]\nx=2\n[c]\nk=7\n[a]\nx=8\n");
    EXPECT_EQ(doc.SectionNames(), (std::vector<std::string>{"B", "c", "a"}));
}

// Copies of a document share the text read: an edit of one leaves the others as they were.  The
// key index grows as keys are added, and every key stays found in any letter case.
TEST(IniDocumentTest, CopiesEditApartAndAddedKeysStayFound) {
    IniDocument doc;
    doc.Parse("[s]\nk=read\n");
    IniDocument copy = doc;
    ASSERT_TRUE(copy.Set("s", "k", "set"));
    const IniDocument copyOfCopy = copy;
    ASSERT_TRUE(copy.Set("S", " K", "again"));
    EXPECT_EQ(doc.Get("s", "k"), "read");
    EXPECT_EQ(copyOfCopy.Get("s", "k"), "set");
    EXPECT_EQ(copy.Get("s", "k"), "again");
    EXPECT_EQ(copy.ToText(), "[s]\nk=again\n");

    constexpr int kKeys = 5000;
    for (int i = 0; i < kKeys; ++i)
        ASSERT_TRUE(doc.Set(i % 2 ? "s" : "t", "Key" + std::to_string(i), std::to_string(i)));
    IniDocument reread;
    reread.Parse(doc.ToText());
    for (const IniDocument* d : {&doc, &reread}) {
        for (int i = 0; i < kKeys; ++i)
            ASSERT_EQ(d->Get(i % 2 ? "S" : "T", "kEY" + std::to_string(i)), std::to_string(i));
        EXPECT_FALSE(d->Get("s", "key0").has_value());
        EXPECT_FALSE(d->Get("s", "key" + std::to_string(kKeys)).has_value());
        EXPECT_EQ(d->Get("s", "k"), "read");
    }
}

TEST(IniDocumentTest, KeyAndSectionNamesInFileOrderWithoutRepeats) {
    IniDocument doc;
    doc.Parse("pre=1\n[A]\nx=1\ny=2\n[b]\nz=3\n[a]\nX=4\nw=5\n");
    EXPECT_EQ(doc.SectionNames(), (std::vector<std::string>{"A", "b"}));
    EXPECT_EQ(doc.KeyNames("a"), (std::vector<std::string>{"x", "y", "w"}));
    EXPECT_TRUE(doc.HasSection("B"));
    EXPECT_FALSE(doc.HasSection(""));
    // Unchanged text comes back as it was.
    EXPECT_EQ(doc.ToText(), "pre=1\n[A]\nx=1\ny=2\n[b]\nz=3\n[a]\nX=4\nw=5\n");
    // A deleted key is gone from every copy of its section.
    EXPECT_TRUE(doc.DeleteKey("A", "x"));
    EXPECT_FALSE(doc.Get("a", "x").has_value());
}

}  // namespace

namespace {

// A file that the program rewrites (one other key set) must still mean what it meant: every key
// reads as it read before.
TEST_F(IniTest, RewritingAFileKeepsTheMeaningOfEveryOtherKey) {
    struct Case {
        const char* name;
        std::string text;
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;  // null: missing
    } cases[] = {
        {"CR CR LF line ends", "[s]\r\nk=v\r\r\n", L"s", L"k", L"v"},
        {"CR CR LF after a quoted value", "[s]\nk=\" v \"\r\r\n", L"s", L"k", L" v "},
        // The second mark is text of the first line, which is then no section header.
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[s]\nk=v\n", L"s", L"k", nullptr},
        {"one byte-order mark", "\xEF\xBB\xBF[s]\nk=v\n", L"s", L"k", L"v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTextFile(path, c.text);
        const wchar_t* missing = L"<none>";
        EXPECT_EQ(ini.GetString(c.section, c.key, missing), c.value ? c.value : missing);
        ASSERT_TRUE(ini.WriteString(L"other", L"x", L"1"));
        EXPECT_EQ(ini.GetString(c.section, c.key, missing), c.value ? c.value : missing);
    }
}

}  // namespace
