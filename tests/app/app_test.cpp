// Runs the real Ostrel program from a folder of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/ini.h"
#include "foundation/single_instance_mutex.h"
#include "foundation/text.h"
#include "ostrel_run.h"
#include "platform/paths.h"
#include "support/child.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "support/tool_cli.h"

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

    // Runs body as root in a namespace of the test's own (network, /etc, and the guard's folder),
    // so nothing meets the machine's instance, its network or another test's Ostrel, and no lock
    // file is left in the machine's guard folder.
    template <typename F>
    void InNamespace(F body) {
        REQUIRE_NETNS();
        fs::create_directories(root_ / "elsewhere");
        const int rc = testsupport::RunWithInstanceGuardOfItsOwn(true, body);
        if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
        EXPECT_EQ(rc, 0) << "see the failures printed above";
    }

    TempDir root_;
};

// One test: every Ostrel start takes the one guard.
TEST_F(OstrelRun, StartsWritesItsSettingsAndStaysSingle) {
    InNamespace([&] {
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
    });
}

// Without a display Qt cannot open a window: Ostrel says what it needs and ends with status 1, an
// orderly end that writes no crash report (log/ is there, as after an earlier start).
TEST_F(OstrelRun, WithoutADisplayItSaysSoAndEndsWith1) {
    fs::create_directories(programDir() + "/log");
    fs::create_directories(root_ / "elsewhere");
    const std::string silent = ":4242";
    if (fs::exists("/tmp/.X11-unix/X4242")) GTEST_SKIP() << "display " << silent << " is there";
    const struct {
        const char* name;
        std::string display;
        std::string says;
    } cases[] = {{"none set", "", "(DISPLAY is not set, WAYLAND_DISPLAY is not set)"},
                 {"one that is not there", silent, "(DISPLAY is " + silent + ", WAYLAND_DISPLAY is not set)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = Env();
        env["QT_QPA_PLATFORM"] = "";
        env["DISPLAY"] = c.display;
        env["WAYLAND_DISPLAY"] = "";
        env["XDG_SESSION_TYPE"] = "";
        const testsupport::ToolResult r =
            testsupport::RunTool({programDir() + "/Ostrel"}, env, root_ / "elsewhere", 60000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Ostrel needs a desktop display and could not open one " + c.says +
                             ". Start it from a terminal of the desktop session.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::is_empty(programDir() + "/log")) << "a crash report";
    }
}

// Ostrel started as root beside another process that has the guard's name: in a namespace of the
// test's own (network, /etc, and the guard's folder), so nothing meets the machine's instance.
class OstrelBesideAnother : public OstrelRun {
protected:
    // Ostrel up to its login (ended there with SIGTERM, which also ends a message box); its
    // standard output and error in `said`.
    int StartOstrel(std::string& said) {
        const std::string program = programDir() + "/Ostrel";
        return apptest::RunOstrelToLogin({"/bin/sh", "-c", "exec \"$0\" 2>&1", program}, Env(), root_ / "elsewhere",
                                         60000, &said);
    }
    // The same started by another local user (nobody), whom the program folder lets in.
    int StartOstrelAsNobody(std::string& said) {
        for (const std::string& dir : {root_.path(), programDir(), root_ / "elsewhere"}) ::chmod(dir.c_str(), 0755);
        const std::string program = programDir() + "/Ostrel";
        return apptest::RunOstrelToLogin(
            {"/bin/sh", "-c", "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" 2>&1", program}, Env(),
            root_ / "elsewhere", 60000, &said);
    }
    std::string Config() const { return programDir() + "/config/config.ini"; }
};

// Another local user's start meets root's guard folder, which it cannot enter: it is told so (not
// that the folder is none) and ends with status 1.
TEST_F(OstrelBesideAnother, AnotherUsersStartIsToldTheGuardFolderIsNotItsOwn) {
    InNamespace([&] {
        std::string ostrel;
        EXPECT_EQ(StartOstrelAsNobody(ostrel), 1) << ostrel;
        EXPECT_NE(ostrel.find(std::string("Zorvane cannot make sure that it runs only once: ") + platform::kLockDir +
                              ": belongs to another user (root) and cannot be entered by this one"),
                  std::string::npos)
            << ostrel;
        EXPECT_EQ(ostrel.find("not a folder"), std::string::npos) << ostrel;
    });
}

// A process of another local user (nobody) that takes the guard's name first, and listens on its
// socket, neither keeps Ostrel from starting nor hears of it.
TEST_F(OstrelBesideAnother, AnotherUsersProcessNeitherStopsTheStartNorHearsOfIt) {
    InNamespace([&] {
        testsupport::ChildProcess squatter;
        ASSERT_TRUE(squatter.Start({kProbe, "--as", "65534", WideToUtf8(kSingleInstanceMutexName)}));
        const std::optional<std::string> said = squatter.ReadLine(10000);
        ASSERT_TRUE(said.has_value()) << "the other user's process said nothing";
        std::string ostrel;
        EXPECT_EQ(StartOstrel(ostrel), 0) << ostrel;
        // Past the guard, the start reads and writes its settings.
        EXPECT_TRUE(fs::exists(Config())) << "Ostrel ended at the guard; the other process said \"" << *said << "\"";
        squatter.Signal(SIGTERM);
        squatter.Wait(10000);
        EXPECT_EQ(squatter.output().find("activated"), std::string::npos) << squatter.output();
    });
}

// A running instance that does not answer: the new start says so and ends with status 1, rather
// than ending with 0 and no window.
TEST_F(OstrelBesideAnother, ARunningInstanceThatDoesNotAnswerIsSaidAndTheStartEndsWith1) {
    InNamespace([&] {
        testsupport::ChildProcess deaf;
        ASSERT_TRUE(deaf.Start({kProbe, "--deaf", WideToUtf8(kSingleInstanceMutexName)}));
        ASSERT_TRUE(deaf.WaitForLine("first", 10000)) << deaf.output();
        std::string ostrel;
        EXPECT_EQ(StartOstrel(ostrel), 1) << ostrel;
        EXPECT_NE(ostrel.find("Zorvane is already running, but the running instance does not answer."),
                  std::string::npos)
            << ostrel;
        EXPECT_TRUE(deaf.WaitForLine("asked", 10000)) << "the start did not ask the running instance";
        EXPECT_FALSE(fs::exists(Config()));
    });
}

// A guard folder found open to other users is not trusted: the start says why and ends with 1.
TEST_F(OstrelBesideAnother, AGuardFolderOpenToOthersIsSaidAndTheStartEndsWith1) {
    InNamespace([&] {
        ASSERT_EQ(::chmod(platform::kLockDir, 0755), 0);
        std::string ostrel;
        EXPECT_EQ(StartOstrel(ostrel), 1) << ostrel;
        EXPECT_NE(ostrel.find(std::string("Zorvane cannot make sure that it runs only once: ") + platform::kLockDir),
                  std::string::npos)
            << ostrel;
        EXPECT_FALSE(fs::exists(Config()));
    });
}

}  // namespace
