// TAP as the program it builds: copied into a program folder of the test's own (with catalogues
// and a language list where a case needs them) and run as root inside a network namespace made
// for the case, with the links the case sets up.
#include "taphelper/tap_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/netsys.h"
#include "support/child.h"
#include "support/deadline.h"
#include "support/netns.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

using testsupport::TempDir;

constexpr char kDetecting[] = "Detecting installed drivers...\r\n";
constexpr char kMissing[] = "Parameters missing\r\n";
constexpr char kError[] = "Parameters erorr\r\n";
constexpr char kInstalled[] = "TAP driver already installed\r\n";
constexpr char kInstalling[] = "Installing TAP driver...\r\n";

// Exit statuses of the namespace child besides TAP's own.
constexpr int kSetUpFailed = 90;
constexpr int kRunFailed = 91;

std::string ReadBinary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program found on PATH to its end; true when it exited with 0.
bool RunCommand(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A TUN device as the program makes it, named and given an alias.
bool MakeTun(const std::string& name, const std::string& alias) {
    platform::NetSys& net = platform::SystemNetSys();
    if (net.CreateTun(name) != 0) return false;
    const auto link = net.FindLink(name);
    return link && net.SetAlias(link->index, alias) == 0;
}

bool SetAlias(const std::string& name, const std::string& alias) {
    platform::NetSys& net = platform::SystemNetSys();
    const auto link = net.FindLink(name);
    return link && net.SetAlias(link->index, alias) == 0;
}

class TapProgram : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = dir_ / "TAP";
        std::ofstream(program_, std::ios::binary) << ReadBinary(ZORVANE_BUILD_DIR "/TAP");
        ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    }

    // A German catalogue of TAP's texts and a language list selecting it.
    void AddGermanCatalogue() {
        const std::string base = dir_ / "lang/de_DE/LC_MESSAGES/tolm";
        testsupport::WriteTextFile(base + ".po",
                                   "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                   "msgid \"Detecting installed drivers...\\r\\n\"\n"
                                   "msgstr \"Installierte Treiber werden gesucht …\\r\\n\"\n\n"
                                   "msgid \"Installing TAP driver...\\r\\n\"\n"
                                   "msgstr \"TAP-Treiber wird installiert …\\r\\n\"\n\n"
                                   "msgid \"Parameters erorr\\r\\n\"\nmsgstr \"Parameterfehler\\r\\n\"\n");
        ASSERT_TRUE(RunCommand({"msgfmt", "-o", base + ".mo", base + ".po"})) << "msgfmt (package gettext)";
        testsupport::WriteTextFile(dir_ / "config/language.ini", "[basic]\nselected=1\nlang1=Deutsch,1031\n");
    }

    // Runs TAP with args in a fresh namespace after setUp; the output lands in output_.
    int RunTap(
        const std::vector<std::string>& args, const std::function<bool()>& setUp = [] { return true; }) {
        const std::string outFile = dir_ / "output";
        ::unlink(outFile.c_str());
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), args.begin(), args.end());
        const int rc = testsupport::RunInNewNetnsWithSys([&] {
            if (!setUp()) return kSetUpFailed;
            std::string output;
            // English unless the case's language list says otherwise.
            const int status = testsupport::RunProgram(
                argv, {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "C.UTF-8"}}, "/", 20000,
                &output);
            std::ofstream(outFile, std::ios::binary) << output;
            return status < 0 ? kRunFailed : status;
        });
        output_ = ReadBinary(outFile);
        return rc;
    }

    TempDir dir_;
    std::string program_;
    std::string output_;
};

TEST_F(TapProgram, ArgumentsOtherThanOneOrWithoutTheWordExitWithZero) {
    REQUIRE_NETNS();
    const struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{}, kMissing}, {{"DETECTTAP", "DETECTTAP"}, kMissing}, {{"DETECT"}, kError}, {{"detect-tap"}, kError},
        {{""}, kError},
    };
    for (const auto& c : cases) {
        // Even with the connection there: a parameter error never reads as "exists".
        EXPECT_EQ(RunTap(c.args, [] { return MakeTun("velko1", "VELKO 1"); }), 0) << testing::PrintToString(c.args);
        EXPECT_EQ(output_, std::string(kDetecting) + c.text) << testing::PrintToString(c.args);
    }
}

