#include "connect/proxy_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/text.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

class ProxyModeTest : public ::testing::Test {
protected:
    std::wstring Folder() const { return Utf8ToWide(dir_.path()); }
    std::string RulePath(const std::string& name) const { return dir_ / ("rules/" + name); }

    std::wstring WritePlain(const std::string& name, const std::string& text) {
        testsupport::WriteTextFile(RulePath(name), text);
        return Utf8ToWide(RulePath(name));
    }
    // A rule file packed in the Base64 container, as the provider ships them.
    std::wstring WritePacked(const std::string& name, const std::string& text, unsigned char version = 2) {
        std::filesystem::create_directories(dir_ / "rules");
        const std::wstring path = Utf8ToWide(RulePath(name));
        CFileBuilderCompressBase64 writer(path.c_str());
        const unsigned char bytes[4] = {version, 1, 1, 1};
        writer.SetVersion(bytes);
        EXPECT_EQ(1, writer.Open(0, 0));
        EXPECT_EQ(kDataFileOk, writer.Write(text.data(), static_cast<int>(text.size())));
        return path;
    }

    TempDir dir_;
};

std::vector<std::string> RouteTexts(const ProxyMode& mode) {
    std::vector<std::string> texts;
    for (const auto& [address, route] : mode.routes) {
        EXPECT_EQ(address, route->address);
        texts.push_back(route->addressText + "/" + std::to_string(route->prefixLength) + " " + route->maskText);
    }
    return texts;
}

TEST_F(ProxyModeTest, BuiltInModesComeFirstAndHaveNoRanges) {
    CProxyModeMgr mgr;
    const struct {
        const char* name;
        int type;
        int global;
        int globalWide;
        int browserOnly;
    } expected[] = {
        {"Global wide", 0, 1, 1, 0},
        {"Web Browser only(Global)", 3, 0, 0, 1},
        {"Web Browser only(Skip Chinese sites)", 4, 0, 0, 1},
    };
    ASSERT_EQ(3, mgr.GetModeCount());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ProxyMode* mode = mgr.GetMode(i);
        EXPECT_EQ(Utf8ToWide(expected[i].name), mode->name);
        EXPECT_EQ(mode->name, mode->name2);
        EXPECT_EQ(expected[i].type, mode->type);
        EXPECT_EQ(expected[i].global, mode->global);
        EXPECT_EQ(expected[i].globalWide, mode->IsGlobalWide());
        EXPECT_EQ(expected[i].browserOnly, mode->IsBrowserOnly());
        EXPECT_TRUE(mode->path.empty());
        EXPECT_EQ(1, mode->packed);
        EXPECT_EQ(0, mode->rulesDirect);
        EXPECT_EQ(0, mode->LoadRoutes());
        EXPECT_FALSE(mode->loaded);
    }
    EXPECT_EQ(mgr.GetMode(0), mgr.GetCurrentMode());
    EXPECT_EQ(nullptr, mgr.GetMode(3));
}

TEST_F(ProxyModeTest, FolderWithoutRuleFilesMayBeScannedAgain) {
    CProxyModeMgr mgr;
    EXPECT_EQ(0, mgr.LoadRuleFiles(nullptr, 0));
    EXPECT_EQ(3, mgr.LoadRuleFiles(Folder().c_str(), 0));  // no rules folder at all
    EXPECT_FALSE(mgr.RulesLoaded());
    testsupport::WriteTextFile(dir_ / "rules/readme.txt", "#Not,Rules,0,0,1,0\n");
    EXPECT_EQ(3, mgr.LoadRuleFiles(Folder().c_str(), 0));
    EXPECT_FALSE(mgr.RulesLoaded());

    WritePlain("games.rules", "#Games,Spiele,0,0,2,0\n1.2.3.0/24\n");
    EXPECT_EQ(4, mgr.LoadRuleFiles(Folder().c_str(), 0));
    EXPECT_TRUE(mgr.RulesLoaded());
    EXPECT_EQ(Folder(), mgr.GetProgramFolder());
    WritePlain("more.rules", "#More,Mehr,0,0,2,0\n1.2.4.0/24\n");
    EXPECT_EQ(0, mgr.LoadRuleFiles(Folder().c_str(), 0)) << "scanned once";
    EXPECT_EQ(4, mgr.GetModeCount());
}

