// DNS servers through /etc/resolv.conf (in a mount namespace with an overlay over /etc, so the
// real path is used and the machine's file is never touched) and through resolvectl (a fake one
// first in PATH records what it was asked).
#include "netcfg/dns_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "netcfg_fixture.h"
#include "resolved_daemon.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using netcfg::DnsConfig;
using testsupport::ReadTextFile;
using testsupport::WriteTextFile;

TEST(ResolvConfText, NameserversParsedAndReplacedInPlace) {
    EXPECT_EQ(netcfg::ParseNameservers("# nameserver 9.9.9.9\nnameserver 10.0.0.1\n nameserver\t10.0.0.2 # x\n"
                                       "nameserver\nsearch lan\nnameserver fe80::1\n"),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fe80::1"}));

    const std::string mark = "# Set by Zorvane while connected; the original comes back on disconnect.\n";
    const struct {
        const char* name;
        std::string original;
        std::vector<std::string> servers;
        std::string expect;
    } cases[] = {
        {"in place of the first",
         "# top\nsearch lan\nnameserver 10.0.0.1\noptions edns0\nnameserver 10.0.0.2\n",
         {"1.1.1.1", "8.8.8.8"},
         "# top\nsearch lan\n" + mark + "nameserver 1.1.1.1\nnameserver 8.8.8.8\noptions edns0\n"},
        {"appended when none", "search lan\n", {"1.1.1.1"}, "search lan\n" + mark + "nameserver 1.1.1.1\n"},
        {"empty file", "", {"1.1.1.1"}, mark + "nameserver 1.1.1.1\n"},
        {"at most three",
         "nameserver 10.0.0.1\n",
         {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"},
         mark + "nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\n"},
        {"no final line break",
         "options ndots:2\nnameserver 10.0.0.1",
         {"1.1.1.1"},
         "options ndots:2\n" + mark + "nameserver 1.1.1.1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(netcfg::RenderResolvConf(c.original, c.servers), c.expect) << c.name;
}

// Runs body in a child whose /etc is an overlay; `scratch` is a tmpfs folder for the backup.
void InEtcOverlay(const std::function<void(const std::string& scratch)>& body) {
    const int rc = testsupport::RunWithEtcOverlay(false, [&](const std::string& scratch) {
        body(scratch);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == testsupport::kNoOverlay) {
        GTEST_SKIP() << "no overlay file system here";
    }
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

DnsConfig::Options ResolvConfOptions(const std::string& scratch) {
    DnsConfig::Options o;
    o.backend = DnsConfig::Backend::kResolvConf;
    o.resolvConfPath = "/etc/resolv.conf";
    o.backupPath = scratch + "/config/resolv.conf.backup";
    return o;
}

const std::string kOriginal = "# the machine's\nsearch example.lan\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n";

// The connect and disconnect steps of the program, in their order.
void Connect(DnsConfig& dns) {
    ASSERT_TRUE(dns.SetDhcp("zv0", false));
    ASSERT_TRUE(dns.SetPrimary("zv0", false, "203.0.113.1"));
    ASSERT_TRUE(dns.AddSecondary("zv0", false, "203.0.113.2"));
    ASSERT_TRUE(dns.SetPrimary("velko1", true, "198.51.100.1"));
    ASSERT_TRUE(dns.AddSecondary("velko1", true, "198.51.100.2"));
    ASSERT_TRUE(dns.SetPreferredTun("velko1"));
}

void Disconnect(DnsConfig& dns, const std::string& localSecond = "192.0.2.2") {
    ASSERT_TRUE(dns.SetPreferredTun(""));
    ASSERT_TRUE(dns.SetDhcp("velko1", true));
    ASSERT_TRUE(dns.SetDhcp("zv0", false));
    // The local connection's own servers, put back as the system had them: the second one.
    if (!localSecond.empty()) {
        ASSERT_TRUE(dns.AddSecondary("zv0", false, localSecond));
    }
}

struct FileState {
    bool symlink = false;
    std::string target, bytes;
    mode_t mode = 0;
};

FileState StateOf(const std::string& path) {
    FileState s;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    s.symlink = S_ISLNK(st.st_mode);
    s.mode = st.st_mode & 07777;
    if (s.symlink) s.target = fs::read_symlink(path).string();
    s.bytes = ReadTextFile(path);
    return s;
}

void ExpectSame(const FileState& a, const FileState& b) {
    EXPECT_EQ(a.symlink, b.symlink);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.bytes, b.bytes);
    if (!a.symlink) {
        EXPECT_EQ(a.mode, b.mode);
    }
}

// What the machine's file may hold: the resolver reads three servers, a file may list more.
const struct OriginalCase {
    const char* name;
    std::string text;
} kOriginals[] = {
    {"two servers and a search line", kOriginal},
    {"four servers", "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n"},
    {"five servers among comments, options and an IPv6 one",
     "# generated\nnameserver 192.0.2.1\nsearch a.example b.example\nnameserver 192.0.2.2\n; old style\n"
     "nameserver 2001:db8::53\noptions edns0 trust-ad\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n"},
    {"no final line break", "options ndots:2\nnameserver 192.0.2.1\nnameserver 192.0.2.2"},
    // Its second server is its first: the local connection gets back a list of one.
    {"one server four times",
     "# the machine's\nsearch example.lan\nnameserver 192.0.2.1\nnameserver 192.0.2.1\nnameserver 192.0.2.1\n"
     "nameserver 192.0.2.1\noptions edns0\n"},
};

// Connect and disconnect, as a file, as a symlink, as a bind-mounted file that cannot be renamed
// over, whatever the file held: the original comes back byte for byte, the symlink as a symlink,
// and the backup goes.
TEST(ResolvConfBackend, ConnectDisconnectGivesTheOriginalBack) {
    REQUIRE_NETNS();
    enum Shape { kFile, kSymlink, kBindMounted };
    for (const OriginalCase& original : kOriginals)
        for (Shape shape : {kFile, kSymlink, kBindMounted}) {
            SCOPED_TRACE(original.name);
            SCOPED_TRACE(shape);
            const std::string& text = original.text;
            const std::vector<std::string> servers = netcfg::ParseNameservers(text);
            InEtcOverlay([&](const std::string& scratch) {
                const std::string path = "/etc/resolv.conf";
                fs::remove(path);
                if (shape == kSymlink) {
                    WriteTextFile(scratch + "/run/resolv.conf", text);
                    fs::create_symlink(scratch + "/run/resolv.conf", path);
                } else {
                    WriteTextFile(path, text);
                    ::chmod(path.c_str(), 0640);
                }
                if (shape == kBindMounted) {
                    WriteTextFile(scratch + "/bound", text);
                    ::chmod((scratch + "/bound").c_str(), 0640);
                    ASSERT_EQ(::mount((scratch + "/bound").c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
                }
                const FileState before = StateOf(path);
                DnsConfig dns(ResolvConfOptions(scratch));

                for (int round = 0; round < 2; round++) {
                    Connect(dns);
                    const FileState during = StateOf(path);
                    EXPECT_FALSE(during.symlink);
                    EXPECT_EQ(netcfg::ParseNameservers(during.bytes),
                              (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
                    if (text.find("search") != std::string::npos) {
                        EXPECT_NE(during.bytes.find("search "), std::string::npos);
                    }
                    EXPECT_EQ(during.mode, shape == kSymlink ? 0644u : 0640u);
                    EXPECT_TRUE(fs::exists(scratch + "/config/resolv.conf.backup"));
                    if (shape == kSymlink) {
                        EXPECT_EQ(ReadTextFile(scratch + "/run/resolv.conf"), text);
                    }

                    // The TUN device loses its gateway: the local connection's servers.
                    ASSERT_TRUE(dns.SetPreferredTun(""));
                    EXPECT_EQ(netcfg::ParseNameservers(ReadTextFile(path)),
                              (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));

                    Disconnect(dns, servers.size() > 1 ? servers[1] : "");
                    ExpectSame(StateOf(path), before);
                    EXPECT_FALSE(fs::exists(scratch + "/config/resolv.conf.backup"));
                }
            });
        }
}

// A run that ends without disconnecting leaves its backup; the next start-up restores it.
TEST(ResolvConfBackend, CrashLeftoverRestoredAtStartUp) {
    REQUIRE_NETNS();
    InEtcOverlay([](const std::string& scratch) {
        const std::string path = "/etc/resolv.conf";
        fs::remove(path);
        WriteTextFile(scratch + "/run/resolv.conf", kOriginal);
        fs::create_symlink(scratch + "/run/resolv.conf", path);
        const FileState before = StateOf(path);
        {
            DnsConfig crashed(ResolvConfOptions(scratch));
            Connect(crashed);
            // Still connected when the process goes.
        }
        EXPECT_FALSE(StateOf(path).symlink);
        DnsConfig next(ResolvConfOptions(scratch));
        // Its view of the system's servers is the backup's, not the rewritten file's.
        EXPECT_EQ(next.SystemServers("zv0"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
        ASSERT_TRUE(next.RestoreLeftover());
        ExpectSame(StateOf(path), before);
        EXPECT_FALSE(fs::exists(scratch + "/config/resolv.conf.backup"));
        // Nothing left: nothing to do.
        EXPECT_TRUE(next.RestoreLeftover());
        ExpectSame(StateOf(path), before);

        // A damaged backup is left for a person; the file is not touched.
        WriteTextFile(scratch + "/config/resolv.conf.backup", "something else\n");
        EXPECT_FALSE(next.RestoreLeftover());
        ExpectSame(StateOf(path), before);
    });
}

// What may stand where a backup of ours is expected and cannot be read back: a good one less its
// first byte, or a file no reader takes whole.
struct UnreadableCase {
    const char* name;
    std::optional<testsupport::HostileFile> hostile;
};
const UnreadableCase kUnreadables[] = {{"less its first byte", std::nullopt},
                                       {"FIFO", testsupport::HostileFile::kFifo},
                                       {"link to /dev/zero", testsupport::HostileFile::kDevZeroLink},
                                       {"over the cap", testsupport::HostileFile::kOverCap}};

void PlaceUnreadable(const UnreadableCase& c, const std::string& path, const std::string& good) {
    if (c.hostile) {
        testsupport::PlaceHostileFile(*c.hostile, path, good, netcfg::kMaxDnsBackupBytes);
    } else {
        WriteTextFile(path, good.substr(1));
    }
}

// What lstat tells of a file without opening it: a rewrite or a replacement shows.
std::string Fingerprint(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "gone";
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The start-up clean-up, then a connect and a disconnect, in a child that must end within ten
// seconds: each step's result (1 or 0) and the file named as the reason after the clean-up and
// after the rest.
std::string StartConnectDisconnect(const DnsConfig::Options& options) {
    const std::optional<std::string> steps = testsupport::RunForked(
        [&] {
            DnsConfig dns(options);
            std::string out = dns.RestoreLeftover() ? "1" : "0";
            out += " [" + dns.TakeUnreadableFile() + "] ";
            for (const bool ok : {dns.SetDhcp("zv0", false), dns.SetPrimary("zv0", false, "203.0.113.1"),
                                  dns.AddSecondary("zv0", false, "203.0.113.2"),
                                  dns.SetPrimary("velko1", true, "198.51.100.1"), dns.SetPreferredTun("velko1"),
                                  dns.SetPreferredTun(""), dns.SetDhcp("velko1", true), dns.SetDhcp("zv0", false)})
                out += ok ? "1" : "0";
            out += " [" + dns.TakeUnreadableFile() + "]";
            // Said once.
            return out + " [" + dns.TakeUnreadableFile() + "]";
        },
        10000);
    return steps.value_or("a step waited or read without end");
}

// resolv.conf and its backup in a folder of the test's.
DnsConfig::Options FileOptions(const testsupport::TempDir& dir) {
    DnsConfig::Options o;
    o.resolvConfPath = dir / "resolv.conf";
    o.backupPath = dir / "config/resolv.conf.backup";
    return o;
}

// A crashed run left its resolv.conf and a backup that cannot be read back.  Taking the file as it
// is for the original would lose the real one for good: nothing is changed while the backup is
// there, the backup stays as it is, and the start-up and the connect say which file stopped them.
// No step waits on a FIFO or reads /dev/zero.
TEST(ResolvConfBackend, UnreadableBackupIsKeptAndNothingChanges) {
    for (const UnreadableCase& c : kUnreadables) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const DnsConfig::Options o = FileOptions(dir);
        const std::string crashed = netcfg::RenderResolvConf(kOriginal, {"198.51.100.1"});
        WriteTextFile(o.resolvConfPath, crashed);
        netcfg::ResolvConfSnapshot original;
        original.kind = netcfg::ResolvConfSnapshot::Kind::kFile;
        original.bytes = kOriginal;
        PlaceUnreadable(c, o.backupPath, netcfg::EncodeResolvConfBackup(original));
        const std::string backup = Fingerprint(o.backupPath);

        EXPECT_EQ(StartConnectDisconnect(o), "0 [" + o.backupPath + "] 00000000 [" + o.backupPath + "] []");
        EXPECT_EQ(ReadTextFile(o.resolvConfPath), crashed);
        EXPECT_EQ(Fingerprint(o.backupPath), backup);
    }
}

// A resolv.conf that could not be backed up is not changed; one within the cap still is.
TEST(ResolvConfBackend, ResolvConfBeyondTheCapIsLeftAlone) {
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::TempDir dir;
        const DnsConfig::Options o = FileOptions(dir);
        testsupport::PlaceHostileFile(kind, o.resolvConfPath, kOriginal, netcfg::kMaxResolvConfBytes);
        const std::string before = Fingerprint(o.resolvConfPath);
        EXPECT_EQ(StartConnectDisconnect(o), "1 [] 00000000 [" + o.resolvConfPath + "] []");
        EXPECT_EQ(Fingerprint(o.resolvConfPath), before);
        EXPECT_FALSE(fs::exists(o.backupPath));
    }
    testsupport::TempDir dir;
    const std::string largest = kOriginal + std::string(netcfg::kMaxResolvConfBytes - kOriginal.size(), '#');
    const DnsConfig::Options o = FileOptions(dir);
    WriteTextFile(o.resolvConfPath, largest);
    DnsConfig dns(o);
    ASSERT_TRUE(dns.SetPrimary("zv0", false, "203.0.113.1"));
    EXPECT_EQ(netcfg::ParseNameservers(ReadTextFile(o.resolvConfPath)), std::vector<std::string>{"203.0.113.1"});
    ASSERT_TRUE(dns.SetDhcp("zv0", false));
    EXPECT_EQ(ReadTextFile(o.resolvConfPath), largest);
    EXPECT_FALSE(fs::exists(o.backupPath));
}

// The machine's file may already name the servers a connect chooses, the router's beside them.
// While connected the file names the chosen ones alone, in the chosen order, through the TUN device
// (UDP through the node) or through the local connection (UDP off); the disconnect gives the
// original back byte for byte.
TEST(ResolvConfBackend, ConnectedNamesExactlyTheChosenServersWhateverTheOriginalHeld) {
    const std::string kPublic1 = "208.67.222.222", kPublic2 = "208.67.220.220";
    const struct {
        const char* name;
        std::string original;
        std::vector<std::string> chosen;
    } cases[] = {
        {"both present, in the chosen order",
         "search lan\nnameserver 192.168.1.1\nnameserver " + kPublic1 + "\nnameserver " + kPublic2 + "\n",
         {kPublic1, kPublic2}},
        {"both present, the other order",
         "nameserver " + kPublic2 + "\nnameserver 192.168.1.1\nnameserver " + kPublic1 + "\noptions edns0\n",
         {kPublic1, kPublic2}},
        {"both present, nothing else",
         "nameserver " + kPublic1 + "\nnameserver " + kPublic2 + "\n",
         {kPublic1, kPublic2}},
        {"one present, the primary alone", "nameserver 192.168.1.1\nnameserver 8.8.8.8\n", {"8.8.8.8"}},
        {"one present, repeated",
         "nameserver " + kPublic1 + "\nnameserver 192.168.1.1\nnameserver " + kPublic1 + "\nnameserver " + kPublic1 +
             "\n",
         {kPublic1, kPublic2}},
        {"none present", "# the machine's\nnameserver 192.168.1.1\n", {kPublic1, kPublic2}},
    };
    for (const auto& c : cases)
        for (const bool throughTun : {true, false}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(throughTun ? "through the TUN device" : "UDP off: through the local connection");
            testsupport::TempDir dir;
            const DnsConfig::Options o = FileOptions(dir);
            WriteTextFile(o.resolvConfPath, c.original);
            const std::vector<std::string> system = netcfg::ParseNameservers(c.original);
            DnsConfig dns(o);

            // The connect: the device takes the default route, then the servers go to it (or, UDP off,
            // to the local connection).
            ASSERT_TRUE(dns.SetPreferredTun("velko1"));
            const std::string link = throughTun ? "velko1" : "zv0";
            if (!throughTun) {
                ASSERT_TRUE(dns.SetDhcp(link, false));
            }
            ASSERT_TRUE(dns.SetPrimary(link, throughTun, c.chosen[0]));
            EXPECT_EQ(netcfg::ParseNameservers(ReadTextFile(o.resolvConfPath)), std::vector<std::string>{c.chosen[0]});
            if (c.chosen.size() > 1) {
                ASSERT_TRUE(dns.AddSecondary(link, throughTun, c.chosen[1]));
            }
            EXPECT_EQ(netcfg::ParseNameservers(ReadTextFile(o.resolvConfPath)), c.chosen);
            EXPECT_TRUE(fs::exists(o.backupPath));

            // The disconnect: the device gives up the route and its servers, the local connection gets
            // its own back (its second server, as the adapter detection found it).
            ASSERT_TRUE(dns.SetPreferredTun(""));
            ASSERT_TRUE(dns.SetDhcp("velko1", true));
            ASSERT_TRUE(dns.SetDhcp("zv0", false));
            ASSERT_TRUE(dns.AddSecondary("zv0", false, system.at(system.size() > 1 ? 1 : 0)));
            EXPECT_EQ(ReadTextFile(o.resolvConfPath), c.original);
            EXPECT_FALSE(fs::exists(o.backupPath));
        }
}

// Without the TUN device's gateway, the local connection's own list decides; it equal to the
// original means the original itself.
TEST(ResolvConfBackend, LocalConnectionListsAndTheirOrder) {
    testsupport::TempDir dir;
    WriteTextFile(dir / "resolv.conf", kOriginal);
    DnsConfig::Options o;
    o.resolvConfPath = dir / "resolv.conf";
    o.backupPath = dir / "backup";
    DnsConfig dns(o);

    // A secondary on a connection still on the system's servers goes to the second place.
    ASSERT_TRUE(dns.AddSecondary("zv0", false, "203.0.113.9"));
    EXPECT_EQ(netcfg::ParseNameservers(ReadTextFile(dir / "resolv.conf")),
              (std::vector<std::string>{"192.0.2.1", "203.0.113.9", "192.0.2.2"}));
    // The TUN device's servers count only while it is preferred.
    ASSERT_TRUE(dns.SetPrimary("velko1", true, "198.51.100.1"));
    EXPECT_EQ(netcfg::ParseNameservers(ReadTextFile(dir / "resolv.conf")).at(0), "192.0.2.1");
    ASSERT_TRUE(dns.SetPrimary("zv0", false, "192.0.2.1"));
    ASSERT_TRUE(dns.AddSecondary("zv0", false, "192.0.2.2"));
    EXPECT_EQ(ReadTextFile(dir / "resolv.conf"), kOriginal);
    EXPECT_FALSE(fs::exists(dir / "backup"));

    EXPECT_FALSE(dns.SetPrimary("zv0", false, "localdns"));
    EXPECT_FALSE(dns.AddSecondary("zv0", false, "256.1.1.1"));
    EXPECT_EQ(ReadTextFile(dir / "resolv.conf"), kOriginal);
}

// resolvectl: a fake first in PATH records each call; it answers for a link's servers from the
// file "servers" (as a network manager would have set them), every other setting empty.
class ResolvedBackend : public ::testing::Test {
protected:
    void SetUp() override {
        WriteTextFile(dir_ / "servers", "192.0.2.1 192.0.2.2 fe80::1");
        WriteTextFile(dir_ / "bin/resolvectl",
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> " +
                          (dir_ / "calls") +
                          "\n"
                          "echo >> " +
                          (dir_ / "calls") +
                          "\n"
                          "[ \"$1 $#\" = \"dns 2\" ] && echo 'Link 2 ('\"$2\"'): '\"$(cat " +
                          (dir_ / "servers") +
                          ")\"\n"
                          "[ \"$2\" = broken ] && exit 1\n"
                          "exit 0\n");
        ::chmod((dir_ / "bin/resolvectl").c_str(), 0755);
        const char* path = ::getenv("PATH");
        oldPath_ = path ? path : "";
        ::setenv("PATH", (dir_ / "bin:" + oldPath_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
    DnsConfig::Options Options() {
        DnsConfig::Options o;
        o.backend = DnsConfig::Backend::kResolved;
        o.backupPath = dir_ / "config/resolv.conf.backup";
        return o;
    }
    // The calls that change something: the reads of a link's settings left out.
    std::vector<std::string> Changes() {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "calls");
        for (std::string line; std::getline(in, line);) {
            const bool read = std::count(line.begin(), line.end(), '[') == 2 && line.rfind("[revert]", 0) != 0 &&
                              line.rfind("[flush-caches]", 0) != 0;
            if (!read) lines.push_back(line);
        }
        fs::remove(dir_ / "calls");
        return lines;
    }

    testsupport::TempDir dir_;
    std::string oldPath_;
};

TEST_F(ResolvedBackend, LinksGetServersDomainsAndGoBackAsTheyWere) {
    DnsConfig dns(Options());

    ASSERT_TRUE(dns.SetPrimary("velko1", true, "198.51.100.1"));
    ASSERT_TRUE(dns.AddSecondary("velko1", true, "198.51.100.2"));
    EXPECT_EQ(Changes(),
              (std::vector<std::string>{"[dns][velko1][198.51.100.1]", "[domain][velko1][]",
                                        "[default-route][velko1][no]", "[dns][velko1][198.51.100.1][198.51.100.2]",
                                        "[domain][velko1][]", "[default-route][velko1][no]"}));
    ASSERT_TRUE(dns.SetPreferredTun("velko1"));
    EXPECT_EQ(Changes(), (std::vector<std::string>{"[dns][velko1][198.51.100.1][198.51.100.2]", "[domain][velko1][~.]",
                                                   "[default-route][velko1][yes]"}));
    // The local link: a secondary goes second among its own servers.
    ASSERT_TRUE(dns.AddSecondary("zv0", false, "203.0.113.9"));
    EXPECT_EQ(Changes(), (std::vector<std::string>{"[dns][zv0][192.0.2.1][203.0.113.9][192.0.2.2]"}));
    // Back to its own: a revert, and what the revert dropped is set again.
    WriteTextFile(dir_ / "servers", "");
    ASSERT_TRUE(dns.SetDhcp("zv0", false));
    EXPECT_EQ(Changes(), (std::vector<std::string>{"[revert][zv0]", "[dns][zv0][192.0.2.1][192.0.2.2][fe80::1]"}));
    WriteTextFile(dir_ / "servers", "192.0.2.1 192.0.2.2 fe80::1");
    // Its own list in another order is a change; in its order, nothing is.
    ASSERT_TRUE(dns.AddSecondary("zv0", false, "192.0.2.1"));
    EXPECT_EQ(Changes(), (std::vector<std::string>{"[dns][zv0][192.0.2.2][192.0.2.1]"}));
    ASSERT_TRUE(dns.SetDhcp("zv0", false));
    ASSERT_TRUE(dns.AddSecondary("zv0", false, "192.0.2.2"));
    EXPECT_EQ(Changes(), (std::vector<std::string>{"[revert][zv0]"}));

    // Disconnect: the TUN device gives up the domain, then goes back to what it had.
    ASSERT_TRUE(dns.SetPreferredTun(""));
    ASSERT_TRUE(dns.SetDhcp("velko1", true));
    EXPECT_EQ(Changes(), (std::vector<std::string>{"[dns][velko1][198.51.100.1][198.51.100.2]", "[domain][velko1][]",
                                                   "[default-route][velko1][no]", "[revert][velko1]"}));
    EXPECT_FALSE(fs::exists(dir_ / "config/resolved-links.backup"));
    // A link we never changed is left alone.
    ASSERT_TRUE(dns.SetDhcp("zv9", false));
    EXPECT_EQ(Changes(), std::vector<std::string>{});
    ASSERT_TRUE(dns.Flush());
    EXPECT_EQ(Changes(), (std::vector<std::string>{"[flush-caches]"}));

    // A failing resolvectl is a failure.
    EXPECT_FALSE(dns.SetPrimary("broken", false, "198.51.100.1"));
}

// The uplink's own servers chosen for the device, in either order: the device still takes them
// and every name, the uplink keeps its own.
TEST_F(ResolvedBackend, TunTakesChosenServersTheUplinkHasToo) {
    for (const auto& chosen :
         {std::vector<std::string>{"192.0.2.1", "192.0.2.2"}, std::vector<std::string>{"192.0.2.2", "192.0.2.1"}}) {
        SCOPED_TRACE(chosen[0]);
        DnsConfig dns(Options());
        ASSERT_TRUE(dns.SetPreferredTun("velko1"));
        ASSERT_TRUE(dns.SetPrimary("velko1", true, chosen[0]));
        ASSERT_TRUE(dns.AddSecondary("velko1", true, chosen[1]));
        const std::vector<std::string> changes = Changes();
        ASSERT_GE(changes.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(changes.end() - 3, changes.end()),
                  (std::vector<std::string>{"[dns][velko1][" + chosen[0] + "][" + chosen[1] + "]",
                                            "[domain][velko1][~.]", "[default-route][velko1][yes]"}));
        ASSERT_TRUE(dns.SetPreferredTun(""));
        ASSERT_TRUE(dns.SetDhcp("velko1", true));
        EXPECT_EQ(Changes().back(), "[revert][velko1]");
        EXPECT_FALSE(fs::exists(dir_ / "config/resolved-links.backup"));
    }
}

// The record file of the links as a crashed run may leave it, unreadable: no link is changed or
// reverted, the file stays as it is, and the start-up and the connect say which file stopped them.
TEST_F(ResolvedBackend, UnreadableRecordFileIsKeptAndNothingChanges) {
    const std::string links = dir_ / "config/resolved-links.backup";
    for (const UnreadableCase& c : kUnreadables) {
        SCOPED_TRACE(c.name);
        PlaceUnreadable(c, links, netcfg::RenderResolvedLinks({{"zv0", {{"dns", {"192.0.2.1"}}}}}));
        const std::string before = Fingerprint(links);
        EXPECT_EQ(StartConnectDisconnect(Options()), "0 [" + links + "] 00000000 [" + links + "] []");
        EXPECT_EQ(Changes(), std::vector<std::string>{});
        EXPECT_EQ(Fingerprint(links), before);
    }
}

// The system's servers of a link are asked for afresh until the link is changed, so a network
// that changed between two connects is seen; once changed, the record says what they were.
TEST_F(ResolvedBackend, SystemServersFollowTheNetworkUntilChanged) {
    DnsConfig dns(Options());
    EXPECT_EQ(dns.SystemServers("zv0"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    WriteTextFile(dir_ / "servers", "192.0.2.7");
    EXPECT_EQ(dns.SystemServers("zv0"), std::vector<std::string>{"192.0.2.7"});
    ASSERT_TRUE(dns.SetPrimary("zv0", false, "203.0.113.1"));
    WriteTextFile(dir_ / "servers", "203.0.113.1");
    EXPECT_EQ(dns.SystemServers("zv0"), std::vector<std::string>{"192.0.2.7"});
    // Another instance (the next start) reads the record as well.
    EXPECT_EQ(DnsConfig(Options()).SystemServers("zv0"), std::vector<std::string>{"192.0.2.7"});
}

// The window thread asks for the system's servers while the connect worker changes links: both
// go through the one lock (a ThreadSanitizer build reports a race otherwise).
TEST_F(ResolvedBackend, SystemServersAndChangesFromTwoThreads) {
    DnsConfig dns(Options());
    std::atomic<bool> failed{false};
    std::thread window([&] {
        for (int i = 0; i < 10; i++)
            if (dns.SystemServers("zv" + std::to_string(i)).empty()) failed = true;
    });
    for (int i = 0; i < 10; i++)
        if (!dns.SetPrimary("zw" + std::to_string(i), false, "203.0.113.1")) failed = true;
    window.join();
    EXPECT_FALSE(failed);
}

// Against Debian's systemd-resolved: an uplink whose servers, domains and other settings another
// program set through the bus (as NetworkManager does) has exactly those back after a disconnect,
// and after a crash once the next start has cleaned up; the TUN device keeps nothing of ours.
class ResolvedDaemonBackend : public ::testing::TestWithParam<bool> {};

TEST_P(ResolvedDaemonBackend, LinksComeBackAsTheyWere) {
    REQUIRE_NETNS();
    {
        const bool crash = GetParam();
        const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string& scratch) {
            netcfgtest::ResolvedDaemon resolved;
            if (!resolved.Start(scratch)) {
                ADD_FAILURE() << resolved.error();
                return 1;
            }
            netcfgtest::Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
            netcfgtest::Ip({"addr", "add", "192.0.2.10/24", "dev", "zv0"});
            netcfgtest::Ip({"link", "set", "zv0", "up"});
            netcfgtest::Ip({"tuntap", "add", "dev", "velko1", "mode", "tun"});
            netcfgtest::Ip({"link", "set", "velko1", "up"});
            // The uplink as a network manager configured it.
            for (const std::vector<std::string>& args :
                 std::vector<std::vector<std::string>>{{"dns", "zv0", "192.0.2.1", "192.0.2.2", "2001:db8::53"},
                                                       {"domain", "zv0", "example.lan", "~corp"},
                                                       {"llmnr", "zv0", "no"},
                                                       {"dnssec", "zv0", "allow-downgrade"}})
                EXPECT_EQ(resolved.Resolvectl(args), 0) << args[0];
            const std::string uplink = resolved.LinkState("zv0"), tun = resolved.LinkState("velko1");
            EXPECT_NE(uplink.find("192.0.2.1 192.0.2.2 2001:db8::53"), std::string::npos) << uplink;

            DnsConfig::Options o;
            o.backend = DnsConfig::Backend::kResolved;
            o.backupPath = scratch + "/config/resolv.conf.backup";
            {
                DnsConfig dns(o);
                Connect(dns);
                std::string servers, domain;
                resolved.Resolvectl({"dns", "zv0"}, &servers);
                resolved.Resolvectl({"domain", "velko1"}, &domain);
                EXPECT_NE(servers.find("203.0.113.1 203.0.113.2"), std::string::npos) << servers;
                EXPECT_NE(domain.find("~."), std::string::npos) << domain;
                if (!crash) Disconnect(dns);
                // A crashed run ends here, connected.
            }
            if (crash) {
                DnsConfig next(o);
                EXPECT_TRUE(next.RestoreLeftover());
            }
            EXPECT_EQ(resolved.LinkState("zv0"), uplink);
            EXPECT_EQ(resolved.LinkState("velko1"), tun);
            EXPECT_FALSE(fs::exists(scratch + "/config/resolved-links.backup"));
            if (::testing::Test::HasFailure()) ADD_FAILURE() << "systemd-resolved's log:\n" << resolved.Log();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
        EXPECT_EQ(rc, 0) << "see the failures printed above";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ResolvedDaemonBackend, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "KilledThenTheNextStart" : "Disconnected");
                         });

// The record file is read back as written; anything else is no record file.
TEST(ResolvedLinkRecords, RenderedTextParsesBackAndOthersAreRefused) {
    const std::vector<netcfg::ResolvedLinkRecord> records = {
        {"zv0",
         {{"dns", {"192.0.2.1", "2001:db8::1", "1.1.1.1#one.one.one.one"}},
          {"domain", {"example.lan", "~corp"}},
          {"default-route", {"yes"}},
          {"nta", {}}}},
        {"velko1", {{"dns", {}}, {"llmnr", {"no"}}}},
    };
    EXPECT_EQ(netcfg::ParseResolvedLinks(netcfg::RenderResolvedLinks(records)), records);
    EXPECT_EQ(netcfg::ParseResolvedLinks(netcfg::RenderResolvedLinks({})), std::vector<netcfg::ResolvedLinkRecord>{});
    for (const char* bad :
         {"", "something else\n", "zorvane resolved links 1\ndns 1.2.3.4\n", "zorvane resolved links 1\nlink\n",
          "zorvane resolved links 1\nlink a b\n", "zorvane resolved links 1\nlink a\nunknown-setting x\n"})
        EXPECT_EQ(netcfg::ParseResolvedLinks(bad), std::nullopt) << bad;
    EXPECT_EQ(netcfg::ParseResolvectlLinkLine("Link 3 (zv0): 192.0.2.1 fe80::1%3\n"),
              (std::vector<std::string>{"192.0.2.1", "fe80::1%3"}));
    EXPECT_EQ(netcfg::ParseResolvectlLinkLine("Link 3 (zv0):\n"), std::vector<std::string>{});
    EXPECT_EQ(netcfg::ParseResolvectlLinkLine("Failed to resolve interface"), std::vector<std::string>{});
}

}  // namespace
