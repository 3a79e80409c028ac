// The crash report as the program writes it: a helper that installs it and then crashes on
// request, copied into a program folder of its own; and the report's pieces on their own.
#include "foundation/crash_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

using testsupport::TempDir;

std::string ReadBinary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

// UTF-16LE to UTF-8 for the report's text (surrogate pairs joined).
std::string Utf16LeToUtf8(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t cp = uint8_t(bytes[i]) | uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
            const uint32_t low = uint8_t(bytes[i + 2]) | uint32_t(uint8_t(bytes[i + 3])) << 8;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3F));
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

struct Crash {
    pid_t pid = -1;
    int signal = 0;  // 0: did not die by a signal in time
};

// Runs the helper copied into folder and waits (with a deadline) for its end.  With send, this
// process sends it that signal once the helper says its handler is in place (a sanitizer's own
// handler catches the signal before that).
Crash RunCrashHelper(const std::string& program, const std::string& mode, int send = 0) {
    Crash crash;
    std::vector<std::string> args = {program, mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int ready[2] = {-1, -1};
    if (send != 0) {
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    }
    const int rc = ::posix_spawn(&crash.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (send != 0) ::close(ready[1]);
    if (rc != 0) {
        if (send != 0) ::close(ready[0]);
        return crash;
    }
    if (send != 0) {
        pollfd p{ready[0], POLLIN, 0};
        char line[8] = {};
        EXPECT_TRUE(::poll(&p, 1, testsupport::ScaledMs(30000)) == 1 && ::read(ready[0], line, sizeof line) > 0);
        ::close(ready[0]);
        ::kill(crash.pid, send);
    }
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(60));
    int status = 0;
    while (::waitpid(crash.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(crash.pid, SIGKILL);
            ::waitpid(crash.pid, &status, 0);
            return crash;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSIGNALED(status)) crash.signal = WTERMSIG(status);
    return crash;
}

// A program folder holding a copy of the helper, with or without log/.
class CrashHelperFolder {
public:
    explicit CrashHelperFolder(bool withLog) {
        program_ = dir_ / "crash_on_request";
        const std::string image = ReadBinary(ZORVANE_TEST_HELPER_DIR "/crash_on_request");
        std::ofstream(program_, std::ios::binary) << image;
        ::chmod(program_.c_str(), 0755);
        if (withLog) ::mkdir((dir_ / "log").c_str(), 0755);
    }
    const std::string& program() const { return program_; }
    std::string log() const { return dir_ / "log"; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string program_;
};

struct CrashCase {
    const char* mode;
    int signal;
    const char* description;    // "<text> (0x<code>)"
    const char* exceptionLine;  // a line the report must hold; "" for none
    bool inHelper;              // the faulting instruction lies in the helper's own code
    const char* firstBytes;     // the start of the bytes at the instruction pointer; "" for any
    int sentSignal = 0;         // this signal is sent by the test, not raised by a fault
};

const CrashCase kCrashCases[] = {
    {"read", SIGSEGV, "an Access Violation (0xc0000005)",
     "Read from location 0000000000000010 caused an access violation.", true, ""},
    {"write", SIGSEGV, "an Access Violation (0xc0000005)", "Write to location ", true, ""},
    {"divide", SIGFPE, "an Integer Divide by Zero (0xc0000094)", "", true, "f7 f9 "},
    {"throw", SIGABRT, "a Microsoft C++ Exception (0xe06d7363)",
     "Uncaught C++ exception of type std::runtime_error: crash on request", false, ""},
    {"overflow", SIGSEGV, "a Stack Overflow (0xc00000fd)", "", true, ""},
    {"overflow-thread", SIGSEGV, "a Stack Overflow (0xc00000fd)", "", true, ""},
    {"overflow-std-thread", SIGSEGV, "a Stack Overflow (0xc00000fd)", "", true, ""},
    {"illegal", SIGILL, "an Illegal Instruction (0xc000001d)", "", true, "0f 0b "},
    {"breakpoint", SIGTRAP, "a Breakpoint (0x80000003)", "", true, ""},
    {"two-threads", SIGSEGV, "an Access Violation (0xc0000005)",
     "Read from location 0000000000000010 caused an access violation.", true, ""},
    // kill -SEGV: no location was read; the report names the sender instead.
    {"wait", SIGSEGV, "an Access Violation (0xc0000005)", "SIGSEGV was sent by process ", false, "", SIGSEGV},
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.mode;
}

uint64_t Hex(const std::string& text) {
    return std::stoull(text, nullptr, 16);
}

class CrashReportRun : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportRun, WritesOneCompleteReportAndDump) {
    const CrashCase& c = GetParam();
    CrashHelperFolder folder(true);
    const Crash crash = RunCrashHelper(folder.program(), c.mode, c.sentSignal);
    ASSERT_GT(crash.pid, 0);
    EXPECT_EQ(crash.signal, c.signal) << strsignal(c.signal);

    // Exactly one report and one dump, named with the stamp.
    const std::vector<std::string> files = ListFolder(folder.log());
    ASSERT_EQ(files.size(), 2u);
    const std::string stamp = "V0\\.1\\.0-T\\d{8}-\\d{6}-P" + std::to_string(crash.pid) + "-T(\\d+)";
    std::string reportName, dumpName;
    for (const auto& f : files) (f.rfind("ERRORLOG-", 0) == 0 ? reportName : dumpName) = f;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reportName, m, std::regex("ERRORLOG-" + stamp + "\\.LOG"))) << reportName;
    const std::string threadId = m[1];
    EXPECT_TRUE(std::regex_match(dumpName, std::regex("Dump-" + stamp + "\\.dmp"))) << dumpName;
    EXPECT_EQ(dumpName.substr(5), reportName.substr(9, reportName.size() - 13) + ".dmp");
    if (std::strcmp(c.mode, "read") == 0) EXPECT_EQ(threadId, std::to_string(crash.pid)) << "the main thread faulted";
    if (std::strstr(c.mode, "thread")) EXPECT_NE(threadId, std::to_string(crash.pid)) << "a second thread faulted";

    // Both hold stack memory: the owner's alone, in a folder of the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(folder.log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "log folder";
    for (const auto& f : files) {
        ASSERT_EQ(::stat((folder.log() + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }

    // UTF-16LE without a byte-order mark, lines ended by "\r\n".
    const std::string bytes = ReadBinary(folder.log() + "/" + reportName);
    ASSERT_EQ(bytes.size() % 2, 0u);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_FALSE(uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE);
    const std::string report = Utf16LeToUtf8(bytes);
    EXPECT_EQ(report.find('\n') - 1, report.find("\r\n"));
    EXPECT_EQ(std::regex_search(report, std::regex("[^\r]\n")), false) << "a line without \\r";

    EXPECT_EQ(report.rfind(folder.program() + " caused " + c.description + " \r\nin module ", 0), 0u)
        << report.substr(0, 300);
    if (c.inHelper) EXPECT_NE(report.find("\r\nin module crash_on_request at 0033:"), std::string::npos);
    if (*c.exceptionLine) EXPECT_NE(report.find(std::string("\r\n") + c.exceptionLine), std::string::npos);
    if (c.sentSignal) {
        EXPECT_NE(report.find("\r\nSIGSEGV was sent by process " + std::to_string(::getpid()) + " (user id " +
                              std::to_string(::getuid()) + "); no instruction faulted.\r\n"),
                  std::string::npos)
            << report.substr(0, 1500);
        EXPECT_EQ(report.find("caused an access violation"), std::string::npos) << report.substr(0, 1500);
    }
    EXPECT_NE(report.find("\r\nError occurred at "), std::string::npos);
    EXPECT_NE(report.find(folder.program() + ", run by "), std::string::npos);

    // The registers, and the 16 bytes at the instruction pointer.
    std::smatch rip;
    ASSERT_TRUE(std::regex_search(
        report, rip, std::regex("\r\nRIP:    0x([0-9a-f]{16})  RBP: 0x[0-9a-f]{16}  SegCs: 0x00000033\r\n")));
    std::smatch rsp;
    ASSERT_TRUE(std::regex_search(
        report, rsp, std::regex("\r\nEFlags: 0x[0-9a-f]{8}  RSP: 0x([0-9a-f]{16})  SegSs: 0x[0-9a-f]{8}\r\n")));
    std::smatch code;
    ASSERT_TRUE(std::regex_search(report, code, std::regex("\r\nBytes at CS:EIP:\r\n((?:[0-9a-f]{2} ){16})\r\n")))
        << "16 readable bytes";
    EXPECT_EQ(code[1].str().rfind(c.firstBytes, 0), 0u) << code[1];

    // The stack from the stack pointer up: the line of a stack that overflowed cannot be read.
    const std::string stackStart = "\r\n\r\nStack:\r\n0x" + rsp[1].str() + ": ";
    if (std::strstr(c.mode, "overflow")) {
        EXPECT_NE(report.find("\r\nStack:\r\n"), std::string::npos);
    } else {
        EXPECT_NE(report.find(stackStart), std::string::npos);
    }

    // A module block for the helper, holding the instruction pointer when it faulted there.
    std::smatch module;
    ASSERT_TRUE(std::regex_search(report, module,
                                  std::regex("\r\nModule \\d+\r\n" + folder.program() +
                                             "\r\nImage Base: 0x([0-9a-f]{16})  Image Size: 0x([0-9a-f]{8,})\r\n"
                                             "Checksum:   0x[0-9a-f]{8}  Time Stamp: 0x[0-9a-f]{8}\r\n"
                                             "File Size:  \\d+ *  File Time:  \\d+/\\d+/\\d+ \\d\\d:\\d\\d:\\d\\d\r\n"
                                             "Version Information:\r\n   Company:    .*\r\n   Product:    Zorvane\r\n"
                                             "   FileDesc:   Zorvane\r\n   FileVer:    0\\.1\\.0\\.0\r\n"
                                             "   ProdVer:    0\\.1\\.0\\.0\r\n\r\n")));
    if (c.inHelper) {
        EXPECT_GE(Hex(rip[1]), Hex(module[1]));
        EXPECT_LT(Hex(rip[1]), Hex(module[1]) + Hex(module[2]));
    }
    const std::string end = "\r\n===== [end of ERRORLOG] =====\r\n";
    ASSERT_GE(report.size(), end.size());
    EXPECT_EQ(report.substr(report.size() - end.size()), end);
    EXPECT_EQ(report.find("===== [end of"), report.size() - end.size() + 2) << "one report, written once";

    // The raw dump: header, the same registers, the maps and the stack from the stack pointer.
    const std::string dump = ReadBinary(folder.log() + "/" + dumpName);
    ASSERT_GE(dump.size(), sizeof(CrashDumpHeader));
    CrashDumpHeader header;
    std::memcpy(&header, dump.data(), sizeof header);
    EXPECT_EQ(std::memcmp(header.magic, kCrashDumpMagic, 8), 0);
    EXPECT_EQ(header.headerSize, sizeof header);
    EXPECT_EQ(header.pid, uint32_t(crash.pid));
    EXPECT_EQ(std::to_string(header.threadId), threadId);
    EXPECT_EQ(header.signo, c.signal);
    // A sent signal's information holds the sender, not an address.
    if (c.sentSignal) EXPECT_EQ(header.faultAddress, 0u);
    EXPECT_EQ(header.registersSize, sizeof(platform::CpuRegisters));
    ASSERT_EQ(dump.size(), header.stackOffset + header.stackSize);
    ASSERT_EQ(header.mapsOffset, header.registersOffset + header.registersSize);
    ASSERT_EQ(header.stackOffset, header.mapsOffset + header.mapsSize);
    platform::CpuRegisters registers;
    std::memcpy(&registers, dump.data() + header.registersOffset, sizeof registers);
    EXPECT_EQ(registers.rip, Hex(rip[1]));
    EXPECT_EQ(registers.rsp, Hex(rsp[1]));
    EXPECT_EQ(header.stackAddress, registers.rsp);
    const std::string maps = dump.substr(header.mapsOffset, header.mapsSize);
    EXPECT_NE(maps.find(folder.program() + "\n"), std::string::npos);
    if (!std::strstr(c.mode, "overflow")) EXPECT_GT(header.stackSize, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashReportRun, ::testing::ValuesIn(kCrashCases), [](const auto& info) {
    std::string name = info.param.mode;
    for (char& ch : name) ch = ch == '-' ? '_' : ch;
    return name;
});

TEST(CrashReport, ReportLongerThanTheFlushPointArrivesWhole) {
    CrashHelperFolder folder(true);
    const Crash crash = RunCrashHelper(folder.program(), "read");
    ASSERT_EQ(crash.signal, SIGSEGV);
    for (const auto& f : ListFolder(folder.log())) {
        if (f.rfind("ERRORLOG-", 0) != 0) continue;
        const std::string report = Utf16LeToUtf8(ReadBinary(folder.log() + "/" + f));
        EXPECT_GT(report.size(), 2 * kReportFlushPoint);
        // Every stack line whole: no piece lost or doubled at a flush.
        std::regex line("0x([0-9a-f]{16}): (?:[0-9a-f]{8} ){4}[^\r\n]{16}\r\n");
        uint64_t previous = 0;
        size_t lines = 0;
        for (std::sregex_iterator it(report.begin(), report.end(), line), endIt; it != endIt; ++it, ++lines) {
            const uint64_t address = Hex((*it)[1]);
            if (previous) EXPECT_EQ(address, previous + 16);
            previous = address;
        }
        EXPECT_GT(lines, 100u);
    }
}

TEST(CrashReport, WithoutLogFolderNothingIsWrittenAndTheProcessStillEnds) {
    CrashHelperFolder folder(false);
    const Crash crash = RunCrashHelper(folder.program(), "read");
    EXPECT_EQ(crash.signal, SIGSEGV);
    EXPECT_EQ(ListFolder(folder.dir().path()), std::vector<std::string>{"crash_on_request"});
}

TEST(CrashReport, ExceptionDescriptions) {
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x40010005, "a Control-C"},
        {0x80000003, "a Breakpoint"},
        {0xC0000005, "an Access Violation"},
        {0xC000008C, "a Array Bounds Exceeded"},
        {0xC0000094, "an Integer Divide by Zero"},
        {0xC00000FD, "a Stack Overflow"},
        {0xC0000142, "a DLL Initialization Failed"},
        {0xE06D7363, "a Microsoft C++ Exception"},
        {0, "an Unknown exception type"},
        {kExceptionFatalAppExit, "an Unknown exception type"},
    };
    for (const auto& c : cases) EXPECT_STREQ(GetExceptionDescription(c.code), c.text) << std::hex << c.code;
}

TEST(CrashReport, SignalsMapOntoExceptionCodes) {
    const uint64_t sp = 0x7ffd00100000;
    const struct {
        int signo, code;
        uint64_t address;
        uint32_t expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0x10, kExceptionAccessViolation},
        {SIGSEGV, SEGV_ACCERR, 0x5555000000, kExceptionAccessViolation},
        {SIGSEGV, SEGV_MAPERR, sp - 8, kExceptionStackOverflow},  // a call's push into the guard
        {SIGSEGV, SEGV_MAPERR, sp + 32, kExceptionStackOverflow},
        {SIGSEGV, SEGV_MAPERR, sp - 1024 * 1024, kExceptionAccessViolation},
        {SIGSEGV, SI_USER, sp, kExceptionAccessViolation},  // sent by kill: no fault at all
        {SIGBUS, BUS_ADRALN, 0, kExceptionDatatypeMisalignment},
        {SIGBUS, BUS_ADRERR, 0, kExceptionInPageError},
        {SIGILL, ILL_ILLOPN, 0, kExceptionIllegalInstruction},
        {SIGILL, ILL_PRVOPC, 0, kExceptionPrivilegedInstruction},
        {SIGFPE, FPE_INTDIV, 0, kExceptionIntegerDivideByZero},
        {SIGFPE, FPE_INTOVF, 0, kExceptionIntegerOverflow},
        {SIGFPE, FPE_FLTDIV, 0, kExceptionFloatDivideByZero},
        {SIGFPE, FPE_FLTINV, 0, kExceptionFloatInvalidOperation},
        {SIGFPE, FPE_FLTSUB, 0, kExceptionArrayBoundsExceeded},
        {SIGTRAP, TRAP_BRKPT, 0, kExceptionBreakpoint},
        {SIGABRT, SI_TKILL, 0, kExceptionFatalAppExit},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExceptionCodeFromSignal(c.signo, c.code, c.address, sp), c.expected)
            << strsignal(c.signo) << " code " << c.code << " at 0x" << std::hex << c.address;
    }
}

