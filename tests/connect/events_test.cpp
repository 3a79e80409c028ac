#include "connect/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/private_mounts.h"
#include "foundation/ini.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

extern char** environ;

using testsupport::ReadTextFile;
using testsupport::TempDir;
using testsupport::WriteTextFile;

// Exact equality for the expectations; the manager's own comparison ignores the parameter's case.
bool operator==(const EventItem& a, const EventItem& b) {
    return a.eventType == b.eventType && a.actionType == b.actionType && a.param == b.param;
}

std::ostream& operator<<(std::ostream& out, const EventItem& item) {
    return out << "{" << item.eventType << ", " << item.actionType << ", \"" << WideToUtf8(item.param) << "\"}";
}

namespace {

using Items = std::vector<EventItem>;

TEST(EventTables, RowsAndNamesAsTheDialogShowsThem) {
    EXPECT_EQ(4, GetEventTypeCount());
    EXPECT_EQ(2, GetActionTypeCount());
    EXPECT_EQ(-1, GetEventTypeTable()[4].id);
    EXPECT_EQ(-1, GetActionTypeTable()[2].id);
    // The message ids are the catalogues' keys, slips and all; without a catalogue they are
    // their own translation.
    const struct {
        std::wstring (*name)(int);
        int id;
        std::wstring want;
    } cases[] = {
        {GetEventTypeName, 0, L"Before Connect"},
        {GetEventTypeName, 1, L"After Connect"},
        {GetEventTypeName, 2, L"Before DisConnect"},
        {GetEventTypeName, 3, L"After DisConnect"},
        {GetEventTypeName, 4, L""},
        {GetEventTypeName, 9, L""},
        {GetEventTypeName, -1, L""},
        {GetActionTypeName, 0, L"Terminatae process"},
        {GetActionTypeName, 1, L"Notify terminatae process"},
        {GetActionTypeName, 2, L""},
        {GetActionTypeName, -1, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.want, c.name(c.id));
    }
}

class EventsFile : public ::testing::Test {
protected:
    void WriteFile(const std::string& text) { WriteTextFile(path, text); }
    Items Reload() {
        CEventMgr fresh;
        fresh.Load(folder.c_str());
        return fresh.GetItems();
    }