TEST_F(ProxyModeTest, HeaderDecidesTheMode) {
    const struct {
        const char* what;
        std::string text;
        int type;
        int global;
        int rulesDirect;
        const wchar_t* name;
        const wchar_t* name2;
    } cases[] = {
        {"six fields", "#Games,Spiele,0,0,2,0\n", 2, 0, 0, L"Games", L"Spiele"},
        {"type 7 and both flags", "#N,N2,1,1,7,0\n", 1, 1, 1, L"N", L"N2"},
        {"flags other than the single character 1", "#N,N2, 1,1 ,1,0\n", 1, 0, 0, L"N", L"N2"},
        {"flag 11", "#N,N2,11,01,1,0\n", 1, 0, 0, L"N", L"N2"},
        {"empty sixth field", "#N,N2,1,0,2,\n", 2, 1, 0, L"N", L"N2"},
        {"type not a number", "#N,N2,0,0,x,0\n", 1, 0, 0, L"N", L"N2"},
        {"type -2", "#N,N2,0,0,-2,0\n", 1, 0, 0, L"N", L"N2"},
        {"type too big for an int", "#N,N2,0,0,4294967298,0\n", 1, 0, 0, L"N", L"N2"},
        {"CRLF", "#N,N2,1,0,2,0\r\n1.2.3.0/24\r\n", 2, 1, 0, L"N", L"N2"},
        {"UTF-8 names", "#Spiele f\xc3\xbcr alle,\xe6\xb8\xb8\xe6\x88\x8f,0,0,1,0\n", 1, 0, 0, L"Spiele f\u00fcr alle",
         L"\u6e38\u620f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CProxyModeMgr mgr;
        const std::wstring path = WritePlain("mode.rules", c.text);
        ProxyMode* mode = mgr.ParseRulesHeader(path);
        ASSERT_NE(nullptr, mode);
        EXPECT_EQ(4, mgr.GetModeCount());
        EXPECT_EQ(mgr.GetMode(3), mode);
        EXPECT_EQ(path, mode->path);
        EXPECT_EQ(0, mode->packed);
        EXPECT_EQ(c.type, mode->type);
        EXPECT_EQ(c.global, mode->global);
        EXPECT_EQ(c.rulesDirect, mode->rulesDirect);
        EXPECT_EQ(c.name, mode->name);
        EXPECT_EQ(c.name2, mode->name2);
        EXPECT_FALSE(mode->loaded) << "ranges are read on first use";
    }
}

TEST_F(ProxyModeTest, HeaderOfAnotherShapeGivesNoMode) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"five fields", "#N,N2,0,0,1\n"},
        {"seven fields", "#N,N2,0,0,1,0,0\n"},
        {"empty first field", "#,N2,0,0,1,0\n"},
        {"empty second field", "#N,,0,0,1,0\n"},
        {"only #", "#\n1.2.3.0/24\n"},
        {"no # (so taken as packed)", "N,N2,0,0,1,0\n"},
        {"no line break", "#N,N2,0,0,1,0"},
        {"byte-order mark", "\xef\xbb\xbf#N,N2,0,0,1,0\n1.2.3.0/24\n"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CProxyModeMgr mgr;
        EXPECT_EQ(nullptr, mgr.ParseRulesHeader(WritePlain("mode.rules", c.text)));
        EXPECT_EQ(3, mgr.GetModeCount());
    }
}

TEST_F(ProxyModeTest, PlainOnlyWhenTheFirstLineStartsWithHash) {
    const struct {
        const char* what;
        std::string text;
        int packed;
    } cases[] = {
        {"plain", "#N,N2,0,0,1,0\n1.2.3.0/24\n", 0},
        {"plain, CRLF", "#N,N2,0,0,1,0\r\n", 0},
        {"header only", "#\n", 0},
        {"no line break", "#N,N2,0,0,1,0", 1},
        {"empty first line", "\n#N,N2,0,0,1,0\n", 1},
        {"byte-order mark", "\xef\xbb\xbf#N,N2,0,0,1,0\n", 1},
        {"Base64 text", "TUMjIwIBAQFtb3J2aXhkYXRhZmlsZSM=\n", 1},
        {"empty file", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.packed, CProxyModeMgr::IsPackedRulesFile(WritePlain("x.rules", c.text)));
    }
    EXPECT_EQ(1, CProxyModeMgr::IsPackedRulesFile(Utf8ToWide(RulePath("missing.rules"))));
}

