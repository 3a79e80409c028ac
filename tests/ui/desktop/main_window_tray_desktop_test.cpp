// The main window and the tray, round after round, as a user goes: closed with the title bar's
// close button, Alt+F4 or the window manager's delete message, or minimised by the window manager,
// then brought back by one left click on the tray icon, the tray menu's "Show main window..." or a
// task bar's activation request.  Each way must bring the window back on the first try every time,
// with and without the notice page over it; the window manager's own view of the window (mapped,
// not iconic, active) and the X server's input focus are what count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDBusPendingCall>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_environment.h"
#include "main_window_stage.h"
#include "program_skin.h"
#include "support/child.h"
#include "support/desktop_session.h"
#include "support/env_guard.h"
#include "support/peers.h"
#include "ui/menus.h"
#include "webpage/page_test_support.h"
#include "window_manager_view.h"

namespace {

using uidesktop::Desktop;
using uitest::WaitUntil;

// kClose: the title bar's close button; kAltF4: the key, which the window manager turns into a
// delete message to the focused window; kAltF4InThePage: the same after a click into the notice
// page (where there is one) gave it the focus; kDelete: the delete message sent straight to the
// window.
enum class Away { kClose, kMinimise, kAltF4, kAltF4InThePage, kDelete };
// kNone: the test has already made the click.  kActivate: a task bar's activation request.
enum class Back { kTrayClick, kTrayMenu, kNone, kActivate };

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

// The window manager's own ways mixed as a user mixes them: a close often follows a minimise that
// an activation or the tray undid, and every way back follows every way away that it can undo (a
// window in the tray is no longer the window manager's to activate).
struct Round {
    Away away;
    Back back;
};
constexpr Round kMixedRounds[] = {
    {Away::kMinimise, Back::kTrayClick}, {Away::kAltF4, Back::kTrayClick},    {Away::kMinimise, Back::kActivate},
    {Away::kDelete, Back::kTrayMenu},    {Away::kMinimise, Back::kTrayMenu},  {Away::kAltF4InThePage, Back::kTrayMenu},
    {Away::kClose, Back::kTrayClick},    {Away::kMinimise, Back::kTrayClick}, {Away::kDelete, Back::kTrayClick},
    {Away::kMinimise, Back::kActivate},
};
const char* NameOf(Away away) {
    switch (away) {
    case Away::kClose: return "closed with the title bar";
    case Away::kMinimise: return "minimised by the window manager";
    case Away::kAltF4: return "closed with Alt+F4";
    case Away::kAltF4InThePage: return "clicked into its page and closed with Alt+F4";
    case Away::kDelete: return "closed by the window manager's delete message";
    }
    return "";
}
const char* NameOf(Back back) {
    switch (back) {
    case Back::kTrayClick: return "a click on the tray icon";
    case Back::kTrayMenu: return "\"Show main window...\"";
    case Back::kNone: return "the test's own click";
    case Back::kActivate: return "a task bar's activation request";
    }
    return "";
}
// Long enough for a loaded machine; a window lost in the tray never comes back at all.
constexpr int kStepMs = 5000;
// A close waits longer: on a busy machine the key reaches the window manager, and its message the
// program, behind everything else on the X server (the notice page's renderer among it).  A close
// that is lost never comes; what did come tells the two apart (CloseTrail).
constexpr int kCloseMs = 30000;

// What of a close reached the program since Reset: the window manager's delete messages to the
// window, the close events the window handled, and its hides and shows.
class CloseTrail : public QObject, public QAbstractNativeEventFilter {
public:
    CloseTrail(const uidesktop::WindowManagerView& view)
        : protocols_(view.Atom("WM_PROTOCOLS")), delete_(view.Atom("WM_DELETE_WINDOW")) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~CloseTrail() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    void Watch(QWidget& window) {
        window_ = static_cast<xcb_window_t>(window.winId());
        window.installEventFilter(this);
    }
    void Reset() { deletes_ = closes_ = hides_ = shows_ = 0; }
    std::string Text() const {
        return "the window manager's delete reached the program " + std::to_string(deletes_) +
               " times, the window handled " + std::to_string(closes_) + " closes, was hidden " +
               std::to_string(hides_) + " and shown " + std::to_string(shows_) + " times";
    }

protected:
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (m->window == window_ && m->type == protocols_ && m->data.data32[0] == delete_) ++deletes_;
        }
        return false;
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) ++closes_;
        else if (event->type() == QEvent::Hide) ++hides_;
        else if (event->type() == QEvent::Show) ++shows_;
        return false;
    }

