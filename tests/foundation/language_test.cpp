#include "foundation/language.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/ini.h"
#include "foundation/lock.h"
#include "foundation/text.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

using testsupport::TempDir;
using testsupport::WriteTextFile;

struct Expected {
    std::wstring name;
    uint32_t lcid;
    int selected;
};

struct ListCase {
    const char* what;
    std::string ini;
    std::vector<Expected> entries;
    int selectedIndex;  // index GetSelectedLanguage must point at
};

class LanguageListTest : public ::testing::Test {
protected:
    int Load(const std::string& ini) {
        WriteTextFile(dir_ / "config/language.ini", ini);
        return LoadLanguageList(Utf8ToWide(dir_.path()));
    }
    TempDir dir_;
};

void ExpectList(const std::vector<Expected>& expected, int selectedIndex) {
    ScopedLock guard(&g_languageListLock);
    ASSERT_EQ(g_languageList.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::wstring(g_languageList[i].name), expected[i].name);
        EXPECT_EQ(g_languageList[i].lcid, expected[i].lcid);
        EXPECT_EQ(g_languageList[i].selected, expected[i].selected);
    }
    EXPECT_EQ(GetSelectedLanguage(), &g_languageList.at(selectedIndex));
}

TEST_F(LanguageListTest, ReadsEntriesAndSkipsUnusableOnes) {
    const std::wstring automatic = L"Automatically assign lanaguage";
    const ListCase cases[] = {
        {"selected entry in file order",
         "[basic]\nselected=2\nlang1=English,1033\nlang2=简体中文,2052\nlang3=Deutsch,1031\n",
         {{L"English", 1033, 0}, {L"简体中文", 2052, 1}, {L"Deutsch", 1031, 0}},
         1},
        {"selected points at an empty value",
         "[basic]\nselected=2\nlang1=English,1033\nlang2=\nlang3=Deutsch,1031\n",
         {{L"English", 1033, 0}, {L"Deutsch", 1031, 0}},
         0},
        {"selected points at a value without comma",
         "[basic]\nselected=2\nlang1=English,1033\nlang2=Deutsch\nlang3=Deutsch,1031\n",
         {{L"English", 1033, 0}, {L"Deutsch", 1031, 0}},
         0},
        {"selected points at a value with an empty part",
         "[basic]\nselected=3\nlang1=English,1033\nlang2=Deutsch,1031\nlang3=Français, \n",
         {{L"English", 1033, 0}, {L"Deutsch", 1031, 0}},
         0},
        {"two commas make three parts",
         "[basic]\nselected=1\nlang1=Deutsch,Österreich,3079\nlang2=Deutsch,1031\n",
         {{L"Deutsch", 1031, 0}},
         0},
        {"spaces around both parts are trimmed",
         "[basic]\nselected=1\nlang1=  Deutsch  ,  1031  \n",
         {{L"Deutsch", 1031, 1}},
         0},
        {"an LCID that is no number is the user default",
         "[basic]\nselected=2\nlang1=Klingon,tlh\nlang2=Deutsch,1031xyz\n",
         {{L"Klingon", 0, 0}, {L"Deutsch", 1031, 1}},
         1},
        {"missing selected means the first",
         "[basic]\nlang1=English,1033\nlang2=Deutsch,1031\n",
         {{L"English", 1033, 1}, {L"Deutsch", 1031, 0}},
         0},
        {"empty selected means the first",
         "[basic]\nselected=\nlang1=English,1033\nlang2=Deutsch,1031\n",
         {{L"English", 1033, 1}, {L"Deutsch", 1031, 0}},
         0},
        {"selected that is no number selects nothing",
         "[basic]\nselected=two\nlang1=English,1033\nlang2=Deutsch,1031\n",
         {{L"English", 1033, 0}, {L"Deutsch", 1031, 0}},
         0},
        {"reading stops at the first missing number",
         "[basic]\nselected=3\nlang1=English,1033\nlang3=Deutsch,1031\n",
         {{L"English", 1033, 0}},
         0},
        {"no usable entry gives the automatic entry",
         "[basic]\nselected=1\nlang1=English\nlang2=,1033\n",
         {{automatic, 0, 1}},
         0},
        {"an empty file gives the automatic entry", "", {{automatic, 0, 1}}, 0},
        {"keys in another section are not read", "[other]\nlang1=English,1033\n", {{automatic, 0, 1}}, 0},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Load(c.ini), static_cast<int>(c.entries.size()));
        ExpectList(c.entries, c.selectedIndex);
    }
}

