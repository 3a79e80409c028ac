#include "account/agent_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/data_file.h"
#include "foundation/text.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

namespace {

class AgentConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ResetAgentConfigForTest(); }
    void TearDown() override { ResetAgentConfigForTest(); }
    const AgentConfig& c = GetAgentConfig();
};

TEST_F(AgentConfigTest, DefaultsBeforeAnyFileIsRead) {
    EXPECT_EQ(IsAgentConfigLoaded(), 0);
    EXPECT_EQ(IsHiddenIpPort(), 0);
    EXPECT_EQ(GetAgentSoftName(), L"Zorvane");
    EXPECT_EQ(c.interfaceAccessKey, "pwmt4807");
    EXPECT_EQ(c.dataEncryptKey, "#%vurtelmo85-7%#");
    EXPECT_EQ(c.dataEncryptIv, "5555555555555555");
    EXPECT_EQ(c.loginUrl, L"");
    EXPECT_EQ(c.logoutUrl, L"");
    EXPECT_EQ(c.refreshProxyUrl, L"");
    EXPECT_EQ(c.showPackageUrl, L"");
    EXPECT_EQ(c.donateUrl, L"");
    EXPECT_EQ(c.adUrl, L"");
    EXPECT_EQ(c.adUrl2, L"");
    for (uint8_t flag : {c.hiddenIpPort, c.disableDonateBtn, c.donotImportBrowser, c.alwaysEnableSysproxy,
                         c.disableSysproxyFunction, c.disableAddNodes})
        EXPECT_EQ(flag, 0);
    EXPECT_EQ(c.webadHeight, 100);
    EXPECT_EQ(c.encryption, 1);
}

// One value for every key of the file, and where it must land.
TEST_F(AgentConfigTest, EveryKeyIsReadIntoItsValue) {
    const std::string file = R"({
        "interface_access_key": "iak", "data_encrypt_key": "dek", "data_encrypt_iv": "div",
        "login_url": "https://in.example/", "logout_url": "https://out.example/",
        "register_url": "https://reg.example/", "refresh_proxy_url": "https://refresh.example/",
        "show_package_url": "https://pkg.example/", "hidden_ip_port": true, "disable_donate_btn": 1,
        "donot_import_browser": "yes", "help_url": "https://help.example/", "contactme_url": "https://contact.example/",
        "feedback_url": "https://feedback.example/", "softname": "Zörvane 网络", "donate_url": "https://donate.example/",
        "ad_url": "https://ad.example/", "ad_url2": "https://ad2.example/", "always_enable_sysproxy": [1],
        "webad_height": 64, "disable_sysproxy_function": {"a": 0}, "disable_add_nodes": 2.5,
        "newversion_url": "https://new.example/", "newverion_download_url_1": "https://dl.example/",
        "newversion_download_url_1": "https://spelt-right.example/"
    })";
    ASSERT_EQ(ParseAgentConfigText(file), 1);
    EXPECT_EQ(IsAgentConfigLoaded(), 1);
    EXPECT_EQ(c.interfaceAccessKey, "iak");
    EXPECT_EQ(c.dataEncryptKey, "dek");
    EXPECT_EQ(c.dataEncryptIv, "div");
    EXPECT_EQ(c.loginUrl, L"https://in.example/");
    EXPECT_EQ(c.logoutUrl, L"https://out.example/");
    EXPECT_EQ(c.registerUrl, L"https://reg.example/");
    EXPECT_EQ(c.refreshProxyUrl, L"https://refresh.example/");
    EXPECT_EQ(c.showPackageUrl, L"https://pkg.example/");
    EXPECT_EQ(c.hiddenIpPort, 1);
    EXPECT_EQ(c.disableDonateBtn, 1);
    EXPECT_EQ(c.donotImportBrowser, 1);
    EXPECT_EQ(c.helpUrl, L"https://help.example/");
    EXPECT_EQ(c.homePage, L"https://help.example/");
    EXPECT_EQ(c.contactmeUrl, L"https://contact.example/");
    EXPECT_EQ(c.feedbackUrl, L"https://feedback.example/");
    EXPECT_EQ(GetAgentSoftName(), L"Z\u00f6rvane \u7f51\u7edc");
    EXPECT_EQ(c.donateUrl, L"https://donate.example/");
    EXPECT_EQ(c.adUrl, L"https://ad.example/");
    EXPECT_EQ(c.adUrl2, L"https://ad2.example/");
    EXPECT_EQ(c.alwaysEnableSysproxy, 1);
    EXPECT_EQ(c.webadHeight, 64);
    EXPECT_EQ(c.disableSysproxyFunction, 1);
    EXPECT_EQ(c.disableAddNodes, 1);
    EXPECT_EQ(c.newversionUrl, L"https://new.example/");
    EXPECT_EQ(c.newverionDownloadUrl1, L"https://dl.example/") << "the key is read as the provider spells it";
    EXPECT_EQ(c.encryption, 1);
    EXPECT_EQ(IsHiddenIpPort(), 1);
}