private:
    uint32_t protocols_;
    uint32_t delete_;
    xcb_window_t window_ = 0;
    int deletes_ = 0, closes_ = 0, hides_ = 0, shows_ = 0;
};

class MainWindowAndTray : public ::testing::Test {
protected:
    // The window shown and its tray icon known to the panel; with `page`, the notice page shown
    // over it by the real page program as the desktop user; `skinned`, in the program's skin
    // (frameless, as the user sees it).
    void Open(bool withPage, bool skinned = false) {
        ASSERT_TRUE(view_.ok());
        if (skinned) {
            ASSERT_TRUE(skin_.Load());
        }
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
        if (auto* page = stage_.window->findChild<CWebPageProcess*>())
            QObject::connect(page, &CWebPageProcess::pageLoaded, [this](bool) { pageLoaded_ = true; });
        id_ = static_cast<xcb_window_t>(stage_.window->winId());
        closes_.Watch(*stage_.window);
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
        if (away != Away::kMinimise) {
            closes_.Reset();
            if (away == Away::kClose) view_.Close(id_);
            else if (away == Away::kDelete) view_.Delete(id_);
            else {
                if (away == Away::kAltF4InThePage && page_) ClickIntoThePage();
                if (HasFatalFailure()) return;
                ASSERT_TRUE(PressKeys("alt+F4"));
            }
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return !stage_.window->isVisible() && !view_.Viewable(id_) && !view_.Managed(id_) && pageGone();
                },
                kCloseMs))
                << NameOf(away) << ": the window was not hidden: mapped " << view_.Viewable(id_) << ", managed "
                << view_.Managed(id_) << ", visible to Qt " << stage_.window->isVisible() << ", focus " << FocusText()
                << "; " << closes_.Text();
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
            // The choice is made once the menu shows.
            QTimer chooser;
            QObject::connect(&chooser, &QTimer::timeout, [&chooser] {
                auto* menu = qobject_cast<BCMenu*>(QApplication::activePopupWidget());
                if (!menu || !menu->isVisible()) return;
                chooser.stop();
                menu->setActiveAction(menu->ItemOf(ID_SHOW_MAIN_WINDOW));
                QTest::keyClick(menu, Qt::Key_Return);
            });
            chooser.start(1);
            ASSERT_TRUE(uidesktop::PanelClick(item_, "ContextMenu"));
            ASSERT_TRUE(WaitUntil([&] { return !chooser.isActive(); }, kStepMs)) << "no tray menu";
        } else if (back == Back::kActivate) {
            view_.Activate(id_);
        }
        // Back: on the screen with the focus (in the window, or where the round allows it its
        // notice page), and the program has seen it mapped (it asks for the focus then too); only
        // then is the restore done with.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const bool focused =
                    focusInTheWindow_ ? view_.Focused(id_) : view_.Active(id_) || (page_ && view_.Active(page_));
                return view_.Shown(id_) && focused && stage_.window->isVisible() && !stage_.window->isMinimized() &&
                       stage_.window->windowHandle()->isExposed() && (page_ == 0 || view_.Shown(page_));
            },
            kStepMs))
            << "the window did not come back: mapped " << view_.Viewable(id_) << ", iconic " << view_.Iconic(id_)
            << ", focus " << FocusText() << ", visible to Qt " << stage_.window->isVisible() << ", minimised to Qt "
            << stage_.window->isMinimized()
            << (page_ ? ", notice page mapped " + std::to_string(view_.Viewable(page_)) + ", iconic " +
                            std::to_string(view_.Iconic(page_)) + ", managed " + std::to_string(view_.Managed(page_))
                      : std::string());
    }

    // The window manager's mixed rounds; each round's window is saved as <name>-round-<n>.png.
    void GoMixedRounds(const std::string& name) {
        focusInTheWindow_ = true;
        for (int round = 1; round <= kRounds; ++round) {
            const Round& r = kMixedRounds[(round - 1) % std::size(kMixedRounds)];
            SCOPED_TRACE("round " + std::to_string(round) + ": " + NameOf(r.away) + ", then " + NameOf(r.back));
            GoAway(r.away);
            if (!HasFatalFailure()) ComeBack(r.back);
            if (HasFatalFailure()) {
                Screenshot(QRect(), name + "-lost");
                return;
            }
            Screenshot(stage_.window->frameGeometry(), name + "-round-" + std::to_string(round));
        }
    }

    // Keys typed as a user types them (XTEST, pressed and released alike): the window manager
    // sees them first.  (xdotool's --window would pick XTEST or a synthetic event key by key, by
    // where the focus is at that moment, and can leave a key held down in the X server.)
    bool PressKeys(const std::string& keys) {
        return testsupport::RunProgram({testsupport::FindProgram("xdotool"), "key", keys},
                                       {{"DISPLAY", Desktop().display()}}) == 0;
    }

    // A click into the notice page, which takes the focus as any window does on a click.
    void ClickIntoThePage() {
        const auto place = Desktop().PlaceOnScreen(page_);
        ASSERT_TRUE(place && place->viewable);
        ASSERT_EQ(testsupport::RunProgram({testsupport::FindProgram("xdotool"), "mousemove",
                                           std::to_string(place->x + 20), std::to_string(place->y + 20), "click", "1"},
                                          {{"DISPLAY", Desktop().display()}}),
                  0);
        ASSERT_TRUE(WaitUntil([&] { return view_.Focused(page_); }, kStepMs))
            << "the click did not focus the page: " << FocusText();
    }

    std::string FocusText() const {
        const xcb_window_t active = view_.ActiveWindow();
        const xcb_window_t input = view_.InputFocus();
        const auto name = [&](xcb_window_t w) -> std::string {
            if (w == id_) return "the window";
            if (page_ && w == page_) return "its page";
            return w ? "another window" : "none";
        };
        return "active " + name(active) + ", keys to " + name(input);
    }

    // The menus on the screen: shown by the program and mapped by the X server.
    std::vector<BCMenu*> MenusOnScreen() const {
        std::vector<BCMenu*> menus;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<BCMenu*>(w); menu && menu->isVisible() && view_.Viewable(menu->winId()))
                menus.push_back(menu);
        return menus;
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
    // Outlives the stage's window, which paints with it.
    uidesktop::ProgramSkin skin_;
    uitest::MainWindowStage stage_;  // the desktop's own tray
    uidesktop::WindowManagerView view_{Desktop().display()};
    CloseTrail closes_{view_};
    xcb_window_t id_ = 0;
    xcb_window_t page_ = 0;
    std::string item_;
    // The focus must be the window's own, not its page's.
    bool focusInTheWindow_ = false;
    bool pageLoaded_ = false;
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

