#include "ui/skin_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <string>
#include <vector>

#include "proxy/socket_util.h"
#include "skin_fixture.h"

using skintest::Grab;
using skintest::SkinTest;
using skintest::SysCellColor;
using Command = CSkinDialog::SystemCommand;

namespace {

constexpr Qt::WindowFlags kAllButtons =
    Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

// The fixture skin around a 300 x 200 client: 308 x 234, slots 0..2 at x 269, 240, 211, y 5, 28 x 20.
const QPoint kSlot[3] = {{282, 15}, {253, 15}, {224, 15}};
const QPoint kCaption{100, 15};
const QPoint kClient{150, 100};

SkinFrameGeometry FixtureGeometry(bool min, bool max, bool close) {
    SkinFrameGeometry g;
    g.window = QSize(308, 234);
    g.titleHeight = 30;
    g.borderWidth = 4;
    g.bottomHeight = 4;
    g.titleRightWidth = 10;
    g.cellWidth = 28;
    g.cellHeight = 20;
    g.buttonTop = 5;
    g.buttonOffset[0] = 39;
    g.buttonOffset[1] = 68;
    g.buttonOffset[2] = 97;
    g.hasMinimize = min;
    g.hasMaximize = max;
    g.hasClose = close;
    return g;
}

TEST(SkinHitTest, Table) {
    struct Case {
        bool min, max, close;
        QPoint point;
        SkinHit hit;
    };
    const Case cases[] = {
        {false, false, true, kCaption, SkinHit::kCaption},
        {false, false, true, kClient, SkinHit::kClient},
        {false, false, true, {1, 100}, SkinHit::kBorder},
        {false, false, true, {306, 100}, SkinHit::kBorder},
        {false, false, true, {150, 232}, SkinHit::kBorder},
        {false, false, true, {0, 29}, SkinHit::kCaption},
        {false, false, true, {4, 30}, SkinHit::kClient},
        {false, false, true, {308, 15}, SkinHit::kNowhere},
        {false, false, true, {-1, 15}, SkinHit::kNowhere},
        {false, false, true, {150, 234}, SkinHit::kNowhere},
        // The close slot's edges.
        {false, false, true, {269, 5}, SkinHit::kClose},
        {false, false, true, {296, 24}, SkinHit::kClose},
        {false, false, true, {268, 15}, SkinHit::kCaption},
        {false, false, true, {297, 15}, SkinHit::kCaption},
        {false, false, true, {282, 4}, SkinHit::kCaption},
        {false, false, true, {282, 25}, SkinHit::kCaption},
        // Buttons the window does not have are caption.
        {false, false, false, kSlot[0], SkinHit::kCaption},
        {false, false, true, kSlot[1], SkinHit::kCaption},
        {true, true, true, kSlot[0], SkinHit::kClose},
        {true, true, true, kSlot[1], SkinHit::kMaxButton},
        {true, true, true, kSlot[2], SkinHit::kMinButton},
        // Without a maximise button the minimise button moves next to the close button.
        {true, false, true, kSlot[1], SkinHit::kMinButton},
        {true, false, true, kSlot[2], SkinHit::kCaption},
        {false, true, true, kSlot[2], SkinHit::kCaption},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SkinHitTest(FixtureGeometry(c.min, c.max, c.close), c.point), c.hit)
            << c.min << c.max << c.close << " at " << c.point.x() << "," << c.point.y();
    }
}

