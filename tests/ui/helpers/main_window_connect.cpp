// main_window_connect --program-dir DIR --type T --host H --port P [--password W --method M]
//                     [--address-wait-ms INTERVAL,LIMIT] [--status S] [--tap-guid G]
//                     [--node-test-timeout-ms MS]
//
// The program's main window, offscreen, with one node and the "global" mode chosen: presses the
// connect button and prints every status line the window shows, then the state it ends in:
//   "STATE <state>", "BUTTON <connect button text>", "ENABLED <ids of the enabled controls>".
// SIGUSR1 presses the connect button again (a disconnect while connected); SIGTERM exits as the
// exit button does.  Message boxes are printed as "BOX <text>".  Exits 0 after an orderly exit.
// --status, --tap-guid and --node-test-timeout-ms are connect-runner's: the node's status, an
// adapter the address wait reads instead, shorter node-test limits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/node_store.h"
#include "connect/connect_road.h"
#include "connect/proxy_mode.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "netcfg/adapters.h"
#include "platform/fs.h"
#include "proxy/node_test.h"
#include "proxy/proxy_service.h"
#include "proxy/testing.h"
#include "ui/group_combo.h"
#include "ui/loading_dialogs.h"
#include "ui/main_window.h"

namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int sig) {
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Printed, and answered as OK is clicked.
class PrintedBoxes : public IMessageBoxHandler {
public:
    int Show(const std::string&, const std::string& text, unsigned) override {
        Print("BOX " + text);
        return IDOK;
    }
};

const char* StateName(int state) {
    switch (state) {
    case netcfg::kStateIdle: return "idle";
    case netcfg::kStateConnecting: return "connecting";
    case netcfg::kStateDisconnecting: return "disconnecting";
    case netcfg::kStateConnected: return "connected";
    default: return "?";
    }
}

}  // namespace

int main(int argc, char** argv) {
    NodeParams node;
    node.protocol = "origin";
    node.obfs = "plain";
    std::string programDir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* v = argv[i + 1];
        if (arg == "--program-dir") programDir = v;
        else if (arg == "--type") node.type = std::atoi(v);
        else if (arg == "--host") node.host = v;
        else if (arg == "--port") node.port = static_cast<uint16_t>(std::atoi(v));
        else if (arg == "--password") node.password = v;
        else if (arg == "--method") node.method = v;
        else if (arg == "--address-wait-ms") {
            int interval = 0, limit = 0;
            if (std::sscanf(v, "%d,%d", &interval, &limit) != 2) return 2;
            netcfg::SystemConnectRoad::SetAddressWaitForTest(interval, limit);
        } else if (arg == "--status") node.status = std::atoi(v);
        else if (arg == "--tap-guid") netcfg::SystemConnectRoad::SetAddressAdapterForTest(Utf8ToWide(v));
        else if (arg == "--node-test-timeout-ms") {
            const int ms = std::atoi(v);
            if (ms <= 0) return 2;
            SetNodeTestTimeoutsForTest(NodeTestTimeouts{ms, ms, ms, ms, ms});
        } else return 2;
    }
    if (programDir.empty() || node.host.empty()) return 2;

    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);

    // As the application's start-up: paths, settings, the proxy engine, the adapters.
    InitAppPaths();
    SetAppDir(Utf8ToWide(programDir));
    platform::MakeDirs(programDir + "/config");
    LoadSettings();
    netcfg::CleanUpAfterCrash();
    InitProxyCore(GetAppDir().c_str());
    const int tapCount = netcfg::GetBasicNetworkConfig();
    PrintedBoxes boxes;
    SetMessageBoxHandler(&boxes);

    // Known latency and country: no probe goes out.
    node.countryIndex = 1;
    CNodeInfo* added = CNodeMgr::GetInstance()->AddNodeFromRecord(kNodeSourceLocal, node);
    if (!added) return 2;
    added->latency = 1;
    GetSettings()->LastUsedNodeId = added->GetId();

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    int status = 0;
    {
        CAgentDialogVelko window(MainWindowServices::Program(tapCount));
        QObject::connect(&window, &DialogVelkoBase::exitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
        auto* button = FindControl<QAbstractButton>(&window, 1122);

        // Every status line once, as the action log holds them; the log starts again at a connect.
        std::vector<QString> printed;
        auto printLog = [&] {
            const auto log = window.ActionLog();
            // A log that no longer starts with what was printed was cleared in between.
            if (log.size() < printed.size() || !std::equal(printed.begin(), printed.end(), log.begin()))
                printed.clear();
            for (size_t i = printed.size(); i < log.size(); ++i) {
                Print(log[i].toStdString());
                printed.push_back(log[i]);
            }
        };
        int lastState = -1;
        bool pressed = false;
        bool settling = false;
        auto settled = [&] {
            const int state = window.ConnectionState();
            return pressed && state != lastState && !window.Controller().WorkerRunning() &&
                   (state == netcfg::kStateIdle || state == netcfg::kStateConnected);
        };
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            printLog();
            if (!pressed && window.IsReady()) {
                const auto& modes = CProxyModeMgr::GetInstance()->GetModes();
                for (size_t i = 0; i < modes.size(); ++i) {
                    if (modes[i]->type == ProxyMode::kTypeGlobal && modes[i]->path.empty()) {
                        window.ModeCombo()->setCurrentIndex(static_cast<int>(i));
                        emit window.ModeCombo()->activated(static_cast<int>(i));
                        break;
                    }
                }
                pressed = true;
                button->click();
            }
            if (settling || !settled()) return;
            // The worker has ended, but what it posted to the window (its last status line, the
            // controls) may still wait in the queue: looked at again behind it.
            settling = true;
            QMetaObject::invokeMethod(
                &window,
                [&] {
                    settling = false;
                    printLog();
                    if (!settled()) return;
                    const int state = window.ConnectionState();
                    lastState = state;
                    Print(std::string("STATE ") + StateName(state));
                    Print("BUTTON " + button->text().toStdString());
                    std::string enabled;
                    for (int id : {1122, 1124, 1020, 1017, 1024, 1145, 1119})
                        if (FindControl<QWidget>(&window, id)->isEnabled()) enabled += " " + std::to_string(id);
                    Print("ENABLED" + enabled);
                },
                Qt::QueuedConnection);
        });
        watch.start(10);

        QSocketNotifier wake(g_pipe[0], QSocketNotifier::Read);
        QObject::connect(&wake, &QSocketNotifier::activated, [&] {
            char sig = 0;
            while (::read(g_pipe[0], &sig, 1) == 1) {
                if (sig == SIGUSR1) button->click();
                else if (sig == SIGTERM) window.OnExit();
            }
        });

        SetAppMainWindow(&window);
        window.show();
        status = QCoreApplication::exec();
        SetAppMainWindow(nullptr);
    }
    SetMessageBoxHandler(nullptr);
    return status;
}
