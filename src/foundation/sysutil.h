// Small system queries and helpers shared across the program: the message box, proxy-type names,
// latency colours, ping, host resolution, a free local TCP port, process lookup by name, version
// tests, the operating-system description, URL cracking and file version information.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

// The program's version.  Our executables carry no version resource, so this is what a version
// query answers for the running program.  Keep in step with project(VERSION) in CMakeLists.txt
// (a build may also pass ZORVANE_VERSION).
#ifndef ZORVANE_VERSION
#define ZORVANE_VERSION "0.1.0"
#endif
inline constexpr char kZorvaneVersion[] = ZORVANE_VERSION;

// Message box types and answers, with the values callers know them by.
#ifndef MB_OK
#define MB_OK 0x00000000u
#endif
#ifndef MB_OKCANCEL
#define MB_OKCANCEL 0x00000001u
#endif
#ifndef MB_YESNO
#define MB_YESNO 0x00000004u
#endif
#ifndef MB_ICONERROR
#define MB_ICONERROR 0x00000010u
#endif
#ifndef MB_ICONQUESTION
#define MB_ICONQUESTION 0x00000020u
#endif
#ifndef MB_ICONWARNING
#define MB_ICONWARNING 0x00000030u
#endif
#ifndef MB_ICONINFORMATION
#define MB_ICONINFORMATION 0x00000040u
#endif
#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#ifndef IDYES
#define IDYES 6
#endif
#ifndef IDNO
#define IDNO 7
#endif

// Shows message boxes for AppMessageBox.  The application installs one that uses the GUI; it is
// called on the caller's thread and returns the id of the button pressed.
class IMessageBoxHandler {
public:
    virtual ~IMessageBoxHandler() = default;
    virtual int Show(const std::string& title, const std::string& text, unsigned type) = 0;
};

// Installs the handler (null removes it); the handler must outlive its use.
void SetMessageBoxHandler(IMessageBoxHandler* handler);
// Shows the text in the program's message box titled "Zorvane" and returns the button id.
// Without a handler it prints "Zorvane: <text>" to stderr and returns the first button's id.
int AppMessageBox(const char* utf8Text, unsigned type = MB_OK);
// The same under a title of the caller's own (null: "Zorvane").
int AppMessageBox(const char* utf8Text, unsigned type, const char* utf8Title);

// Proxy types by node type id; the table ends with the id -1.
struct ProxyTypeName {
    int id;
    const char* longName;
    const char* shortName;
    const wchar_t* wideName;
};
extern const ProxyTypeName g_proxyTypeNames[];

const wchar_t* GetProxyTypeNameW(int id);                       // "Unkown Type" for an unknown id
const char* GetProxyTypeNameA(int id, bool shortName = false);  // "N/A" for an unknown id

// Latency levels 0 (unknown) to 5 (best) and their colours, 0x00BBGGRR.
int LatencyToLevel(int latencyMs);
uint32_t LevelToColor(int level);
uint32_t LatencyToColor(int latencyMs);

// First IPv4 address of the host as dotted text; "" when it does not resolve.  With a cancel flag
// the lookup is one another thread can call off ("" then), even while a name server stays silent.
std::string ResolveHostToIp(const char* host, const std::atomic<bool>* cancel = nullptr);

struct PingResult {
    uint32_t address;        // the replying host, network byte order
    uint32_t roundTripTime;  // milliseconds
};
// One ICMP echo to host (dotted address or name) with payloadSize bytes of 'E'; true when the
// reply came back with the same payload.  Callers use TTL 64, 5000 ms and 32 bytes.  Once `cancel`
// (when given) is set, the name lookup or the wait for the reply ends within a second: false.
bool IcmpPing(PingResult* result, int ttl, int timeoutMs, int payloadSize, const char* host,
              const std::atomic<bool>* cancel = nullptr);

// The first local TCP port from 16666 to 16765 that no TCP socket uses locally in any state;
// 0 when all are taken.
uint16_t FindFreeTcpPort();

// Windows firewall and service control have no counterpart here: these do nothing and report
// success (the firewall call still refuses an empty path or name, the service call a missing
// service name).
bool AuthorizeAppInFirewall(const char* programPath, const char* name);
bool AuthorizeAppInFirewall(const wchar_t* programPath, const wchar_t* name);
using ServiceHandle = void*;
int SetServiceRunning(unsigned access, ServiceHandle manager, const wchar_t* serviceName, bool start, bool autoStart);
// The same without the service manager, which has no counterpart either.
int SetServiceRunning(const wchar_t* serviceName, bool start, bool autoStart);
int SetServiceStartType(ServiceHandle service, ServiceHandle manager, bool autoStart);