// One range line at a time, under a header, as it ends up in the mode's map.
TEST_F(ProxyModeTest, RangeLinesAreParsedOrSkipped) {
    const std::string padded = "10.1.0.0/16" + std::string(88, ' ') + "/8";  // 101 characters
    const struct {
        std::string line;
        const char* route;  // null: the line is skipped
    } cases[] = {
        {"10.0.0.1\n", "10.0.0.1/32 255.255.255.255"},
        {"10.0.0.0/0\n", "0.0.0.0/0 0.0.0.0"},
        {"1.2.3.0/24\n", "1.2.3.0/24 255.255.255.0"},
        {"1.2.3.4/24\n", "1.2.3.0/24 255.255.255.0"},
        {"172.16.200.9/12\n", "172.16.0.0/12 255.240.0.0"},
        {"192.168.1.77/31\n", "192.168.1.76/31 255.255.255.254"},
        {"255.255.255.255\n", "255.255.255.255/32 255.255.255.255"},
        {"8.8.8.8/32\r\n", "8.8.8.8/32 255.255.255.255"},
        {"1.2.3.0/24", "1.2.3.0/24 255.255.255.0"},  // last line without a line break
        {"\t 1.2.3.0/24 \r\n", "1.2.3.0/24 255.255.255.0"},
        {padded + "\n", "10.1.0.0/16 255.255.0.0"},  // only the first 99 characters count
        {"1.2.3.0/33\n", nullptr},
        {"1.2.3.0/-1\n", nullptr},
        {"1.2.3.0/\n", nullptr},
        {"1.2.3.0/x\n", nullptr},
        {"1.2.3.0/24x\n", nullptr},
        {"1.2.3.0/0024\n", nullptr},
        {"1.2.3.0/4294967320\n", nullptr},
        {"1.2.3.0/24/8\n", nullptr},
        {"1.2.3.4 /24\n", nullptr},
        {"1.2.3\n", nullptr},
        {"1.2.3.256\n", nullptr},
        {"1.2.3.4.5\n", nullptr},
        {"01.2.3.4\n", nullptr},
        {"0x01.2.3.4\n", nullptr},
        {"example.com/24\n", nullptr},
        {"# a comment\n", nullptr},
        {"\r\n\n\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CProxyModeMgr mgr;
        ProxyMode* mode = mgr.ParseRulesHeader(WritePlain("mode.rules", "#R,R,0,0,1,0\n" + c.line));
        ASSERT_NE(nullptr, mode);
        const int count = mode->LoadRoutes();
        EXPECT_TRUE(mode->loaded);
        if (c.route == nullptr) {
            EXPECT_EQ(0, count) << (count ? RouteTexts(*mode)[0] : "");
        } else {
            ASSERT_EQ(1, count);
            EXPECT_EQ(std::vector<std::string>{c.route}, RouteTexts(*mode));
        }
    }
}

TEST_F(ProxyModeTest, FirstRangeOfAnAddressStaysAndRangesAreKeptByAddress) {
    CProxyModeMgr mgr;
    ProxyMode* mode = mgr.ParseRulesHeader(WritePlain(
        "games.rules", "#Games,Spiele,0,0,2,0\n1.2.3.0/24\n1.2.3.0/25\n1.2.3.9/24\n9.9.9.0/24\n2.0.0.0/8\n"));
    ASSERT_NE(nullptr, mode);
    EXPECT_EQ(2, mode->type);
    EXPECT_EQ(3, mode->LoadRoutes());
    EXPECT_EQ((std::vector<std::string>{"1.2.3.0/24 255.255.255.0", "2.0.0.0/8 255.0.0.0", "9.9.9.0/24 255.255.255.0"}),
              RouteTexts(*mode));
}

TEST_F(ProxyModeTest, NamesTakenIgnoringCaseAreRefused) {
    CProxyModeMgr mgr;
    EXPECT_NE(nullptr, mgr.ParseRulesHeader(WritePlain("a.rules", "#Games,Spiele,0,0,2,0\n")));
    EXPECT_EQ(nullptr, mgr.ParseRulesHeader(WritePlain("b.rules", "#GAMES,spiele,1,1,1,0\n")));
    EXPECT_EQ(nullptr, mgr.ParseRulesHeader(WritePlain("c.rules", "#global WIDE,Global Wide,0,0,1,0\n")));
    EXPECT_NE(nullptr, mgr.ParseRulesHeader(WritePlain("d.rules", "#Games,Juegos,0,0,1,0\n")));
    EXPECT_EQ(5, mgr.GetModeCount());
    EXPECT_EQ(1, mgr.ModeExists(L"gAmEs", L"JUEGOS"));
    EXPECT_EQ(0, mgr.ModeExists(L"Games", L"Jeux"));

    auto same = std::make_unique<ProxyMode>();
    same->name = L"games";
    same->name2 = L"SPIELE";
    EXPECT_FALSE(mgr.AddMode(std::move(same)));
    EXPECT_EQ(5, mgr.GetModeCount());
}

// The settings keep the chosen mode as an index: the files must come in the same order on every
// start, whatever order the folder lists them in.
TEST_F(ProxyModeTest, RuleFilesAreListedInNameOrder) {
    WritePlain("world.rules", "#World,Welt,0,0,1,0\n3.0.0.0/8\n");
    WritePlain("asia.rules", "#Asia,Asien,0,0,1,0\n1.0.0.0/8\n");
    WritePacked("europe.rules", "#Europe,Europa,0,0,1,0\n2.0.0.0/8\n");
    // Nothing else in the folder is a rule file, and nothing of it may block the scan.
    std::filesystem::create_directories(dir_ / "rules/folder.rules");
    ASSERT_EQ(0, ::mkfifo(RulePath("fifo.rules").c_str(), 0600));
    WritePlain("notes.txt", "#Notes,Notizen,0,0,1,0\n");
    WritePlain("old.rules.bak", "#Old,Alt,0,0,1,0\n");

    CProxyModeMgr mgr;
    EXPECT_EQ(6, mgr.LoadRuleFiles(Folder().c_str(), 1));
    const char* names[] = {"Asia", "Europe", "World"};
    const char* files[] = {"asia.rules", "europe.rules", "world.rules"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        ProxyMode* mode = mgr.GetMode(3 + i);
        EXPECT_EQ(Utf8ToWide(names[i]), mode->name);
        EXPECT_EQ(Utf8ToWide(RulePath(files[i])), mode->path);
        EXPECT_EQ(i == 1 ? 1 : 0, mode->packed);
        EXPECT_TRUE(mode->loaded) << "load-now reads the ranges";
        EXPECT_EQ(std::vector<std::string>{std::to_string(i + 1) + ".0.0.0/8 255.0.0.0"}, RouteTexts(*mode));
    }
}

// The loading dialog reads every rule file at start-up, by the scan or named one by one: a file
// that is no regular file, or is past the cap, gives no mode and neither blocks nor fills the
// memory.
TEST_F(ProxyModeTest, ARuleFileThatIsNoRegularFileOrTooLargeGivesNoMode) {
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, RulePath("hostile.rules"), "#Big,Gross,0,0,1,0\n1.0.0.0/8\n",
                                      kDataFileMaxBytes);
        const std::optional<std::string> seen = testsupport::RunForked(
            [&] {
                CProxyModeMgr scanned;
                CProxyModeMgr named;
                return std::to_string(scanned.LoadRuleFiles(Folder().c_str(), 1)) + "," +
                       std::to_string(named.AddRulesFile(Utf8ToWide(RulePath("hostile.rules")), 1)) + "," +
                       std::to_string(named.GetModeCount());
            },
            20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "3,1,3");
    }
}