TEST_F(LanguageListTest, LongValuesAreCutWithoutOverrun) {
    const std::wstring longName(150, L'ä');
    // Past 499 characters the value is cut, which here drops the comma: the entry is skipped.
    const std::string tooLong(600, 'x');
    std::string ini = "[basic]\nselected=1\nlang1=" + WideToUtf8(longName) + ",1031\nlang2=" + tooLong +
                      ",1033\nlang3=" + std::string(99, 'n') + ",1049\n";
    ASSERT_EQ(Load(ini), 2);
    ExpectList({{longName.substr(0, 99), 1031, 1}, {std::wstring(99, L'n'), 1049, 0}}, 0);
}

TEST_F(LanguageListTest, MissingFileGivesNoEntries) {
    ASSERT_EQ(Load("[basic]\nlang1=English,1033\n"), 1);
    ASSERT_EQ(std::remove((dir_ / "config/language.ini").c_str()), 0);
    EXPECT_EQ(LoadLanguageList(Utf8ToWide(dir_.path())), 0);
    EXPECT_TRUE(g_languageList.empty());
    EXPECT_EQ(GetSelectedLanguage(), nullptr);
}

// A list that is no regular file, or is past the cap, is a missing list: no entries, and the
// start-up neither blocks on it nor reads it until memory runs out.
TEST_F(LanguageListTest, AListThatIsNoRegularFileOrTooLargeIsMissing) {
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, dir_ / "config/language.ini", "[basic]\nlang1=English,1033\n",
                                      kIniMaxFileBytes);
        const std::optional<std::string> seen =
            testsupport::RunForked([&] { return std::to_string(LoadLanguageList(Utf8ToWide(dir_.path()))); }, 20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "0");
    }
}

TEST(LanguageTest, EmptyMessageIdIsNotTheCatalogueHeader) {
    EXPECT_STREQ(Gettext(""), "");
    EXPECT_STREQ(Gettext(nullptr), "");
    EXPECT_STREQ(Gettext("Unkown Type"), "Unkown Type");
}

TEST(LanguageTest, LocaleNamesOfKnownIds) {
    EXPECT_STREQ(LcidToLocaleName(2052), "zh_CN");
    EXPECT_STREQ(LcidToLocaleName(3082), "es_ES");
    EXPECT_STREQ(LcidToLocaleName(1034), "es_ES");
    EXPECT_EQ(LcidToLocaleName(0), nullptr);
    EXPECT_EQ(LcidToLocaleName(9999), nullptr);
}

// gettext's domain, the locale and the environment belong to the whole process, so every test
// that changes them runs its body in a forked child.  The child reports name/value pairs.
using Report = std::map<std::string, std::string>;

Report RunInChild(const std::function<Report()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        for (const auto& [key, value] : body()) {
            out += key;
            out += '\0';
            out += value;
            out += '\0';
        }
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(2);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string in;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) in.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    Report report;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t keyEnd = in.find('\0', pos);
        size_t valueEnd = in.find('\0', keyEnd + 1);
        report[in.substr(pos, keyEnd - pos)] = in.substr(keyEnd + 1, valueEnd - keyEnd - 1);
        pos = valueEnd + 1;
    }
    return report;
}

std::string EnvOrUnset(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "(unset)";
}

void ClearLocaleEnvironment() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
}

// A program folder with German and Chinese catalogues compiled by msgfmt.
class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteCatalogue("de_DE", "Verbunden!", "Sprache automatisch wählen");
        if (IsSkipped()) return;
        WriteCatalogue("zh_CN", "已连接！", "自动选择语言");
    }

    void WriteCatalogue(const std::string& locale, const std::string& connected, const std::string& automatic) {
        std::string base = dir_ / ("lang/" + locale + "/LC_MESSAGES/tolm");
        WriteTextFile(base + ".po",
                      "msgid \"\"\nmsgstr \"\"\n"
                      "\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                      "msgid \"Connected!\"\nmsgstr \"" +
                          connected +
                          "\"\n\n"
                          "msgid \"Automatically assign lanaguage\"\nmsgstr \"" +
                          automatic +
                          "\"\n\n"
                          // Translations that would be harmful as printf formats.
                          "msgid \"Your actual proxy IP is: %s\"\nmsgstr \"IP: %s %n%x%s %% %\"\n\n"
                          "msgid \"Proxy: %s-%s:%d\"\nmsgstr \"Knoten %3$d: %2$s (%1$s) %9$s\"\n");
        std::string out = base + ".mo";
        std::string in = base + ".po";
        char* argv[] = {const_cast<char*>("msgfmt"), const_cast<char*>("-o"), out.data(), in.data(), nullptr};
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, "msgfmt", nullptr, nullptr, argv, environ);
        if (rc == ENOENT) GTEST_SKIP() << "msgfmt is not installed (package gettext)";
        ASSERT_EQ(rc, 0) << "posix_spawnp msgfmt";
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "msgfmt failed for " << in;
    }

    std::wstring Folder() const { return Utf8ToWide(dir_.path()); }

    TempDir dir_;
};

