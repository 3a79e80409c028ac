// The windows a user sees, on a desktop with a window manager and a tray: the main window goes to
// the tray and comes back with a click on its icon after the balloon; the login, main, loading and
// settings windows are kept as screenshots in test-artifacts/, and their pictures are painted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "desktop_environment.h"
#include "main_window_stage.h"
#include "support/desktop_session.h"
#include "ui/dialog_login.h"
#include "ui/loading_dialogs.h"
#include "ui/picture_ex.h"
#include "ui/settings_dialog.h"

namespace {

using uidesktop::Screenshot;
using uidesktop::Serve;
using uidesktop::Shown;
using uitest::MainWindowStage;
using uitest::WaitUntil;

// Whether the picture's place on the screenshot shows more than one colour.
bool Painted(const QImage& shot, const QWidget& window, const CPictureEx& picture) {
    const QRect place(picture.mapTo(&window, QPoint(0, 0)), picture.size());
    if (place.isEmpty()) return false;
    std::set<QRgb> colours;
    for (int y = place.top(); y <= place.bottom() && colours.size() < 3; ++y)
        for (int x = place.left(); x <= place.right() && colours.size() < 3; ++x) colours.insert(shot.pixel(x, y));
    return colours.size() >= 3;
}

// Closed to the tray, the balloon shown, a click on the tray icon brings the main window back: the
// real tray, the panel's click through the session bus.
TEST(WindowsOnADesktop, TheMainWindowComesBackFromTheTrayWithAClickAfterTheBalloon) {
    MainWindowStage stage;  // the desktop's own tray
    ASSERT_TRUE(stage.Open());
    ASSERT_TRUE(Shown(*stage.window));
    const std::string item = uidesktop::TrayItem();
    ASSERT_NE(item, "");
    const size_t balloons = uidesktop::Desktop().Notifications().size();
    stage.window->close();
    EXPECT_TRUE(WaitUntil([&] { return !stage.window->isVisible(); }));
    ASSERT_TRUE(WaitUntil([&] { return uidesktop::Desktop().Notifications().size() > balloons; }, 20000))
        << "no balloon";
    EXPECT_EQ(uidesktop::Desktop().Notifications().back().rfind("Zorvane is minimized to system tray\t", 0), 0u);

    ASSERT_TRUE(uidesktop::Desktop().ClickTrayItem(item, "Activate", Serve));
    EXPECT_TRUE(WaitUntil([&] { return stage.window->isVisible(); }, 10000)) << "the click did not restore it";
}

TEST(WindowsOnADesktop, ScreenshotsOfTheLoginMainLoadingAndSettingsWindowsWithTheirPicturesPainted) {
    MainWindowStage stage;
    SetAppDir(Utf8ToWide(ZORVANE_BUILD_DIR));  // the build's artwork and skin
    {
        CDialogLogin login;
        login.show();
        ASSERT_TRUE(Shown(login));
        const QImage shot = Screenshot(login, "login-window");
        for (int id : {1194, 1121, 1123})
            EXPECT_TRUE(Painted(shot, login, *FindControl<CPictureEx>(&login, id))) << "picture " << id;
    }
    {
        CDialogAsyncDoing loading;
        std::atomic<bool> release{false};
        loading.SetJob(uitest::JobHeldUntil(release), nullptr);
        bool painted = false;
        QTimer::singleShot(0, &loading, [&] {
            if (Shown(loading) && WaitUntil([&] { return FindControl<CPictureEx>(&loading, 1129)->IsPlaying(); })) {
                const QImage shot = Screenshot(loading, "loading-window");
                painted = Painted(shot, loading, *FindControl<CPictureEx>(&loading, 1129));
            }
            release = true;
        });
        loading.exec();
        EXPECT_TRUE(painted) << "the spinner";
    }
    {
        ASSERT_TRUE(stage.Open());
        ASSERT_TRUE(Shown(*stage.window));
        Screenshot(*stage.window, "main-window");
        CDialogSettings settings(stage.window.get());
        settings.show();
        ASSERT_TRUE(Shown(settings));
        Screenshot(settings, "settings-window");
    }
}

}  // namespace