TEST_F(ProxyModeTest, PackedFileOf5000RangesLoads) {
    std::string text = "#Packed,Gepackt,1,0,2,0\r\n";
    for (int i = 0; i < 5000; ++i) text += std::to_string(11 + i / 256) + "." + std::to_string(i % 256) + ".0.0/16\r\n";
    for (unsigned char version : {1, 2}) {
        SCOPED_TRACE(version);
        CProxyModeMgr mgr;
        ProxyMode* mode = mgr.ParseRulesHeader(WritePacked("big.rules", text, version));
        ASSERT_NE(nullptr, mode);
        EXPECT_EQ(1, mode->packed);
        EXPECT_EQ(L"Gepackt", mode->name2);
        EXPECT_EQ(1, mode->global);
        ASSERT_EQ(5000, mode->LoadRoutes());
        const std::vector<std::string> routes = RouteTexts(*mode);
        EXPECT_EQ("11.0.0.0/16 255.255.0.0", routes.front());
        EXPECT_EQ("30.135.0.0/16 255.255.0.0", routes.back());
    }
    // A packed file the reader refuses gives no mode: version 3 has no Base64 form.
    CFileBuilder plainContainer(Utf8ToWide(RulePath("v3.rules")).c_str());
    const unsigned char v3[4] = {3, 1, 1, 1};
    plainContainer.SetVersion(v3);
    ASSERT_EQ(1, plainContainer.Open(0, 0));
    ASSERT_EQ(kDataFileOk, plainContainer.Write(text.data(), static_cast<int>(text.size())));
    plainContainer.Close();
    CProxyModeMgr mgr;
    EXPECT_EQ(nullptr, mgr.ParseRulesHeader(Utf8ToWide(RulePath("v3.rules"))));
}