TEST(SkinWindowMask, Corners) {
    struct Case {
        int cornerWidth, cornerHeight;
        QPoint point;
        bool inside;
    };
    const Case cases[] = {
        // 8 x 8 corners cut two pixels of the first row and one of the second.
        {8, 8, {0, 0}, false},
        {8, 8, {1, 0}, false},
        {8, 8, {2, 0}, true},
        {8, 8, {0, 1}, false},
        {8, 8, {1, 1}, true},
        {8, 8, {0, 2}, true},
        {8, 8, {99, 0}, false},
        {8, 8, {97, 0}, true},
        {8, 8, {0, 49}, false},
        {8, 8, {99, 49}, false},
        {8, 8, {98, 48}, true},
        {8, 8, {50, 25}, true},
        {8, 8, {100, 25}, false},
        // A zero measure gives square corners.
        {6, 0, {0, 0}, true},
        {6, 0, {99, 49}, true},
        {0, 6, {0, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SkinWindowMask(QSize(100, 50), c.cornerWidth, c.cornerHeight).contains(c.point), c.inside)
            << c.cornerWidth << "x" << c.cornerHeight << " at " << c.point.x() << "," << c.point.y();
    }
}

void SendMouse(QWidget& widget, QEvent::Type type, const QPoint& local, Qt::MouseButtons buttons,
               Qt::MouseButton button = Qt::NoButton) {
    QMouseEvent event(type, QPointF(local), QPointF(widget.mapToGlobal(local)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

void Press(QWidget& w, const QPoint& p) {
    SendMouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
}
void Release(QWidget& w, const QPoint& p) {
    SendMouse(w, QEvent::MouseButtonRelease, p, Qt::NoButton, Qt::LeftButton);
}
void Move(QWidget& w, const QPoint& p, Qt::MouseButtons buttons = Qt::NoButton) {
    SendMouse(w, QEvent::MouseMove, p, buttons);
}

class RecordingDialog : public CSkinDialog {
public:
    using CSkinDialog::CSkinDialog;
    std::vector<Command> commands;

protected:
    void OnSysCommand(Command command) override { commands.push_back(command); }
};

using SkinDialogTest = SkinTest;

TEST_F(SkinDialogTest, FrameAroundAClientArea) {
    ASSERT_EQ(LoadFixture(), 1);
    CSkinDialog dialog(nullptr, kAllButtons);
    ASSERT_TRUE(dialog.IsSkinned());
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    dialog.ResizeClient(QSize(300, 200));
    EXPECT_EQ(dialog.size(), QSize(308, 234));
    EXPECT_EQ(dialog.ClientSize(), QSize(300, 200));
    EXPECT_EQ(dialog.contentsRect(), QRect(4, 30, 300, 200));
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_EQ(dialog.GetSystemButtonRect(slot), QRect(kSlot[slot] - QPoint(13, 10), QSize(28, 20))) << slot;

    const QImage image = Grab(dialog);
    ASSERT_EQ(image.size(), QSize(308, 234));
    struct Pixel {
        QPoint at;
        QRgb colour;
    };
    const Pixel pixels[] = {
        {{2, 2}, skintest::TitleColor(0)},      {{150, 2}, skintest::TitleColor(1)},
        {{305, 2}, skintest::TitleColor(2)},    {{1, 100}, skintest::SideColor(0)},
        {{306, 100}, skintest::SideColor(1)},   {{1, 232}, skintest::BottomColor(0)},
        {{150, 232}, skintest::BottomColor(1)}, {{306, 232}, skintest::BottomColor(2)},
        {kClient, skintest::BackgroundColor()}, {kSlot[0], SysCellColor(3, 0)},
        {kSlot[1], SysCellColor(1, 0)},         {kSlot[2], SysCellColor(0, 0)},
    };
    for (const Pixel& p : pixels) EXPECT_EQ(image.pixel(p.at), p.colour) << p.at.x() << "," << p.at.y();
}

TEST_F(SkinDialogTest, SystemButtonLooks) {
    ASSERT_EQ(LoadFixture(), 1);
    enum class Step { kMoveTo, kPress, kLeave, kMaximise };
    struct Case {
        const char* name;
        std::vector<std::pair<Step, QPoint>> steps;
        int cells[3][2];  // column, row shown in slots 0, 1, 2
    };
    const Case cases[] = {
        {"normal", {}, {{3, 0}, {1, 0}, {0, 0}}},
        {"hover close", {{Step::kMoveTo, kSlot[0]}}, {{3, 1}, {1, 0}, {0, 0}}},
        {"hover minimise", {{Step::kMoveTo, kSlot[2]}}, {{3, 0}, {1, 0}, {0, 1}}},
        {"press close", {{Step::kMoveTo, kSlot[0]}, {Step::kPress, kSlot[0]}}, {{3, 2}, {1, 0}, {0, 0}}},
        // Pressed but no longer over the button: the normal look.
        {"press close, move off", {{Step::kPress, kSlot[0]}, {Step::kMoveTo, kCaption}}, {{3, 0}, {1, 0}, {0, 0}}},
        {"press close, move off and back",
         {{Step::kPress, kSlot[0]}, {Step::kMoveTo, kCaption}, {Step::kMoveTo, kSlot[0]}},
         {{3, 2}, {1, 0}, {0, 0}}},
        {"hover then caption", {{Step::kMoveTo, kSlot[1]}, {Step::kMoveTo, kCaption}}, {{3, 0}, {1, 0}, {0, 0}}},
        // The cursor leaves the window over a button: no hover look left behind.
        {"hover then leave", {{Step::kMoveTo, kSlot[0]}, {Step::kLeave, {}}}, {{3, 0}, {1, 0}, {0, 0}}},
        {"maximised shows restore", {{Step::kMaximise, {}}}, {{3, 0}, {2, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSkinDialog dialog(nullptr, kAllButtons);
        dialog.ResizeClient(QSize(300, 200));
        bool pressed = false;
        for (const auto& [step, at] : c.steps) {
            switch (step) {
            case Step::kMoveTo: Move(dialog, at, pressed ? Qt::LeftButton : Qt::NoButton); break;
            case Step::kPress:
                Press(dialog, at);
                pressed = true;
                break;
            case Step::kLeave: {
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(&dialog, &leave);
                break;
            }
            case Step::kMaximise: dialog.setWindowState(Qt::WindowMaximized); break;
            }
        }
        const QImage image = Grab(dialog);
        for (int slot = 0; slot < 3; ++slot) {
            const QPoint centre = dialog.GetSystemButtonRect(slot).center();
            EXPECT_EQ(image.pixel(centre), SysCellColor(c.cells[slot][0], c.cells[slot][1])) << "slot " << slot;
        }
    }
}

TEST_F(SkinDialogTest, ButtonsActOnPressAndReleaseOverTheSameButton) {
    ASSERT_EQ(LoadFixture(), 1);
    struct Case {
        const char* name;
        Qt::WindowFlags frame;
        QPoint press, release;
        bool maximised;
        std::vector<Command> commands;
    };
    const Qt::WindowFlags minClose = Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
    const Case cases[] = {
        {"close", kAllButtons, kSlot[0], kSlot[0], false, {Command::kClose}},
        {"maximise", kAllButtons, kSlot[1], kSlot[1], false, {Command::kMaximize}},
        {"restore", kAllButtons, kSlot[1], kSlot[1], true, {Command::kRestore}},
        {"minimise", kAllButtons, kSlot[2], kSlot[2], false, {Command::kMinimize}},
        {"minimise beside close", minClose, kSlot[1], kSlot[1], false, {Command::kMinimize}},
        {"press on caption, release on close", kAllButtons, kCaption, kSlot[0], false, {}},
        {"press in client, release on close", kAllButtons, kClient, kSlot[0], false, {}},
        {"press on close, release on caption", kAllButtons, kSlot[0], kCaption, false, {}},
        {"press on minimise, release on close", kAllButtons, kSlot[2], kSlot[0], false, {}},
        {"press on close, release outside", kAllButtons, kSlot[0], {400, 15}, false, {}},
        {"close-only window, maximise slot",
         Qt::WindowTitleHint | Qt::WindowCloseButtonHint,
         kSlot[1],
         kSlot[1],
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDialog dialog(nullptr, c.frame);
        dialog.ResizeClient(QSize(300, 200));
        if (c.maximised) {
            dialog.setWindowState(Qt::WindowMaximized);
        }
        Press(dialog, c.press);
        Move(dialog, c.release, Qt::LeftButton);
        Release(dialog, c.release);
        EXPECT_EQ(dialog.commands, c.commands);
    }
}

TEST_F(SkinDialogTest, CaptionDoubleClickTogglesOnlyWithAMaximiseButton) {
    ASSERT_EQ(LoadFixture(), 1);
    struct Case {
        Qt::WindowFlags frame;
        bool maximised;
        std::vector<Command> commands;
    };
    const Case cases[] = {
        {kAllButtons, false, {Command::kMaximize}},
        {kAllButtons, true, {Command::kRestore}},
        {Qt::WindowTitleHint | Qt::WindowCloseButtonHint, false, {}},
    };
    for (const Case& c : cases) {
        RecordingDialog dialog(nullptr, c.frame);
        dialog.ResizeClient(QSize(300, 200));
        if (c.maximised) {
            dialog.setWindowState(Qt::WindowMaximized);
        }
        SendMouse(dialog, QEvent::MouseButtonDblClick, kCaption, Qt::LeftButton, Qt::LeftButton);
        EXPECT_EQ(dialog.commands, c.commands) << c.maximised;
    }
}

TEST_F(SkinDialogTest, CloseButtonRejectsTheDialog) {
    ASSERT_EQ(LoadFixture(), 1);
    CSkinDialog dialog(nullptr, kAllButtons);
    dialog.ResizeClient(QSize(300, 200));
    dialog.show();
    ASSERT_TRUE(dialog.isVisible());
    Press(dialog, kSlot[0]);
    Release(dialog, kSlot[0]);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(SkinDialogTest, CaptionDragMovesTheWindowByTheDrag) {
    ASSERT_EQ(LoadFixture(), 1);
    CSkinDialog dialog(nullptr, kAllButtons);
    dialog.ResizeClient(QSize(300, 200));
    dialog.move(100, 100);
    dialog.show();
    ASSERT_EQ(dialog.pos(), QPoint(100, 100));

    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButtons buttons, Qt::MouseButton button) {
        QMouseEvent event(type, QPointF(global - dialog.pos()), QPointF(global), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &event);
    };
    const QPoint start = dialog.pos() + kCaption;
    send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, start + QPoint(10, 5), Qt::LeftButton, Qt::NoButton);
    send(QEvent::MouseMove, start + QPoint(30, -20), Qt::LeftButton, Qt::NoButton);
    send(QEvent::MouseButtonRelease, start + QPoint(30, -20), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(dialog.pos(), QPoint(130, 80));
    // After the release, moves do not drag.
    send(QEvent::MouseMove, start + QPoint(60, 60), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(dialog.pos(), QPoint(130, 80));

    // A drag that starts in the client area or on a button does not move the window.
    for (QPoint from : {kClient, kSlot[0]}) {
        const QPoint global = dialog.pos() + from;
        send(QEvent::MouseButtonPress, global, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, global + QPoint(40, 40), Qt::LeftButton, Qt::NoButton);
        send(QEvent::MouseButtonRelease, global + QPoint(40, 40), Qt::NoButton, Qt::LeftButton);
        EXPECT_EQ(dialog.pos(), QPoint(130, 80));
    }
}

TEST_F(SkinDialogTest, MaskFollowsTheSize) {
    ASSERT_EQ(LoadFixture(), 1);
    CSkinDialog dialog(nullptr, kAllButtons);
    dialog.ResizeClient(QSize(300, 200));
    dialog.show();
    for (const QSize size : {QSize(308, 234), QSize(420, 330)}) {
        dialog.resize(size);
        const QRegion mask = dialog.mask();
        const int r = size.width() - 1;
        const int b = size.height() - 1;
        for (QPoint corner : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b), QPoint(1, 0), QPoint(r, 1)})
            EXPECT_FALSE(mask.contains(corner)) << size.width() << ": " << corner.x() << "," << corner.y();
        for (QPoint edge : {QPoint(r / 2, 0), QPoint(0, b / 2), QPoint(r, b / 2), QPoint(r / 2, b), QPoint(2, 0)})
            EXPECT_TRUE(mask.contains(edge)) << size.width() << ": " << edge.x() << "," << edge.y();
    }
}

// A window that is not skinned keeps the native frame and the client size it was given.
TEST_F(SkinDialogTest, UnskinnedKeepsItsClientSize) {
    struct Case {
        const char* name;
        bool loadSkin;
        Qt::WindowFlags frame;
    };
    const Case cases[] = {
        {"no skin", false, kAllButtons},
        {"no caption", true, Qt::WindowCloseButtonHint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_skin = SkinState();
        if (c.loadSkin) {
            ASSERT_EQ(LoadFixture(), 1);
        }
        CSkinDialog dialog(nullptr, c.frame);
        EXPECT_FALSE(dialog.IsSkinned());
        EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
        dialog.ResizeClient(QSize(300, 200));
        dialog.show();
        EXPECT_EQ(dialog.size(), QSize(300, 200));
        EXPECT_EQ(dialog.ClientSize(), QSize(300, 200));
        EXPECT_TRUE(dialog.mask().isEmpty());
        // No frame of ours is hit or pressed.
        EXPECT_EQ(dialog.HitTest(QPoint(282, 15)), SkinHit::kClient);
    }
}

TEST(ResolveDomainToIp, HostCacheThenResolver) {
    DnsCacheClear();
    DnsCacheStore("cached.test", "10.1.2.3");
    EXPECT_EQ(CSkinDialog::ResolveDomainToIp("cached.test"), "10.1.2.3");
    // /etc/hosts answers for localhost; the answer is cached.
    EXPECT_EQ(CSkinDialog::ResolveDomainToIp("localhost"), "127.0.0.1");
    std::string cached;
    EXPECT_EQ(DnsCacheLookup("localhost", cached), 1);
    EXPECT_EQ(cached, "127.0.0.1");
    // A stale entry is not used and is replaced.
    DnsCacheClear();
    DnsCacheStoreAt("localhost", "10.9.9.9", 0);
    EXPECT_EQ(CSkinDialog::ResolveDomainToIp("localhost"), "127.0.0.1");
    EXPECT_EQ(DnsCacheLookup("localhost", cached), 1);
    EXPECT_EQ(cached, "127.0.0.1");
    EXPECT_EQ(CSkinDialog::ResolveDomainToIp(""), "");
    DnsCacheClear();
}

}  // namespace