    TempDir dir;
    const std::wstring folder = Utf8ToWide(dir.path());
    const std::string path = dir / "config/event.ini";
};

TEST_F(EventsFile, LoadTakesCompleteEntriesUpToTheFirstMissingKey) {
    const struct {
        const char* name;
        const char* file;
        Items want;
    } cases[] = {
        {"entries 1 and 3 but not 2",
         "[basic]\neventtype1=0\nactiontype1=0\nparam1=a.exe\n"
         "eventtype3=1\nactiontype3=0\nparam3=c.exe\n",
         {{0, 0, L"a.exe"}}},
        {"missing param key ends the list",
         "[basic]\neventtype1=0\nactiontype1=0\neventtype2=1\nactiontype2=1\nparam2=b.exe\n",
         {}},
        {"case-only repeat dropped",
         "[basic]\neventtype1=0\nactiontype1=0\nparam1=Game.exe\n"
         "eventtype2=0\nactiontype2=0\nparam2=GAME.EXE\n",
         {{0, 0, L"Game.exe"}}},
        {"same program, other action kept",
         "[basic]\neventtype1=0\nactiontype1=0\nparam1=a.exe\neventtype2=0\nactiontype2=1\nparam2=a.exe\n",
         {{0, 0, L"a.exe"}, {0, 1, L"a.exe"}}},
        {"unknown event type kept", "[basic]\neventtype1=9\nactiontype1=0\nparam1=a.exe\n", {{9, 0, L"a.exe"}}},
        {"empty values skipped, the reading goes on",
         "[basic]\neventtype1=\nactiontype1=0\nparam1=a.exe\n"
         "eventtype2=1\nactiontype2=\nparam2=b.exe\n"
         "eventtype3=1\nactiontype3=1\nparam3=\n"
         "eventtype4=-1\nactiontype4=0\nparam4=d.exe\n"
         "eventtype5=3\nactiontype5=1\nparam5=e.exe\n",
         {{3, 1, L"e.exe"}}},
        {"text kept as written",
         "[basic]\neventtype1=2\nactiontype1=0\nparam1=\"  spaced name.exe \"\n"
         "eventtype2=2\nactiontype2=0\nparam2=\xe6\xb8\xb8\xe6\x88\x8f.exe\n",
         {{2, 0, L"  spaced name.exe "}, {2, 0, L"\u6e38\u620f.exe"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(c.file);
        CEventMgr mgr;
        EXPECT_EQ(static_cast<int>(c.want.size()), mgr.Load(folder.c_str()));
        EXPECT_EQ(c.want, mgr.GetItems());
    }
}

TEST_F(EventsFile, LoadWithoutFolderOrFile) {
    CEventMgr mgr;
    EXPECT_EQ(0, mgr.Load(nullptr));
    EXPECT_EQ(L"", mgr.GetProgramFolder());
    // Never loaded: nothing to save to, and nothing is written anywhere.
    ASSERT_TRUE(mgr.Add({0, 0, L"a.exe"}));
    EXPECT_FALSE(mgr.Save());

    EXPECT_EQ(1, mgr.Load(folder.c_str()));  // the missing file adds nothing
    EXPECT_EQ(folder, mgr.GetProgramFolder());
}

// The main window's start-up loads the file: one that is no regular file, or is past the cap,
// is a missing file and neither blocks the start nor fills the memory.
TEST_F(EventsFile, AFileThatIsNoRegularFileOrTooLargeIsMissing) {
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, path, "[basic]\neventtype1=0\nactiontype1=0\nparam1=a.exe\n",
                                      kIniMaxFileBytes);
        const std::optional<std::string> seen = testsupport::RunForked(
            [&] {
                CEventMgr mgr;
                return std::to_string(mgr.Load(folder.c_str()));
            },
            20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "0");
    }
}

TEST_F(EventsFile, SavedListComesBackInListOrder) {
    CEventMgr mgr;
    mgr.Load(folder.c_str());
    const Items items = {
        {3, 1, L"zeta.exe"},
        {0, 0, L"Alpha.EXE"},
        {1, 0, L"  leading and trailing  "},
        {2, 1, L"semi;colon \"quoted\" a=b [x] #y"},
        {9, 7, L"\u6e38\u620f.exe"},
    };
    for (const EventItem& item : items) ASSERT_TRUE(mgr.Add(item));
    ASSERT_TRUE(mgr.Save());
    EXPECT_EQ(items, Reload());

    const std::string text = ReadTextFile(path);
    EXPECT_EQ(0u, text.find("[basic]\neventtype1=3\nactiontype1=1\nparam1=zeta.exe\n"
                            "eventtype2=0\nactiontype2=0\nparam2=Alpha.EXE\n"))
        << text;
}

// The whole file is replaced: entries of a longer earlier list do not come back.
TEST_F(EventsFile, SaveReplacesEverythingTheFileHeld) {
    WriteFile(
        "[basic]\neventtype1=0\nactiontype1=0\nparam1=a.exe\n"
        "eventtype2=1\nactiontype2=0\nparam2=b.exe\n"
        "eventtype3=2\nactiontype3=1\nparam3=c.exe\n[other]\nx=1\n");
    CEventMgr mgr;
    ASSERT_EQ(3, mgr.Load(folder.c_str()));
    ASSERT_TRUE(mgr.Remove({0, 0, L"A.EXE"}));
    ASSERT_TRUE(mgr.Save());
    EXPECT_EQ(
        "[basic]\neventtype1=1\nactiontype1=0\nparam1=b.exe\n"
        "eventtype2=2\nactiontype2=1\nparam2=c.exe\n",
        ReadTextFile(path));
}

TEST_F(EventsFile, RemovingTheLastEventDeletesTheFile) {
    CEventMgr mgr;
    mgr.Load(folder.c_str());
    ASSERT_TRUE(mgr.Add({1, 1, L"a.exe"}));
    ASSERT_TRUE(mgr.Save());
    ASSERT_TRUE(platform::FileExists(path));

    ASSERT_TRUE(mgr.Remove({1, 1, L"a.exe"}));
    EXPECT_TRUE(mgr.Save());
    EXPECT_FALSE(platform::FileExists(path));
    EXPECT_TRUE(mgr.Save());
    EXPECT_FALSE(platform::FileExists(path));
    EXPECT_TRUE(Reload().empty());
}

TEST(EventList, AddRefusesRepeatsAndTextsTheFileCannotHold) {
    CEventMgr mgr;
    ASSERT_TRUE(mgr.Add({0, 0, L"Game.exe"}));
    const struct {
        EventItem item;
        bool added;
    } cases[] = {
        {{0, 0, L"Game.exe"}, false}, {{0, 0, L"gAME.EXE"}, false}, {{1, 0, L"game.exe"}, true},
        {{0, 1, L"game.exe"}, true},  {{0, 0, L"game.ex"}, true},   {{0, 0, L"a.exe\r\nparam2=b.exe"}, false},
        {{0, 0, L"a.exe\n"}, false},  {{0, 0, L"a\rb.exe"}, false}, {{0, 0, std::wstring(L"a.exe\0b.exe", 11)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.item));
        EXPECT_EQ(c.added, mgr.Add(c.item));
    }
    EXPECT_EQ((Items{{0, 0, L"Game.exe"}, {1, 0, L"game.exe"}, {0, 1, L"game.exe"}, {0, 0, L"game.ex"}}),
              mgr.GetItems());
}

TEST(EventList, RemoveTakesTheFirstMatchIgnoringCase) {
    CEventMgr mgr;
    for (const EventItem& item : Items{{0, 0, L"a.exe"}, {0, 1, L"A.exe"}, {1, 0, L"a.exe"}})
        ASSERT_TRUE(mgr.Add(item));
    EXPECT_TRUE(mgr.Exists({0, 1, L"a.EXE"}));
    EXPECT_FALSE(mgr.Remove({2, 0, L"a.exe"}));
    EXPECT_TRUE(mgr.Remove({0, 1, L"a.EXE"}));
    EXPECT_FALSE(mgr.Remove({0, 1, L"a.EXE"}));
    EXPECT_EQ((Items{{0, 0, L"a.exe"}, {1, 0, L"a.exe"}}), mgr.GetItems());
    // The repeat check follows the list: what was taken out may come back, at the end.
    EXPECT_FALSE(mgr.Exists({0, 1, L"a.exe"}));
    EXPECT_TRUE(mgr.Add({0, 1, L"A.EXE"}));
    EXPECT_FALSE(mgr.Add({0, 1, L"a.exe"}));
    EXPECT_EQ((Items{{0, 0, L"a.exe"}, {1, 0, L"a.exe"}, {0, 1, L"A.EXE"}}), mgr.GetItems());
}

// A save that cannot replace the file leaves the old one whole.  Root ignores file modes, so the
// folder is made read-only by a read-only bind mount, and full by a small tmpfs.
TEST_F(EventsFile, FailedSaveKeepsTheOldFile) {
    if (!netcfgtest::CanMakePrivateMounts()) GTEST_SKIP() << "needs root (mount namespaces)";
    const std::string old =
        "[basic]\neventtype1=0\nactiontype1=0\nparam1=a.exe\n"
        "eventtype2=1\nactiontype2=1\nparam2=b.exe\n";
    const std::string configDir = dir / "config";

    // Read-only: neither a new list nor an empty one (which deletes the file) gets through.
    WriteFile(old);
    const int readOnly = netcfgtest::RunWithPrivateMounts([&] {
        if (!netcfgtest::MakeReadOnly(configDir)) return 10;
        CEventMgr mgr;
        if (mgr.Load(folder.c_str()) != 2 || !mgr.Add({2, 0, L"c.exe"})) return 11;
        const bool saved = mgr.Save();
        if (ReadTextFile(path) != old) return 12;
        if (saved) return 13;
        for (const EventItem& item : mgr.GetItems()) mgr.Remove(item);
        if (mgr.Save()) return 13;
        return ReadTextFile(path) == old ? 0 : 14;
    });
    EXPECT_EQ(0, readOnly) << "12, 14: the old file was lost, 13: the save said it wrote";
    EXPECT_EQ(old, ReadTextFile(path));

    // Full: the new list does not fit beside the old one.
    const int full = netcfgtest::RunWithPrivateMounts([&] {
        if (!netcfgtest::MountSmallTmpfs(configDir)) return 20;
        if (!platform::WriteFileAtomic(path, old) || !netcfgtest::FillUp(configDir)) return 21;
        CEventMgr mgr;
        if (mgr.Load(folder.c_str()) != 2) return 22;
        for (int i = 0; i < 50; ++i) mgr.Add({3, 0, L"program" + std::to_wstring(i) + L".exe"});
        const bool saved = mgr.Save();
        if (ReadTextFile(path) != old) return 23;
        CEventMgr fresh;
        if (fresh.Load(folder.c_str()) != 2) return 24;
        return saved ? 25 : 0;
    });
    EXPECT_EQ(0, full) << "23: the old file was lost, 24: it no longer loads, 25: the save said it wrote";
}

// Records what the message box would have shown.
class RecordingMessageBox : public IMessageBoxHandler {
public:
    RecordingMessageBox() { SetMessageBoxHandler(this); }
    ~RecordingMessageBox() override { SetMessageBoxHandler(nullptr); }
    int Show(const std::string& title, const std::string& text, unsigned type) override {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
        return IDOK;
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Copies of sleep under names no other process has, so that nothing but the test's own children
// can match.
class EventsFire : public ::testing::Test {
protected:
    std::string UniqueName(const std::string& prefix) {
        return prefix + std::to_string(::getpid()) + "_" + std::to_string(n_++);
    }

    // Starts a copy of sleep named fileName with argv[0] (the copy's path when empty).
    pid_t StartSleep(const std::string& fileName, std::string argv0 = "") {
        const std::string file = dir_ / fileName;
        if (!platform::FileExists(file)) std::filesystem::copy_file("/bin/sleep", file);
        if (argv0.empty()) argv0 = file;
        std::string seconds = "60";
        char* argv[] = {argv0.data(), seconds.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(0, ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ));
        children_.push_back(pid);
        return pid;
    }

    // Waits up to 10 s for the child to end: the signal that ended it, -1 for an exit, 0 when it
    // still runs (the fixture kills it at the end).
    int Reap(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int status = 0;
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid) {
                children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            if (reaped < 0 || std::chrono::steady_clock::now() > deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // True while the child has not ended (an ended one is left for Reap).
    static bool Running(pid_t pid) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    TempDir dir_;
    std::vector<pid_t> children_;
    int n_ = 0;
};

TEST_F(EventsFire, TerminateEndsEveryProcessOfTheNameAtItsEventOnly) {
    const std::string name = UniqueName("zev");
    const pid_t a = StartSleep(name);
    const pid_t b = StartSleep(name);
    CEventMgr mgr;
    ASSERT_TRUE(mgr.Add({kEventAfterConnect, kActionTerminateProcess, Utf8ToWide(name)}));

    EXPECT_EQ(0, mgr.Fire(kEventBeforeConnect));
    EXPECT_TRUE(Running(a));
    EXPECT_TRUE(Running(b));

    EXPECT_EQ(1, mgr.Fire(kEventAfterConnect));
    EXPECT_EQ(SIGTERM, Reap(a));
    EXPECT_EQ(SIGTERM, Reap(b));
}

// A Windows program under Wine shows its name only in argv[0], as a Windows path.
TEST_F(EventsFire, TerminateFindsAProgramByArgv0IgnoringCase) {
    const std::string game = UniqueName("ZGame");
    const pid_t underWine = StartSleep(UniqueName("zev"), "C:\\Games\\" + game + ".EXE");
    const pid_t byPath = StartSleep(UniqueName("zev"), "/opt/games/" + game + ".exe");
    const pid_t other = StartSleep(UniqueName("zev"), "C:\\" + game + ".exe\\other.exe");
    std::string lower = game + ".exe";
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);

    CEventMgr mgr;
    ASSERT_TRUE(mgr.Add({kEventBeforeConnect, kActionTerminateProcess, Utf8ToWide(lower)}));
    EXPECT_EQ(1, mgr.Fire(kEventBeforeConnect));
    EXPECT_EQ(SIGTERM, Reap(underWine));
    EXPECT_EQ(SIGTERM, Reap(byPath));
    EXPECT_TRUE(Running(other));
}

TEST_F(EventsFire, NotifyAsksOnlyWhileTheProgramRuns) {
    RecordingMessageBox box;
    const std::string name = UniqueName("zev");
    const std::string absent = UniqueName("zev");
    const pid_t running = StartSleep(name);
    CEventMgr mgr;
    ASSERT_TRUE(mgr.Add({kEventBeforeDisconnect, kActionNotifyTerminateProcess, Utf8ToWide(name)}));
    ASSERT_TRUE(mgr.Add({kEventBeforeDisconnect, kActionNotifyTerminateProcess, Utf8ToWide(absent)}));
    ASSERT_TRUE(mgr.Add({kEventBeforeDisconnect, kActionTerminateProcess, Utf8ToWide(absent)}));
    ASSERT_TRUE(mgr.Add({kEventBeforeDisconnect, 5, Utf8ToWide(name)}));  // unknown: does nothing

    EXPECT_EQ(4, mgr.Fire(kEventBeforeDisconnect));
    EXPECT_EQ(std::vector<std::string>{"Please close this process: " + name}, box.texts());
    EXPECT_TRUE(Running(running));
}

// A connect fires every item of its event, and an event list may hold thousands: the processes are
// read once for the items up to a box and once after it, and what one item ended is gone for the
// items after it.
TEST_F(EventsFire, OneReadingOfTheProcessesServesTheItemsBetweenBoxes) {
    RecordingMessageBox box;
    const std::string ended = UniqueName("zev");
    const std::string asked = UniqueName("zev");
    const pid_t a = StartSleep(ended);
    const pid_t b = StartSleep(asked);
    CEventMgr mgr;
    ASSERT_TRUE(mgr.Add({kEventBeforeConnect, kActionTerminateProcess, Utf8ToWide(ended)}));
    ASSERT_TRUE(mgr.Add({kEventBeforeConnect, kActionNotifyTerminateProcess, Utf8ToWide(ended)}));
    ASSERT_TRUE(mgr.Add({kEventBeforeConnect, kActionNotifyTerminateProcess, Utf8ToWide(asked)}));
    ASSERT_TRUE(mgr.Add({kEventAfterConnect, kActionTerminateProcess, Utf8ToWide(asked)}));
    constexpr int kAbsent = 200;
    for (int i = 0; i < kAbsent; ++i)
        ASSERT_TRUE(mgr.Add({kEventBeforeConnect, i % 2, Utf8ToWide(UniqueName("zev-absent"))}));

    const uint64_t scans = platform::ProcessScansForTest();
    EXPECT_EQ(3 + kAbsent, mgr.Fire(kEventBeforeConnect));
    // One before the box (which the ended program no longer gets), one after it.
    EXPECT_EQ(2u, platform::ProcessScansForTest() - scans);
    EXPECT_EQ(SIGTERM, Reap(a));
    EXPECT_TRUE(Running(b));
    EXPECT_EQ(std::vector<std::string>{"Please close this process: " + asked}, box.texts());

    // An event no item waits for reads nothing.
    EXPECT_EQ(0, mgr.Fire(kEventAfterDisconnect));
    EXPECT_EQ(2u, platform::ProcessScansForTest() - scans);
}

TEST(EventItemRun, OnlyTerminateReportsThatItRan) {
    RecordingMessageBox box;
    const std::string absent = "zev-absent-" + std::to_string(::getpid());
    const struct {
        int action;
        int result;
    } cases[] = {{kActionTerminateProcess, 1}, {kActionNotifyTerminateProcess, 0}, {2, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(c.result, EventItem(0, c.action, Utf8ToWide(absent)).Run());
    }
    EXPECT_TRUE(box.texts().empty());
}

std::atomic<bool> g_initGotTerm{false};

// Runs body in a child as pid 1 of a pid namespace with a proc of its own (without which a scan
// would see, and could signal, the whole machine).  Body's result is the exit status; 77 when no
// such namespace can be had.
int AsPidOneOfANamespace(const std::function<int()>& body) {
    const pid_t outer = ::fork();
    if (outer < 0) return -1;
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        const pid_t init = ::fork();
        if (init < 0) ::_exit(78);
        if (init == 0) {
            if (::getpid() != 1 || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                ::_exit(77);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    int status = 0;
    if (::waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Inside a pid namespace with a proc of its own, pid 1 and the process that fires are both copies
// of this test program, and the event names it: neither gets a signal.  Outside, nothing matches.
TEST(EventsFireGuard, NeverSignalsPidOneOrItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (pid namespaces)";
    const std::wstring self = Utf8ToWide(platform::BaseName(platform::ExecutablePath()));
    ASSERT_FALSE(self.empty());
    const int rc = AsPidOneOfANamespace([&] {
        struct sigaction sa {};
        sa.sa_handler = [](int) { g_initGotTerm = true; };
        ::sigaction(SIGTERM, &sa, nullptr);
        const pid_t caller = ::fork();
        if (caller == 0) {
            char link[32] = {};
            if (::readlink("/proc/self", link, sizeof link - 1) <= 0 || std::to_string(::getpid()) != link) ::_exit(77);
            CEventMgr mgr;
            mgr.Add({kEventAfterDisconnect, kActionTerminateProcess, self});
            ::_exit(mgr.Fire(kEventAfterDisconnect) == 1 ? 0 : 1);
        }
        int status = 0;
        while (::waitpid(caller, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status)) return 2;  // the caller was signalled
        if (g_initGotTerm) return 3;
        return WEXITSTATUS(status);
    });
    if (rc == 77) GTEST_SKIP() << "pid namespaces with their own proc not available";
    EXPECT_EQ(0, rc) << "2: the firing process was signalled, 3: pid 1 was";
}

// A copy of sleep named after the file, started from a forked child: its pid, -1 when it did not
// start.
pid_t SpawnSleep(const std::string& file) {
    std::string seconds = "60";
    std::string argv0 = file;
    char* argv[] = {argv0.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// The next process made in the calling pid namespace gets this pid, when it is free.
void NextPidWillBe(pid_t pid) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string last = std::to_string(pid - 1);
    if (fd >= 0) {
        // A failed write shows in the caller: the process gets another pid.
        [[maybe_unused]] const ssize_t written = ::write(fd, last.data(), last.size());
        ::close(fd);
    }
}

// While the box of a "notify" item is open, what the processes do is the user's business: here
// the program an item after it ends ends, and its pid goes to an innocent process (the pid
// namespace's next pid is set so), and another process of that name starts.
class ProcessesChangeWhileTheBoxIsOpen : public IMessageBoxHandler {
public:
    ProcessesChangeWhileTheBoxIsOpen(pid_t victim, std::string innocentFile, std::string victimFile)
        : victim_(victim), innocentFile_(std::move(innocentFile)), victimFile_(std::move(victimFile)) {
        SetMessageBoxHandler(this);
    }
    ~ProcessesChangeWhileTheBoxIsOpen() override { SetMessageBoxHandler(nullptr); }
    int Show(const std::string&, const std::string&, unsigned) override {
        if (++boxes_ != 1) return IDOK;
        ::kill(victim_, SIGKILL);
        ::waitpid(victim_, nullptr, 0);
        NextPidWillBe(victim_);
        innocent_ = SpawnSleep(innocentFile_);
        successor_ = SpawnSleep(victimFile_);
        return IDOK;
    }
    int boxes_ = 0;
    pid_t innocent_ = -1, successor_ = -1;

private:
    pid_t victim_;
    std::string innocentFile_, victimFile_;
};

// A firing reads the processes again after each box: a pid that another process took while the
// box was open is not signalled, and a program started meanwhile is ended.  In a pid namespace
// with a proc of its own, whose next pid the test sets.
TEST(EventsFireGuard, ProcessesAreReadAgainAfterEachBox) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (pid namespaces)";
    TempDir dir;
    const std::string tag = std::to_string(::getpid());
    const std::string asked = dir / ("zev-asked-" + tag), victim = dir / ("zev-victim-" + tag),
                      innocent = dir / ("zev-innocent-" + tag);
    for (const std::string& file : {asked, victim, innocent}) std::filesystem::copy_file("/bin/sleep", file);
    const int rc = AsPidOneOfANamespace([&] {
        const pid_t askedPid = SpawnSleep(asked), victimPid = SpawnSleep(victim);
        if (askedPid < 0 || victimPid < 0) return 79;
        CEventMgr mgr;
        mgr.Add({kEventBeforeConnect, kActionNotifyTerminateProcess, Utf8ToWide(platform::BaseName(asked))});
        mgr.Add({kEventBeforeConnect, kActionTerminateProcess, Utf8ToWide(platform::BaseName(victim))});
        ProcessesChangeWhileTheBoxIsOpen box(victimPid, innocent, victim);
        const int ran = mgr.Fire(kEventBeforeConnect);
        if (ran != 2 || box.boxes_ != 1) return 80;
        // The next pid could not be set: nothing took the victim's.
        if (box.innocent_ != victimPid) return 77;
        // The firing waits for the processes it signals to end: what it ended has ended now.
        const auto ended = [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; };
        return (ended(box.innocent_) ? 2 : 0) | (ended(box.successor_) ? 0 : 4);
    });
    if (rc == 77) GTEST_SKIP() << "pid namespaces with their own proc and ns_last_pid not available";
    EXPECT_EQ(0, rc) << "2: the process that took the ended program's pid was signalled, 4: the "
                        "program started while the box was open was not ended";
}

int g_termSeen = -1, g_termAnswered = -1;

// A process of the namespace other than its pid 1 that gets SIGTERM says so, and ends only once it
// is told to.
void TakeTermSlowly(int) {
    if (::getpid() == 1) return;
    char byte = 't';
    [[maybe_unused]] ssize_t n = ::write(g_termSeen, &byte, 1);
    n = ::read(g_termAnswered, &byte, 1);
    ::_exit(0);
}

// One reading serves every item up to a box, and ending the program of an earlier item takes time
// (up to its grace of a second when it ignores SIGTERM).  Meanwhile the program of a later item
// ends and its pid goes to an innocent process (the pid namespace's next pid is set so): the
// innocent process is never signalled.  The earlier program here is a copy of the test program,
// which ends once the pid has been taken.
TEST(EventsFireGuard, APidTakenWhileAnEarlierItemEndsItsProgramIsNotSignalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (pid namespaces)";
    const std::wstring self = Utf8ToWide(platform::BaseName(platform::ExecutablePath()));
    ASSERT_FALSE(self.empty());
    TempDir dir;
    const std::string tag = std::to_string(::getpid());
    const std::string victim = dir / ("zev-victim-" + tag), innocent = dir / ("zev-innocent-" + tag);
    for (const std::string& file : {victim, innocent}) std::filesystem::copy_file("/bin/sleep", file);
    const int rc = AsPidOneOfANamespace([&] {
        int seen[2], answered[2];
        if (::pipe2(seen, O_CLOEXEC) != 0 || ::pipe2(answered, O_CLOEXEC) != 0) return 81;
        g_termSeen = seen[1];
        g_termAnswered = answered[0];
        struct sigaction sa {};
        sa.sa_handler = TakeTermSlowly;
        ::sigaction(SIGTERM, &sa, nullptr);
        const pid_t slow = ::fork();
        if (slow == 0) {
            for (;;) ::pause();
        }
        const pid_t victimPid = SpawnSleep(victim);
        if (slow < 0 || victimPid < 0) return 79;
        const pid_t caller = ::fork();
        if (caller == 0) {
            CEventMgr mgr;
            mgr.Add({kEventBeforeConnect, kActionTerminateProcess, self});
            mgr.Add({kEventBeforeConnect, kActionTerminateProcess, Utf8ToWide(platform::BaseName(victim))});
            ::_exit(mgr.Fire(kEventBeforeConnect) == 2 ? 0 : 1);
        }
        // The first item's program has its SIGTERM: the second's ends, an innocent one takes its pid.
        pollfd wait{seen[0], POLLIN, 0};
        if (::poll(&wait, 1, 20000) != 1) return 82;
        ::kill(victimPid, SIGKILL);
        ::waitpid(victimPid, nullptr, 0);
        NextPidWillBe(victimPid);
        const pid_t innocentPid = SpawnSleep(innocent);
        const char go = 'g';
        if (::write(answered[1], &go, 1) != 1) return 83;

        int status = 0;
        while (::waitpid(caller, &status, 0) < 0 && errno == EINTR) {
        }
        ::waitpid(slow, nullptr, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 80;
        // The next pid could not be set: nothing took the victim's.
        if (innocentPid != victimPid) return 77;
        // The firing waits for what it signals to end: had it signalled the innocent process, that
        // one would have ended by now.
        return ::waitpid(innocentPid, nullptr, WNOHANG) == innocentPid ? 2 : 0;
    });
    if (rc == 77) GTEST_SKIP() << "pid namespaces with their own proc and ns_last_pid not available";
    EXPECT_EQ(0, rc) << "2: the process that took the ended program's pid was signalled";
}

// The events dialog edits the list on the GUI thread while the connect worker fires.
TEST(EventsFireRace, FireRunsWhileTheListChanges) {
    CEventMgr mgr;
    constexpr int kSteady = 3, kChurn = 16;
    for (int i = 0; i < kSteady; ++i) ASSERT_TRUE(mgr.Add({0, 9, L"steady" + std::to_wstring(i)}));
    std::atomic<bool> done{false};
    std::thread dialog([&] {
        for (int round = 0; round < 300; ++round) {
            for (int i = 0; i < kChurn; ++i) mgr.Add({0, 9, L"churn" + std::to_wstring(i)});
            for (int i = kChurn - 1; i >= 0; --i) mgr.Remove({0, 9, L"CHURN" + std::to_wstring(i)});
        }
        done = true;
    });
    int fired = 0;
    while (!done || fired == 0) {
        const int ran = mgr.Fire(0);
        ASSERT_GE(ran, kSteady);
        ASSERT_LE(ran, kSteady + kChurn);
        ++fired;
    }
    dialog.join();
    EXPECT_EQ(kSteady, mgr.Fire(0));
    EXPECT_EQ(static_cast<size_t>(kSteady), mgr.GetItems().size());
}

}  // namespace
