// The bitmap button: which band shows in which state, and how a band fills the button.
#include "ui/bmp_button.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

const QColor kBandColours[4] = {QColor(200, 0, 0), QColor(0, 200, 0), QColor(0, 0, 200), QColor(90, 90, 90)};

// 96 x 96: four bands of 24, each its own colour.
QImage FourBands() {
    QImage image(96, 96, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int i = 0; i < 4; ++i) painter.fillRect(0, i * 24, 96, 24, kBandColours[i]);
    return image;
}

void Send(QWidget& w, QEvent::Type type) {
    const QPointF at(10, 10);
    if (type == QEvent::Enter) {
        QEnterEvent e(at, at, w.mapToGlobal(at));
        QCoreApplication::sendEvent(&w, &e);
    } else if (type == QEvent::Leave) {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(&w, &e);
    } else {
        const bool press = type == QEvent::MouseButtonPress;
        QMouseEvent e(type, at, w.mapToGlobal(at), Qt::LeftButton, press ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &e);
    }
}

QColor Shown(CBmpButton& button) {
    return button.grab().toImage().pixelColor(button.width() / 2, button.height() / 2);
}

TEST(BmpButton, ShowsTheBandOfItsMouseState) {
    const struct {
        const char* name;
        bool enabled;
        std::vector<QEvent::Type> events;
        int band;
    } cases[] = {
        {"untouched", true, {}, 0},
        {"cursor over it", true, {QEvent::Enter}, 1},
        {"held down on it", true, {QEvent::Enter, QEvent::MouseButtonPress}, 2},
        {"held down, cursor gone", true, {QEvent::Enter, QEvent::MouseButtonPress, QEvent::Leave}, 0},
        {"released", true, {QEvent::Enter, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}, 1},
        {"left", true, {QEvent::Enter, QEvent::Leave}, 0},
        {"disabled", false, {}, 3},
        {"disabled, cursor over it", false, {QEvent::Enter}, 3},
        {"disabled, held down", false, {QEvent::Enter, QEvent::MouseButtonPress}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CBmpButton button;
        button.SetBitmap(FourBands(), true);
        button.setEnabled(c.enabled);
        for (QEvent::Type type : c.events) Send(button, type);
        EXPECT_EQ(button.CurrentBand(), c.band);
        EXPECT_EQ(Shown(button), kBandColours[c.band]);
    }
}

TEST(BmpButton, TheWholeBandIsStretchedToTheButton) {
    // Band 0 is red on its left half, blue on its right.
    QImage image = FourBands();
    QPainter(&image).fillRect(48, 0, 48, 24, Qt::blue);
    CBmpButton button;
    button.resize(30, 30);
    button.SetBitmap(image, false);
    EXPECT_EQ(button.size(), QSize(30, 30));
    EXPECT_EQ(button.BandSize(), QSize(96, 24));
    button.resize(48, 48);
    const QImage shot = button.grab().toImage();
    EXPECT_EQ(shot.pixelColor(2, 2), kBandColours[0]);
    EXPECT_EQ(shot.pixelColor(21, 45), kBandColours[0]);
    EXPECT_EQ(shot.pixelColor(27, 2), QColor(Qt::blue));
    EXPECT_EQ(shot.pixelColor(45, 45), QColor(Qt::blue));

    // resize set: the button takes the band's size.
    CBmpButton sized;
    sized.SetBitmap(image, true);
    EXPECT_EQ(sized.size(), QSize(96, 24));
}

TEST(BmpButton, AMissingBitmapLeavesTheFaceEmpty) {
    CBmpButton button;
    EXPECT_FALSE(button.SetBitmap(99999, true));
    EXPECT_EQ(button.BandSize(), QSize(0, 0));
    button.resize(20, 20);
    button.grab();  // paints nothing, and does not fail
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
}

}  // namespace
