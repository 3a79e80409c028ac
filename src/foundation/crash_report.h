// The crash report.  When a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT) or an
// uncaught C++ exception would end the program, a text report and a raw dump are written into the
// folder "log" beside the program (never created here: without it nothing is written), then the
// process ends by the same signal it would have died of.
//
//   <program folder>/log/ERRORLOG-<stamp>.LOG  UTF-16LE text, no byte-order mark, "\r\n" lines
//   <program folder>/log/Dump-<stamp>.dmp      raw dump: CrashDumpHeader, registers, maps, stack
//   stamp: V<version>-T<yyyymmdd>-<hhmmss>-P<pid>-T<thread id>, local time
//
// Everything the report needs from the system is gathered by InstallCrashHandler; the handler
// itself makes only async-signal-safe calls and reads memory through /proc/self/mem, so a bad
// pointer in the faulting thread cannot fault again.  The signal plumbing (alternate stacks,
// registers) is platform/fatal_signals.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/fatal_signals.h"

// The exception codes the report names.  Signals map onto them (ExceptionCodeFromSignal).
inline constexpr uint32_t kExceptionDatatypeMisalignment = 0x80000002;
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kExceptionArrayBoundsExceeded = 0xC000008C;
inline constexpr uint32_t kExceptionFloatDivideByZero = 0xC000008E;
inline constexpr uint32_t kExceptionFloatInexactResult = 0xC000008F;
inline constexpr uint32_t kExceptionFloatInvalidOperation = 0xC0000090;
inline constexpr uint32_t kExceptionFloatOverflow = 0xC0000091;
inline constexpr uint32_t kExceptionFloatUnderflow = 0xC0000093;
inline constexpr uint32_t kExceptionIntegerDivideByZero = 0xC0000094;
inline constexpr uint32_t kExceptionIntegerOverflow = 0xC0000095;
inline constexpr uint32_t kExceptionPrivilegedInstruction = 0xC0000096;
inline constexpr uint32_t kExceptionStackOverflow = 0xC00000FD;
inline constexpr uint32_t kExceptionCxx = 0xE06D7363;
// abort() and any other signal without a row of its own ("an Unknown exception type").
inline constexpr uint32_t kExceptionFatalAppExit = 0x40000015;

inline constexpr int kExceptionContinueSearch = 0;
inline constexpr int kExceptionExecuteHandler = 1;

// What the filter reports.
struct CrashException {
    uint32_t code = 0;
    int signo = 0;
    int signalCode = 0;  // si_code
    // Sent by a process (kill, sigqueue, tgkill: si_code <= 0) rather than raised by a fault: who
    // sent it.  No address faulted then.
    bool sent = false;
    pid_t senderPid = 0;
    uid_t senderUid = 0;
    uint64_t faultAddress = 0;
    // An access violation: {1 for a write, 0 for a read; the address}.
    int parameterCount = 0;
    uint64_t parameters[2] = {};
    platform::CpuRegisters registers{};
    pid_t threadId = 0;
    // An uncaught C++ exception: its type and what() (null otherwise).
    const char* cxxType = nullptr;
    const char* cxxWhat = nullptr;
};

// First thing at start-up: gathers what the report needs, makes the log folder (when there is
// one) its owner's alone, installs the signal handlers (with an alternate stack for the calling
// thread) and the terminate handler.  Threads the program creates start through
// platform/thread_start.h, which gives each its alternate stack.
void InstallCrashHandler();
// The report and the dump are written with mode 0600 into a log folder of mode 0700.
inline constexpr mode_t kLogFolderMode = 0700;

// Writes the report and the dump; kExceptionExecuteHandler, so the process ends.  Runs once: any
// later call returns kExceptionContinueSearch and does nothing.
int CrashReportFilter(const CrashException* exception);
// True once the one report (and dump) has been written.
bool CrashReportWritten();

const char* GetExceptionDescription(uint32_t code);
// The exception code of a fatal signal: a SIGSEGV whose address lies close to the stack pointer
// is a stack overflow (the thread ran into its guard page), any other an access violation.
uint32_t ExceptionCodeFromSignal(int signo, int signalCode, uint64_t faultAddress, uint64_t stackPointer);

// The raw dump: the header, the registers (platform::CpuRegisters), the text of /proc/self/maps
// and the stack bytes from the stack pointer up (at most kDumpStackLimit).  Without an exception
// it dumps the caller's own registers and stack as a breakpoint.
bool WriteMiniDump(int fd, const CrashException* exception);
inline constexpr size_t kDumpStackLimit = 1024 * 1024;

// Raw dump header; all numbers little-endian, offsets from the start of the file.
struct CrashDumpHeader {
    char magic[8];        // "ZVDUMP1\0"
    uint32_t headerSize;  // sizeof(CrashDumpHeader)
    uint32_t version;     // 1
    uint32_t exceptionCode;
    int32_t signo;
    int32_t signalCode;
    uint32_t pid;
    uint32_t threadId;
    uint32_t reserved;
    uint64_t faultAddress;
    int64_t time;              // seconds since 1970, UTC
    uint64_t registersOffset;  // platform::CpuRegisters
    uint64_t registersSize;
    uint64_t mapsOffset;  // the text of /proc/self/maps
    uint64_t mapsSize;
    uint64_t stackAddress;  // the address of the first stack byte (the stack pointer)
    uint64_t stackOffset;
    uint64_t stackSize;
};
static_assert(sizeof(CrashDumpHeader) == 112);
inline constexpr char kCrashDumpMagic[8] = {'Z', 'V', 'D', 'U', 'M', 'P', '1', '\0'};

// The report's text buffer: 8192 UTF-16 units; before a piece (at most 1024 units) is formatted,
// more than 7168 pending units are written first.  SafeFormat's conversions.
void ReportPrintf(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FlushReportBuffer(int fd);
inline constexpr size_t kReportFlushPoint = 7168;

// "month/day/year hh:mm:ss" in local time (the offset from UTC taken at install), seconds rounded
// down to even as the DOS time keeps them; "" when the time cannot be shown.
const char* FormatFileTime(int64_t unixSeconds, char* text, size_t size);
void SetUtcOffsetForTest(long seconds);

// The report's sections.
void DumpSystemDetails(int fd);
void DumpRegisters(int fd, const platform::CpuRegisters& registers);
void DumpStack(int fd, uint64_t stackPointer);
void DumpModuleList(int fd);
void DumpModuleInfo(int fd, int number, const char* path, uint64_t base, uint64_t size);