TEST_F(CatalogueTest, SelectedLanguageChoosesTheCatalogue) {
    const std::string ini =
        "[basic]\nselected=%\nlang1=Deutsch,1031\nlang2=简体中文,2052\n"
        "lang3=Unknown,9999\n";
    struct Case {
        const char* what;
        std::string ini;  // written as config/language.ini; empty: no file
        std::map<std::string, std::string> environment;
        std::string connected;  // Gettext("Connected!"); empty: depends on the machine
        std::string chinese;    // IsSimplifiedChineseLocale
        std::string language;   // LANGUAGE afterwards
    };
    auto select = [&](char n) {
        std::string text = ini;
        text[text.find('%')] = n;
        return text;
    };
    const Case cases[] = {
        {"German under the C locale", select('1'), {}, "Verbunden!", "0", "de_DE:de"},
        {"German over a user locale",
         select('1'),
         {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}},
         "Verbunden!",
         "0",
         "de_DE:de"},
        {"Chinese", select('2'), {}, "已连接！", "1", "zh_CN:zh"},
        {"an unknown id keeps the user's language",
         select('3'),
         {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de_DE"}},
         "Verbunden!",
         "0",
         "de_DE"},
        {"the automatic entry keeps the user's language",
         "[basic]\nlang1=nothing\n",
         {{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}},
         "已连接！",
         "1",
         "zh_CN"},
        // Whether the text is Chinese depends on zh_CN.UTF-8 being installed.
        {"the user's default decides Chinese",
         "[basic]\nlang1=nothing\n",
         {{"LANG", "zh_CN.UTF-8"}},
         "",
         "1",
         "(unset)"},
        {"no language list leaves the locale alone", "", {}, "Connected!", "0", "(unset)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string iniPath = dir_ / "config/language.ini";
        std::remove(iniPath.c_str());
        if (!c.ini.empty()) WriteTextFile(iniPath, c.ini);
        Report report = RunInChild([&] {
            ClearLocaleEnvironment();
            for (const auto& [name, value] : c.environment) ::setenv(name.c_str(), value.c_str(), 1);
            InitLanguage(Folder(), "tolm");
            return Report{{"connected", Gettext("Connected!")},
                          {"chinese", IsSimplifiedChineseLocale() ? "1" : "0"},
                          {"language", EnvOrUnset("LANGUAGE")}};
        });
        if (!c.connected.empty()) {
            EXPECT_EQ(report["connected"], c.connected);
        }
        EXPECT_EQ(report["chinese"], c.chinese);
        EXPECT_EQ(report["language"], c.language);
    }
}

TEST_F(CatalogueTest, TranslatesKnownIdsAndPassesOthersThrough) {
    WriteTextFile(dir_ / "config/language.ini", "[basic]\nselected=1\nlang1=Deutsch,1031\n");
    Report report = RunInChild([&] {
        ClearLocaleEnvironment();
        InitLanguage(Folder(), "tolm");
        const char* unknown = "Unkown Type";
        return Report{{"connected", Gettext("Connected!")},
                      {"automatic", Gettext("Automatically assign lanaguage")},
                      {"unknown", Gettext(unknown)},
                      {"unknownSame", Gettext(unknown) == unknown ? "1" : "0"},
                      {"empty", Gettext("")},
                      {"lcid", std::to_string(GetMessageLocale())}};
    });
    EXPECT_EQ(report["connected"], "Verbunden!");
    EXPECT_EQ(report["automatic"], "Sprache automatisch wählen");
    EXPECT_EQ(report["unknown"], "Unkown Type");
    EXPECT_EQ(report["unknownSame"], "1");
    EXPECT_EQ(report["empty"], "");
    EXPECT_EQ(report["lcid"], "1031");
}

// A translation is never a printf format: its place holders take the values, in order or by
// position, and everything else (a "%n" among it) stays text.
TEST_F(CatalogueTest, TranslatedTextsTakeValuesWithoutBeingFormats) {
    WriteTextFile(dir_ / "config/language.ini", "[basic]\nselected=1\nlang1=Deutsch,1031\n");
    Report report = RunInChild([&] {
        ClearLocaleEnvironment();
        InitLanguage(Folder(), "tolm");
        return Report{{"ip", GettextFormat("Your actual proxy IP is: %s", {"10.9.0.2"})},
                      {"proxy", GettextFormat("Proxy: %s-%s:%d", {"SOCKS5", "node.example", "1080"})},
                      {"english", GettextFormat("Login failed: %s", {"%s %n"})},
                      {"none", GettextFormat("Connected!", {"unused"})}};
    });
    EXPECT_EQ(report["ip"], "IP: 10.9.0.2 %n%x % %");
    EXPECT_EQ(report["proxy"], "Knoten 1080: node.example (SOCKS5) ");
    EXPECT_EQ(report["english"], "Login failed: %s %n");
    EXPECT_EQ(report["none"], "Verbunden!");
}

TEST_F(CatalogueTest, SwitchingBackToTheUserDefaultRestoresTheUsersLanguage) {
    WriteTextFile(dir_ / "config/language.ini", "[basic]\nselected=1\nlang1=Deutsch,1031\n");
    Report report = RunInChild([&] {
        ClearLocaleEnvironment();
        InitLanguage(Folder(), "tolm");
        Report r{{"german", Gettext("Connected!")}};
        SetMessageLocale(2052);
        r["chinese"] = Gettext("Connected!");
        r["isChinese"] = IsSimplifiedChineseLocale() ? "1" : "0";
        SetMessageLocale(0);
        r["default"] = Gettext("Connected!");
        r["language"] = EnvOrUnset("LANGUAGE");
        r["isChineseAfter"] = IsSimplifiedChineseLocale() ? "1" : "0";
        return r;
    });
    EXPECT_EQ(report["german"], "Verbunden!");
    EXPECT_EQ(report["chinese"], "已连接！");
    EXPECT_EQ(report["isChinese"], "1");
    EXPECT_EQ(report["default"], "Connected!");
    EXPECT_EQ(report["language"], "(unset)");
    EXPECT_EQ(report["isChineseAfter"], "0");
}

// A catalogue that is no regular file within the cap, in the language's own folder or in its
// territory's, leaves that language untranslated: start-up neither blocks on a FIFO nor reads a
// device until memory runs out, and the other languages keep their catalogues.
TEST_F(CatalogueTest, ALanguageWhoseCatalogueIsNoRegularFileStaysUntranslated) {
    const std::string german = dir_ / "lang/de_DE/LC_MESSAGES/tolm.mo";
    const std::string compiled = testsupport::ReadTextFile(german);
    struct Case {
        const char* folder;
        std::string ini;
        std::map<std::string, std::string> environment;
    };
    const Case cases[] = {
        {"de_DE", "[basic]\nselected=1\nlang1=Deutsch,1031\n", {}},
        {"de", "[basic]\nselected=1\nlang1=Deutsch,1031\n", {}},
        // No language chosen: the user's own German.
        {"de_DE", "[basic]\nlang1=nothing\n", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de_DE"}}},
    };
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(testsupport::HostileFileName(kind)) + " in " + c.folder + " " + c.ini);
            WriteTextFile(dir_ / "config/language.ini", c.ini);
            const std::string catalogue = dir_ / ("lang/" + std::string(c.folder) + "/LC_MESSAGES/tolm.mo");
            testsupport::PlaceHostileFile(kind, catalogue, "", kCatalogueMaxBytes);
            const std::optional<std::string> seen = testsupport::RunForked(
                [&] {
                    ClearLocaleEnvironment();
                    for (const auto& [name, value] : c.environment) ::setenv(name.c_str(), value.c_str(), 1);
                    InitLanguage(Folder(), "tolm");
                    std::string texts = Gettext("Connected!");
                    SetMessageLocale(2052);
                    texts = texts + "|" + Gettext("Connected!");
                    SetMessageLocale(1031);
                    return texts + "|" + Gettext("Connected!");
                },
                20000);
            EXPECT_EQ(seen.value_or("<hung or out of memory>"), "Connected!|已连接！|Connected!");
            ::unlink(catalogue.c_str());
            WriteTextFile(german, compiled);
        }
    }
}

}  // namespace
