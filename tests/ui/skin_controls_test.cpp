#include "ui/skin_controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>

#include <memory>
#include <vector>

#include "skin_fixture.h"

using skintest::ButtonColor;
using skintest::CheckCellColor;
using skintest::Grab;
using skintest::SkinTest;

namespace {

void SendMouse(QWidget& widget, QEvent::Type type, const QPoint& local, Qt::MouseButtons buttons,
               Qt::MouseButton button = Qt::NoButton) {
    QMouseEvent event(type, QPointF(local), QPointF(widget.mapToGlobal(local)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

void Enter(QWidget& widget) {
    const QPointF inside(widget.width() / 2.0, widget.height() / 2.0);
    QEnterEvent event(inside, inside, QPointF(widget.mapToGlobal(inside)));
    QApplication::sendEvent(&widget, &event);
}

void Leave(QWidget& widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&widget, &event);
}

enum class Act { kEnter, kLeave, kPress, kMoveOut, kMoveIn, kRelease, kDisable };

void Apply(QWidget& widget, Act act) {
    const QPoint inside(widget.width() / 2, widget.height() / 2);
    const QPoint outside(-10, widget.height() / 2);
    switch (act) {
    case Act::kEnter: Enter(widget); break;
    case Act::kLeave: Leave(widget); break;
    case Act::kPress: SendMouse(widget, QEvent::MouseButtonPress, inside, Qt::LeftButton, Qt::LeftButton); break;
    case Act::kMoveOut: SendMouse(widget, QEvent::MouseMove, outside, Qt::LeftButton); break;
    case Act::kMoveIn: SendMouse(widget, QEvent::MouseMove, inside, Qt::LeftButton); break;
    case Act::kRelease: SendMouse(widget, QEvent::MouseButtonRelease, inside, Qt::NoButton, Qt::LeftButton); break;
    case Act::kDisable: widget.setEnabled(false); break;
    }
}

using SkinControlsTest = SkinTest;

TEST_F(SkinControlsTest, ButtonRowsFollowTheMouse) {
    ASSERT_EQ(LoadFixture(), 1);
    struct Case {
        const char* name;
        std::vector<Act> acts;
        int row;
    };
    const Case cases[] = {
        {"normal", {}, 0},
        {"hover", {Act::kEnter}, 1},
        {"pressed", {Act::kEnter, Act::kPress}, 2},
        {"pressed and dragged out", {Act::kEnter, Act::kPress, Act::kMoveOut}, 0},
        {"dragged out and back", {Act::kEnter, Act::kPress, Act::kMoveOut, Act::kMoveIn}, 2},
        {"released", {Act::kEnter, Act::kPress, Act::kRelease}, 1},
        {"left", {Act::kEnter, Act::kLeave}, 0},
        {"pressed, then left", {Act::kEnter, Act::kPress, Act::kLeave}, 0},
        {"disabled", {Act::kDisable}, 3},
        {"disabled whatever the mouse does", {Act::kDisable, Act::kEnter, Act::kPress}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSkinButton button(QStringLiteral("OK"));
        button.resize(80, 24);
        for (Act act : c.acts) Apply(button, act);
        EXPECT_EQ(button.StateRow(), c.row);
        const QImage image = Grab(button);
        EXPECT_TRUE(button.DrawsFromSkin());
        // Left part, stretched middle and right part of the row, away from the text.
        EXPECT_EQ(image.pixel(2, 2), ButtonColor(c.row, 0));
        EXPECT_EQ(image.pixel(40, 2), ButtonColor(c.row, 1));
        EXPECT_EQ(image.pixel(77, 21), ButtonColor(c.row, 2));
    }
}

TEST_F(SkinControlsTest, ButtonStillClicks) {
    ASSERT_EQ(LoadFixture(), 1);
    CSkinButton button(QStringLiteral("OK"));
    button.resize(80, 24);
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
    for (Act act : {Act::kEnter, Act::kPress, Act::kRelease}) Apply(button, act);
    EXPECT_EQ(clicks, 1);
    // Released outside: no click.
    for (Act act : {Act::kPress, Act::kMoveOut}) Apply(button, act);
    SendMouse(button, QEvent::MouseButtonRelease, QPoint(-10, 12), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

// Without a usable button group the button is the style's from its first paint on, also when a
// skin is loaded later.
TEST_F(SkinControlsTest, ButtonFallsBackToTheStyle) {
    auto bitmaps = skintest::AllBitmaps();
    bitmaps.erase("button.bmp");
    ASSERT_EQ(LoadFixture(bitmaps), 1);
    ASSERT_EQ(g_skin.buttonUsable, 0);
    CSkinButton button(QStringLiteral("OK"));
    button.resize(80, 24);
    EXPECT_TRUE(button.DrawsFromSkin());
    QImage image = Grab(button);
    EXPECT_FALSE(button.DrawsFromSkin());
    for (int row = 0; row < 4; ++row) EXPECT_NE(image.pixel(40, 2), ButtonColor(row, 1)) << row;

    testsupport::TempDir other;
    skintest::WriteSkin(other.path() + "/s", skintest::AllBitmaps(), skintest::FullIni());
    SetSkinRoot(QString::fromStdString(other.path()).toStdWString().c_str());
    ASSERT_EQ(LoadSkin(L"s"), 1);
    ASSERT_EQ(g_skin.buttonUsable, 1);
    image = Grab(button);
    EXPECT_FALSE(button.DrawsFromSkin());
    EXPECT_NE(image.pixel(40, 2), ButtonColor(0, 1));
}

TEST_F(SkinControlsTest, EditBorderAndBackground) {
    ASSERT_EQ(LoadFixture(), 1);
    struct Case {
        const char* name;
        bool readOnly, disabled, hover;
        QRgb border, background;
    };
    const QRgb readOnlyBorder = qRgb(232, 222, 222);
    const QRgb disabledBackground = qRgb(51, 52, 53);
    const Case cases[] = {
        {"normal", false, false, false, qRgb(11, 12, 13), qRgb(31, 32, 33)},
        {"hover", false, false, true, qRgb(21, 22, 23), qRgb(41, 42, 43)},
        {"read-only", true, false, false, readOnlyBorder, disabledBackground},
        // Hovering does not change a read-only or disabled edit.
        {"read-only, hover", true, false, true, readOnlyBorder, disabledBackground},
        {"disabled", false, true, false, readOnlyBorder, disabledBackground},
        {"disabled, hover", false, true, true, readOnlyBorder, disabledBackground},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSkinEdit edit;
        ASSERT_TRUE(edit.DrawsFromSkin());
        edit.setText(QStringLiteral("text"));
        edit.resize(120, 24);
        edit.setReadOnly(c.readOnly);
        edit.setEnabled(!c.disabled);
        if (c.hover) Enter(edit);
        const QImage image = Grab(edit);
        EXPECT_EQ(image.pixel(60, 0), c.border);
        EXPECT_EQ(image.pixel(60, 23), c.border);
        EXPECT_EQ(image.pixel(0, 12), c.border);
        EXPECT_EQ(image.pixel(3, 12), c.background);
        EXPECT_EQ(image.pixel(117, 3), c.background);
    }
    // Leaving ends the hover look.
    CSkinEdit edit;
    edit.resize(120, 24);
    Enter(edit);
    EXPECT_EQ(Grab(edit).pixel(60, 0), qRgb(21, 22, 23));
    Leave(edit);
    EXPECT_EQ(Grab(edit).pixel(60, 0), qRgb(11, 12, 13));
}

TEST_F(SkinControlsTest, PasswordShowsOneStarPerCharacterWithoutFocus) {
    ASSERT_EQ(LoadFixture(), 1);
    auto make = [](const QString& text, QLineEdit::EchoMode mode) {
        auto edit = std::make_unique<CSkinEdit>();
        edit->resize(120, 24);
        edit->setEchoMode(mode);
        edit->setText(text);
        return edit;
    };
    auto password = make(QStringLiteral("abc"), QLineEdit::Password);
    auto stars = make(QStringLiteral("***"), QLineEdit::Normal);
    auto plain = make(QStringLiteral("abc"), QLineEdit::Normal);
    EXPECT_EQ(password->UnfocusedText(), QStringLiteral("***"));
    EXPECT_EQ(Grab(*password), Grab(*stars));
    EXPECT_NE(Grab(*password), Grab(*plain));
    // Characters, not bytes or UTF-16 units.
    password->setText(QString::fromUtf8("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_EQ(password->UnfocusedText(), QStringLiteral("***"));
    EXPECT_EQ(make(QStringLiteral("x"), QLineEdit::NoEcho)->UnfocusedText(), QString());
}

TEST_F(SkinControlsTest, EditFallsBackToTheStyle) {
    g_skin = SkinState();
    CSkinEdit edit;
    EXPECT_FALSE(edit.DrawsFromSkin());
    EXPECT_TRUE(edit.hasFrame());
    ASSERT_EQ(LoadFixture(), 1);
    CSkinEdit skinned;
    EXPECT_TRUE(skinned.DrawsFromSkin());
    EXPECT_FALSE(skinned.hasFrame());
}

TEST_F(SkinControlsTest, CheckBoxCells) {
    ASSERT_EQ(LoadFixture(), 1);
    struct Case {
        bool checked, hover, down, disabled;
        int cell;
    };
    const Case cases[] = {
        {false, false, false, false, 1}, {false, true, false, false, 2}, {false, false, true, false, 3},
        {false, true, true, false, 3},   {false, false, false, true, 4}, {false, true, true, true, 4},
        {true, false, false, false, 5},  {true, true, false, false, 6},  {true, false, true, false, 7},
        {true, true, true, false, 7},    {true, false, false, true, 8},  {true, true, true, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.checked << c.hover << c.down << c.disabled);
        CSkinCheckBox box(QStringLiteral("Remember"));
        box.resize(100, 20);
        box.SetCheck(c.checked ? 1 : 0);
        if (c.hover) Enter(box);
        box.setDown(c.down);
        box.setEnabled(!c.disabled);
        EXPECT_EQ(box.CellIndex(), c.cell);
        const QImage image = Grab(box);
        EXPECT_TRUE(box.DrawsFromSkin());
        // The cell sits at the left edge, centred vertically: rows 3 to 16.
        EXPECT_EQ(image.pixel(1, 4), CheckCellColor(c.cell));
        EXPECT_EQ(image.pixel(12, 15), CheckCellColor(c.cell));
    }
}

TEST_F(SkinControlsTest, CheckBoxStateAndClicks) {
    ASSERT_EQ(LoadFixture(), 1);
    struct SetCase {
        int value, check;
    };
    for (const SetCase& c : {SetCase{0, 0}, SetCase{1, 1}, SetCase{2, 1}, SetCase{3, 0}, SetCase{-1, 0}}) {
        CSkinCheckBox box;
        box.SetCheck(1);
        box.SetCheck(c.value);
        EXPECT_EQ(box.GetCheck(), c.check) << c.value;
    }

    struct ClickCase {
        CSkinCheckBox::Kind kind;
        QPoint at;  // on the box or on the text beside it
        std::vector<int> checks;
    };
    const ClickCase clicks[] = {
        {CSkinCheckBox::Kind::kCheckBox, {7, 10}, {1, 0}},
        {CSkinCheckBox::Kind::kCheckBox, {80, 10}, {1, 0}},
        {CSkinCheckBox::Kind::kRadio, {7, 10}, {0, 0}},
    };
    for (const ClickCase& c : clicks) {
        CSkinCheckBox box(QStringLiteral("Remember"), nullptr, c.kind);
        box.resize(100, 20);
        int clicked = 0;
        QObject::connect(&box, &QAbstractButton::clicked, [&] { ++clicked; });
        for (int expected : c.checks) {
            SendMouse(box, QEvent::MouseButtonPress, c.at, Qt::LeftButton, Qt::LeftButton);
            SendMouse(box, QEvent::MouseButtonRelease, c.at, Qt::NoButton, Qt::LeftButton);
            EXPECT_EQ(box.GetCheck(), expected) << c.at.x();
        }
        EXPECT_EQ(clicked, 2);
    }
}

TEST_F(SkinControlsTest, CheckBoxFallsBackToTheStyle) {
    auto bitmaps = skintest::AllBitmaps();
    bitmaps.erase("checkbox.bmp");
    ASSERT_EQ(LoadFixture(bitmaps), 1);
    ASSERT_EQ(g_skin.checkBoxUsable, 0);
    CSkinCheckBox box(QStringLiteral("Remember"));
    box.resize(100, 20);
    box.SetCheck(1);
    const QImage image = Grab(box);
    EXPECT_FALSE(box.DrawsFromSkin());
    for (int cell = 1; cell <= 8; ++cell) EXPECT_NE(image.pixel(1, 4), CheckCellColor(cell)) << cell;
    EXPECT_EQ(box.sizeHint(), QCheckBox(QStringLiteral("Remember")).sizeHint());
}

}  // namespace
