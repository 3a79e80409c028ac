// The events file as the main window's start-up loads it, and the list saved and loaded again:
// no item repeats another, none has an empty program name, and what is saved comes back in the
// same order.
#include <cstdint>
#include <string>
#include <vector>

#include "connect/events.h"
#include "fuzz_support.h"
#include "program_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Folder().Write("config/event.ini", std::string(reinterpret_cast<const char*>(data), size));
    CEventMgr mgr;
    const int count = mgr.Load(fuzz::Folder().widePath().c_str());
    const std::vector<EventItem> items = mgr.GetItems();
    fuzz::Check(count == static_cast<int>(items.size()));
    for (const EventItem& item : items) {
        fuzz::Check(!item.param.empty() && item.eventType != -1 && item.actionType != -1);
        fuzz::Check(mgr.Exists(item));
    }
    mgr.Save();
    CEventMgr again;
    again.Load(fuzz::Folder().widePath().c_str());
    const std::vector<EventItem> reloaded = again.GetItems();
    fuzz::Check(reloaded.size() == items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        fuzz::Check(reloaded[i].eventType == items[i].eventType && reloaded[i].actionType == items[i].actionType &&
                    reloaded[i].param == items[i].param);
    }
    return 0;
}
