// The node dialogs' Save while the additional route's name is being looked up, as a user meets it:
// the program (node_dialog_save, on this desktop, with an /etc and a name server of its own)
// shows its main window, its tray icon and the dialog; the panel clicks the icon, the keys are
// typed through XTEST, the window manager closes the dialog as its title bar's close button does,
// and the X server says what is on the screen.
#include <gtest/gtest.h>

#include <QDBusPendingCall>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop_environment.h"
#include "support/deadline.h"
#include "support/desktop_session.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "ui_wait.h"
#include "window_manager_view.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using uidesktop::Desktop;
using uitest::WaitUntil;

long long MsSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

bool PressKey(const char* key) {
    return testsupport::RunProgram({testsupport::FindProgram("xdotool"), "key", key},
                                   {{"DISPLAY", Desktop().display()}}) == 0;
}

class NodeDialogSaveOnADesktop : public ::testing::Test {
protected:
    void Start(const char* kind) {
        ASSERT_TRUE(view_.ok());
        const size_t itemsBefore = Desktop().TrayItems().size();
        ASSERT_TRUE(
            program_.Start({ZORVANE_TEST_HELPER_DIR "/node_dialog_save", kind}, dir_ / (std::string(kind) + ".log")));
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto items = Desktop().TrayItems();
                if (items.size() > itemsBefore) item_ = items.back();
                return !item_.empty() || !program_.Running();
            },
            60000));
        ASSERT_FALSE(item_.empty()) << "the program's tray icon never registered: " << program_.Log();
    }

    // The round's Save has been clicked and its name server has the query: the dialog's window.
    xcb_window_t Saved(int round) {
        const std::string r = std::to_string(round);
        const std::optional<std::string> saving = program_.WaitForLogLine("SAVING " + r + " ", 60000);
        EXPECT_TRUE(saving) << program_.Log();
        if (!saving) return 0;
        EXPECT_TRUE(program_.WaitForLogLine("QUERY " + r, 15000)) << program_.Log();
        return static_cast<xcb_window_t>(std::stoul(*saving));
    }

    // A panel's click on the icon while the lookup waits: answered at once, whatever the window
    // thread does.  Not waited for longer: the rest of the round must happen while the lookup
    // still waits, which a program that froze would end only when its name server was given up.
    void ExpectTheTrayAnswers(const char* method) {
        const steady_clock::time_point clicked = steady_clock::now();
        QDBusPendingCall click = uidesktop::PanelCall(item_, method);
        WaitUntil([&] { return click.isFinished(); }, 2000);
        const long long answeredMs = MsSince(clicked);
        EXPECT_TRUE(click.isFinished() && !click.isError())
            << method << ": " << (click.isFinished() ? click.error().message().toStdString() : "no answer");
        EXPECT_LE(answeredMs, testsupport::ScaledMs(500)) << method << " answered after " << answeredMs << " ms";
    }

    // The dialog goes within a second of `end`, its wait ended.
    void ExpectGoneWithinASecond(xcb_window_t dialog, const std::string& what, const std::function<void()>& end) {
        end();
        const steady_clock::time_point ended = steady_clock::now();
        ASSERT_TRUE(WaitUntil([&] { return !view_.Viewable(dialog); }, 30000)) << what << " left the dialog open";
        const long long goneMs = MsSince(ended);
        EXPECT_LE(goneMs, testsupport::ScaledMs(1000)) << "the dialog went " << goneMs << " ms after " << what;
    }

    testsupport::TempDir dir_;
    testsupport::PeerProcess program_;
    const uidesktop::WindowManagerView view_{Desktop().display()};
    std::string item_;
};

// A name server that never answers holds neither the window nor the tray: a click on the tray
// icon during the lookup is answered at once, and Esc, the title bar's close button and Exit from
// the tray's menu each end the wait and the dialog within a second, with nothing added.  A name
// that resolves is saved as its address, the node added and the address made a Direct route, as
// the dialog always did.
TEST_F(NodeDialogSaveOnADesktop, ANameServerThatNeverAnswersHoldsNeitherTheWindowNorTheTray) {
    REQUIRE_NETNS();
    for (const char* kind : {"socks", "ssr"}) {
        SCOPED_TRACE(kind);
        program_.Stop();
        item_.clear();
        Start(kind);
        if (HasFatalFailure()) return;

        // 1: Esc, once the icon's click has brought the main window forward and with it the keys
        // to its dialog.
        xcb_window_t dialog = Saved(1);
        ASSERT_NE(dialog, 0u);
        ExpectTheTrayAnswers("Activate");
        ASSERT_TRUE(WaitUntil([&] { return view_.Focused(dialog); }, 5000)) << "the dialog does not have the keys";
        ExpectGoneWithinASecond(dialog, "Esc", [] { ASSERT_TRUE(PressKey("Escape")); });
        if (HasFatalFailure()) return;
        // Save had returned with "Wait..." shown; nothing was added and no lookup runs on: the
        // stage's one node and no route.
        EXPECT_TRUE(program_.WaitForLogLine("WAITING 1", 5000)) << program_.Log();
        EXPECT_EQ(program_.WaitForLogLine("CLOSED 1 ", 10000), "1 - 0") << program_.Log();

        // 2: the title bar's close button.
        dialog = Saved(2);
        ASSERT_NE(dialog, 0u);
        ExpectTheTrayAnswers("Activate");
        ExpectGoneWithinASecond(dialog, "the title bar's close", [&] { view_.Close(dialog); });
        if (HasFatalFailure()) return;
        EXPECT_EQ(program_.WaitForLogLine("CLOSED 2 ", 10000), "1 - 0") << program_.Log();

        // 3: the name resolves.
        EXPECT_EQ(program_.WaitForLogLine("CLOSED 3 ", 30000), "2 198.51.100.7=0 0") << program_.Log();

        // 4: Exit from the tray's menu, which holds the keys while it is open.
        dialog = Saved(4);
        ASSERT_NE(dialog, 0u);
        ExpectTheTrayAnswers("ContextMenu");
        ASSERT_TRUE(WaitUntil(
            [&] {
                const xcb_window_t keys = view_.InputFocus();
                return keys != dialog && view_.Viewable(keys);
            },
            5000))
            << "the tray's menu did not take the keys";
        ExpectGoneWithinASecond(dialog, "Exit", [] {
            ASSERT_TRUE(PressKey("Up"));
            ASSERT_TRUE(PressKey("Return"));
        });
        if (HasFatalFailure()) return;
        EXPECT_EQ(program_.WaitForLogLine("EXITED ", 10000), "2 198.51.100.7=0 0") << program_.Log();
        EXPECT_EQ(program_.WaitExit(30000), 0) << program_.Log();
    }
}

}  // namespace
