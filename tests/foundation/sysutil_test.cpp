#include "foundation/sysutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/tcp_table.h"
#include "support/deadline.h"
#include "support/icmp_peer.h"
#include "support/loopback_name_server.h"
#include "support/netns.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

// --- Message box ---

class FakeMessageBox : public IMessageBoxHandler {
public:
    int Show(const std::string& title, const std::string& text, unsigned type) override {
        ++calls;
        lastTitle = title;
        lastText = text;
        lastType = type;
        return answer;
    }
    int answer = IDNO;
    int calls = 0;
    std::string lastTitle, lastText;
    unsigned lastType = 0xFFFF;
};

TEST(AppMessageBox, HandlerGetsTitleTextAndTypeAndItsAnswerIsReturned) {
    FakeMessageBox fake;
    SetMessageBoxHandler(&fake);
    EXPECT_EQ(IDNO, AppMessageBox("Please close this process: \xc3\xa9t\xc3\xa9", MB_YESNO | MB_ICONQUESTION));
    EXPECT_EQ("Zorvane", fake.lastTitle);
    EXPECT_EQ("Please close this process: \xc3\xa9t\xc3\xa9", fake.lastText);
    EXPECT_EQ(MB_YESNO | MB_ICONQUESTION, fake.lastType);
    fake.answer = IDCANCEL;
    EXPECT_EQ(IDCANCEL, AppMessageBox(nullptr, MB_OKCANCEL));
    SetMessageBoxHandler(nullptr);

    EXPECT_EQ(2, fake.calls);
    EXPECT_EQ("", fake.lastText);  // a null text shows as empty
    EXPECT_EQ(MB_OKCANCEL, fake.lastType);
}

TEST(AppMessageBox, WithoutHandlerPrintsAndAnswersWithTheFirstButton) {
    const struct {
        unsigned type;
        int id;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OK | MB_ICONERROR, IDOK},
        {MB_OKCANCEL | MB_ICONWARNING, IDOK},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        testing::internal::CaptureStderr();
        const int id = AppMessageBox("Select a proxy type please.", c.type);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.id, id);
        EXPECT_EQ("Zorvane: Select a proxy type please.\n", printed);
    }
}

// --- Tables ---

TEST(ProxyTypeNames, LongShortAndWideNamesWithUnknownIds) {
    const struct {
        int id;
        const char* longName;
        const char* shortName;
        const wchar_t* wideName;
    } cases[] = {
        {3, "HTTP", "HTTP", L"HTTP"},       {4, "SOCKS 4/4a", "S4", L"SOCKS 4/4a"}, {5, "SOCKS 5", "S5", L"SOCKS 5"},
        {6, "SR", "SR", L"SHADOWSOCKS"},    {7, "N/A", "N/A", L"Unkown Type"},      {0, "N/A", "N/A", L"Unkown Type"},
        {-1, "N/A", "N/A", L"Unkown Type"},  // the end marker is no type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_STREQ(c.longName, GetProxyTypeNameA(c.id, false));
        EXPECT_STREQ(c.shortName, GetProxyTypeNameA(c.id, true));
        EXPECT_STREQ(c.wideName, GetProxyTypeNameW(c.id));
    }
}