namespace {

// Alt+F4, the window manager's delete message and its title bar's close, its own minimise, a task
// bar's activation and the tray, mixed: the window comes back mapped, not hidden and focused every
// round, also when a close follows a minimise that was undone.
TEST_F(MainWindowAndTray, TheWindowManagersOwnCloseAndMinimiseMixedNeverLoseTheWindow) {
    Open(false, true);
    if (HasFatalFailure()) return;
    GoMixedRounds("main-window-wm");
}

TEST_F(MainWindowAndTray, TheWindowManagersOwnCloseAndMinimiseMixedNeverLoseTheWindowWithTheNoticePage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    Open(true, true);
    if (HasFatalFailure()) return;
    GoMixedRounds("main-window-wm-with-notice-page");
}

}  // namespace

namespace {

// The notice page is part of the window for the user: when the window shows (after the login, and
// back from the tray), the window manager's active window and the keys are the window's, never
// the page's, which would take Enter for its first link.
TEST_F(MainWindowAndTray, TheKeysGoToTheWindowAndNotToItsNoticePage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    Open(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return pageLoaded_; }, 60000)) << "the page did not load";
    EXPECT_TRUE(WaitUntil([&] { return view_.Focused(id_); }, kStepMs)) << "after the start: " << FocusText();
    Screenshot(stage_.window->frameGeometry(), "main-window-focused-over-notice-page");
    focusInTheWindow_ = true;
    for (Back back : {Back::kTrayClick, Back::kTrayMenu}) {
        for (int round = 1; round <= 10; ++round) {
            SCOPED_TRACE(std::string("closed, then ") + NameOf(back) + ", round " + std::to_string(round));
            GoAway(Away::kClose);
            if (!HasFatalFailure()) ComeBack(back);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace

namespace {

// The tray host waits for its right click to be answered (a panel gives up after 10 to 25 s): the
// answer comes while the menu is still open, and a second right click leaves one menu on the
// screen, not two stacked at the pointer.
TEST_F(MainWindowAndTray, ARightClickIsAnsweredWhileItsMenuIsOpenAndASecondLeavesOneMenu) {
    Open(false);
    if (HasFatalFailure()) return;
    // A menu left open is closed after a while: a click answered only then fails the test rather
    // than hanging it.
    QTimer closer;
    closer.setSingleShot(true);
    QObject::connect(&closer, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<BCMenu*>(w)) w->close();
    });
    closer.start(testsupport::ScaledMs(2 * kStepMs));

    QDBusPendingCall first = uidesktop::PanelCall(item_, "ContextMenu");
    ASSERT_TRUE(WaitUntil([&] { return first.isFinished() && MenusOnScreen().size() == 1; }, kStepMs))
        << "answered " << first.isFinished() << " (error " << first.isError() << "), menus on the screen "
        << MenusOnScreen().size();
    EXPECT_FALSE(first.isError()) << first.error().message().toStdString();
    const QPointer<BCMenu> firstMenu = MenusOnScreen().front();

    QDBusPendingCall second = uidesktop::PanelCall(item_, "ContextMenu");
    ASSERT_TRUE(WaitUntil([&] { return second.isFinished() && !firstMenu && MenusOnScreen().size() == 1; }, kStepMs))
        << "answered " << second.isFinished() << ", first menu still there " << !firstMenu.isNull()
        << ", menus on the screen " << MenusOnScreen().size();
    EXPECT_FALSE(second.isError()) << second.error().message().toStdString();
    Screenshot(QRect(), "tray-menu-after-two-right-clicks");

    QTest::keyClick(MenusOnScreen().front(), Qt::Key_Escape);
    EXPECT_TRUE(WaitUntil([&] { return MenusOnScreen().empty(); }, kStepMs)) << "Esc left a menu open";
    closer.stop();
}

}  // namespace

