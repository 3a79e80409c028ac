// connect-runner --type 4|5|6 --host H --port P [--user U --password W --method M --protocol P
//                [--protocol-param X] --obfs O [--obfs-param X]] [--mode global|browser|browser-skip|rules FILE]
//                [--status N] [--no-udp] [--program-dir DIR]
//                [--timestamps] [--link-watch-ms MS] [--address-wait-ms INTERVAL,LIMIT] [--tap-guid G]
//                [--node-test-timeout-ms MS]
// connect-runner --cleanup [--program-dir DIR]
//
// Connects as the main window's connect button does, without a window: prints each status line,
// then stays connected until SIGINT or SIGTERM (or until the link watch disconnects), disconnects
// and exits 0.  A failed connect prints its text and exits 1; so does a connect that SIGINT or
// SIGTERM cancels, as the program's exit does.  --cleanup runs only the start-up clean-up of a
// run that ended while connected.
//
// --timestamps puts the milliseconds since the start before each line, for timing the steps.
// For tests: --status gives the node's status (0: under maintenance); --link-watch-ms and
// --address-wait-ms shorten the link watch (3 s) and the adapter address wait (a check a second,
// ten seconds in all); --tap-guid makes the address wait read another adapter, one that never
// shows the engine's address; --node-test-timeout-ms shortens every limit of the node tests.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "account/node_store.h"
#include "connect/additional_route.h"
#include "connect/connect_controller.h"
#include "connect/connect_road.h"
#include "connect/events.h"
#include "connect/proxy_mode.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg/adapters.h"
#include "netcfg/privoxy.h"
#include "netcfg/route_manager.h"
#include "platform/fs.h"
#include "proxy/node_info.h"
#include "proxy/node_test.h"
#include "proxy/proxy_service.h"
#include "proxy/testing.h"

namespace {

constexpr int kLinkWatchMs = 3000;

class ConsoleWindow : public netcfg::ConnectWindow {
public:
    explicit ConsoleWindow(bool timestamps) : timestamps_(timestamps) {}
    void SetStatusText(const std::string& text) override { Line(stdout, text); }
    void MessageBox(const std::string& text) override { Line(stderr, text); }
    void EnableControls(bool) override {}
    void UpdateConnectButton() override {}
    void EnableConnectAndExitButtons() override {}
    void ShowConnectingPicture(bool) override {}
    void ShowConnectionPicture(bool) override {}
    void UpdateTrayIcon(bool) override {}
    void AutoHide() override {}
    void ShowUdpWarning(bool show) override {
        if (show) Line(stderr, "UDP is disabled");
    }
    void EnableTrafficControls(bool) override {}
    void ClearActionLog() override {}
    void WorkerDone(int) override {}

private:
    void Line(FILE* out, const std::string& text) {
        if (timestamps_) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
            std::fprintf(out, "%lld ", static_cast<long long>(ms.count()));
        }
        std::fprintf(out, "%s\n", text.c_str());
        std::fflush(out);
    }

    bool timestamps_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int Usage() {
    std::fprintf(stderr,
                 "usage: connect-runner --type 4|5|6 --host H --port P [--user U --password W --method M "
                 "--protocol P --protocol-param X --obfs O --obfs-param X] [--mode global|browser|browser-skip|rules "
                 "FILE] [--status N] [--no-udp] [--program-dir DIR] [--timestamps] [--link-watch-ms MS] "
                 "[--address-wait-ms INTERVAL,LIMIT] [--tap-guid G] [--node-test-timeout-ms MS]\n       connect-runner "
                 "--cleanup [--program-dir DIR]\n");
    return 2;
}

int FindModeOfType(int type) {
    const auto& modes = CProxyModeMgr::GetInstance()->GetModes();
    for (size_t i = 0; i < modes.size(); ++i)
        if (modes[i]->type == type && modes[i]->path.empty()) return static_cast<int>(i);
    return -1;
}

// Waits for the worker; a signal meanwhile cancels what it does, as the program's exit does.
// True when a signal came.
bool JoinOrExit(netcfg::ConnectController& controller, const sigset_t& signals) {
    const timespec step{0, 50 * 1000 * 1000};
    while (controller.WorkerRunning()) {
        if (sigtimedwait(&signals, nullptr, &step) > 0) {
            controller.Exit();
            return true;
        }
    }
    controller.JoinWorker();
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    NodeParams node;
    std::string modeName = "global", rulesFile, programDir;
    bool cleanup = false, noUdp = false, timestamps = false;
    int linkWatchMs = kLinkWatchMs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--cleanup") cleanup = true;
        else if (arg == "--no-udp") noUdp = true;
        else if (arg == "--timestamps") timestamps = true;
        else if (!(v = value())) return Usage();
        else if (arg == "--type") node.type = std::atoi(v);
        else if (arg == "--host") node.host = v;
        else if (arg == "--port") node.port = static_cast<uint16_t>(std::atoi(v));
        else if (arg == "--user") node.username = v;
        else if (arg == "--password") node.password = v;
        else if (arg == "--method") node.method = v;
        else if (arg == "--protocol") node.protocol = v;
        else if (arg == "--protocol-param") node.protocolParam = v;
        else if (arg == "--obfs") node.obfs = v;
        else if (arg == "--obfs-param") node.obfsParam = v;
        else if (arg == "--program-dir") programDir = v;
        else if (arg == "--status") node.status = std::atoi(v);
        else if (arg == "--tap-guid") netcfg::SystemConnectRoad::SetAddressAdapterForTest(Utf8ToWide(v));
        else if (arg == "--node-test-timeout-ms") {
            const int ms = std::atoi(v);
            if (ms <= 0) return Usage();
            SetNodeTestTimeoutsForTest(NodeTestTimeouts{ms, ms, ms, ms, ms});
        } else if (arg == "--link-watch-ms") {
            linkWatchMs = std::atoi(v);
            if (linkWatchMs <= 0) return Usage();
        } else if (arg == "--address-wait-ms") {
            int interval = 0, limit = 0;
            if (std::sscanf(v, "%d,%d", &interval, &limit) != 2 || interval <= 0 || limit <= 0) return Usage();
            netcfg::SystemConnectRoad::SetAddressWaitForTest(interval, limit);
        } else if (arg == "--mode") {
            modeName = v;
            if (modeName == "rules") {
                const char* file = value();
                if (!file) return Usage();
                rulesFile = file;
            }
        } else return Usage();
    }

