// The main window and the tray, round after round, as a user goes: closed with the title bar's
// close button or minimised with its minimise button, then brought back by one left click on the
// tray icon or the tray menu's "Show main window...".  Each way must bring the window back on the
// first try every time, with and without the notice page over it; the window manager's own view
// of the window (mapped, not iconic) is what counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <string>

#include "desktop_environment.h"
#include "main_window_stage.h"
#include "support/desktop_session.h"
#include "support/env_guard.h"
#include "ui/menus.h"
#include "webpage/page_test_support.h"
#include "window_manager_view.h"

namespace {

using uidesktop::Desktop;
using uitest::WaitUntil;

enum class Away { kClose, kMinimise };
// kNone: the test has already made the click.
enum class Back { kTrayClick, kTrayMenu, kNone };

struct Way {
    const char* name;
    Away away;
    Back back;
};

constexpr Way kWays[] = {
    {"closed, then a click on the tray icon", Away::kClose, Back::kTrayClick},
    {"minimised, then a click on the tray icon", Away::kMinimise, Back::kTrayClick},
    {"closed, then \"Show main window...\"", Away::kClose, Back::kTrayMenu},
};
constexpr int kRounds = 50;
// Long enough for a loaded machine; a window lost in the tray never comes back at all.
constexpr int kStepMs = 5000;

class MainWindowAndTray : public ::testing::Test {
protected:
    // The window shown and its tray icon known to the panel; with `page`, the notice page shown
    // over it by the real page program as the desktop user.
    void Open(bool withPage) {
        ASSERT_TRUE(view_.ok());
        if (withPage) {
            env_.Set("PKEXEC_UID", nullptr);
            env_.Set("SUDO_UID", "65534");  // nobody is the desktop user
            pagetest::PageServer::Page notice;
            notice.body = "<html><body style='background:#2050a0'>notice</body></html>";
            server_.Set("/gonggao2", notice);
            GetSettings()->endpoints.billing_origin = Utf8ToWide(server_.Origin());
            CWebPageProcess::SetProgramForTest(std::string(ZORVANE_BUILD_DIR) + "/ostrel-page");
        }
        ASSERT_TRUE(stage_.Open());
        id_ = static_cast<xcb_window_t>(stage_.window->winId());
        ASSERT_TRUE(WaitUntil([&] { return view_.Shown(id_); }, 15000)) << "the main window was not mapped";
        item_ = uidesktop::TrayItem();
        ASSERT_NE(item_, "") << "the tray icon never registered with the panel";
        if (withPage) {
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const auto transients = view_.TransientsOf(id_);
                    page_ = transients.empty() ? 0 : transients.front();
                    return page_ != 0 && view_.Shown(page_);
                },
                60000))
                << "the notice page did not show";
        }
    }

    // Each way, kRounds times; stops at the first round that loses the window.
    void GoRounds() {
        for (const Way& way : kWays) {
            for (int round = 1; round <= kRounds; ++round) {
                SCOPED_TRACE(std::string(way.name) + ", round " + std::to_string(round));
                GoAway(way.away);
                if (HasFatalFailure()) return;
                ComeBack(way.back);
                if (HasFatalFailure()) {
                    Screenshot(QRect(), "main-window-lost-in-tray");
                    return;
                }
            }
        }
    }

    // Each step waits until the window manager is done with it, as a user's pace gives it time
    // (a window mapped again before the window manager has let go of it is a race of its own).
    void GoAway(Away away) {
        // Hidden, the page is let go of too; minimised, it is minimised along (or let go of).
        const auto pageGone = [&] { return page_ == 0 || !view_.Managed(page_); };
        const auto pageDown = [&] { return pageGone() || (view_.Iconic(page_) && !view_.Viewable(page_)); };
        if (away == Away::kClose) {
            view_.Close(id_);
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return !stage_.window->isVisible() && !view_.Viewable(id_) && !view_.Managed(id_) && pageGone();
                },
                kStepMs))
                << "the close button did not hide the window";
        } else {
            view_.Minimise(id_);
            ASSERT_TRUE(WaitUntil([&] { return view_.Iconic(id_) && !view_.Viewable(id_) && pageDown(); }, kStepMs))
                << "the minimise button did not minimise the window: iconic " << view_.Iconic(id_) << ", mapped "
                << view_.Viewable(id_) << ", minimised to Qt " << stage_.window->isMinimized()
                << (page_ ? ", notice page managed " + std::to_string(view_.Managed(page_)) + ", iconic " +
                                std::to_string(view_.Iconic(page_))
                          : std::string());
        }
    }

    // One click, or one choice in the tray menu, and no more.
    void ComeBack(Back back) {
        if (back == Back::kTrayClick) {
            ASSERT_TRUE(uidesktop::PanelClick(item_, "Activate"));
        } else if (back == Back::kTrayMenu) {
            // The menu runs its own loop inside the click: the choice is made from within it.
            QTimer chooser;
            QObject::connect(&chooser, &QTimer::timeout, [&chooser] {
                auto* menu = qobject_cast<BCMenu*>(QApplication::activePopupWidget());
                if (!menu || !menu->isVisible()) return;
                chooser.stop();
                menu->setActiveAction(menu->ItemOf(ID_SHOW_MAIN_WINDOW));
                QTest::keyClick(menu, Qt::Key_Return);
            });
            chooser.start(1);
            ASSERT_TRUE(uidesktop::PanelClick(item_, "ContextMenu", false));
            ASSERT_TRUE(WaitUntil([&] { return !chooser.isActive(); }, kStepMs)) << "no tray menu";
        }
        // Back: on the screen with the focus (in the window or its notice page), and the program
        // has seen it mapped (it asks for the focus then too); only then is the restore done with.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return view_.Shown(id_) && (view_.Active(id_) || (page_ && view_.Active(page_))) &&
                       stage_.window->isVisible() && !stage_.window->isMinimized() &&
                       stage_.window->windowHandle()->isExposed() && (page_ == 0 || view_.Shown(page_));
            },
            kStepMs))
            << "the window did not come back: mapped " << view_.Viewable(id_) << ", iconic " << view_.Iconic(id_)
            << ", focus "
            << (view_.Active(id_)              ? "in it"
                : page_ && view_.Active(page_) ? "in its page"
                                               : "elsewhere")
            << ", visible to Qt " << stage_.window->isVisible() << ", minimised to Qt " << stage_.window->isMinimized()
            << (page_ ? ", notice page mapped " + std::to_string(view_.Viewable(page_)) + ", iconic " +
                            std::to_string(view_.Iconic(page_)) + ", managed " + std::to_string(view_.Managed(page_))
                      : std::string());
    }

    // The screen, or the window's part of it (the notice page over it included).
    void Screenshot(QRect part, const std::string& name) {
        QApplication::processEvents();
        QScreen* screen = QGuiApplication::primaryScreen();
        const QImage image = (part.isNull() ? screen->grabWindow(0)
                                            : screen->grabWindow(0, part.x(), part.y(), part.width(), part.height()))
                                 .toImage();
        EXPECT_TRUE(image.save(QString::fromStdString(uidesktop::ArtifactPath(name)), "PNG")) << name;
    }

    testsupport::EnvGuard env_;
    pagetest::PageServer server_;
    uitest::MainWindowStage stage_;  // the desktop's own tray
    uidesktop::WindowManagerView view_{Desktop().display()};
    xcb_window_t id_ = 0;
    xcb_window_t page_ = 0;
    std::string item_;
};