namespace {

// Runs `action` from the program's own handling of the X server's events, right after it has
// handled the window's UnmapNotify: the program then knows the window is off the screen (and, from
// the state the window manager set just before, minimised), while the window itself has not yet
// been told the new state.
class RightAfterTheUnmap : public QAbstractNativeEventFilter {
public:
    RightAfterTheUnmap(const uidesktop::WindowManagerView& view, xcb_window_t window, std::function<void()> action)
        : view_(view), window_(window), poke_(view.Atom("_ZORVANE_TEST_POKE")), action_(std::move(action)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~RightAfterTheUnmap() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_UNMAP_NOTIFY && reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == window_) {
            // Comes after the unmap, which the program handles once this filter has passed it.
            view_.Poke(window_, "_ZORVANE_TEST_POKE");
        } else if (type == XCB_CLIENT_MESSAGE) {
            const auto* poke = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (poke->window == window_ && poke->type == poke_) {
                ++actions;
                action_();
                return true;
            }
        }
        return false;
    }
    int actions = 0;

private:
    const uidesktop::WindowManagerView& view_;
    xcb_window_t window_;
    uint32_t poke_;
    std::function<void()> action_;
};

// Holds back the X server's property notices of one window: the program sees the window manager's
// unmap of a minimise, but not the state that says why.
class WithoutStateNotices : public QAbstractNativeEventFilter {
public:
    explicit WithoutStateNotices(xcb_window_t window) : window_(window) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~WithoutStateNotices() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        return (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
               reinterpret_cast<const xcb_property_notify_event_t*>(event)->window == window_;
    }

private:
    xcb_window_t window_;
};