TEST_F(ProxyModeTest, RangesAreReadOnceAndKept) {
    CProxyModeMgr mgr;
    const std::wstring path = WritePlain("once.rules", "#Once,Einmal,0,0,1,0\n1.0.0.0/8\n2.0.0.0/8\n");
    ProxyMode* mode = mgr.ParseRulesHeader(path);
    ASSERT_NE(nullptr, mode);
    EXPECT_EQ(2, mode->LoadRoutes());
    WritePlain("once.rules", "#Once,Einmal,0,0,1,0\n1.0.0.0/8\n2.0.0.0/8\n3.0.0.0/8\n");
    EXPECT_EQ(2, mode->LoadRoutes());
    mode->FreeRoutes();
    EXPECT_TRUE(mode->routes.empty());
    EXPECT_TRUE(mode->loaded);
    EXPECT_EQ(0, mode->LoadRoutes());

    // A file gone by the time of the first connection loads as no ranges, for good.
    ProxyMode* gone = mgr.ParseRulesHeader(WritePlain("gone.rules", "#Gone,Weg,0,0,1,0\n4.0.0.0/8\n"));
    ASSERT_NE(nullptr, gone);
    std::filesystem::remove(RulePath("gone.rules"));
    EXPECT_EQ(0, gone->LoadRoutes());
    EXPECT_TRUE(gone->loaded);
    WritePlain("gone.rules", "#Gone,Weg,0,0,1,0\n4.0.0.0/8\n");
    EXPECT_EQ(0, gone->LoadRoutes());
}

TEST_F(ProxyModeTest, CurrentIndexStaysInsideTheList) {
    CProxyModeMgr mgr;
    mgr.SetCurrentIndex(2);
    EXPECT_EQ(mgr.GetMode(2), mgr.GetCurrentMode());
    for (int ignored : {3, -1, 1000}) mgr.SetCurrentIndex(ignored);
    EXPECT_EQ(2, mgr.GetCurrentIndex());
    ASSERT_NE(nullptr, mgr.ParseRulesHeader(WritePlain("x.rules", "#X,Y,0,0,1,0\n")));
    mgr.SetCurrentIndex(3);
    EXPECT_EQ(3, mgr.GetCurrentIndex());
    EXPECT_EQ(L"X", mgr.GetCurrentMode()->name);
}

TEST_F(ProxyModeTest, SingletonIsBuiltOnFirstUseAndReleased) {
    // Other tests of this program may have filled the process-wide manager already.
    CProxyModeMgr::ReleaseInstance();
    CProxyModeMgr* first = CProxyModeMgr::GetInstance();
    EXPECT_EQ(first, CProxyModeMgr::GetInstance());
    EXPECT_EQ(3, first->GetModeCount());
    ASSERT_NE(nullptr, first->ParseRulesHeader(WritePlain("x.rules", "#X,Y,0,0,1,0\n")));
    CProxyModeMgr::ReleaseInstance();
    EXPECT_EQ(3, CProxyModeMgr::GetInstance()->GetModeCount()) << "a new, empty manager";
    CProxyModeMgr::ReleaseInstance();
}

}  // namespace
