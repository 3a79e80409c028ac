#include "foundation/crash_report.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "foundation/sysutil.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/signal_safe.h"

namespace {

constexpr size_t kReportBufferUnits = 8192;
constexpr size_t kPieceUnits = 1024;
constexpr size_t kStackDumpDwords = 3072;
// The user part of the x86_64 address space (47 bits, less the top page).
constexpr uint64_t kUserAddressSpace = 0x7FFFFFFFF000ull;
// A fault this close to the stack pointer ran into the stack's guard.
constexpr int64_t kStackGuardReach = 64 * 1024;

// Gathered at install, read by the handler.
struct CrashState {
    char programPath[1024] = "Unknown";
    char programFolder[1024] = "";
    char version[30] = "Unknown";
    char userName[199] = "Unknown";
    char osName[512] = "Unknown";
    int processors = 0;
    long pageSize = 4096;
    // Version information of our own program for its module block.
    char company[128] = "";
    char product[128] = "";
    char description[128] = "";
    unsigned fileVersion[4] = {};
    unsigned productVersion[4] = {};
};
CrashState g_state;
std::atomic<long> g_utcOffset{0};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_armed{true};
std::atomic<bool> g_reportDone{false};

// An uncaught C++ exception, noted by the terminate handler before it aborts.
std::atomic<pid_t> g_cxxThread{0};
char g_cxxType[256];
char g_cxxWhat[1024];

char16_t g_reportBuffer[kReportBufferUnits];
size_t g_pending = 0;
char g_piece[kPieceUnits * 4 + 1];

// Scratch space for the handler: it runs on a small alternate stack.
char g_pathScratch[4096];
char g_imagePath[4096];
unsigned char g_copyBuffer[4096];

const char* BaseNameOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void CopyText(char* out, size_t size, const std::string& text) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// "1.2.3" into up to four numbers.
void ParseVersion(const std::string& text, unsigned out[4]) {
    unsigned parts[4] = {};
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    std::memcpy(out, parts, sizeof parts);
}

int64_t NowSeconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

platform::CivilTime LocalTime(int64_t unixSeconds) {
    return platform::CivilFromUnixSeconds(unixSeconds + g_utcOffset.load());
}

// Values in kB of /proc/meminfo; false when the file cannot be read.
bool ReadMemInfo(uint64_t* total, uint64_t* available, uint64_t* swapTotal, uint64_t* swapFree) {
    const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Key {
        const char* name;
        uint64_t* value;
    } keys[] = {{"MemTotal:", total}, {"MemAvailable:", available}, {"SwapTotal:", swapTotal}, {"SwapFree:", swapFree}};
    for (auto& key : keys) *key.value = 0;
    platform::SafeLineReader reader(fd);
    const char* line = nullptr;
    size_t length = 0;
    while (reader.Next(&line, &length)) {
        for (auto& key : keys) {
            const size_t n = std::strlen(key.name);
            if (length < n || std::memcmp(line, key.name, n) != 0) continue;
            uint64_t value = 0;
            for (size_t i = n; i < length; i++) {
                if (line[i] >= '0' && line[i] <= '9') value = value * 10 + uint64_t(line[i] - '0');
                else if (line[i] != ' ') break;
            }
            *key.value = value;
        }
    }
    ::close(fd);
    return true;
}

// The size of our own address space in bytes (/proc/self/statm, first field in pages).
uint64_t AddressSpaceInUse() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    uint64_t pages = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) pages = pages * 10 + uint64_t(text[i] - '0');
    return pages * uint64_t(g_state.pageSize);
}

const char* SignalName(int signo) {
    switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    default: return "A signal";
    }
}

int MiB(uint64_t bytes) {
    return int((bytes + (1u << 20) - 1) >> 20);
}

// The first stack address above sp that does not belong to the stack (the top of its mapping);
// sp + the dump limit when the mapping cannot be found.
uint64_t StackTop(uint64_t sp, uint64_t limit) {
    platform::MapsEntry entry;
    if (platform::FindMapping(uintptr_t(sp), &entry, g_pathScratch, sizeof g_pathScratch)) return entry.end;
    return sp + limit;
}

