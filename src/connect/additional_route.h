// The additional routes: single IPv4 addresses sent around the tunnel or into it whatever the
// proxy mode says, kept in "<program folder>/config/additionalroute.ini".
#pragma once

#include <map>
#include <string>

#include "foundation/lock.h"

// What an entry's route does.  Other values stay in the table and are saved, but give no route.
enum AdditionalRouteAction : int {
    kAdditionalRouteDirect = 0,   // through the local network's gateway, past the tunnel
    kAdditionalRouteProxify = 1,  // through the adapter's gateway, into the tunnel
};

class CAdditionalRouteMgr : public CSingleton<CAdditionalRouteMgr> {
public:
    // Address text (dotted IPv4) to action, in string order of the text.
    using RouteTable = std::map<std::wstring, int>;

    CAdditionalRouteMgr() = default;

    // Adds the file's entries (program folder from GetAppDir()); returns the number of entries
    // in the table.  Invalid, loopback and repeated addresses are skipped; a missing file adds
    // nothing.
    int Load();
    // Writes the whole table in one atomic replacement of the file, so a failed write leaves
    // the old file.  An empty table deletes the file.  1 when entries were written, else 0.
    int Save() const;

    bool HasRoute(const std::wstring& address) const;
    // Inserts unless the address is loopback, already present, not a valid dotted IPv4 address
    // or holds CR, LF or NUL.  True when inserted.
    bool AddRoute(const std::wstring& address, int action);
    // True when the address was there.
    bool RemoveRoute(const std::wstring& address);
    // A copy of the table: the dialog and the connect worker may use it while the other changes
    // the manager.
    RouteTable GetRoutes() const;

    // "<program folder>/config/additionalroute.ini".
    static std::wstring FilePath();

private:
    mutable NamedLock lock_;
    RouteTable routes_;
};
