// Runs the real Ostrel program from a folder of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/ini.h"
#include "foundation/single_instance_mutex.h"
#include "foundation/text.h"
#include "ostrel_run.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

const std::string kOstrel = ZORVANE_BUILD_DIR "/Ostrel";
const std::string kProbe = ZORVANE_TEST_HELPER_DIR "/single_instance_probe";

class OstrelRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(programDir());
        fs::copy_file(kOstrel, programDir() + "/Ostrel");
    }
    std::string programDir() const { return root_ / "program"; }
    std::map<std::string, std::string> Env() const {
        return {{"HOME", root_ / "home"},
                {"XDG_CONFIG_HOME", root_ / "home/.config"},
                {"XDG_DATA_HOME", root_ / "home/.local/share"},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }
    int RunOstrel() { return testsupport::RunProgram({programDir() + "/Ostrel"}, Env(), (root_ / "elsewhere"), 60000); }
    // A first instance stays in its login window until it is ended there.
    int RunOstrelToLogin() {
        return apptest::RunOstrelToLogin({programDir() + "/Ostrel"}, Env(), (root_ / "elsewhere"));
    }

    TempDir root_;
};

// One test: every Ostrel start takes the one machine-wide guard.
TEST_F(OstrelRun, StartsWritesItsSettingsAndStaysSingle) {
    fs::create_directories(root_ / "elsewhere");
    ASSERT_EQ(RunOstrelToLogin(), 0);

    for (const char* name : {"log", "config", "temp"}) {
        EXPECT_TRUE(fs::is_directory(programDir() + "/" + name)) << name;
        EXPECT_FALSE(fs::exists(root_ / ("elsewhere/" + std::string(name)))) << name;
    }
    EXPECT_TRUE(fs::is_directory(root_ / "home/.local/share/QuarnelData/log"));
    const std::string config = programDir() + "/config/config.ini";
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    IniDocument doc;
    ASSERT_TRUE(doc.Load(config));
    EXPECT_EQ(doc.Get("basic", "DelayedConnect").value_or(""), "10");
    EXPECT_EQ(doc.Get("basic", "strUserExtendPacFile").value_or(""), programDir() + "/config/userpac.txt");
    // The proxy engine's start-up writes the local host file.
    IniDocument localhost;
    ASSERT_TRUE(localhost.Load(programDir() + "/config/localhost.ini"));
    EXPECT_TRUE(localhost.Get("basic", "dummyip").has_value());
    EXPECT_FALSE(localhost.Get("basic", "hostname").value_or("").empty());

    // The stored install folder: the key is never created, but an existing one is kept current.
    const std::string registry = root_ / "home/.config/zorvane/registry.ini";
    IniDocument reg;
    ASSERT_TRUE(reg.Load(registry));
    EXPECT_FALSE(reg.HasSection("SOFTWARE\\Zorvane"));
    testsupport::WriteTextFile(registry, "[software\\zorvane]\nInstall_dir=sz:/old/place\n");
    ASSERT_EQ(RunOstrelToLogin(), 0);
    ASSERT_TRUE(reg.Load(registry));
    EXPECT_EQ(reg.Get("SOFTWARE\\Zorvane", "Install_dir").value_or(""), "sz:" + programDir());

    // A running instance: the new start ends at once, asks it to show itself and writes nothing.
    fs::remove(config);
    testsupport::ChildProcess first;
    ASSERT_TRUE(first.Start({kProbe, WideToUtf8(kSingleInstanceMutexName)}));
    ASSERT_TRUE(first.WaitForLine("first", 10000));
    EXPECT_EQ(RunOstrel(), 0);
    EXPECT_TRUE(first.WaitForLine("activated", 10000));
    EXPECT_EQ(first.Wait(10000), 0);
    EXPECT_FALSE(fs::exists(config));
}

}  // namespace