void OnFatalSignal(int signo, siginfo_t* info, void* ucontext) {
    CrashException ex;
    platform::RegistersFromContext(ucontext, &ex.registers);
    ex.signo = signo;
    ex.signalCode = info ? info->si_code : 0;
    // A sent signal carries the sender where a fault carries its address.
    ex.sent = info && info->si_code <= 0;
    if (ex.sent) {
        ex.senderPid = info->si_pid;
        ex.senderUid = info->si_uid;
    } else {
        ex.faultAddress = info ? uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)) : 0;
    }
    ex.threadId = platform::SafeThreadId();
    if (signo == SIGABRT && g_cxxThread.load() == ex.threadId) {
        ex.code = kExceptionCxx;
        ex.cxxType = g_cxxType;
        ex.cxxWhat = g_cxxWhat;
    } else {
        ex.code = ExceptionCodeFromSignal(signo, ex.signalCode, ex.faultAddress, ex.registers.rsp);
    }
    if (ex.code == kExceptionAccessViolation && !ex.sent) {
        ex.parameterCount = 2;
        ex.parameters[0] = (ex.registers.err & 2) ? 1 : 0;
        ex.parameters[1] = ex.faultAddress;
    }
    if (CrashReportFilter(&ex) == kExceptionContinueSearch) {
        // Another thread is writing the report; the process ends once it is written.
        while (!g_reportDone.load()) {
            struct timespec pause = {0, 5 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    platform::RestoreDefaultAndReraise(signo);
}

[[noreturn]] void OnTerminate() {
    if (std::exception_ptr current = std::current_exception()) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        const char* name = type ? type->name() : "unknown";
        int status = -1;
        char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        CopyText(g_cxxType, sizeof g_cxxType, status == 0 && demangled ? demangled : name);
        std::free(demangled);
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            CopyText(g_cxxWhat, sizeof g_cxxWhat, e.what());
        } catch (...) {
            g_cxxWhat[0] = '\0';
        }
        g_cxxThread.store(platform::SafeThreadId());
    }
    std::abort();
}

// The report and the dump hold stack memory, passwords among it: for the owner only, also when a
// file of that name was there already.
int OpenWriteThrough(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void InstallCrashHandler() {
    if (g_installed.exchange(true)) return;
    g_state.pageSize = ::sysconf(_SC_PAGESIZE);
    g_state.processors = int(::sysconf(_SC_NPROCESSORS_ONLN));
    const std::string path = platform::ExecutablePath();
    if (!path.empty()) {
        CopyText(g_state.programPath, sizeof g_state.programPath, path);
        CopyText(g_state.programFolder, sizeof g_state.programFolder, platform::DirName(path));
        GetProductVersionOrUnknown(path.c_str(), g_state.version, sizeof g_state.version);
        CFileVersionInfo info;
        if (info.Create(path.c_str())) {
            CopyText(g_state.company, sizeof g_state.company, info.GetCompanyName());
            CopyText(g_state.product, sizeof g_state.product, info.GetProductName());
            CopyText(g_state.description, sizeof g_state.description, info.GetFileDescription());
            ParseVersion(info.GetFileVersion(), g_state.fileVersion);
            ParseVersion(info.GetProductVersion(), g_state.productVersion);
        }
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        CopyText(g_state.userName, sizeof g_state.userName, found->pw_name);
    CopyText(g_state.osName, sizeof g_state.osName, CGetWindowsVer().GetOsName());
    // The handler may not call localtime: the zone's offset now stands for the time of a crash.
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local)) g_utcOffset.store(local.tm_gmtoff);
    // The folder of the reports is for its owner alone; it is never made here.
    char logFolder[sizeof g_state.programFolder + 8];
    platform::SafeFormat(logFolder, sizeof logFolder, "%s/log", g_state.programFolder);
    if (g_state.programFolder[0] != '\0') ::chmod(logFolder, kLogFolderMode);
    platform::OpenSafeMemoryReader();
    platform::InstallFatalSignalHandlers(OnFatalSignal);
    std::set_terminate(OnTerminate);
}

bool CrashReportWritten() {
    return g_reportDone.load();
}

void SetUtcOffsetForTest(long seconds) {
    g_utcOffset.store(seconds);
}

