// The tray icon through the desktop's own notification area: QSystemTrayIcon registers with the
// panel's stand-in on the session bus, balloons reach its notification server, and the panel's
// clicks (gdbus calls, as a panel makes them) reach the window.
#include "ui/tray_icon.h"

#include <gtest/gtest.h>

#include <QPixmap>

#include <string>
#include <vector>

#include "desktop_environment.h"
#include "support/desktop_session.h"
#include "ui_wait.h"

namespace {

using uidesktop::Serve;
using uitest::WaitUntil;

class Target : public TrayNotifyTarget {
public:
    void OnTrayNotify(int iconId, TrayEvent event) override {
        ids.push_back(iconId);
        events.push_back(event);
    }
    std::vector<int> ids;
    std::vector<TrayEvent> events;
};

QIcon SomeIcon() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkGreen);
    return QIcon(pixmap);
}

// Every click of the panel reaches the window, before a balloon and after it: a balloon carries
// only its own flag, and the window it is shown for stays the one clicks go to.
TEST(QtTrayBackendOnADesktop, ClicksReachTheWindowBeforeAndAfterABalloon) {
    Target window;
    CTrayIcon tray(128);
    tray.SetNotificationWnd(&window, 2025);
    ASSERT_TRUE(tray.SetIconAndTip(SomeIcon(), QString("Zorvane 6.0 Disconnected")));
    const std::string item = uidesktop::TrayItem();
    ASSERT_NE(item, "") << "the tray icon never registered with the panel";

    const struct {
        const char* method;
        TrayEvent event;
    } clicks[] = {
        {"Activate", TrayEvent::kLeftClick},
        {"ContextMenu", TrayEvent::kRightButtonDown},
        {"SecondaryActivate", TrayEvent::kMiddleClick},
    };
    for (bool afterBalloon : {false, true}) {
        SCOPED_TRACE(afterBalloon ? "after a balloon" : "before a balloon");
        if (afterBalloon) {
            const QString title = "Zorvane is minimized to system tray";
            const QString text = "You can restore it with double-click or context menu";
            tray.ShowBalloon(&text, 10, &title, kTrayInfo);
            ASSERT_TRUE(WaitUntil([&] { return !uidesktop::Desktop().Notifications().empty(); }, 20000))
                << "the balloon never reached the notification server";
            EXPECT_EQ(uidesktop::Desktop().Notifications().back(), (title + "\t" + text).toStdString());
        }
        for (const auto& click : clicks) {
            SCOPED_TRACE(click.method);
            window.events.clear();
            window.ids.clear();
            ASSERT_TRUE(uidesktop::Desktop().ClickTrayItem(item, click.method, Serve));
            EXPECT_TRUE(WaitUntil([&] { return !window.events.empty(); }, 10000)) << "the click reached nothing";
            EXPECT_EQ(window.events, std::vector<TrayEvent>{click.event});
            EXPECT_EQ(window.ids, std::vector<int>{128});
        }
    }
}

}  // namespace