// The window manager's minimise reaches the program as an unmap and then the new state; a click
// that the program handles between the two (here the state never comes) brings the window back
// too, though nothing in the program knows it is minimised.
TEST_F(MainWindowAndTray, AClickBetweenTheUnmapAndTheNewStateBringsItBack) {
    Open(false);
    if (HasFatalFailure()) return;
    const WithoutStateNotices filter(id_);
    QWindow* native = stage_.window->windowHandle();
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        view_.Minimise(id_);
        ASSERT_TRUE(
            WaitUntil([&] { return view_.Iconic(id_) && !view_.Viewable(id_) && !native->isExposed(); }, kStepMs))
            << "the program never saw the unmap";
        ASSERT_FALSE(native->windowStates() & Qt::WindowMinimized);
        ComeBack(Back::kTrayClick);
        if (HasFatalFailure()) return;
    }
}

// The click lands right after the program handled the window manager's minimise, before the window
// has heard its new state: the restore must still bring it back, not wait for an activation that
// an unmapped window never sends.
TEST_F(MainWindowAndTray, AClickRightAfterTheProgramHandledTheMinimiseBringsItBack) {
    Open(false);
    if (HasFatalFailure()) return;
    RightAfterTheUnmap click(view_, id_,
                             [&] { stage_.window->OnTrayNotify(DialogVelkoBase::kTrayIconId, TrayEvent::kLeftClick); });
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        view_.Minimise(id_);
        ASSERT_TRUE(WaitUntil([&] { return click.actions == round; }, kStepMs)) << "no unmap seen";
        ComeBack(Back::kNone);
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

// A connect that waits at its adapter step until the test lets it go (or a minute has passed, so
// a failing test still ends), then succeeds.
class HeldConnectRoad : public uitest::QuestionRoad {
public:
    explicit HeldConnectRoad(std::shared_ptr<std::atomic<bool>> release) : release_(std::move(release)) {}
    int StartTapMode(netcfg::ConnectController& controller) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!*release_ && !controller.Cancelled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return *release_ && !controller.Cancelled() ? 1 : 0;
    }

private:
    std::shared_ptr<std::atomic<bool>> release_;
};

// Once the program has handled every event the X server had for it until now: a message of the
// test's own to one of its windows comes after all of them.
class CaughtUp : public QAbstractNativeEventFilter {
public:
    CaughtUp(const uidesktop::WindowManagerView& view, xcb_window_t window)
        : view_(view), window_(window), type_(view.Atom("_ZORVANE_TEST_CAUGHT_UP")) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~CaughtUp() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    bool Wait() {
        seen_ = false;
        view_.Poke(window_, "_ZORVANE_TEST_CAUGHT_UP");
        return WaitUntil([&] { return seen_; });
    }
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (m->window != window_ || m->type != type_) return false;
        seen_ = true;
        return true;
    }