const char* GetExceptionDescription(uint32_t code) {
    switch (code) {
    case 0x40010005: return "a Control-C";
    case 0x40010008: return "a Control-Break";
    case 0x80000002: return "a Datatype Misalignment";
    case 0x80000003: return "a Breakpoint";
    case 0xC0000005: return "an Access Violation";
    case 0xC0000006: return "an In Page Error";
    case 0xC0000017: return "a No Memory";
    case 0xC000001D: return "an Illegal Instruction";
    case 0xC0000025: return "a Noncontinuable Exception";
    case 0xC0000026: return "an Invalid Disposition";
    case 0xC000008C: return "a Array Bounds Exceeded";
    case 0xC000008D: return "a Float Denormal Operand";
    case 0xC000008E: return "a Float Divide by Zero";
    case 0xC000008F: return "a Float Inexact Result";
    case 0xC0000090: return "a Float Invalid Operation";
    case 0xC0000091: return "a Float Overflow";
    case 0xC0000092: return "a Float Stack Check";
    case 0xC0000093: return "a Float Underflow";
    case 0xC0000094: return "an Integer Divide by Zero";
    case 0xC0000095: return "an Integer Overflow";
    case 0xC0000096: return "a Privileged Instruction";
    case 0xC00000FD: return "a Stack Overflow";
    case 0xC0000142: return "a DLL Initialization Failed";
    case 0xE06D7363: return "a Microsoft C++ Exception";
    default: return "an Unknown exception type";
    }
}

uint32_t ExceptionCodeFromSignal(int signo, int signalCode, uint64_t faultAddress, uint64_t stackPointer) {
    switch (signo) {
    case SIGSEGV: {
        const int64_t distance = int64_t(faultAddress - stackPointer);
        const bool nearStack = signalCode > 0 && distance > -kStackGuardReach && distance < kStackGuardReach;
        return nearStack ? kExceptionStackOverflow : kExceptionAccessViolation;
    }
    case SIGBUS: return signalCode == BUS_ADRALN ? kExceptionDatatypeMisalignment : kExceptionInPageError;
    case SIGILL:
        return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? kExceptionPrivilegedInstruction
                                                                    : kExceptionIllegalInstruction;
    case SIGFPE:
        switch (signalCode) {
        case FPE_INTDIV: return kExceptionIntegerDivideByZero;
        case FPE_INTOVF: return kExceptionIntegerOverflow;
        case FPE_FLTDIV: return kExceptionFloatDivideByZero;
        case FPE_FLTOVF: return kExceptionFloatOverflow;
        case FPE_FLTUND: return kExceptionFloatUnderflow;
        case FPE_FLTRES: return kExceptionFloatInexactResult;
        case FPE_FLTINV: return kExceptionFloatInvalidOperation;
        case FPE_FLTSUB: return kExceptionArrayBoundsExceeded;
        default: return kExceptionFatalAppExit;
        }
    case SIGTRAP: return kExceptionBreakpoint;
    default: return kExceptionFatalAppExit;
    }
}

void ReportPrintf(int fd, const char* format, ...) {
    if (g_pending > kReportFlushPoint) FlushReportBuffer(fd);
    va_list args;
    va_start(args, format);
    const size_t n = platform::SafeFormatV(g_piece, sizeof g_piece, format, args);
    va_end(args);
    g_pending += platform::SafeUtf8ToUtf16(g_piece, n, g_reportBuffer + g_pending, kPieceUnits);
}

void FlushReportBuffer(int fd) {
    // x86_64 is little-endian: the units are already in the file's byte order.
    platform::SafeWriteAll(fd, g_reportBuffer, g_pending * sizeof(char16_t));
    g_pending = 0;
}

const char* FormatFileTime(int64_t unixSeconds, char* text, size_t size) {
    if (size == 0) return text;
    text[0] = '\0';
    const platform::CivilTime t = LocalTime(unixSeconds);
    // The range a Windows SYSTEMTIME holds.
    if (t.year < 1601 || t.year > 30827) return text;
    platform::SafeFormat(text, size, "%d/%d/%d %02d:%02d:%02d", t.month, t.day, t.year, t.hour, t.minute,
                         t.second / 2 * 2);
    return text;
}

void DumpSystemDetails(int fd) {
    char when[64];
    ReportPrintf(fd, "Error occurred at %s.\r\n", FormatFileTime(NowSeconds(), when, sizeof when));
    ReportPrintf(fd, "%s, run by %s.\r\n", g_state.programPath, g_state.userName);
    ReportPrintf(fd, "Operating system:  %s.\r\n", g_state.osName);
    // The processor type as Windows numbers an x86-64 one.
    ReportPrintf(fd, "%d processor(s), type %d.\r\n", g_state.processors, 8664);
    uint64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
    ReadMemInfo(&total, &available, &swapTotal, &swapFree);
    ReportPrintf(fd, "%d%% memory in use.\r\n", total ? int((total - available) * 100 / total) : 0);
    ReportPrintf(fd, "%d MBytes physical memory.\r\n", MiB(total * 1024));
    ReportPrintf(fd, "%d MBytes physical memory free.\r\n", MiB(available * 1024));
    ReportPrintf(fd, "%d MBytes paging file.\r\n", MiB(swapTotal * 1024));
    ReportPrintf(fd, "%d MBytes paging file free.\r\n", MiB(swapFree * 1024));
    const uint64_t used = AddressSpaceInUse();
    ReportPrintf(fd, "%d MBytes user address space.\r\n", MiB(kUserAddressSpace));
    ReportPrintf(fd, "%d MBytes user address space free.\r\n",
                 MiB(used < kUserAddressSpace ? kUserAddressSpace - used : 0));
}

