#include "connect/events.h"

#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>

#include "foundation/ini.h"
#include "foundation/language.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "platform/fs.h"

// The texts are message ids of the catalogues: their spelling stays as translators know it.
const EventTableRow EventTypeTable[] = {
    {kEventBeforeConnect, "Before Connect"},
    {kEventAfterConnect, "After Connect"},
    {kEventBeforeDisconnect, "Before DisConnect"},
    {kEventAfterDisconnect, "After DisConnect"},
    {-1, nullptr},
};

const EventTableRow ActionTypeTable[] = {
    {kActionTerminateProcess, "Terminatae process"},
    {kActionNotifyTerminateProcess, "Notify terminatae process"},
    {-1, nullptr},
};

namespace {

constexpr wchar_t kFileName[] = L"event.ini";
constexpr wchar_t kSection[] = L"basic";
constexpr char kPleaseClose[] = "Please close this process: %s";

int CountRows(const EventTableRow* table) {
    int n = 0;
    while (table[n].id != -1) ++n;
    return n;
}

std::wstring RowName(const EventTableRow* table, int id) {
    if (id == -1) return std::wstring();
    for (const EventTableRow* row = table; row->id != -1; ++row)
        if (row->id == id) return Utf8ToWide(Gettext(row->messageId));
    return std::wstring();
}

// The translated text with the name in place of its first "%s".  Not a printf format: a
// translation is not trusted to hold exactly one "%s".
std::string PleaseCloseText(const std::string& name) {
    std::string text = Gettext(kPleaseClose);
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, name);
    return text;
}

}  // namespace

const EventTableRow* GetEventTypeTable() {
    return EventTypeTable;
}
const EventTableRow* GetActionTypeTable() {
    return ActionTypeTable;
}
int GetEventTypeCount() {
    return CountRows(EventTypeTable);
}
int GetActionTypeCount() {
    return CountRows(ActionTypeTable);
}
std::wstring GetEventTypeName(int id) {
    return RowName(EventTypeTable, id);
}
std::wstring GetActionTypeName(int id) {
    return RowName(ActionTypeTable, id);
}

int EventItem::Run() const {
    platform::ProcessNames running({WideToUtf8(param)});
    return Run(running);
}

int EventItem::Run(platform::ProcessNames& running, bool* asked) const {
    const std::string name = WideToUtf8(param);
    if (asked) *asked = false;
    switch (actionType) {
    case kActionTerminateProcess: KillProcessesByName(running, name); return 1;
    case kActionNotifyTerminateProcess: {
        std::vector<pid_t> ids;
        FindProcessIdsByName(running, name, ids);
        if (!ids.empty()) {
            AppMessageBox(PleaseCloseText(name).c_str(), MB_OK);
            if (asked) *asked = true;
        }
        return 0;
    }
    default: return 0;
    }
}

int CEventMgr::Load(const wchar_t* programFolder) {
    if (programFolder == nullptr) return 0;
    ScopedLock guard(&lock_);
    programFolder_ = programFolder;
    if (!programFolder_.empty()) {
        CIniNimbrelLab ini(programFolder_.c_str(), kFileName);
        // Our own saves wait until the whole file has been read.
        IniFileLock fileLock;
        ini.HoldContents();
        for (int n = 1;; ++n) {
            const std::wstring eventKey = NumberedKey(L"eventtype", n);
            const std::wstring actionKey = NumberedKey(L"actiontype", n);
            const std::wstring paramKey = NumberedKey(L"param", n);
            if (!ini.IsKeyExist(kSection, eventKey.c_str()) || !ini.IsKeyExist(kSection, actionKey.c_str()) ||
                !ini.IsKeyExist(kSection, paramKey.c_str()))
                break;
            const int eventType =
                static_cast<int>(ini.GetUInt(kSection, eventKey.c_str(), static_cast<unsigned>(-1), 10));
            const int actionType =
                static_cast<int>(ini.GetUInt(kSection, actionKey.c_str(), static_cast<unsigned>(-1), 10));
            std::wstring param = ini.GetString(kSection, paramKey.c_str(), L"");
            if (eventType != -1 && actionType != -1 && !param.empty())
                Add(EventItem(eventType, actionType, std::move(param)));
        }
    }
    return static_cast<int>(items_.size());
}

bool CEventMgr::Save() const {
    ScopedLock guard(&lock_);
    if (programFolder_.empty()) return false;
    const std::string path = WideToUtf8(CIniNimbrelLab(programFolder_.c_str(), kFileName).GetPathName());
    IniFileLock fileLock;
    if (items_.empty()) return platform::RemoveFile(path);
    // One document written in one go: a crash or a full disk leaves the old file, never part
    // of the list.
    IniDocument doc;
    int n = 0;
    for (const EventItem& item : items_) {
        const std::string number = std::to_string(++n);
        doc.Set("basic", "eventtype" + number, std::to_string(item.eventType));
        doc.Set("basic", "actiontype" + number, std::to_string(item.actionType));
        doc.Set("basic", "param" + number, WideToUtf8(item.param));
    }
    platform::MakeDirs(platform::DirName(path));
    return doc.Save(path);
}

std::wstring CEventMgr::GetProgramFolder() const {
    ScopedLock guard(&lock_);
    return programFolder_;
}

std::vector<EventItem> CEventMgr::GetItems() const {
    ScopedLock guard(&lock_);
    return items_;
}

// The same event, the same action and the same program, whatever the letter case.
CEventMgr::ItemKey CEventMgr::KeyOf(const EventItem& item) {
    return ItemKey(item.eventType, item.actionType, ToUpperW(item.param));
}

bool CEventMgr::Exists(const EventItem& item) const {
    ScopedLock guard(&lock_);
    return keys_.count(KeyOf(item)) != 0;
}

bool CEventMgr::Add(const EventItem& item) {
    // A line break would be written as a space and a NUL would cut the saved text: what comes
    // back from the file would not be what was added.
    if (HoldsLineBreakOrNul(item.param)) return false;
    ScopedLock guard(&lock_);
    if (!keys_.insert(KeyOf(item)).second) return false;
    items_.push_back(item);
    return true;
}

bool CEventMgr::Remove(const EventItem& item) {
    const ItemKey key = KeyOf(item);
    ScopedLock guard(&lock_);
    if (keys_.erase(key) == 0) return false;
    items_.erase(std::find_if(items_.begin(), items_.end(),
                              [&](const EventItem& candidate) { return KeyOf(candidate) == key; }));
    return true;
}

int CEventMgr::Fire(int eventType) {
    std::vector<EventItem> items;
    {
        ScopedLock guard(&lock_);
        items = items_;
    }
    // Read when the first item runs: thousands of items each reading /proc held the connect
    // for a minute.  Read again after a box, which waits for the user without limit: meanwhile
    // programs start.  The reading holds what it found, so a program that ends while an earlier
    // item waits and leaves its pid to another is never taken for that other one.
    std::vector<std::string> names;
    for (const EventItem& item : items)
        if (item.eventType == eventType) names.push_back(WideToUtf8(item.param));
    std::optional<platform::ProcessNames> running;
    int ran = 0;
    for (const EventItem& item : items) {
        if (item.eventType != eventType) continue;
        if (!running) running.emplace(names);
        bool asked = false;
        item.Run(*running, &asked);
        if (asked) running.reset();
        ++ran;
    }
    return ran;
}