TEST_F(TapProgram, TheWordIsFoundInAnyCaseAndAmongOtherCharacters) {
    REQUIRE_NETNS();
    for (const char* word : {"DETECTTAP", "detecttap", "xdetecttapx", "/DetectTap", "--detecttap=1"}) {
        EXPECT_EQ(RunTap({word}, [] { return MakeTun("velko1", "VELKO 1"); }), 1) << word;
        EXPECT_EQ(output_, std::string(kDetecting) + kInstalled) << word;
    }
}

TEST_F(TapProgram, ExitCodeTellsWhetherTheConnectionExists) {
    REQUIRE_NETNS();
    const struct {
        const char* name;
        std::function<bool()> setUp;
        int exitCode;
    } cases[] = {
        {"nothing but loopback", [] { return true; }, 0},
        {"our device with its connection name", [] { return MakeTun("velko1", "VELKO 1"); }, 1},
        {"our device without an alias", [] { return platform::SystemNetSys().CreateTun("velko2") == 0; }, 1},
        {"lower case on an Ethernet link",
         [] {
             return RunCommand({"ip", "link", "add", "eth7", "type", "veth", "peer", "name", "eth8"}) &&
                    SetAlias("eth7", "velko 3");
         },
         1},
        {"Ethernet link with another name",
         [] {
             return RunCommand({"ip", "link", "add", "eth7", "type", "veth", "peer", "name", "eth8"}) &&
                    SetAlias("eth7", "Uplink");
         },
         0},
        {"the name on loopback", [] { return SetAlias("lo", "VELKO 1"); }, 0},
        {"the name on a TUN device not ours", [] { return MakeTun("tun7", "VELKO 7"); }, 0},
    };
    for (const auto& c : cases) {
        const int rc = RunTap({"DETECTTAP"}, c.setUp);
        EXPECT_EQ(rc, c.exitCode) << c.name;
        const bool exists = c.exitCode == taphelper::kExitConnectionExists;
        EXPECT_EQ(output_, std::string(kDetecting) + (exists ? kInstalled : kInstalling)) << c.name;
    }
}

TEST_F(TapProgram, TextsFollowTheSelectedLanguage) {
    REQUIRE_NETNS();
    AddGermanCatalogue();
    if (HasFatalFailure()) return;
    EXPECT_EQ(RunTap({"DETECTTAP"}), 0);
    EXPECT_EQ(output_, "Installierte Treiber werden gesucht …\r\nTAP-Treiber wird installiert …\r\n");
    EXPECT_EQ(RunTap({"nothing"}), 0);
    EXPECT_EQ(output_, "Installierte Treiber werden gesucht …\r\nParameterfehler\r\n");
    // A text without a translation stays English.
    EXPECT_EQ(RunTap({}), 0);
    EXPECT_EQ(output_, "Installierte Treiber werden gesucht …\r\nParameters missing\r\n");
}

// TAP writes no files, a crash report neither: a fault ends it as the system ends any program,
// with nothing in a log folder beside it.
TEST_F(TapProgram, AFaultWritesNoCrashReport) {
    ASSERT_EQ(::mkdir((dir_ / "log").c_str(), 0700), 0);
    // Its standard output a full pipe: TAP stops in its first write and waits there for the fault.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const std::string block(4096, 'x');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    while (::write(fds[1], "x", 1) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = {program_, "DETECTTAP"};
    std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0);
    // Blocked in write(2): the first number of its syscall file.
    const bool writing = testsupport::WaitFor(
        [&] { return ReadBinary("/proc/" + std::to_string(pid) + "/syscall").rfind("1 ", 0) == 0; }, 20000);
    EXPECT_TRUE(writing) << "TAP did not reach its first write";
    ::kill(pid, SIGSEGV);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    // Ended by the fault (a sanitizer build reports it itself and exits).
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "log"));
}

}  // namespace