void DumpRegisters(int fd, const platform::CpuRegisters& r) {
    using ull = unsigned long long;
    ReportPrintf(fd, "\r\n");
    ReportPrintf(fd, "Context:\r\n");
    ReportPrintf(fd, "RDI:    0x%016llx  RSI: 0x%016llx  RAX:   0x%016llx\r\n", ull(r.rdi), ull(r.rsi), ull(r.rax));
    ReportPrintf(fd, "RBX:    0x%016llx  RCX: 0x%016llx  RDX:   0x%016llx\r\n", ull(r.rbx), ull(r.rcx), ull(r.rdx));
    ReportPrintf(fd, "R8:     0x%016llx  R9:  0x%016llx  R10:   0x%016llx\r\n", ull(r.r8), ull(r.r9), ull(r.r10));
    ReportPrintf(fd, "R11:    0x%016llx  R12: 0x%016llx  R13:   0x%016llx\r\n", ull(r.r11), ull(r.r12), ull(r.r13));
    ReportPrintf(fd, "R14:    0x%016llx  R15: 0x%016llx\r\n", ull(r.r14), ull(r.r15));
    ReportPrintf(fd, "RIP:    0x%016llx  RBP: 0x%016llx  SegCs: 0x%08x\r\n", ull(r.rip), ull(r.rbp), unsigned(r.cs));
    ReportPrintf(fd, "EFlags: 0x%08x  RSP: 0x%016llx  SegSs: 0x%08x\r\n", unsigned(r.eflags), ull(r.rsp),
                 unsigned(r.ss));
}

void DumpStack(int fd, uint64_t stackPointer) {
    ReportPrintf(fd, "\r\n\r\nStack:\r\n");
    const uint64_t top = StackTop(stackPointer, kStackDumpDwords * 4);
    uint64_t dwords = top > stackPointer ? (top - stackPointer) / 4 : 0;
    if (dwords > kStackDumpDwords) dwords = kStackDumpDwords;
    for (uint64_t line = 0; line * 4 < dwords; line++) {
        const uint64_t address = stackPointer + line * 16;
        const size_t count = size_t(dwords - line * 4 < 4 ? dwords - line * 4 : 4);
        unsigned char bytes[16];
        if (platform::SafeReadMemory(uintptr_t(address), bytes, count * 4) != count * 4) {
            ReportPrintf(fd, "Exception encountered during stack dump.\r\n");
            return;
        }
        ReportPrintf(fd, "0x%016llx: ", static_cast<unsigned long long>(address));
        for (size_t i = 0; i < 4; i++) {
            if (i < count) {
                uint32_t word;
                std::memcpy(&word, bytes + i * 4, 4);
                ReportPrintf(fd, "%08x ", word);
            } else {
                ReportPrintf(fd, "         ");
            }
        }
        char ascii[17];
        for (size_t i = 0; i < count * 4; i++) ascii[i] = bytes[i] < 32 || bytes[i] >= 127 ? '.' : char(bytes[i]);
        ascii[count * 4] = '\0';
        ReportPrintf(fd, "%s\r\n", ascii);
    }
}

