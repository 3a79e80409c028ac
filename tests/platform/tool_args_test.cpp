// The tools' one reading of the command line: options, secrets kept out of argv, and every tool
// built beside the programs answering --help, an unknown option and a missing value alike.
#include "platform/tool_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "support/tool_cli.h"

namespace {

using platform::ToolArgs;
using platform::ToolOption;

// argv as the kernel hands it over: writable strings the parse may overwrite.
class Argv {
public:
    explicit Argv(const std::vector<std::string>& args) {
        storage_.push_back("tool");
        storage_.insert(storage_.end(), args.begin(), args.end());
        for (std::string& s : storage_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }
    // The arguments as /proc/<pid>/cmdline would show them now.
    std::string Shown() const {
        std::string all;
        for (size_t i = 1; i < storage_.size(); ++i) all += (i > 1 ? " " : "") + std::string(storage_[i].c_str());
        return all;
    }

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

ToolArgs Runner() {
    return ToolArgs("tool", "usage: tool [options] A [B]\n",
                    {{"--host"},
                     {"--fast", ToolOption::kFlag},
                     {"--password", ToolOption::kSecret, 1},
                     {"--local-password", ToolOption::kSecret},
                     {"--dir", ToolOption::kDirectory}},
                    1, 2);
}

TEST(ToolArgs, ReadsOptionsAndHidesSecretsGivenAsArguments) {
    testsupport::EnvGuard env;
    env.Set("ZORVANE_PASSWORD", nullptr);
    env.Set("ZORVANE_LOCAL_PASSWORD", nullptr);
    struct Case {
        std::vector<std::string> args;
        std::optional<int> status;
        std::string shown;  // argv afterwards
        std::string password, localPassword, host;
    };
    const Case cases[] = {
        {{"a", "--host", "h", "--fast"}, std::nullopt, "a --host h --fast", "", "", "h"},
        {{"--host=h", "a"}, std::nullopt, "--host=h a", "", "", "h"},
        {{"a", "--password", "s3cret"}, std::nullopt, "a --password xxxxxx", "s3cret", "", ""},
        {{"a", "--local-password=p=q"}, std::nullopt, "a --local-password=xxx", "", "p=q", ""},
        // The second positional argument is the password's place.
        {{"a", "hunter2"}, std::nullopt, "a xxxxxxx", "hunter2", "", ""},
        {{"--", "-a", "-b"}, std::nullopt, "-- -a xx", "-b", "", ""},
        // In the password's place a password, whatever its first character; -- before one that
        // reads as an option.
        {{"a", "-Pa55word", "--host", "h"}, std::nullopt, "a xxxxxxxxx --host h", "-Pa55word", "", "h"},
        {{"a", "--bogus"}, std::nullopt, "a xxxxxxx", "--bogus", "", ""},
        {{"a", "--", "-h"}, std::nullopt, "a -- xx", "-h", "", ""},
        {{"a", "--help", "--bogus"}, 0, "a --help xxxxxxx", "", "", ""},
        {{"a", "-h"}, 0, "a -h", "", "", ""},
        {{"--bogus", "a"}, 2, "--bogus a", "", "", ""},
        // Refused or answered: every secret is gone all the same.
        {{"a", "hunter2", "--bogus"}, 2, "a xxxxxxx --bogus", "", "", ""},
        {{"--bogus", "--password", "hunter2"}, 2, "--bogus --password xxxxxxx", "", "", ""},
        {{"a", "hunter2", "--help"}, 0, "a xxxxxxx --help", "", "", ""},
        {{"a", "--help", "--local-password=hunter2"}, 0, "a --help --local-password=xxxxxxx", "", "", ""},
        {{"a", "--dir", "/no/such/folder", "--password", "hunter2"},
         2,
         "a --dir /no/such/folder --password xxxxxxx",
         "",
         "",
         ""},
        {{"a", "--host"}, 2, "a --host", "", "", ""},
        {{"a", "--fast=1"}, 2, "a --fast=1", "", "", ""},
        {{}, 2, "", "", "", ""},
        {{"a", "b", "c"}, 2, "a x c", "", "", ""},
        // Given twice: refused, and hidden all the same.
        {{"a", "pw", "--password", "other"}, 2, "a xx --password xxxxx", "", "", ""},
        {{"a", "--dir", "/no/such/folder"}, 2, "a --dir /no/such/folder", "", "", ""},
        {{"a", "--dir", "/"}, std::nullopt, "a --dir /", "", "", ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Argv argv(c.args);
        ToolArgs args = Runner();
        EXPECT_EQ(args.Parse(argv.argc(), argv.argv()), c.status);
        EXPECT_EQ(argv.Shown(), c.shown);
        if (c.status) continue;
        EXPECT_EQ(args.Get("--password"), c.password);
        EXPECT_EQ(args.Get("--local-password"), c.localPassword);
        EXPECT_EQ(args.Get("--host"), c.host);
    }
}

TEST(ToolArgs, SecretsComeFromAFileOnlyOthersCannotRead) {
    testsupport::EnvGuard env;
    env.Set("ZORVANE_PASSWORD", nullptr);
    env.Set("ZORVANE_LOCAL_PASSWORD", nullptr);
    testsupport::TempDir dir;
    testsupport::WriteSecretFile(dir / "ok", "first line\nsecond\n");
    testsupport::WriteSecretFile(dir / "crlf", "windows\r\n");
    testsupport::WriteSecretFile(dir / "bare", "no line end");
    testsupport::WriteSecretFile(dir / "group", "secret\n", 0640);
    testsupport::WriteSecretFile(dir / "others", "secret\n", 0604);
    testsupport::WriteSecretFile(dir / "writable", "secret\n", 0622);
    testsupport::WriteSecretFile(dir / "group-writable", "secret\n", 0620);
    // Another user's file takes root to make.
    const bool root = ::geteuid() == 0;
    testsupport::WriteSecretFile(dir / "nobody's", "secret\n", 0600);
    if (root) ASSERT_EQ(::chown((dir / "nobody's").c_str(), 65534, 65534), 0);
    testsupport::WriteSecretFile(dir / "empty", "", 0600);
    testsupport::WriteSecretFile(dir / "large", std::string(70 * 1024, 'x'), 0600);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string file;
        std::optional<std::string> secret;  // nullopt: refused, and the problem says this
        std::string problem;
    };
    const Case cases[] = {
        {"ok", "first line", ""},
        {"crlf", "windows", ""},
        {"bare", "no line end", ""},
        {"group", std::nullopt, "can be read by other users (mode 0640)"},
        // Whoever may write it chooses the secret.
        {"writable", std::nullopt, "can be changed by other users (mode 0622)"},
        {"group-writable", std::nullopt, "can be changed by other users (mode 0620)"},
        {"nobody's", std::nullopt, "belongs to user 65534, not to the user running this (0)"},
        {"others", std::nullopt, "can be read by other users (mode 0604)"},
        {"empty", std::nullopt, "holds no secret"},
        {"large", std::nullopt, "larger than 64 KiB"},
        // Not read: a FIFO would hang the tool until someone wrote to it.
        {"fifo", std::nullopt, "not a regular file"},
        {"missing", std::nullopt, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.file == "nobody's" && !root) continue;
        std::string problem;
        const std::optional<std::string> secret = platform::ReadSecretFile(dir / c.file, &problem);
        EXPECT_EQ(secret, c.secret);
        if (!c.secret) EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;

        // Through the options: the file's secret, or status 2.
        Argv argv({"a", "--local-password-file", dir / c.file});
        ToolArgs args = Runner();
        EXPECT_EQ(args.Parse(argv.argc(), argv.argv()), c.secret ? std::nullopt : std::optional<int>(2));
        if (c.secret) EXPECT_EQ(args.Get("--local-password"), *c.secret);
    }
    // A file and an argument at once: which one was meant is not guessed.
    Argv both({"a", "--password-file", dir / "ok", "--password", "pw"});
    ToolArgs args = Runner();
    EXPECT_EQ(args.Parse(both.argc(), both.argv()), std::optional<int>(2));
    EXPECT_EQ(both.Shown(), "a --password-file " + dir / "ok" + " --password xx");
}

TEST(ToolArgs, SecretsComeFromTheEnvironmentWhichNothingStartedInherits) {
    testsupport::EnvGuard env;
    testsupport::TempDir dir;
    testsupport::WriteSecretFile(dir / "file", "from the file\n");
    EXPECT_EQ(ToolArgs::EnvironmentName("--password"), "ZORVANE_PASSWORD");
    EXPECT_EQ(ToolArgs::EnvironmentName("--local-password"), "ZORVANE_LOCAL_PASSWORD");
    struct Case {
        std::vector<std::string> args;
        std::string password;
    };
    const Case cases[] = {
        {{"a"}, "from the environment"},
        // The command line names the secret for this run: it wins.
        {{"a", "given"}, "given"},
        {{"a", "--password-file", dir / "file"}, "from the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        env.Set("ZORVANE_PASSWORD", "from the environment");
        env.Set("ZORVANE_LOCAL_PASSWORD", "local");
        Argv argv(c.args);
        ToolArgs args = Runner();
        ASSERT_EQ(args.Parse(argv.argc(), argv.argv()), std::nullopt);
        EXPECT_EQ(args.Get("--password"), c.password);
        EXPECT_EQ(args.Get("--local-password"), "local");
        EXPECT_EQ(std::getenv("ZORVANE_PASSWORD"), nullptr);
        EXPECT_EQ(std::getenv("ZORVANE_LOCAL_PASSWORD"), nullptr);
    }
}

TEST(ToolArgs, NumbersAreWholeAndInRange) {
    struct Case {
        std::string value;
        bool ok;
        long number;
    };
    const Case cases[] = {{"4", true, 4},   {"6", true, 6},   {"7", false, 0},  {"3", false, 0},
                          {"4x", false, 0}, {"", false, 0},   {" 5", false, 0}, {"99999999999999999999", false, 0},
                          {"-4", false, 0}, {"0004", true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Argv argv({"a", "--host", c.value});
        ToolArgs args = Runner();
        ASSERT_EQ(args.Parse(argv.argc(), argv.argv()), std::nullopt);
        long number = 0;
        EXPECT_EQ(args.Number("--host", 4, 6, number), c.ok);
        EXPECT_EQ(number, c.number);
    }
    Argv absent({"a"});
    ToolArgs args = Runner();
    ASSERT_EQ(args.Parse(absent.argc(), absent.argv()), std::nullopt);
    long number = 5;
    EXPECT_TRUE(args.Number("--host", 4, 6, number));
    EXPECT_EQ(number, 5);
}

// Every program built beside Ostrel and TAP for people and scripts: --help, an unknown option
// and a missing value.
TEST(ToolsCommandLine, EveryToolAnswersHelpAndRefusesWhatItDoesNotKnow) {
    struct Tool {
        std::string path;
        std::string valueOption;  // "": it takes none
        bool needsArguments;
    };
    std::vector<Tool> tools = {
        {ZORVANE_BUILD_DIR "/proxy-runner", "--host", true},
        {ZORVANE_BUILD_DIR "/engine-runner", "--udpgw-reconnect-ms", true},
        {ZORVANE_BUILD_DIR "/connect-runner", "--host", true},
        {ZORVANE_BUILD_DIR "/account-runner", "--program-dir", true},
        {ZORVANE_BUILD_DIR "/datafile-pack", "--version", true},
        {ZORVANE_BUILD_DIR "/generators/gen-skin", "", true},
        {ZORVANE_BUILD_DIR "/tools/gen-art", "", true},
        {ZORVANE_BUILD_DIR "/tools/contact-sheet-tool", "", true},
        {ZORVANE_BUILD_DIR "/ostrel-page", "--control-fd", true},
        {ZORVANE_SOURCE_DIR "/bench/connect_bench.sh", "", false},
    };
#ifdef ZORVANE_WITH_BENCH
    for (const char* bench : {"engine_bench", "udp_bench", "route_bench"})
        tools.push_back({std::string(ZORVANE_BUILD_DIR "/") + bench, "--rounds", false});
    tools.push_back({ZORVANE_BUILD_DIR "/proxy_bench", "--sessions", false});
    tools.push_back({ZORVANE_BUILD_DIR "/ss_bench", "--bytes", false});
    tools.push_back({ZORVANE_BUILD_DIR "/cipher_bench", "--mib", false});
    tools.push_back({ZORVANE_BUILD_DIR "/load_bench", "--flows", false});
#endif
    for (const Tool& tool : tools) testsupport::ExpectToolCommandLine(tool.path, tool.valueOption, tool.needsArguments);
#ifdef ZORVANE_WITH_BENCH
    // Google Benchmark's own flags and help text; the status as in every tool.
    for (const char* bench : {"settings_bench", "rules_bench", "billing_bench", "readers_bench", "events_bench"}) {
        SCOPED_TRACE(bench);
        const std::string path = std::string(ZORVANE_BUILD_DIR "/") + bench;
        const testsupport::ToolResult help = testsupport::RunTool({path, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("--benchmark_filter"), std::string::npos) << help.out;
        EXPECT_EQ(testsupport::RunTool({path, "--no-such-option"}).status, 2);
    }
#endif
}

// What cannot work is refused before anything runs, naming the option as it was typed, and no
// problem shows a secret.
TEST(ToolsCommandLine, RefusesWhatCannotWorkNamingTheOptionAsTyped) {
    testsupport::TempDir dir;
    testsupport::WriteSecretFile(dir / "pw", "from the file\n");
    const std::string account = ZORVANE_BUILD_DIR "/account-runner";
    struct Case {
        std::vector<std::string> argv;
        std::string problem;
    };
    const Case cases[] = {
        // A device no namespace has: an engine-runner that went on would stop there.
        {{ZORVANE_BUILD_DIR "/engine-runner", "tap0901:zvnone0:10.0.0.1:10.0.0.0:255.255.255.0", "10.0.0.2",
          "255.255.255.0", "127.0.0.1:1", "--username", "carol"},
         "--username needs a password"},
        {{account, "e@example.com", "--password-file", dir / "pw", "--password-file", dir / "pw"},
         "--password-file is given twice"},
        {{account, "e@example.com", "--password-file=" + dir / "pw", "--password", "hunter2"},
         "--password-file and --password are both given"},
        {{account, "e@example.com", "hunter2", "--password", "hunter3"},
         "PASSWORD (argument 2) and --password are both given"},
        {{account, "e@example.com", "hunter2", "--bogus"}, "unknown option --bogus"},
        // The password's place holds --bogus: the argument after it may be the password.
        {{account, "e@example.com", "--bogus", "hunter2"}, "too many arguments"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.argv) joined += a + " ";
        SCOPED_TRACE(joined);
        const testsupport::ToolResult r = testsupport::RunTool(c.argv, {}, "", 10000);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter"), std::string::npos) << r.err;
    }
}

// A refused command line, or one that asks for --help, is answered after the secrets left it:
// while the tool waits to print (its output a full pipe) other users read no secret.
TEST(ToolsCommandLine, SecretsAreGoneWhileARefusedCommandLineIsAnswered) {
    const std::string account = ZORVANE_BUILD_DIR "/account-runner";
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string shown;
    };
    const Case cases[] = {
        {{account, "e@example.com", "hunter2", "--bogus"}, 2, "e@example.com xxxxxxx --bogus"},
        {{account, "--bogus", "--password", "hunter2"}, 2, "--bogus --password xxxxxxx"},
        {{account, "e@example.com", "hunter2", "--help"}, 0, "e@example.com xxxxxxx --help"},
        {{account, "e@example.com", "hunter2", "extra"}, 2, "e@example.com xxxxxxx extra"},
        {{ZORVANE_BUILD_DIR "/proxy-runner", "--local-password=hunter2", "--listen-port"},
         2,
         "--local-password=xxxxxxx --listen-port"},
        {{ZORVANE_BUILD_DIR "/engine-runner", "--password", "hunter2", "-h"}, 0, "--password xxxxxxx -h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        testsupport::ToolResult r;
        const std::string shown = testsupport::CommandLineAtFirstOutput(c.argv, &r);
        EXPECT_EQ(shown, c.argv[0] + " " + c.shown + " ");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("hunter"), std::string::npos) << r.out;
    }
}

// gen-art draws without a display or a runtime folder, and says nothing when all went well.
TEST(ToolsCommandLine, GenArtPrintsNothingWithoutARuntimeFolder) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "gen-art draws with Qt, whose own worker threads ThreadSanitizer cannot see into";
#endif
    testsupport::TempDir dir;
    const testsupport::ToolResult r =
        testsupport::RunTool({ZORVANE_BUILD_DIR "/tools/gen-art", dir.path()},
                             {{"XDG_RUNTIME_DIR", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "", 60000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The same bytes as the build's.
    for (const char* file : {"bitmap_137.bmp", "icon_128.png", "gif_146.gif"})
        EXPECT_EQ(testsupport::ReadWholeFile(dir / ("res/" + std::string(file))),
                  testsupport::ReadWholeFile(ZORVANE_BUILD_DIR "/res/" + std::string(file)))
            << file;
}

}  // namespace
