#include "connect/additional_route.h"

#include <string>

#include "foundation/ini.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "proxy/socket_util.h"

namespace {

constexpr wchar_t kFileName[] = L"additionalroute.ini";
constexpr wchar_t kSection[] = L"basic";
// The address is read as into a buffer of this many characters.
constexpr size_t kAddressBuffer = 4096;

}  // namespace

std::wstring CAdditionalRouteMgr::FilePath() {
    const std::wstring& appDir = GetAppDir();
    // Without a program folder the path would be the root's config folder.
    if (appDir.empty()) return std::wstring();
    return CIniNimbrelLab(appDir.c_str(), kFileName).GetPathName();
}

int CAdditionalRouteMgr::Load() {
    ScopedLock guard(&lock_);
    const std::wstring path = FilePath();
    if (!path.empty()) {
        CIni ini(path.c_str());
        // Our own saves wait until the whole file has been read.
        IniFileLock fileLock;
        ini.HoldContents();
        for (int n = 1;; ++n) {
            const std::wstring ipKey = NumberedKey(L"ip", n);
            const std::wstring actionKey = NumberedKey(L"action", n);
            if (!ini.IsKeyExist(kSection, ipKey.c_str()) || !ini.IsKeyExist(kSection, actionKey.c_str())) break;
            const std::wstring address = ini.GetString(kSection, ipKey.c_str(), L"").substr(0, kAddressBuffer - 1);
            const int action = static_cast<int>(ini.GetUInt(kSection, actionKey.c_str(), 0, 10));
            if (IsHostLiteral(WideToUtf8String(address.c_str()).c_str()) && IsValidIPv4(address.c_str()))
                AddRoute(address, action);
        }
    }
    return static_cast<int>(routes_.size());
}

int CAdditionalRouteMgr::Save() const {
    ScopedLock guard(&lock_);
    const std::wstring widePath = FilePath();
    if (widePath.empty()) return 0;
    const std::string path = WideToUtf8(widePath);
    IniFileLock fileLock;
    if (routes_.empty()) {
        platform::RemoveFile(path);
        return 0;
    }
    // One document written in one go: a crash or a full disk leaves the old file, never part
    // of the list.
    IniDocument doc;
    int n = 0;
    for (const auto& [address, action] : routes_) {
        ++n;
        doc.Set("basic", "ip" + std::to_string(n), WideToUtf8(address));
        doc.Set("basic", "action" + std::to_string(n), std::to_string(action));
    }
    platform::MakeDirs(platform::DirName(path));
    return doc.Save(path) ? 1 : 0;
}

bool CAdditionalRouteMgr::HasRoute(const std::wstring& address) const {
    ScopedLock guard(&lock_);
    return routes_.count(address) != 0;
}

bool CAdditionalRouteMgr::AddRoute(const std::wstring& address, int action) {
    // IsValidIPv4 stops at a NUL, so "1.2.3.4\0junk" would otherwise pass as an address.
    if (HoldsLineBreakOrNul(address) || !IsValidIPv4(address.c_str()) || IsLoopbackHost(address.c_str())) return false;
    ScopedLock guard(&lock_);
    return routes_.emplace(address, action).second;
}

bool CAdditionalRouteMgr::RemoveRoute(const std::wstring& address) {
    ScopedLock guard(&lock_);
    return routes_.erase(address) != 0;
}

CAdditionalRouteMgr::RouteTable CAdditionalRouteMgr::GetRoutes() const {
    ScopedLock guard(&lock_);
    return routes_;
}
