// The road the connect and disconnect take through the system: the local HTTP proxy and the
// system proxy for the browser-only modes; the TUN adapter, the tunnel engine, routes and DNS
// for every other mode.  Plus the settings accessors and route and DNS helpers they use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "connect/connect_controller.h"
#include "netcfg/system_commands.h"

struct NetworkSettings;
class CNodeInfo;
class CSocksClient;

namespace netcfg {

class CVelkoRouteMgr;

// public_dns1 or public_dns2 is "localdns" (any case).
bool IsLocalDns(const NetworkSettings& s);
// The local connection's saved server when "localdns" is chosen and it has one, else the public entry.
std::wstring GetPrimaryDns(const NetworkSettings& s);
std::wstring GetSecondaryDns(const NetworkSettings& s);
// No default route was found.
bool IsBasicRouteMissing(const NetworkSettings& s);
// The text is a dotted IPv4 address: only such servers ever reach the system.
bool IsIpv4Text(const std::wstring& text);

// Start-up: undoes what a run that ended while connected left: the routes of our route protocol,
// the DNS configuration (resolv.conf and the links of systemd-resolved), the desktop's system
// proxy and the local HTTP proxy's files.  1 when everything was put back.
int CleanUpAfterCrash();

class SystemConnectRoad : public ConnectRoad {
public:
    // routes: the window's route manager, shared with the proxy engine.  tapCount: the adapters
    // of ours found at start-up.
    SystemConnectRoad(CVelkoRouteMgr& routes, std::wstring programFolder, int tapCount);
    ~SystemConnectRoad() override;

    bool TapAdapterReady() override;
    void MakeCurrent(CNodeInfo* node, int modeIndex) override;
    void FireEvent(int eventType) override;
    bool HasCurrentMode() override;
    bool CurrentModeIsBrowserOnly() override;
    void StartRelaying() override;
    void StopRelaying() override;
    int StartHttpProxyMode(ConnectController& c) override;
    int StartTapMode(ConnectController& c) override;
    int StopTapMode(ConnectController& c) override;
    int RemoveSystemProxy() override;
    void StopTun2Socks() override;
    void FetchSharedAuthData() override;
    void FlushDns() override;
    int UninstallOldDrivers(ConnectController& c) override;
    int InstallDriver(ConnectController& c) override;
    bool LinkLost() override;

    int tapCount() const { return tapCount_.load(); }
    // The adapter address wait (one check a second, ten seconds in all).
    static void SetAddressWaitForTest(int intervalMs, int limitMs);
    // The address wait reads this adapter (by GUID) instead of ours; empty: ours again.
    static void SetAddressAdapterForTest(const std::wstring& guid);

    // Helpers of the adapter road.
    void AddHostRouteViaLocal(const std::wstring& address);
    void AddServerHostRoute(const std::string& address);
    bool HasHostRoute(const std::wstring& address);
    int InitRouteManager();
    void AddDnsServerRoutes(bool throughLocal);
    // The additional routes' host routes; one box names those the system refused.  Returns how
    // many were refused.
    int ApplyAdditionalRoutes(ConnectController& c);
    void ApplyDnsSettings(bool udpRelayed);
    void ApplyLocalDnsSettings(bool udpRelayed);
    static void ApplyInterfaceDns(const std::wstring& connection, const std::wstring& primary,
                                  const std::wstring& secondary);

private:
    // A node test the controller's exit calls off.
    std::unique_ptr<CSocksClient> MakeTester(CNodeInfo* node, ConnectController& c);
    // Puts back what a failed adapter connect set, in reverse.
    void UndoTapSteps();

    CVelkoRouteMgr& routes_;
    std::wstring programFolder_;
    std::atomic<int> tapCount_;
    bool udpRelayed_ = true;
    // What the adapter road has set so far, for the undo of a failed connect.
    bool tapAddressSet_ = false;
    bool metricsSet_ = false;
    bool dnsSet_ = false;
    InterfaceMetrics metricsBefore_;
};

}  // namespace netcfg