TEST_F(AgentConfigTest, ValuesOfOtherTypesAreConvertedNeverRefused) {
    struct Case {
        const char* json;
        std::function<bool(const AgentConfig&)> holds;
        const char* what;
    };
    const Case cases[] = {
        {R"({"hidden_ip_port": "0"})", [](const AgentConfig& a) { return a.hiddenIpPort == 1; },
         "a non-empty string is true, whatever it says"},
        {R"({"hidden_ip_port": ""})", [](const AgentConfig& a) { return a.hiddenIpPort == 0; }, "empty string"},
        {R"({"hidden_ip_port": 0})", [](const AgentConfig& a) { return a.hiddenIpPort == 0; }, "zero"},
        {R"({"hidden_ip_port": -3})", [](const AgentConfig& a) { return a.hiddenIpPort == 1; }, "negative number"},
        {R"({"hidden_ip_port": []})", [](const AgentConfig& a) { return a.hiddenIpPort == 0; }, "empty array"},
        {R"({"hidden_ip_port": {}})", [](const AgentConfig& a) { return a.hiddenIpPort == 0; }, "empty object"},
        {R"({"hidden_ip_port": null})", [](const AgentConfig& a) { return a.hiddenIpPort == 0; }, "null flag"},
        {R"({"webad_height": -5})", [](const AgentConfig& a) { return a.webadHeight == 0; }, "-5 becomes 0"},
        {R"({"webad_height": 250})", [](const AgentConfig& a) { return a.webadHeight == 100; }, "250 becomes 100"},
        {R"({"webad_height": "42px"})", [](const AgentConfig& a) { return a.webadHeight == 42; }, "leading digits"},
        {R"({"webad_height": "px"})", [](const AgentConfig& a) { return a.webadHeight == 0; }, "no digits"},
        {R"({"webad_height": true})", [](const AgentConfig& a) { return a.webadHeight == 1; }, "true is 1"},
        {R"({"webad_height": 99.9})", [](const AgentConfig& a) { return a.webadHeight == 99; }, "fraction cut"},
        {R"({"webad_height": 1e20})", [](const AgentConfig& a) { return a.webadHeight == 100; }, "1e20"},
        {R"({"webad_height": -1e20})", [](const AgentConfig& a) { return a.webadHeight == 0; }, "-1e20"},
        {R"({"webad_height": 4294967346})", [](const AgentConfig& a) { return a.webadHeight == 100; },
         "2^32 + 50 does not wrap to 50"},
        {R"({"webad_height": "99999999999999999999999"})", [](const AgentConfig& a) { return a.webadHeight == 100; },
         "a string of too many digits"},
        {R"({"softname": 12})", [](const AgentConfig& a) { return a.softname.empty(); },
         "a number as text: captions lose the product name"},
        {R"({"softname": false})", [](const AgentConfig& a) { return a.softname == L"false"; }, "a boolean as text"},
        {R"({"softname": ["x"]})", [](const AgentConfig& a) { return a.softname.empty(); }, "an array as text"},
        {R"({"interface_access_key": null})", [](const AgentConfig& a) { return a.interfaceAccessKey.empty(); },
         "null as text"},
        {R"({"data_encrypt_key": ""})",
         [](const AgentConfig& a) { return a.encryption == 0 && a.dataEncryptKey.empty(); },
         "an empty key clears the encryption flag"},
        {R"({"data_encrypt_key": 5})", [](const AgentConfig& a) { return a.encryption == 0; },
         "a key that reads as empty clears it too"},
        {R"({"help_url": "https://h.example/"})",
         [](const AgentConfig& a) { return a.homePage == L"https://h.example/"; }, "the home page follows help_url"},
        {R"({"softname": "a\u0000b"})", [](const AgentConfig& a) { return a.softname == std::wstring(L"a\0b", 3); },
         "a NUL inside a string does not cut it"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ResetAgentConfigForTest();
        ASSERT_EQ(ParseAgentConfigText(k.json), 1) << k.json;
        EXPECT_TRUE(k.holds(GetAgentConfig())) << k.json;
    }
}

TEST_F(AgentConfigTest, AbsentKeysKeepTheirValueAndWebadHeightIsClampedAnyway) {
    ASSERT_EQ(ParseAgentConfigText(R"({"softname": "First", "webad_height": 50})"), 1);
    ASSERT_EQ(ParseAgentConfigText(R"({"login_url": "https://l.example/"})"), 1);
    EXPECT_EQ(GetAgentSoftName(), L"First");
    EXPECT_EQ(c.webadHeight, 50);
    EXPECT_EQ(c.loginUrl, L"https://l.example/");
    EXPECT_EQ(IsHiddenIpPort(), 0);
}

TEST_F(AgentConfigTest, TextThatIsNoObjectChangesNothing) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string texts[] = {
        R"(["softname", "X"])", "42", R"("softname")", "null", "", "<html>not json</html>", R"({"softname": "X")", deep,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(ParseAgentConfigText(text), 0);
        EXPECT_EQ(IsAgentConfigLoaded(), 0);
        EXPECT_EQ(GetAgentSoftName(), L"Zorvane");
    }
}

// A program folder of its own whose config/agent.dat the test writes.
class AgentConfigFile : public AgentConfigTest {
protected:
    std::string File() const { return dir_ / "config/agent.dat"; }
    std::wstring AppDir() const { return Utf8ToWide(dir_.path()); }
    // Packs text into the container at File() with the given container class.
    template <typename Builder = CFileBuilder>
    void Pack(const std::string& text) {
        std::filesystem::create_directories(dir_ / "config");
        Builder builder(Utf8ToWide(File()).c_str());
        ASSERT_EQ(builder.Open(0, 0), 1);
        ASSERT_EQ(builder.Write(text.data(), static_cast<int>(text.size())), kDataFileOk);
    }
    void ExpectNothingLoaded() {
        EXPECT_EQ(LoadAgentConfig(AppDir()), 0);
        EXPECT_EQ(IsAgentConfigLoaded(), 0);
        EXPECT_EQ(GetAgentSoftName(), L"Zorvane");
        EXPECT_EQ(IsHiddenIpPort(), 0);
    }
    testsupport::TempDir dir_;
};

TEST_F(AgentConfigFile, ContainerOfAnObjectIsLoaded) {
    Pack(R"({"softname": "Provider VPN", "hidden_ip_port": 1, "webad_height": 30})");
    ASSERT_EQ(LoadAgentConfig(AppDir()), 1);
    EXPECT_EQ(IsAgentConfigLoaded(), 1);
    EXPECT_EQ(GetAgentSoftName(), L"Provider VPN");
    EXPECT_EQ(IsHiddenIpPort(), 1);
    EXPECT_EQ(c.webadHeight, 30);
}

TEST_F(AgentConfigFile, MissingOrDamagedFileKeepsTheDefaults) {
    const std::string object = R"({"softname": "Provider VPN", "hidden_ip_port": true})";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"no file", [] {}},
        {"empty file", [&] { testsupport::WriteTextFile(File(), ""); }},
        {"plain JSON, not in a container", [&] { testsupport::WriteTextFile(File(), object); }},
        {"the Base64 variant", [&] { Pack<CFileBuilderCompressBase64>(object); }},
        {"a payload byte changed",
         [&] {
             Pack(object);
             std::string bytes = testsupport::ReadTextFile(File());
             bytes[kDataFileHeaderSize + 3] ^= 0x20;
             testsupport::WriteTextFile(File(), bytes);
         }},
        {"cut short",
         [&] {
             Pack(object);
             std::string bytes = testsupport::ReadTextFile(File());
             testsupport::WriteTextFile(File(), bytes.substr(0, bytes.size() - 10));
         }},
        {"a container of an array", [&] { Pack(R"(["softname", "Provider VPN"])"); }},
        {"a container of text that is not JSON", [&] { Pack("<html>softname</html>"); }},
        {"a folder in the file's place", [&] { std::filesystem::create_directories(File()); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove_all(dir_ / "config");
        k.make();
        ExpectNothingLoaded();
    }
}

// The start-up reads the file first of all: one that is no regular file, or is past the cap,
// neither blocks it nor fills the memory, and leaves the defaults.
TEST_F(AgentConfigFile, AFileThatIsNoRegularFileOrTooLargeKeepsTheDefaults) {
    Pack(R"({"softname": "Provider VPN"})");
    const std::string container = testsupport::ReadTextFile(File());
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, File(), container, kDataFileMaxBytes);
        const std::optional<std::string> seen = testsupport::RunForked(
            [&] { return std::to_string(LoadAgentConfig(AppDir())) + WideToUtf8(GetAgentSoftName()); }, 20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "0Zorvane");
    }
}

// The default file the build packs from res/agent.json holds the defaults themselves.
TEST_F(AgentConfigFile, ShippedFileLoadsWithTheDefaults) {
    ASSERT_EQ(LoadAgentConfig(Utf8ToWide(ZORVANE_BUILD_DIR)), 1) << ZORVANE_BUILD_DIR "/config/agent.dat";
    const AgentConfig defaults;
    EXPECT_EQ(IsAgentConfigLoaded(), 1);
    EXPECT_EQ(IsHiddenIpPort(), 0);
    EXPECT_EQ(GetAgentSoftName(), defaults.softname);
    EXPECT_EQ(c.interfaceAccessKey, defaults.interfaceAccessKey);
    EXPECT_EQ(c.dataEncryptKey, defaults.dataEncryptKey);
    EXPECT_EQ(c.dataEncryptIv, defaults.dataEncryptIv);
    EXPECT_EQ(c.webadHeight, defaults.webadHeight);
    EXPECT_EQ(c.encryption, 1);
    for (uint8_t flag : {c.disableDonateBtn, c.donotImportBrowser, c.alwaysEnableSysproxy, c.disableSysproxyFunction,
                         c.disableAddNodes})
        EXPECT_EQ(flag, 0);
}

}  // namespace