    InitAppPaths();
    if (!programDir.empty()) SetAppDir(Utf8ToWide(programDir));
    platform::MakeDirs(WideToUtf8(GetAppDir()) + "/config");
    LoadSettings();
    if (cleanup) return netcfg::CleanUpAfterCrash() ? 0 : 1;
    if (node.host.empty() || node.port == 0) return Usage();

    // Until the clean-up is done, SIGINT and SIGTERM end the run as they come: the next start
    // cleans up again.
    netcfg::CleanUpAfterCrash();

    // Signals are taken by sigtimedwait below; every thread started from here inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::wstring appDir = GetAppDir();
    InitProxyCore(appDir.c_str());
    if (!StartProxyCore(nullptr, nullptr, 0)) {
        std::fprintf(stderr, "the local SOCKS service did not start\n");
        return 1;
    }
    if (start_privoxy(5, "127.0.0.1", GetProxyCorePort(), 0, 0, "127.0.0.1", 0, "unset") != 0)
        std::fprintf(stderr, "HTTP started failed, restart this program and retry it.\n");
    netcfg::CVelkoRouteMgr routes;
    SetRouteManager(&routes);
    CEventMgr::GetInstance()->Load(appDir.c_str());
    CAdditionalRouteMgr::GetInstance()->Load();
    if (noUdp) GetSettings()->networkSettings.bDontProxyUDP = true;

    auto* modes = CProxyModeMgr::GetInstance();
    int modeIndex = -1;
    if (modeName == "global") modeIndex = FindModeOfType(ProxyMode::kTypeGlobal);
    else if (modeName == "browser") modeIndex = FindModeOfType(ProxyMode::kTypeBrowserGlobal);
    else if (modeName == "browser-skip") modeIndex = FindModeOfType(ProxyMode::kTypeBrowserSkipChinese);
    else if (modeName == "rules") {
        const int before = modes->GetModeCount();
        modes->AddRulesFile(Utf8ToWide(rulesFile), 0);
        if (modes->GetModeCount() == before) {
            std::fprintf(stderr, "%s gives no proxy mode\n", rulesFile.c_str());
            return 2;
        }
        modeIndex = modes->GetModeCount() - 1;
    } else return Usage();

    // The adapter: found, else made, as the main window's start-up does.
    netcfg::DetectedAdapters found;
    int tapCount = 0;
    netcfg::DetectNetworkAdapters(found, tapCount);
    {
        auto s = GetSettings();
        s->networkSettings.tap_connection_name = found.tapName;
        s->networkSettings.tap_connection_guid = found.tapGuid;
        s->networkSettings.tap_connection_index = found.tapIndex;
    }
    ConsoleWindow window(timestamps);
    netcfg::SystemConnectRoad road(routes, appDir, tapCount);
    netcfg::ConnectController controller(window, road);
    if (!road.TapAdapterReady()) {
        controller.StartDriverReinstall();
        controller.JoinWorker();
    }

    netcfg::ConnectRequest request;
    request.nodeSelected = true;
    request.node = CNodeMgr::GetInstance()->AddNodeFromRecord(0, node);
    request.modeIndex = modeIndex;
    controller.OnConnect(request);
    int status = 0;
    if (JoinOrExit(controller, signals) || controller.state() != netcfg::kStateConnected) {
        status = 1;
    } else {
        const timespec watch{linkWatchMs / 1000, (linkWatchMs % 1000) * 1000L * 1000L};
        while (controller.state() == netcfg::kStateConnected) {
            if (sigtimedwait(&signals, nullptr, &watch) > 0) break;
            controller.OnLinkWatchTimer();
            controller.JoinWorker();
        }
        controller.RequestDisconnect();
        controller.JoinWorker();
    }
    stop_privoxy();
    StopProxyCore();
    SaveSettings();
    return status;
}
