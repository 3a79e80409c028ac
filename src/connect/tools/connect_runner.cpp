// connect-runner --type 4|5|6 --host H --port P [--user U --password-file F --method M --protocol P
//                [--protocol-param X] --obfs O [--obfs-param X]] [--mode global|browser|browser-skip|rules FILE]
//                [--status N] [--no-udp] [--program-dir DIR]
//                [--timestamps] [--link-watch-ms MS] [--address-wait-ms INTERVAL,LIMIT] [--tap-guid G]
//                [--node-test-timeout-ms MS]
// connect-runner --cleanup [--program-dir DIR]
//
// Connects as the main window's connect button does, without a window: prints each status line,
// then stays connected until SIGINT or SIGTERM (or until the link watch disconnects), disconnects
// and exits 0.  A failed connect prints its text and exits 1; so does a connect that SIGINT or
// SIGTERM calls off, as the program's exit does, ending with "Connect called off by SIGINT."
// (or SIGTERM).  Only a signal that comes before the connect has completed calls it off: one that
// comes after "Connected!" disconnects, once the "After Connect" events have run, and the run
// exits 0.  Both signals are taken even when the runner was started with them ignored (as a
// script's background job is).  --cleanup runs only the start-up clean-up of a
// run that ended while connected.
//
// --timestamps puts the milliseconds since the start before each line, for timing the steps.
// For tests: --status gives the node's status (0: under maintenance); --link-watch-ms and
// --address-wait-ms shorten the link watch (3 s) and the adapter address wait (a check a second,
// ten seconds in all); --tap-guid makes the address wait read another adapter, one that never
// shows the engine's address; --node-test-timeout-ms shortens every limit of the node tests.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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
#include "platform/tool_args.h"
#include "platform/unique_fd.h"
#include "proxy/node_info.h"
#include "proxy/node_options.h"
#include "proxy/node_test.h"
#include "proxy/proxy_service.h"
#include "proxy/testing.h"