void DumpModuleInfo(int fd, int number, const char* path, uint64_t base, uint64_t size) {
    struct stat st {};
    const bool known = ::stat(path, &st) == 0;
    char when[64] = "";
    if (known) FormatFileTime(st.st_mtime, when, sizeof when);
    const bool own = std::strcmp(path, g_state.programPath) == 0;
    const unsigned zero[4] = {};
    const unsigned* fileVersion = own ? g_state.fileVersion : zero;
    const unsigned* productVersion = own ? g_state.productVersion : zero;
    ReportPrintf(fd, "Module %d\r\n", number);
    ReportPrintf(fd, "%s\r\n", path);
    ReportPrintf(fd, "Image Base: 0x%016llx  Image Size: 0x%08llx\r\n", static_cast<unsigned long long>(base),
                 static_cast<unsigned long long>(size));
    // ELF images carry no checksum; the file's modification time stands for the link time.
    ReportPrintf(fd, "Checksum:   0x%08x  Time Stamp: 0x%08x\r\n", 0u, known ? unsigned(st.st_mtime) : 0u);
    ReportPrintf(fd, "File Size:  %-10lld  File Time:  %s\r\n", known ? static_cast<long long>(st.st_size) : 0ll, when);
    ReportPrintf(fd, "Version Information:\r\n");
    ReportPrintf(fd, "   Company:    %s\r\n", own ? g_state.company : "");
    ReportPrintf(fd, "   Product:    %s\r\n", own ? g_state.product : "");
    ReportPrintf(fd, "   FileDesc:   %s\r\n", own ? g_state.description : "");
    ReportPrintf(fd, "   FileVer:    %d.%d.%d.%d\r\n", fileVersion[0], fileVersion[1], fileVersion[2], fileVersion[3]);
    ReportPrintf(fd, "   ProdVer:    %d.%d.%d.%d\r\n", productVersion[0], productVersion[1], productVersion[2],
                 productVersion[3]);
    ReportPrintf(fd, "\r\n");
}

void DumpModuleList(int fd) {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    platform::SafeLineReader reader(maps);
    const char* line = nullptr;
    size_t length = 0;
    int number = 0;
    uint64_t lastBase = 0;
    // The image being gathered: its first mapping and every following one of the same file.
    bool open = false;
    uint64_t base = 0, end = 0;
    auto finish = [&] {
        if (open) DumpModuleInfo(fd, ++number, g_imagePath, base, end - base);
        open = false;
    };
    while (reader.Next(&line, &length)) {
        platform::MapsEntry entry;
        if (!platform::ParseMapsLine(line, length, &entry)) continue;
        const bool file = entry.pathLength > 0 && entry.path[0] == '/' && entry.pathLength < sizeof g_imagePath;
        if (open && file && entry.pathLength == std::strlen(g_imagePath) &&
            std::memcmp(entry.path, g_imagePath, entry.pathLength) == 0) {
            end = entry.end;
            continue;
        }
        finish();
        if (!file || entry.offset != 0 || entry.perms[0] != 'r' || entry.start <= lastBase) continue;
        unsigned char magic[4];
        if (platform::SafeReadMemory(entry.start, magic, 4) != 4 || std::memcmp(magic,
                                                                                "\x7f"
                                                                                "ELF",
                                                                                4) != 0)
            continue;
        std::memcpy(g_imagePath, entry.path, entry.pathLength);
        g_imagePath[entry.pathLength] = '\0';
        base = entry.start;
        end = entry.end;
        lastBase = base;
        open = true;
    }
    finish();
    ::close(maps);
}

bool WriteMiniDump(int fd, const CrashException* exception) {
    CrashException own;
    if (exception == nullptr) {
        platform::CaptureRegisters(&own.registers);
        own.code = kExceptionBreakpoint;
        own.signo = SIGTRAP;
        own.threadId = platform::SafeThreadId();
        exception = &own;
    }
    CrashDumpHeader header{};
    std::memcpy(header.magic, kCrashDumpMagic, sizeof header.magic);
    header.headerSize = sizeof header;
    header.version = 1;
    header.exceptionCode = exception->code;
    header.signo = exception->signo;
    header.signalCode = exception->signalCode;
    header.pid = uint32_t(::getpid());
    header.threadId = uint32_t(exception->threadId);
    header.faultAddress = exception->faultAddress;
    header.time = NowSeconds();
    header.registersOffset = sizeof header;
    header.registersSize = sizeof exception->registers;
    bool ok = ::lseek(fd, off_t(header.registersOffset), SEEK_SET) >= 0 &&
              platform::SafeWriteAll(fd, &exception->registers, sizeof exception->registers);

    header.mapsOffset = header.registersOffset + header.registersSize;
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        for (;;) {
            const ssize_t n = ::read(maps, g_copyBuffer, sizeof g_copyBuffer);
            if (n <= 0) break;
            ok = platform::SafeWriteAll(fd, g_copyBuffer, size_t(n)) && ok;
            header.mapsSize += uint64_t(n);
        }
        ::close(maps);
    }

    const uint64_t sp = exception->registers.rsp;
    const uint64_t top = StackTop(sp, kDumpStackLimit);
    header.stackAddress = sp;
    header.stackOffset = header.mapsOffset + header.mapsSize;
    uint64_t remaining = top > sp ? top - sp : 0;
    if (remaining > kDumpStackLimit) remaining = kDumpStackLimit;
    while (remaining > 0) {
        const size_t want = remaining < sizeof g_copyBuffer ? size_t(remaining) : sizeof g_copyBuffer;
        const size_t got = platform::SafeReadMemory(uintptr_t(sp + header.stackSize), g_copyBuffer, want);
        if (got > 0) ok = platform::SafeWriteAll(fd, g_copyBuffer, got) && ok;
        header.stackSize += got;
        remaining -= got;
        if (got < want) break;
    }
    return ::pwrite(fd, &header, sizeof header, 0) == ssize_t(sizeof header) && ok;
}

