// node_dialog_save socks|ssr
//
// The main window with its tray on the desktop the environment names (DISPLAY, the session bus),
// in a child whose /etc and network are its own: names go to a name server on the child's
// loopback that answers "answered-route.test" (198.51.100.7) and never answers
// "silent-route.test".  Round after round the node dialog of the kind given is opened as the add
// menu's command opens it, its form filled and Save clicked, with the additional route
//   1, 2, 4: "silent-route.test", which the test ends (in round 4 by exiting the program);
//   3: "answered-route.test", which saves the node and closes the dialog by itself.
// Lines, with <r> the round:
//   "SAVING <r> <dialog window>" before the click, "WAITING <r>" once Save has returned with the
//   dialog saying "Wait...", "QUERY <r>" (from a thread of its own, whatever the window thread
//   does) once the name server has the round's query, "CLOSED <r> <tables>" once the dialog has
//   gone, and "EXITED <tables>" once the program's exit has run; <tables>: "<nodes in the store>
//   <additional routes as address=action,...> <name lookups of dialogs still running>".
// Exit status 0 once the program has exited, else a code that names the step: 2 the window did
// not get ready, 3 no dialog showed, 4 Save waited for nothing, 5 a dialog stayed, 6 the rounds
// ended without an exit, 90 no name server; 124 when /etc could not be overlaid.
// A program of its own rather than a fork of the test: the test process has threads running.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "connect/additional_route.h"
#include "foundation/text.h"
#include "main_window_stage.h"
#include "support/deadline.h"
#include "support/dns_test_server.h"
#include "support/loopback_name_server.h"
#include "support/netns.h"
#include "ui/dialog_lookup.h"
#include "ui/menus.h"
#include "ui/node_dialogs.h"
#include "ui/skin_controls.h"

namespace {

constexpr const char* kRoutes[] = {"silent-route.test", "silent-route.test", "answered-route.test",
                                   "silent-route.test"};
constexpr int kRounds = static_cast<int>(std::size(kRoutes));

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Tables() {
    std::string routes;
    for (const auto& [address, action] : CAdditionalRouteMgr::GetInstance()->GetRoutes())
        routes += (routes.empty() ? "" : ",") + WideToUtf8(address) + "=" + std::to_string(action);
    return std::to_string(CNodeMgr::GetInstance()->GetNodeCount()) + " " + (routes.empty() ? "-" : routes) + " " +
           std::to_string(DialogLookup::Running());
}

// The dialog the command opened, once it is on the screen.
CNodeDialogBase* ShownDialog() {
    auto* dialog = qobject_cast<CNodeDialogBase*>(QApplication::activeModalWidget());
    const bool shown = dialog && dialog->isVisible() && dialog->windowHandle() && dialog->windowHandle()->isExposed();
    return shown ? dialog : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const bool shadowsocks = argc > 1 && std::string(argv[1]) == "ssr";
    // Forked before any thread starts; the child has the windows and every thread.
    testsupport::DnsTestServer table;
    table.AddA("answered-route.test", "198.51.100.7");
    return testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
        return testsupport::WithLoopbackNameServer(
            table, {"silent-route.test"}, "", [&](testsupport::Port53Server& names) {
                // The round whose query is awaited (0: none) and the silent queries before it.
                std::atomic<int> awaited{0};
                std::atomic<int> queriesBefore{0};
                std::atomic<bool> stop{false};
                std::thread watcher([&] {
                    while (testsupport::WaitFor(
                               [&] { return stop || (awaited && names.SilentQueries() > queriesBefore); }, 120000, 5) &&
                           !stop) {
                        Print("QUERY " + std::to_string(awaited.exchange(0)));
                    }
                });

                QApplication app(argc, argv);
                app.setQuitOnLastWindowClosed(false);
                int status = 6;
                {
                    uitest::MainWindowStage stage;
                    if (!stage.Open()) {
                        status = 2;
                    } else {
                        DialogVelkoBase* window = stage.window.get();
                        const int command = shadowsocks ? ID_ADD_SSR_PROXY : ID_ADD_SOCKS_PROXY;
                        int round = 0;
                        QPointer<CNodeDialogBase> dialog;
                        bool saved = false;
                        std::chrono::steady_clock::time_point until;
                        QTimer steps;
                        const auto end = [&](int code) {
                            status = code;
                            steps.stop();
                            app.exit();
                        };
                        // The command from the event loop: the dialog runs a loop of its own, in which the
                        // steps go on.
                        const auto open = [&] {
                            ++round;
                            saved = false;
                            until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(60));
                            QTimer::singleShot(0, window, [window, command] { window->OnCommand(command); });
                        };
                        QObject::connect(&steps, &QTimer::timeout, [&] {
                            if (stage.exited) {
                                Print("EXITED " + Tables());
                                return end(0);
                            }
                            if (std::chrono::steady_clock::now() > until)
                                return end(round > kRounds ? 6 : saved ? 5 : 3);
                            const std::string r = std::to_string(round);
                            if (!saved) {
                                dialog = ShownDialog();
                                if (!dialog) return;
                                dialog->serverEdit()->setText("192.0.2.44");
                                dialog->portEdit()->setText("1080");
                                dialog->passwordEdit()->setText("secret");
                                dialog->routeEdit()->setText(kRoutes[round - 1]);
                                saved = true;
                                Print("SAVING " + r + " " + std::to_string(dialog->winId()));
                                queriesBefore = names.SilentQueries();
                                awaited = round;
                                QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
                                if (dialog && dialog->isVisible()) {
                                    if (!dialog->LookingUpRoute() || dialog->waitText()->isHidden()) return end(4);
                                    Print("WAITING " + r);
                                }
                                return;
                            }
                            if (dialog || round > kRounds) return;
                            Print("CLOSED " + r + " " + Tables());
                            // After the last round only the exit is awaited.
                            if (round < kRounds) open();
                            else ++round;
                        });
                        open();
                        steps.start(2);
                        app.exec();
                    }
                }
                stop = true;
                watcher.join();
                return status;
            });
    });
}
