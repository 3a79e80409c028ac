#include "ui/tray_icon.h"

#include <gtest/gtest.h>

#include <QPixmap>

#include "tray_recorder.h"

namespace {

using uitest::TrayLog;
using uitest::TrayRecorder;

QIcon SomeIcon(Qt::GlobalColor colour = Qt::red) {
    QPixmap pixmap(16, 16);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

class Target : public TrayNotifyTarget {
public:
    void OnTrayNotify(int, TrayEvent) override {}
};

struct Tray {
    std::shared_ptr<TrayLog> log = std::make_shared<TrayLog>();
    std::unique_ptr<CTrayIcon> icon = std::make_unique<CTrayIcon>(128, std::make_unique<TrayRecorder>(log));
};

TEST(CTrayIcon, AddModifyDeleteWithTheFlagsOfEachCall) {
    Tray tray;
    Target window;
    // Nothing shown: removing is a success without a shell call.
    EXPECT_TRUE(tray.icon->SetIcon(0));
    EXPECT_TRUE(tray.icon->SetIconAndTip(QIcon(), nullptr));
    EXPECT_TRUE(tray.log->calls.empty());

    EXPECT_TRUE(tray.icon->SetIconAndTip(SomeIcon(), nullptr));  // no tip, no window yet
    tray.icon->SetNotificationWnd(&window, 2025);
    EXPECT_TRUE(tray.icon->SetIconAndTip(SomeIcon(Qt::blue), QString("Zorvane 6.0 Disconnected")));
    const QString none;
    EXPECT_TRUE(tray.icon->SetIconAndTip(SomeIcon(), &none));  // an empty tip is no tip
    EXPECT_TRUE(tray.icon->SetIcon(0));
    EXPECT_FALSE(tray.icon->IsShown());
    EXPECT_TRUE(tray.icon->SetIconAndTip(SomeIcon(), QString("again")));

    struct Expected {
        TrayCall call;
        unsigned flags;
    };
    const Expected expected[] = {
        {TrayCall::kAdd, kTrayFlagIcon},
        {TrayCall::kModify, kTrayFlagIcon | kTrayFlagTip | kTrayFlagMessage},
        {TrayCall::kModify, kTrayFlagIcon | kTrayFlagMessage},
        {TrayCall::kDelete, kTrayFlagMessage},
        {TrayCall::kAdd, kTrayFlagIcon | kTrayFlagTip | kTrayFlagMessage},
    };
    ASSERT_EQ(tray.log->calls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(tray.log->calls[i].call, expected[i].call) << i;
        EXPECT_EQ(tray.log->calls[i].record.flags, expected[i].flags) << i;
        EXPECT_EQ(tray.log->calls[i].record.id, 128) << i;
    }
    EXPECT_EQ(tray.log->calls[1].record.callbackMessage, 2025);
    EXPECT_EQ(tray.log->calls[1].record.window, &window);

    // The destructor takes the icon away.
    tray.icon.reset();
    ASSERT_EQ(tray.log->calls.size(), std::size(expected) + 1);
    EXPECT_EQ(tray.log->calls.back().call, TrayCall::kDelete);
    EXPECT_EQ(tray.log->calls.back().record.flags, kTrayFlagTip | kTrayFlagMessage);
}

TEST(CTrayIcon, FailedCallLeavesNoIconSoTheNextOneAdds) {
    Tray tray;
    tray.log->results = {false, true, false, true};
    EXPECT_FALSE(tray.icon->SetIconAndTip(SomeIcon(), QString("a")));  // add fails
    EXPECT_FALSE(tray.icon->IsShown());
    EXPECT_TRUE(tray.icon->SetIconAndTip(SomeIcon(), QString("b")));   // added again
    EXPECT_FALSE(tray.icon->SetIconAndTip(SomeIcon(), QString("c")));  // modify fails
    EXPECT_TRUE(tray.icon->SetIconAndTip(SomeIcon(), QString("d")));
    ASSERT_EQ(tray.log->calls.size(), 4u);
    const TrayCall calls[] = {TrayCall::kAdd, TrayCall::kAdd, TrayCall::kModify, TrayCall::kAdd};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(tray.log->calls[i].call, calls[i]) << i;
    // A missing icon artwork removes the icon.
    EXPECT_TRUE(tray.icon->SetIcon(99999));
    EXPECT_EQ(tray.log->calls.back().call, TrayCall::kDelete);
    EXPECT_FALSE(tray.icon->IsShown());
}

TEST(CTrayIcon, TextsAreCutToTheirFields) {
    struct Case {
        int tipLength, textLength, titleLength;
        int tipKept, textKept, titleKept;
    };
    const Case cases[] = {
        {200, 300, 100, 127, 255, 63},
        {127, 255, 63, 127, 255, 63},
        {5, 6, 7, 5, 6, 7},
    };
    for (const Case& c : cases) {
        Tray tray;
        EXPECT_TRUE(tray.icon->SetIconAndTip(SomeIcon(), QString(c.tipLength, QChar(u'提'))));
        const QString text(c.textLength, 'x'), title(c.titleLength, 'y');
        tray.icon->ShowBalloon(&text, 10, &title, kTrayInfo);
        ASSERT_EQ(tray.log->calls.size(), 2u);
        EXPECT_EQ(tray.log->calls[0].record.tip, QString(c.tipKept, QChar(u'提')));
        const TrayRecord& balloon = tray.log->calls[1].record;
        EXPECT_EQ(tray.log->calls[1].call, TrayCall::kModify);
        EXPECT_EQ(balloon.flags, kTrayFlagInfo);
        EXPECT_EQ(balloon.info, QString(c.textKept, 'x'));
        EXPECT_EQ(balloon.infoTitle, QString(c.titleKept, 'y'));
        EXPECT_EQ(balloon.timeoutSeconds, 10);
        EXPECT_EQ(balloon.infoFlags, static_cast<unsigned>(kTrayInfo));
    }
    // A null title is an empty one.
    Tray tray;
    const QString text = "only text";
    tray.icon->ShowBalloon(&text, 10, nullptr, kTrayInfo);
    EXPECT_EQ(tray.log->calls.back().record.infoTitle, "");
    EXPECT_EQ(tray.log->calls.back().record.info, "only text");
}

}  // namespace