namespace {

constexpr int kLinkWatchMs = 3000;

class ConsoleWindow : public netcfg::ConnectWindow {
public:
    // doneFd: an eventfd told each time a worker ends.
    ConsoleWindow(bool timestamps, int doneFd) : timestamps_(timestamps), doneFd_(doneFd) {}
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
    void WorkerDone(int) override {
        const uint64_t one = 1;
        while (::write(doneFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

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
    int doneFd_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

const std::string kUsage =
    std::string(
        "usage: connect-runner --type 4|5|6 --host H --port P [--user U] [--password-file F] [--method M]\n"
        "                      [--protocol P] [--protocol-param S] [--obfs O] [--obfs-param S]\n"
        "                      [--mode global|browser|browser-skip|rules FILE] [--no-udp]\n"
        "                      [--program-dir DIR] [--timestamps]\n"
        "       connect-runner --cleanup [--program-dir DIR]\n"
        "Connects as the connect button does, without a window, and stays connected until SIGINT or\n"
        "SIGTERM.\n") +
    kNodeToolUsage +
    "  --mode MODE       global (default): everything through the adapter; browser: the desktop's\n"
    "                    proxy settings only; browser-skip: the same, Chinese sites direct; rules FILE:\n"
    "                    the routes of a rule file\n"
    "  --no-udp          UDP goes direct\n"
    "  --program-dir DIR an existing program folder (default: this program's)\n"
    "  --timestamps      the milliseconds since the start before each line\n"
    "  --cleanup         only the start-up clean-up of a run killed while connected\n"
    "For tests: --status N (0: the node is under maintenance), --link-watch-ms MS,\n"
    "--address-wait-ms INTERVAL,LIMIT, --tap-guid G, --node-test-timeout-ms MS.\n";

int FindModeOfType(int type) {
    const auto& modes = CProxyModeMgr::GetInstance()->GetModes();
    for (size_t i = 0; i < modes.size(); ++i)
        if (modes[i]->type == type && modes[i]->path.empty()) return static_cast<int>(i);
    return -1;
}

struct ConnectEnd {
    int calledOffBy = 0;  // the signal that came while the connect was under way
    int cameAfter = 0;    // the first signal that came once it had completed
};

// Waits for the connect's worker to end.  A signal while the connect is under way calls it off, as
// the program's exit does; once it has completed (connected or failed), the worker may still run
// the "After Connect" events, and a signal then is only noted.  What was under way when the signal
// was taken decides, never whether the worker had ended.
ConnectEnd WaitForConnect(netcfg::ConnectController& controller, int signalFd, int doneFd) {
    ConnectEnd end;
    pollfd fds[2] = {{doneFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    while (controller.WorkerRunning()) {
        // After the first signal only the worker's end is awaited; later signals stay pending.
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, end.cameAfter ? 1 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        signalfd_siginfo info{};
        if (fds[1].revents == 0 || ::read(signalFd, &info, sizeof info) != sizeof info) continue;
        if (controller.state() == netcfg::kStateConnecting) {
            controller.Exit();
            end.calledOffBy = static_cast<int>(info.ssi_signo);
            return end;
        }
        end.cameAfter = static_cast<int>(info.ssi_signo);
    }
    controller.JoinWorker();
    return end;
}

// Takes a done notice left by an earlier worker.
void ClearDone(int doneFd) {
    uint64_t count = 0;
    while (::read(doneFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A runner started in a script's background inherits SIGINT ignored: both signals end the run as
    // they come until they are taken below.
    for (const int sig : {SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);

    using platform::ToolOption;
    std::vector<ToolOption> options = NodeToolOptions();
    for (const char* name : {"--cleanup", "--no-udp", "--timestamps"}) options.push_back({name, ToolOption::kFlag});
    for (const char* name :
         {"--mode", "--status", "--tap-guid", "--node-test-timeout-ms", "--link-watch-ms", "--address-wait-ms"})
        options.push_back({name});
    options.push_back({"--program-dir", ToolOption::kDirectory});
    // The rule file of --mode rules is the one positional argument.
    platform::ToolArgs args("connect-runner", kUsage, options, 0, 1);
    if (const auto status = args.Parse(argc, argv)) return *status;
    const bool cleanup = args.Has("--cleanup"), noUdp = args.Has("--no-udp"), timestamps = args.Has("--timestamps");
    const std::string programDir = args.Get("--program-dir"), modeName = args.Get("--mode", "global");
    std::string rulesFile;
    NodeParams node;
    long linkWatchMs = kLinkWatchMs, nodeTestMs = 0, nodeStatus = -1;
    int waitInterval = 0, waitLimit = 0;
    if (cleanup) {
        // The clean-up connects nothing: an option it would not use is a mistake, not a wish.
        std::string unused;
        for (const ToolOption& option : options) {
            const std::string given = args.GivenAs(option.name);
            if (given.empty() || given == "--cleanup" || given == "--program-dir") continue;
            unused += (unused.empty() ? "" : ", ") + given;
        }
        if (!unused.empty()) return args.UsageError("--cleanup takes only --program-dir, not " + unused);
    } else {
        const std::optional<NodeParams> params = NodeFromToolArgs(args);
        if (!params) return 2;
        node = *params;
        if (modeName == "rules") {
            if (args.positional().empty()) return args.UsageError("--mode rules needs a rule file");
            rulesFile = args.positional()[0];
            if (!platform::IsRegularFile(rulesFile)) return args.UsageError(rulesFile + ": no such file");
        } else if (modeName != "global" && modeName != "browser" && modeName != "browser-skip") {
            return args.UsageError("--mode must be global, browser, browser-skip or rules FILE");
        }
        if (!args.Number("--status", -1, 1, nodeStatus) || !args.Number("--link-watch-ms", 1, INT_MAX, linkWatchMs) ||
            !args.Number("--node-test-timeout-ms", 1, INT_MAX, nodeTestMs))
            return 2;
        if (args.Has("--address-wait-ms") &&
            (std::sscanf(args.Get("--address-wait-ms").c_str(), "%d,%d", &waitInterval, &waitLimit) != 2 ||
             waitInterval <= 0 || waitLimit <= 0))
            return args.UsageError("--address-wait-ms takes INTERVAL,LIMIT, both above 0");
    }
    if (rulesFile.empty() && !args.positional().empty())
        return args.UsageError("unexpected argument " + args.positional()[0]);
    node.status = static_cast<int32_t>(nodeStatus);
    if (nodeTestMs > 0) {
        const int ms = static_cast<int>(nodeTestMs);
        SetNodeTestTimeoutsForTest(NodeTestTimeouts{ms, ms, ms, ms, ms});
    }
    if (waitInterval > 0) netcfg::SystemConnectRoad::SetAddressWaitForTest(waitInterval, waitLimit);
    if (args.Has("--tap-guid")) netcfg::SystemConnectRoad::SetAddressAdapterForTest(Utf8ToWide(args.Get("--tap-guid")));

    InitAppPaths();
    if (!programDir.empty()) SetAppDir(Utf8ToWide(programDir));
    platform::MakeDirs(WideToUtf8(GetAppDir()) + "/config");
    LoadSettings();
    if (cleanup) return netcfg::CleanUpAfterCrash() ? 0 : 1;

    // Until the clean-up is done, SIGINT and SIGTERM end the run as they come: the next start
    // cleans up again.
    netcfg::CleanUpAfterCrash();

    // Signals are taken by sigtimedwait below; every thread started from here inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    const UniqueFd doneFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signalFd || !doneFd) {
        std::fprintf(stderr, "connect-runner: %s\n", std::strerror(errno));
        return 1;
    }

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
    }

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
    ConsoleWindow window(timestamps, doneFd.get());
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
    ClearDone(doneFd.get());
    controller.OnConnect(request);
    int status = 0;
    const ConnectEnd end = WaitForConnect(controller, signalFd.get(), doneFd.get());
    if (const int sig = end.calledOffBy) {
        // Not the node's fault: say so, rather than leave the last step's text as the verdict.
        window.SetStatusText(std::string("Connect called off by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ".");
        status = 1;
    } else if (controller.state() != netcfg::kStateConnected) {
        status = 1;
    } else {
        const timespec watch{linkWatchMs / 1000, (linkWatchMs % 1000) * 1000L * 1000L};
        while (!end.cameAfter && controller.state() == netcfg::kStateConnected) {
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
