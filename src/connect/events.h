// Events: a moment of the connection's life (before or after connecting or disconnecting) coupled
// with an action on a program named by its executable: end every process of that name, or ask
// the user to close it.  Kept in "<program folder>/config/event.ini".
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/lock.h"
#include "platform/process.h"

// One row of the event and action tables; the tables end with the id -1.
struct EventTableRow {
    int id;
    const char* messageId;  // English, translated through Gettext
};

enum EventType : int {
    kEventBeforeConnect = 0,
    kEventAfterConnect = 1,
    kEventBeforeDisconnect = 2,
    kEventAfterDisconnect = 3,
};

enum EventAction : int {
    kActionTerminateProcess = 0,
    kActionNotifyTerminateProcess = 1,
};

extern const EventTableRow EventTypeTable[];
extern const EventTableRow ActionTypeTable[];

const EventTableRow* GetEventTypeTable();
const EventTableRow* GetActionTypeTable();
int GetEventTypeCount();   // rows before the -1 row: 4
int GetActionTypeCount();  // 2
// The translated text of the row with that id; empty when no row has it.
std::wstring GetEventTypeName(int id);
std::wstring GetActionTypeName(int id);

struct EventItem {
    int eventType = -1;   // an id of EventTypeTable (not checked)
    int actionType = -1;  // an id of ActionTypeTable
    std::wstring param;   // the program's executable file name, such as "game.exe"

    EventItem() = default;
    EventItem(int eventType, int actionType, std::wstring param)
        : eventType(eventType), actionType(actionType), param(std::move(param)) {}

    const std::wstring& GetParam() const { return param; }
    // Action 0 ends every process of that name (1); action 1 asks the user to close it when one
    // runs, waiting for the answer (0); any other action does nothing (0).
    int Run() const;
    // The same against one reading of the processes that lists this item's program; the
    // processes it ends are taken out of it.
    // *asked (when given) tells whether a box was shown, after which the reading is out of date.
    int Run(platform::ProcessNames& running, bool* asked = nullptr) const;
};

class CEventMgr : public CSingleton<CEventMgr> {
public:
    CEventMgr() = default;

    // Stores the program folder and adds the file's entries up to the first one with a missing
    // key, skipping incomplete ones and repeats.  Returns the number of items; 0 for a null
    // folder.
    int Load(const wchar_t* programFolder);
    // Writes the whole list in one atomic replacement of the file, so a failed write leaves the
    // old file; an empty list deletes it.  Nothing before Load.  False when the file could not be
    // written or removed.
    bool Save() const;

    // A copy of the list in insertion order, for the events dialog.
    std::vector<EventItem> GetItems() const;
    // Same event and action types and a parameter equal ignoring case.
    bool Exists(const EventItem& item) const;
    // Appends a copy unless it Exists or its parameter holds CR, LF or NUL.  True when appended.
    bool Add(const EventItem& item);
    // Takes out the first item that matches as Exists compares.  True when one was there.
    bool Remove(const EventItem& item);
    // Runs every item of that event type in list order and returns how many ran.  The items run
    // from a copy taken under the lock, so the dialog may change the list meanwhile, and a
    // message box that waits for the user holds no lock.  The processes are read once for the
    // items up to a box and again after each box.
    int Fire(int eventType);

    std::wstring GetProgramFolder() const;

private:
    // Event type, action type and the parameter in upper case: what Exists compares.
    using ItemKey = std::tuple<int, int, std::wstring>;
    static ItemKey KeyOf(const EventItem& item);

    mutable NamedLock lock_;
    std::wstring programFolder_;
    std::vector<EventItem> items_;
    // The keys of items_, so a check for a repeat does not walk the list.
    std::set<ItemKey> keys_;
};