private:
    const uidesktop::WindowManagerView& view_;
    xcb_window_t window_;
    uint32_t type_;
    bool seen_ = false;
};

// The tray's menu belongs to the tray: opened while a connect runs, with the window in front and
// holding the keys, it stays on the screen and keeps the keys when the window hides itself at
// "Connected", and the item then chosen in it with the keys runs.
TEST_F(MainWindowAndTray, ATrayMenuOpenedWhileConnectingOutlastsTheHideAtConnected) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    stage_.makeRoad = [release] { return std::make_unique<HeldConnectRoad>(release); };
    GetSettings()->AutomaticHideWindow = true;
    Open(false);
    if (HasFatalFailure()) return;
    // In front and holding the keys as the program knows it too (a user's click comes long after
    // the program heard of it).  The loading dialog is over the window for a moment after it shows:
    // keys the window manager gives the window then go on to the dialog, and when the dialog is gone
    // before the window manager got to it the window holds the keys without the program having
    // heard of them; a user then brings the window forward again, here from the task bar.
    const auto programActive = [&] {
        return QGuiApplication::focusWindow() == stage_.window->windowHandle() &&
               QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    ASSERT_TRUE(WaitUntil([&] { return view_.Focused(id_) && !QApplication::activeModalWidget(); }, kStepMs))
        << FocusText() << ", the program's modal window " << QApplication::activeModalWidget();
    ASSERT_TRUE(CaughtUp(view_, id_).Wait());
    if (!programActive()) {
        focusInTheWindow_ = true;
        GoAway(Away::kMinimise);
        if (!HasFatalFailure()) ComeBack(Back::kActivate);
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(WaitUntil([&] { return view_.Focused(id_) && programActive(); }, kStepMs))
        << FocusText() << ", the program's active window " << QGuiApplication::focusWindow();
    stage_.window->OnConnect();
    ASSERT_TRUE(WaitUntil([&] { return stage_.window->ConnectionState() == netcfg::kStateConnecting; }));

    QDBusPendingCall click = uidesktop::PanelCall(item_, "ContextMenu");
    ASSERT_TRUE(WaitUntil([&] { return click.isFinished() && MenusOnScreen().size() == 1; }, kStepMs))
        << "no tray menu";
    const QPointer<BCMenu> menu = MenusOnScreen().front();
    const auto menuId = static_cast<xcb_window_t>(menu->winId());
    *release = true;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return stage_.window->ConnectionState() == netcfg::kStateConnected && !stage_.window->isVisible() &&
                   !view_.Viewable(id_);
        },
        kStepMs))
        << "the window did not hide itself at \"Connected\"";
    // The program has heard where the keys went once its idea of it is the X server's (it leaves
    // the foreground, which closes every open menu, when they went to no window of its own).
    CaughtUp caughtUp(view_, menuId);
    ASSERT_TRUE(caughtUp.Wait());
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QWindow* program = QGuiApplication::focusWindow();
            const xcb_window_t server = view_.InputFocus();
            return program ? program->winId() == server : server != menuId && server != id_;
        },
        kStepMs))
        << "the program never heard where the keys went: " << FocusText();
    ASSERT_TRUE(menu && menu->isVisible() && view_.Viewable(menuId)) << "the menu went with the window";
    // The keys were the window's: with the window gone they are the menu's.
    EXPECT_EQ(view_.InputFocus(), menuId) << FocusText();
    EXPECT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);

    ASSERT_TRUE(PressKeys("Down"));
    ASSERT_TRUE(PressKeys("Return"));
    EXPECT_TRUE(WaitUntil([&] { return view_.Shown(id_) && stage_.window->isVisible(); }, kStepMs))
        << "\"Show main window...\" chosen in the menu did not bring the window back";
    EXPECT_TRUE(MenusOnScreen().empty());
}

}  // namespace
