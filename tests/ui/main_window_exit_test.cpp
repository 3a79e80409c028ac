// Exit chosen while the connect worker waits for the user's answer to a message box.  The box is
// shown as the real one is, with a loop of its own, and the menus are opened from inside it.  An
// exit that ran inside that loop would wait for the worker, which waits for the box: a hang.  So
// each case runs in a child process that must end with status 0 in time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "main_window_stage.h"
#include "menu_chooser.h"
#include "tray_recorder.h"
#include "ui/menus.h"

namespace {

using uitest::MainWindowStage;
using uitest::WaitUntil;

// A message box as the real one behaves: a modal window with an event loop of its own on the GUI
// thread, whichever thread asks; a box ended without a click answers Cancel.  `inside` runs from
// the box's loop once it shows.
class NestedLoopBoxes : public IMessageBoxHandler {
public:
    std::function<void()> inside;
    std::atomic<int> shown{0}, answered{0};

    int Show(const std::string&, const std::string&, unsigned) override {
        int result = IDCANCEL;
        auto show = [&] {
            QDialog box;
            box.setModal(true);
            QEventLoop loop;
            QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
            box.show();
            ++shown;
            if (inside) QTimer::singleShot(0, &box, inside);
            loop.exec();
            if (box.result() == QDialog::Accepted) result = IDOK;
        };
        if (QThread::currentThread() == qApp->thread()) show();
        else QMetaObject::invokeMethod(qApp, show, Qt::BlockingQueuedConnection);
        ++answered;
        return result;
    }
};

void Fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    std::_Exit(1);
}

enum class ExitFrom { kTrayMenu, kMainMenu };

// In the child: a connect whose worker asks a question; from inside the question's box (and, with
// overDialog, inside a modal dialog under it) Exit is chosen.  Ends the process: 0 when the exit
// ran to its end with every box ended and the worker's answer given.
[[noreturn]] void ExitInsideTheWorkersBox(ExitFrom from, bool overDialog) {
    // A hang ends as SIGALRM, which the parent sees as a failure.
    ::alarm(static_cast<unsigned>(testsupport::ScaledMs(20000) / 1000));
    MainWindowStage stage;
    auto tray = std::make_shared<uitest::TrayLog>();
    stage.makeTray = [tray] { return std::make_unique<uitest::TrayRecorder>(tray); };
    if (!stage.Open()) Fail("the main window did not get ready");
    NestedLoopBoxes boxes;
    SetMessageBoxHandler(&boxes);
    DialogVelkoBase* window = stage.window.get();
    // Exit is chosen with the keys in the menu that pops up.
    std::unique_ptr<uitest::MenuChooser> chooser;
    boxes.inside = [window, from, &chooser] {
        chooser = std::make_unique<uitest::MenuChooser>(ID_EXIT);
        if (from == ExitFrom::kTrayMenu)
            window->OnTrayNotify(DialogVelkoBase::kTrayIconId, TrayEvent::kRightButtonDown);
        else ShowMainMenu(window, window, QPoint(), window->ConnectionState(), window->IsReady());
    };
    bool dialogReturned = !overDialog;
    if (overDialog) {
        // The events dialog from the main menu; the connect starts from its loop.
        QTimer::singleShot(0, window, [&] {
            QTimer::singleShot(0, window, [window] { window->OnConnect(); });
            window->OnCommand(ID_EVENTS_MANAGEMENT);
            dialogReturned = true;
        });
    } else {
        window->OnConnect();
    }
    if (!WaitUntil([&] { return stage.exited; }, 15000)) Fail("the exit did not end");
    if (boxes.shown != 1 || boxes.answered != 1) Fail("the worker's box was not shown and answered once");
    if (!dialogReturned) Fail("the dialog under the box was left open");
    if (window->Controller().WorkerRunning()) Fail("the worker still runs");
    if (stage.coreStops != 1) Fail("the local service was not stopped");
    if (QApplication::activeModalWidget() != nullptr) Fail("a modal window is still open");
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(MainWindowExit, ChosenFromAMenuInsideAWorkersBoxEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        ExitFrom from;
        bool overDialog;
    } cases[] = {
        {"tray menu", ExitFrom::kTrayMenu, false},
        {"main menu", ExitFrom::kMainMenu, false},
        {"tray menu, the box over a dialog", ExitFrom::kTrayMenu, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(ExitInsideTheWorkersBox(c.from, c.overDialog), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