int CrashReportFilter(const CrashException* ex) {
    if (!g_armed.exchange(false)) return kExceptionContinueSearch;

    const platform::CivilTime now = LocalTime(NowSeconds());
    char stamp[128];
    platform::SafeFormat(stamp, sizeof stamp, "V%s-T%04d%02d%02d-%02d%02d%02d-P%ld-T%ld", g_state.version, now.year,
                         now.month, now.day, now.hour, now.minute, now.second, long(::getpid()), long(ex->threadId));
    char reportPath[1200], dumpPath[1200];
    platform::SafeFormat(reportPath, sizeof reportPath, "%s/log/ERRORLOG-%s.LOG", g_state.programFolder, stamp);
    platform::SafeFormat(dumpPath, sizeof dumpPath, "%s/log/Dump-%s.dmp", g_state.programFolder, stamp);

    const int fd = OpenWriteThrough(reportPath);
    if (fd >= 0) {
        g_pending = 0;
        const uint64_t ip = ex->registers.rip;
        platform::MapsEntry entry;
        const char* module = "Unknown";
        if (platform::FindMapping(uintptr_t(ip), &entry, g_pathScratch, sizeof g_pathScratch) &&
            g_pathScratch[0] != '\0')
            module = BaseNameOf(g_pathScratch);
        ReportPrintf(fd, "%s caused %s (0x%08x) \r\nin module %s at %04x:%016llx.\r\n\r\n", g_state.programPath,
                     GetExceptionDescription(ex->code), ex->code, module, unsigned(ex->registers.cs),
                     static_cast<unsigned long long>(ip));
        DumpSystemDetails(fd);
        // abort() signals the process itself: that report says so in its first line already.
        if (ex->sent && !(ex->signo == SIGABRT && ex->senderPid == ::getpid())) {
            ReportPrintf(fd, "%s was sent by process %ld (user id %lu); no instruction faulted.\r\n",
                         SignalName(ex->signo), long(ex->senderPid), static_cast<unsigned long>(ex->senderUid));
        } else if (ex->code == kExceptionAccessViolation && ex->parameterCount > 1) {
            ReportPrintf(fd, "%s location %016llx caused an access violation.\r\n",
                         ex->parameters[0] ? "Write to" : "Read from",
                         static_cast<unsigned long long>(ex->parameters[1]));
        }
        if (ex->code == kExceptionCxx && ex->cxxType) {
            ReportPrintf(fd, "Uncaught C++ exception of type %s: %s\r\n", ex->cxxType, ex->cxxWhat ? ex->cxxWhat : "");
        }
        DumpRegisters(fd, ex->registers);
        ReportPrintf(fd, "\r\nBytes at CS:EIP:\r\n");
        for (int i = 0; i < 16; i++) {
            unsigned char byte;
            if (platform::SafeReadMemory(uintptr_t(ip + uint64_t(i)), &byte, 1) == 1) ReportPrintf(fd, "%02x ", byte);
            else ReportPrintf(fd, "?? ");
        }
        DumpStack(fd, ex->registers.rsp);
        DumpModuleList(fd);
        ReportPrintf(fd, "\r\n===== [end of %s] =====\r\n", "ERRORLOG");
        FlushReportBuffer(fd);
        ::close(fd);
    }
    const int dump = OpenWriteThrough(dumpPath);
    if (dump >= 0) {
        WriteMiniDump(dump, ex);
        ::close(dump);
    }
    g_reportDone.store(true);
    return kExceptionExecuteHandler;
}