TEST(Latency, LevelsAndColoursAtTheBoundaries) {
    const struct {
        int ms;
        int level;
        uint32_t color;
    } cases[] = {
        {-5, 0, 0xFFFFFF},  {0, 0, 0xFFFFFF},   {1, 5, 0x38FF32},   {100, 5, 0x38FF32},
        {101, 4, 0xA2FF9F}, {200, 4, 0xA2FF9F}, {201, 3, 0xAED2FF}, {300, 3, 0xAED2FF},
        {301, 2, 0x5BA4FF}, {400, 2, 0x5BA4FF}, {401, 1, 0x4A86FF}, {100000, 1, 0x4A86FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(c.level, LatencyToLevel(c.ms));
        EXPECT_EQ(c.color, LatencyToColor(c.ms));
        EXPECT_EQ(c.color, LevelToColor(c.level));
    }
    for (int level : {-1, 0, 6, 100}) EXPECT_EQ(0xFFFFFFu, LevelToColor(level)) << level;
}

// --- Resolution and ping (inside namespaces of the test's own) ---

TEST(ResolveHostToIp, NamesAndDottedAddresses) {
    REQUIRE_NETNS();
    // The namespace has no route out, so a name that needs a DNS server fails without any query
    // leaving the machine.
    int rc = testsupport::RunInNewNetns([] {
        if (ResolveHostToIp("localhost") != "127.0.0.1") return 10;
        if (ResolveHostToIp("192.0.2.7") != "192.0.2.7") return 11;
        if (ResolveHostToIp("no-such-host.invalid") != "") return 12;
        if (ResolveHostToIp("") != "" || ResolveHostToIp(nullptr) != "") return 13;
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(IcmpPing, LoopbackAnswers) {
    REQUIRE_NETNS();
    int rc = testsupport::RunInNewNetns([] {
        PingResult result{0xDEADBEEF, 0xDEADBEEF};
        if (!IcmpPing(&result, 64, 5000, 32, "127.0.0.1")) return 20;
        if (result.address != htonl(INADDR_LOOPBACK)) return 21;
        if (result.roundTripTime > 5000) return 22;
        if (!IcmpPing(&result, 64, 5000, 32, "localhost")) return 23;
        // Successive pings each find their own reply.
        for (int i = 0; i < 5; ++i)
            if (!IcmpPing(nullptr, 64, 5000, i, "127.0.0.1")) return 24;
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(IcmpPing, FailsWithoutAReplyOrAnAddress) {
    REQUIRE_NETNS();
    int rc = testsupport::RunInNewNetns([] {
        PingResult result{7, 7};
        if (IcmpPing(&result, 64, 5000, 32, "no-such-host.invalid")) return 30;
        if (IcmpPing(&result, 64, 5000, -1, "127.0.0.1")) return 31;
        if (IcmpPing(&result, 64, 5000, 32, nullptr)) return 32;
        if (!testsupport::SetKernelEchoReplies(false)) return 33;
        if (IcmpPing(&result, 64, 300, 32, "127.0.0.1")) return 34;
        if (result.address != 7 || result.roundTripTime != 7) return 35;  // untouched
        return 0;
    });
    EXPECT_EQ(0, rc);
}

// With a cancel flag, calling a ping off ends it within a second, at its name lookup (a name
// server that never answers) and at its wait for a reply (a host that never answers), each with
// waits far longer than the test.
TEST(IcmpPing, CallingOffEndsTheLookupOrTheWaitForAReply) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunWithEtcOverlay(true, [](const std::string&) {
        testsupport::UseLoopbackNameServer();
        testsupport::DnsTestServer table;
        testsupport::Port53Server names(table);
        names.Silence("silent.test");
        if (!names.Start()) return 90;
        testsupport::IcmpPeer host(testsupport::IcmpPeer::Mode::Silent);
        if (!host.ok()) return 91;
        struct Case {
            const char* host;
            std::function<bool()> reached;
        };
        const Case cases[] = {
            {"silent.test", [&] { return names.SilentQueries() > 0; }},
            {"127.0.0.1", [&] { return host.requestsSeen() > 0; }},
        };
        // Case i's failures are 10 * i + 1 to 10 * i + 3.
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
            std::atomic<bool> cancel{false};
            bool answered = true, reached = false;
            const bool ended = testsupport::EndsWithinASecondOfTheCallOff(
                cancel, [&] { return IcmpPing(nullptr, 64, 60000, 32, cases[i].host, &cancel); }, cases[i].reached,
                answered, reached);
            if (!reached) return 10 * i + 1;
            if (!ended) return 10 * i + 2;
            if (answered) return 10 * i + 3;
        }
        // The same flag, set beforehand, sends nothing.
        const std::atomic<bool> cancelled{true};
        const int before = host.requestsSeen();
        if (IcmpPing(nullptr, 64, 60000, 32, "127.0.0.1", &cancelled)) return 30;
        return host.requestsSeen() == before ? 0 : 32;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

// A reply counts only when its payload is the request's: same size, every byte 'E'.
TEST(IcmpPing, NeedsTheSamePayloadBack) {
    REQUIRE_NETNS();
    using Mode = testsupport::IcmpPeer::Mode;
    const struct {
        Mode mode;
        bool ok;
    } cases[] = {
        {Mode::Echo, true},
        {Mode::FlipPayloadByte, false},
        {Mode::ShortPayload, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        int rc = testsupport::RunInNewNetns([&] {
            testsupport::IcmpPeer peer(c.mode);
            if (!peer.ok()) return 40;
            PingResult result{};
            const bool got = IcmpPing(&result, 64, 500, 32, "127.0.0.1");
            if (peer.requestsSeen() != 1) return 41;
            return got == c.ok ? 0 : 42;
        });
        EXPECT_EQ(0, rc);
    }
}

// --- Free TCP port (inside namespaces of the test's own) ---

int Listen(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

bool InTimeWait(uint16_t port) {
    std::istringstream in(testsupport::ReadTextFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state;
        row >> slot >> local >> remote >> state;
        if (state == "06" && local.size() > 4 && std::stoul(local.substr(local.size() - 4), nullptr, 16) == port)
            return true;
    }
    return false;
}

// Leaves a socket with local port `port` in TIME_WAIT and nothing else open on it.
bool MakeTimeWait(uint16_t port) {
    int l = Listen(port);
    if (l < 0) return false;
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int s = ::accept(l, nullptr, nullptr);
    if (s < 0) return false;
    ::close(l);
    ::close(s);  // the listening side closes first and keeps the TIME_WAIT
    char byte;
    if (::read(c, &byte, 1) != 0) return false;
    ::close(c);
    for (int i = 0; i < 300 && !InTimeWait(port); ++i) ::usleep(10000);
    return InTimeWait(port);
}

// Each case runs once with the real tables and once with the tables unreadable, where the port
// must be tried by binding instead of being taken as free.
class FindFreeTcpPortTest : public ::testing::TestWithParam<bool> {
protected:
    // Runs body in a fresh namespace, with the tables hidden when the parameter says so.
    int Run(const std::function<int()>& body) {
        const bool hideTables = GetParam();
        return testsupport::RunInNewNetns([&] {
            testsupport::TempDir empty;
            if (hideTables) platform::SetProcNetDirOverride(empty.path());
            if (hideTables == platform::TcpLocalPortsInUse().has_value()) return 99;
            return body();
        });
    }
};

TEST_P(FindFreeTcpPortTest, SkipsAListeningPort) {
    REQUIRE_NETNS();
    EXPECT_EQ(0, Run([] {
                  if (FindFreeTcpPort() != 16666) return 1;
                  int fd = Listen(16666);
                  if (fd < 0) return 2;
                  return FindFreeTcpPort() == 16667 ? 0 : 3;
              }));
}

TEST_P(FindFreeTcpPortTest, SkipsAPortHeldOnlyInTimeWait) {
    REQUIRE_NETNS();
    EXPECT_EQ(0, Run([] {
                  if (!MakeTimeWait(16666)) return 1;
                  return FindFreeTcpPort() == 16667 ? 0 : 2;
              }));
}

TEST_P(FindFreeTcpPortTest, NoneWhenAllHundredAreTaken) {
    REQUIRE_NETNS();
    EXPECT_EQ(0, Run([] {
                  std::vector<int> fds;
                  for (int port = 16666; port <= 16765; ++port) {
                      if (port == 16765) {
                          if (FindFreeTcpPort() != 16765) return 1;  // the last one still counts
                      }
                      int fd = Listen(static_cast<uint16_t>(port));
                      if (fd < 0) return 2;
                      fds.push_back(fd);
                  }
                  if (Listen(16766) < 0) return 3;  // beyond the range: not looked at
                  return FindFreeTcpPort() == 0 ? 0 : 4;
              }));
}

INSTANTIATE_TEST_SUITE_P(Tables, FindFreeTcpPortTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unreadable" : "Readable"; });

// --- Processes by name ---

class ProcessesByNameTest : public ::testing::Test {
protected:
    // A copy of sleep under a name no other process has.
    void SetUp() override {
        name_ = "zkl" + std::to_string(::getpid() % 1000000);
        std::filesystem::copy_file("/bin/sleep", dir_ / name_);
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t Start() {
        std::string path = dir_ / name_, arg = "60";
        char* argv[] = {path.data(), arg.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(0, ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ));
        children_.push_back(pid);
        return pid;
    }
    testsupport::TempDir dir_;
    std::string name_;
    std::vector<pid_t> children_;
};

TEST_F(ProcessesByNameTest, FindAppendsAndKillEndsEveryMatch) {
    const pid_t a = Start(), b = Start();
    std::vector<pid_t> ids{42};
    FindProcessIdsByName(name_, ids);
    std::sort(ids.begin() + 1, ids.end());
    std::vector<pid_t> want{42, std::min(a, b), std::max(a, b)};
    EXPECT_EQ(want, ids);

    EXPECT_EQ(2, KillProcessesByName(name_));
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    children_.clear();
    EXPECT_EQ(0, KillProcessesByName(name_));
    ids.clear();
    FindProcessIdsByName(name_, ids);
    EXPECT_TRUE(ids.empty());
}

// --- Stand-ins and environment ---

TEST(SystemStandIns, FirewallAndServicesReportSuccessForAUsableRequest) {
    EXPECT_TRUE(AuthorizeAppInFirewall("/opt/zorvane/Ostrel", "Zorvane"));
    EXPECT_TRUE(AuthorizeAppInFirewall(L"/opt/zorvane/Ostrel", L"Zorvane"));
    EXPECT_FALSE(AuthorizeAppInFirewall("", "Zorvane"));
    EXPECT_FALSE(AuthorizeAppInFirewall(L"/opt/zorvane/Ostrel", L""));
    EXPECT_EQ(1, SetServiceRunning(0xF01FF, nullptr, L"Dhcp", true, true));
    EXPECT_EQ(1, SetServiceRunning(L"Dhcp", true, true));
    EXPECT_EQ(0, SetServiceRunning(L"", true, true));
    EXPECT_EQ(1, SetServiceStartType(nullptr, nullptr, true));
}

TEST(ScreenSize, ComesFromTheInstalledProvider) {
    EXPECT_EQ(0, GetScreenWidth());
    EXPECT_EQ(0, GetScreenHeight());
    SetScreenSizeProvider([] { return std::make_pair(1920, 1080); });
    EXPECT_EQ(1920, GetScreenWidth());
    EXPECT_EQ(1080, GetScreenHeight());
    SetScreenSizeProvider(nullptr);
    EXPECT_EQ(0, GetScreenWidth());
}

TEST(GetAppDataPath, CreatesTheMissingFolder) {
    testsupport::TempDir dir;
    const std::string data = dir / "a/b/share";
    platform::SetUserDataDirOverride(data);
    std::string path;
    EXPECT_TRUE(GetAppDataPath(path));
    platform::SetUserDataDirOverride("");
    EXPECT_EQ(data, path);
    EXPECT_TRUE(std::filesystem::is_directory(data));
}

TEST(ProductVersion, OnlyOurOwnProgramHasOne) {
    const std::string self = platform::ExecutablePath();
    char text[64];
    EXPECT_TRUE(GetProductVersionOrUnknown(self.c_str(), text, sizeof text));
    EXPECT_STREQ(kZorvaneVersion, text);

    // Cut to size - 1 characters.
    char small[4] = {'x', 'x', 'x', 'x'};
    GetProductVersionOrUnknown(self.c_str(), small, sizeof small);
    EXPECT_EQ(std::string(kZorvaneVersion).substr(0, 3), small);
    GetProductVersionOrUnknown("/bin/true", small, sizeof small);
    EXPECT_STREQ("Unk", small);
    char one[1] = {'x'};
    GetProductVersionOrUnknown("/bin/true", one, sizeof one);
    EXPECT_EQ('\0', one[0]);

    for (const char* other : {"/bin/true", "/nonexistent", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(GetProductVersionOrUnknown(other, text, sizeof text));
        EXPECT_STREQ("Unknown", text);
    }
    EXPECT_FALSE(GetProductVersionOrUnknown(nullptr, text, sizeof text));
    EXPECT_STREQ("Unknown", text);

    CFileVersionInfo info;
    ASSERT_TRUE(info.Create(self.c_str()));
    EXPECT_EQ(kZorvaneVersion, info.GetProductVersion());
    EXPECT_EQ("Zorvane", info.GetProductName());
    EXPECT_NE(0, info.GetModifyTime());
    EXPECT_FALSE(info.Create("/bin/true"));
    EXPECT_EQ("", info.GetProductVersion());  // nothing left from the earlier file
}

TEST(GetOsName, DescribesDistributionKernelAndWordSize) {
    struct utsname u {};
    ASSERT_EQ(0, ::uname(&u));
    int major = 0, minor = 0, patch = 0;
    std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
    char want[1000];
    std::snprintf(want, sizeof want, "%s %s Linux %d.%d.%d %s %s", platform::OsPrettyName().c_str(), u.sysname, major,
                  minor, patch, u.version, std::string(u.machine).find("64") != std::string::npos ? "x64" : "x32");
    CGetWindowsVer ver;
    EXPECT_STREQ(want, ver.GetOsName());
}

TEST(OsRelease, PrettyNameUnquoted) {
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
        {"PRETTY_NAME=Bare\n", "Bare"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"NAME=Only\n", "Only"},
        {"ID=debian\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.name, platform::ParseOsReleasePrettyName(c.text));
    }
}

// --- URLs ---

TEST(CrackUrl, SplitsWellFormedUrls) {
    const struct {
        const char* url;
        int service;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"http://www.example.com", kUrlServiceHttp, "http", "", "", "www.example.com", 80, "/"},
        {"HTTP://Example.COM/Index.html", kUrlServiceHttp, "http", "", "", "Example.COM", 80, "/Index.html"},
        {"https://example.com/a/b?x=1&y=2#frag", kUrlServiceHttps, "https", "", "", "example.com", 443, "/a/b?x=1&y=2"},
        {"http://example.com?q=1", kUrlServiceHttp, "http", "", "", "example.com", 80, "/?q=1"},
        {"http://example.com:8080/p", kUrlServiceHttp, "http", "", "", "example.com", 8080, "/p"},
        {"http://example.com:/p", kUrlServiceHttp, "http", "", "", "example.com", 80, "/p"},
        {"https://example.com:65535", kUrlServiceHttps, "https", "", "", "example.com", 65535, "/"},
        {"ftp://user:pa:ss@files.example.com/pub", kUrlServiceFtp, "ftp", "user", "pa:ss", "files.example.com", 21,
         "/pub"},
        {"http://me@host/", kUrlServiceHttp, "http", "me", "", "host", 80, "/"},
        {"gopher://gopher.example.org", kUrlServiceGopher, "gopher", "", "", "gopher.example.org", 70, "/"},
        {"http://[2001:db8::1]:8443/x", kUrlServiceHttp, "http", "", "", "2001:db8::1", 8443, "/x"},
        {"https://[::1]/", kUrlServiceHttps, "https", "", "", "::1", 443, "/"},
        {"http://127.0.0.1:1080", kUrlServiceHttp, "http", "", "", "127.0.0.1", 1080, "/"},
        {"file:///etc/hosts", kUrlServiceFile, "file", "", "", "", 0, "/etc/hosts"},
        {"mailto:someone@example.com", kUrlServiceMailto, "mailto", "", "", "", 0, "someone@example.com"},
        {"news:comp.lang.c", kUrlServiceNews, "news", "", "", "", 0, "comp.lang.c"},
        {"ssh://host:22/", kUrlServiceUnknown, "ssh", "", "", "host", 22, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        uint16_t port = 1;
        int service = -1;
        UrlComponents parts;
        ASSERT_TRUE(CrackUrl(&port, c.url, &parts, &service));
        EXPECT_EQ(c.service, service);
        EXPECT_EQ(c.port, port);
        EXPECT_EQ(c.scheme, parts.scheme);
        EXPECT_EQ(c.user, parts.userName);
        EXPECT_EQ(c.password, parts.password);
        EXPECT_EQ(c.host, parts.host);
        EXPECT_EQ(c.port, parts.port);
        EXPECT_EQ(c.path, parts.path);
    }
}

TEST(CrackUrl, RefusesMalformedUrls) {
    const char* bad[] = {
        "www.example.com",        // no scheme
        "://example.com",         // empty scheme
        "1http://example.com",    // scheme must begin with a letter
        "http://",                // no host
        "http://:80/",            // no host
        "http:example.com",       // a network scheme needs //
        "http://example.com:0/",  // port out of range
        "http://example.com:65536/",
        "http://example.com:123456/",
        "http://example.com:8o/",  // not a number
        "http://example.com:-1/",
        "http://example.com:80:81/",
        "http://exa mple.com/",  // space
        "http://example.com/a b",
        " http://example.com/",
        "http://example.com/\r\nX-Injected: 1",  // control characters
        "http://example.com/\t",
        "http://example.com/\x7f",
        "http://2001:db8::1/",   // IPv6 without brackets
        "http://[2001:db8::1/",  // unclosed bracket
        "http://[2001:db8::1]x/",
        "http://[example.com]/",
        "http://exa<mple.com/",
        "",
    };
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        uint16_t port = 77;
        int service = 3;
        UrlComponents parts;
        parts.host = "untouched";
        EXPECT_FALSE(CrackUrl(&port, url, &parts, &service));
        EXPECT_EQ(kUrlServiceUnknown, service);
        EXPECT_EQ(77, port);
        EXPECT_EQ("untouched", parts.host);
    }
    int service = 0;
    EXPECT_FALSE(CrackUrl(nullptr, nullptr, nullptr, &service));
    EXPECT_EQ(kUrlServiceUnknown, service);
}

TEST(ParseUrl, AddsHttpWhenTheSchemeIsMissing) {
    const struct {
        const char* url;
        bool ok;
        int service;
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"www.example.com", true, kUrlServiceHttp, "www.example.com", 80, "/"},
        {"example.com:8080/status?x=1", true, kUrlServiceHttp, "example.com", 8080, "/status?x=1"},
        {"https://example.com/p", true, kUrlServiceHttps, "example.com", 443, "/p"},
        {"[::1]:9000", true, kUrlServiceHttp, "::1", 9000, "/"},
        {"example.com:99999", false, kUrlServiceUnknown, "", 0, ""},
        {"exa mple.com", false, kUrlServiceUnknown, "", 0, ""},
        {"", false, kUrlServiceUnknown, "", 0, ""},
        // Only a scheme at the start counts; a "://" further on is part of the rest.
        {"example.com/a://b", true, kUrlServiceHttp, "example.com", 80, "/a://b"},
        {"hthttp:e*/z/:pw@[::1]://80/path", false, kUrlServiceUnknown, "", 0, ""},
        // A request needs a known scheme and a server.
        {"hthttp://example.com/", false, kUrlServiceUnknown, "", 0, ""},
        {"file:///etc/passwd", false, kUrlServiceUnknown, "", 0, ""},
        {"news://", false, kUrlServiceUnknown, "", 0, ""},
        {"://example.com", false, kUrlServiceUnknown, "", 0, ""},
        {"HTTPS://Example.com:8443", true, kUrlServiceHttps, "Example.com", 8443, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string path = "old", host = "old";
        int service = -1;
        uint16_t port = 1;
        EXPECT_EQ(c.ok, ParseUrl(path, c.url, service, host, port));
        EXPECT_EQ(c.service, service);
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
        EXPECT_EQ(c.path, path);
    }

    // Host and path hold at most 2083 characters each.
    std::string path, host;
    int service = 0;
    uint16_t port = 0;
    EXPECT_TRUE(ParseUrl(path, ("example.com/" + std::string(2082, 'a')).c_str(), service, host, port));
    EXPECT_EQ(2083u, path.size());
    EXPECT_FALSE(ParseUrl(path, ("example.com/" + std::string(2083, 'a')).c_str(), service, host, port));
    EXPECT_EQ(kUrlServiceUnknown, service);
    EXPECT_FALSE(ParseUrl(path, std::string(2084, 'h').c_str(), service, host, port));
}

}  // namespace