// Appends the ids of running processes named exeName, ignoring case: the executable's file name
// or argv[0]'s (platform::FindProcessIdsByProgramName).
void FindProcessIdsByName(const std::string& exeName, std::vector<pid_t>& ids);
// Ends every such process with SIGTERM, then SIGKILL after a grace of a second (never pid 1 or
// the calling process) and returns how many ended.
int KillProcessesByName(const std::string& exeName);
// The same two against one reading of the processes that lists exeName's, for many names in a
// row; the processes signalled are taken out of it, and a process that took the id of one that
// ended since the reading is never signalled.
void FindProcessIdsByName(const platform::ProcessNames& running, const std::string& exeName, std::vector<pid_t>& ids);
int KillProcessesByName(platform::ProcessNames& running, const std::string& exeName);

// Version tests kept for callers written against Windows versions: the system is always taken as
// a modern one.
bool IsVistaOrGreater();
bool IsWin7OrGreater();
bool IsVista();
bool Is64BitWindows();  // the machine is a 64-bit one

// Size of the primary screen in pixels, from the provider the GUI installs; 0 without one.
void SetScreenSizeProvider(std::function<std::pair<int, int>()> provider);
int GetScreenWidth();
int GetScreenHeight();

// The user's application-data folder (XDG data folder), created when missing.
bool GetAppDataPath(std::string& path);

// Service codes of CrackUrl and ParseUrl.
enum UrlService : int {
    kUrlServiceFtp = 1,
    kUrlServiceGopher = 2,
    kUrlServiceHttp = 3,
    kUrlServiceUnknown = 4096,
    kUrlServiceFile = 4097,
    kUrlServiceMailto = 4098,
    kUrlServiceNews = 4102,
    kUrlServiceHttps = 4107,
};

struct UrlComponents {
    std::string scheme;  // lower case
    std::string userName;
    std::string password;
    std::string host;   // an IPv6 literal without its brackets
    uint16_t port = 0;  // the scheme's default when the URL names none (0 when it has none)
    std::string path;   // with the query, without the fragment; "/" when the URL has none
};

// Splits an absolute URL.  Refuses URLs with control characters or spaces, without a scheme,
// with a bad host or a port that is not a number from 1 to 65535.  port, components and service
// may be null; on failure service is kUrlServiceUnknown.
bool CrackUrl(uint16_t* port, const char* url, UrlComponents* components, int* service);
// CrackUrl, with "http://" put in front of a URL that does not start with a scheme and "://".
// Refuses a URL of an unknown scheme or without a host.  Host and path are at most 2083
// characters each.  On failure: false and service kUrlServiceUnknown.
bool ParseUrl(std::string& path, const char* url, int& service, std::string& host, uint16_t& port);

// Version information of a file.  Only our own running program has any; Create is false for
// every other file.
class CFileVersionInfo {
public:
    CFileVersionInfo() = default;
    virtual ~CFileVersionInfo() = default;
    virtual void Reset();
    bool Create(const char* path);

    const std::string& GetCompanyName() const { return companyName_; }
    const std::string& GetFileDescription() const { return fileDescription_; }
    const std::string& GetFileVersion() const { return fileVersion_; }
    const std::string& GetInternalName() const { return internalName_; }
    const std::string& GetLegalCopyright() const { return legalCopyright_; }
    const std::string& GetOriginalFileName() const { return originalFileName_; }
    const std::string& GetProductName() const { return productName_; }
    const std::string& GetProductVersion() const { return productVersion_; }
    const std::string& GetComments() const { return comments_; }
    const std::string& GetLegalTrademarks() const { return legalTrademarks_; }
    const std::string& GetPrivateBuild() const { return privateBuild_; }
    const std::string& GetSpecialBuild() const { return specialBuild_; }
    std::time_t GetAccessTime() const { return accessed_; }
    std::time_t GetModifyTime() const { return modified_; }
    std::time_t GetChangeTime() const { return changed_; }

private:
    std::string companyName_, fileDescription_, fileVersion_, internalName_, legalCopyright_, originalFileName_,
        productName_, productVersion_, comments_, legalTrademarks_, privateBuild_, specialBuild_;
    std::time_t accessed_ = 0, modified_ = 0, changed_ = 0;
};

// The file's product version, or "Unknown"; cut to size - 1 characters.  True when the file had
// a version.
bool GetProductVersionOrUnknown(const char* file, char* text, size_t size);

// The operating-system description of the crash report.
class CGetWindowsVer {
public:
    CGetWindowsVer();
    virtual ~CGetWindowsVer() = default;
    // "<OS name> <kernel name> Linux <major>.<minor>.<patch> <kernel version> <x64|x32>", valid
    // until the next call on the same thread.
    const char* GetOsName();

private:
    std::string osName_, kernelName_, kernelVersion_;
    int major_ = 0, minor_ = 0, patch_ = 0;
    bool is64_ = false;
};