TEST_F(MainWindowAndTray, ComesBackWithOneClickEveryRound) {
    Open(false);
    if (HasFatalFailure()) return;
    GoRounds();
    if (HasFatalFailure()) return;
    Screenshot(stage_.window->frameGeometry(), "main-window-back-from-tray");
}

// The click can come before the program has heard that the window manager minimised the window
// (both wait in its event queue): the restore must not go by what the program last heard.
TEST_F(MainWindowAndTray, AClickBeforeTheProgramHeardOfTheMinimiseBringsItBack) {
    Open(false);
    if (HasFatalFailure()) return;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        view_.Minimise(id_);
        // The program's event loop does not run meanwhile.
        ASSERT_TRUE(testsupport::WaitFor([&] { return view_.Iconic(id_) && !view_.Viewable(id_); }, kStepMs, 1));
        ASSERT_FALSE(stage_.window->isMinimized());
        stage_.window->OnTrayNotify(DialogVelkoBase::kTrayIconId, TrayEvent::kLeftClick);
        ComeBack(Back::kNone);
        if (HasFatalFailure()) return;
    }
}

TEST_F(MainWindowAndTray, ComesBackWithOneClickEveryRoundWithTheNoticePage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    Open(true);
    if (HasFatalFailure()) return;
    GoRounds();
    if (HasFatalFailure()) return;
    Screenshot(stage_.window->frameGeometry(), "main-window-back-from-tray-with-notice-page");
}

}  // namespace