TEST(CrashReport, FileTimesInLocalTimeWithEvenSeconds) {
    char text[64];
    const struct {
        long offset;
        int64_t time;
        const char* expected;
    } table[] = {
        {0, 0, "1/1/1970 00:00:00"},
        {0, 951782399, "2/28/2000 23:59:58"},  // odd seconds round down
        {0, 951868799, "2/29/2000 23:59:58"},
        {3600, 1704067199, "1/1/2024 00:59:58"},  // an hour east of UTC
        {-5 * 3600, 1704067200, "12/31/2023 19:00:00"},
        {0, -12000000000, ""},  // before 1601
    };
    for (const auto& c : table) {
        SetUtcOffsetForTest(c.offset);
        EXPECT_STREQ(FormatFileTime(c.time, text, sizeof text), c.expected) << c.time << " at offset " << c.offset;
    }
    SetUtcOffsetForTest(0);
    // Against the C library over many times (UTC).
    for (int64_t t = -86400LL * 365 * 300; t < 86400LL * 365 * 400; t += 86400LL * 37 + 3601) {
        const time_t tt = time_t(t);
        struct tm tm {};
        ASSERT_TRUE(gmtime_r(&tt, &tm));
        char expected[64];
        std::snprintf(expected, sizeof expected, "%d/%d/%d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2);
        ASSERT_STREQ(FormatFileTime(t, text, sizeof text), expected) << t;
    }
}

// UTF-16 units of UTF-8 text.
size_t Utf16Units(const std::string& text) {
    size_t units = 0;
    for (unsigned char b : text) {
        if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

TEST(CrashReport, BufferWritesPendingTextPastTheFlushPointAndKeepsItWhole) {
    TempDir dir;
    const std::string path = dir / "report";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    FlushReportBuffer(fd);
    // Exactly at the point nothing is written yet; one piece past it, all of it is.
    const std::string full(1024, 'a');
    for (int i = 0; i < 8; i++) ReportPrintf(fd, "%s", full.c_str());
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "7168 units pending are not past the point";
    ReportPrintf(fd, "%s", full.c_str());
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 8192 * 2);
    std::string expected = std::string(9 * 1024, 'a');
    // Pieces of changing length, with characters outside the BMP (two units each).
    int flushes = 0;
    for (int i = 0; i < 1000; i++) {
        const std::string piece =
            "line " + std::to_string(i) + " " + std::string(size_t(i % 37), 'x') + " \xF0\x9F\x98\x80 \xC3\xA9\r\n";
        struct stat before {};
        ::fstat(fd, &before);
        const size_t pending = Utf16Units(expected) - size_t(before.st_size) / 2;
        ReportPrintf(fd, "%s", piece.c_str());
        expected += piece;
        struct stat after {};
        ::fstat(fd, &after);
        // Past the point the whole pending text goes out before the piece; up to it nothing does.
        const off_t written = pending > kReportFlushPoint ? off_t(pending * 2) : 0;
        ASSERT_EQ(after.st_size, before.st_size + written) << "piece " << i << " with " << pending << " pending";
        flushes += written != 0;
    }
    FlushReportBuffer(fd);
    ::close(fd);
    EXPECT_GT(flushes, 3);
    EXPECT_EQ(Utf16LeToUtf8(ReadBinary(path)), expected);
}

// A piece is cut at 1024 units, the limit a formatted piece has.
TEST(CrashReport, PieceIsCutAt1024Units) {
    TempDir dir;
    const std::string path = dir / "report";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    FlushReportBuffer(fd);
    ReportPrintf(fd, "%s", std::string(1500, 'a').c_str());
    ReportPrintf(fd, "%s", "end");
    FlushReportBuffer(fd);
    ::close(fd);
    EXPECT_EQ(Utf16LeToUtf8(ReadBinary(path)), std::string(1024, 'a') + "end");
}

}  // namespace
