// Proxy modes: three built-in ones, then one per rule file <program folder>/rules/*.rules.
//
// A rule file is UTF-8 text, plain or packed in the Base64 data-file container:
//   #name,name2,global,rules-direct,type,unused
//   1.2.3.0/24
//   10.0.0.1
// The headers are read once at start-up; a mode's ranges only when a connection in that mode is
// made (ProxyMode::LoadRoutes).
//
// No lock: the scan runs on the loading dialog's worker before the main window uses the list,
// LoadRoutes on the connect worker, everything else on the GUI thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lock.h"
#include "netcfg/rule_route.h"

class ProxyMode {
public:
    enum Type : int {
        kTypeGlobal = 0,  // everything through the tunnel
        kTypeRules = 1,   // 1 and 2: the file's ranges (nothing treats them differently)
        kTypeRules2 = 2,
        kTypeBrowserGlobal = 3,  // 3 and 4 use the system HTTP proxy instead of the adapter
        kTypeBrowserSkipChinese = 4,
    };

    ProxyMode() = default;
    virtual ~ProxyMode();
    ProxyMode(const ProxyMode&) = delete;
    ProxyMode& operator=(const ProxyMode&) = delete;

    int IsGlobalWide() const { return type == kTypeGlobal; }
    int IsBrowserOnly() const { return type == kTypeBrowserGlobal || type == kTypeBrowserSkipChinese; }

    // Reads the ranges of the mode's file the first time and returns the number of routes.  The
    // built-in modes have none (0, and they stay unloaded).  A file that cannot be read loads as
    // no ranges and is not read again.  A line that is not "a.b.c.d" or "a.b.c.d/n" (n 0 to 32)
    // is skipped; host bits are cleared; of two ranges with the same address the first stays.
    int LoadRoutes();
    // Deletes the ranges; the mode stays loaded.
    void FreeRoutes();

    std::wstring path;  // the rule file; empty for the built-in modes
    int packed = 1;     // 1: packed in the data-file container
    int type = kTypeRules;
    std::wstring name;                                      // display name
    std::wstring name2;                                     // display name in Simplified Chinese (locale 2052)
    int global = 1;                                         // add the two half-default routes through the adapter
    int rulesDirect = 0;                                    // the ranges go around the tunnel instead of through it
    std::map<uint32_t, std::unique_ptr<RuleRoute>> routes;  // by address, ascending
    bool loaded = false;
};

class CProxyModeMgr : public CSingleton<CProxyModeMgr> {
public:
    // With the three built-in modes.  The program uses GetInstance; tests may build their own.
    CProxyModeMgr();
    ~CProxyModeMgr() override;

    // Scans <programFolder>/rules once, in name order, and returns the number of modes; 0 for a
    // null folder or when an earlier scan found rule files.  loadNow also reads each file's ranges.
    int LoadRuleFiles(const wchar_t* programFolder, int loadNow);
    // Adds the mode of one rule file (and with loadNow reads its ranges).  Always 1.
    int AddRulesFile(const std::wstring& path, int loadNow);
    // Builds a mode from the file's header and adds it; null when the file gives no mode or its
    // names are taken.
    ProxyMode* ParseRulesHeader(const std::wstring& path);
    // 0 when the file's first line starts with "#" (plain text), 1 otherwise (packed).
    static int IsPackedRulesFile(const std::wstring& path);
    // Appends the mode unless one with the same two names (ignoring case) is listed; a refused
    // mode is deleted.
    bool AddMode(std::unique_ptr<ProxyMode> mode);
    int ModeExists(const std::wstring& name, const std::wstring& name2) const;

    // Ignored unless 0 <= index < the number of modes.
    void SetCurrentIndex(int index);
    int GetCurrentIndex() const { return currentIndex_; }
    // The chosen mode (the first when the stored index is out of range; the index is reset).
    ProxyMode* GetCurrentMode();

    // Every mode in list order, as the mode combo box lists them.
    const std::vector<std::unique_ptr<ProxyMode>>& GetModes() const { return modes_; }
    int GetModeCount() const { return static_cast<int>(modes_.size()); }
    ProxyMode* GetMode(int index) const;  // null out of range
    bool RulesLoaded() const { return rulesLoaded_ != 0; }
    const std::wstring& GetProgramFolder() const { return programFolder_; }

private:
    int rulesLoaded_ = 0;
    int currentIndex_ = 0;
    std::vector<std::unique_ptr<ProxyMode>> modes_;
    std::wstring programFolder_;
};
