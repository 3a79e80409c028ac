// The picture control: GIF fixtures (still, animated, damaged), frame waits, disposal, stopping
// and resuming, several controls at once, and painting into a paint rectangle.
#include "ui/picture_ex.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>
#include <QTimer>

#include <memory>

#include "gif_fixture.h"
#include "ui_wait.h"

namespace {

using uitest::FixtureFrame;
using uitest::MakeGif;
using uitest::WaitUntil;

const std::vector<QColor> kPalette = {Qt::white, Qt::red, Qt::green, Qt::blue};
constexpr int kWhite = 0, kRed = 1, kGreen = 2, kBlue = 3;

// Three full-screen frames, red, green and blue, with the delays given (-1: no control block).
QByteArray ThreeFrames(int d0, int d1, int d2) {
    const QRect all(0, 0, 8, 8);
    return MakeGif({8, 8}, kPalette, kWhite,
                   {FixtureFrame{all, {kRed}, d0}, FixtureFrame{all, {kGreen}, d1}, FixtureFrame{all, {kBlue}, d2}});
}

QTimer* FrameTimer(CPictureEx& picture) {
    return picture.findChild<QTimer*>();
}

QColor CanvasAt(const CPictureEx& picture, int x, int y) {
    return picture.GetCanvas().pixelColor(x, y);
}

TEST(PictureEx, LoadsWellFormedDataAndRefusesEverythingDamaged) {
    const QByteArray animated = ThreeFrames(3, 10, -1);
    ASSERT_FALSE(animated.isEmpty());
    QImage bitmap(5, 3, QImage::Format_RGB32);
    bitmap.fill(Qt::blue);
    QByteArray bmp;
    QBuffer buffer(&bmp);
    buffer.open(QIODevice::WriteOnly);
    bitmap.save(&buffer, "BMP");

    const struct {
        const char* name;
        QByteArray data;
        bool loads;
        int frames;
        QSize size;
    } cases[] = {
        {"one frame", MakeGif({6, 4}, kPalette, kWhite, {FixtureFrame{{0, 0, 6, 4}, {kRed}, 0}}), true, 0, {6, 4}},
        {"three frames", animated, true, 3, {8, 8}},
        {"bitmap", bmp, true, 0, {5, 3}},
        {"no image", uitest::GifWithoutImages(), false, 0, {}},
        {"index past its colour table", uitest::GifWithIndexPastItsTable(), false, 0, {}},
        {"GIF and nothing else", QByteArray("GIF"), false, 0, {}},
        {"not a picture", QByteArray("hello, world"), false, 0, {}},
        {"empty", QByteArray(), false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPictureEx picture;
        EXPECT_EQ(picture.LoadFromMemory(c.data, false), c.loads ? 1 : 0);
        EXPECT_EQ(picture.IsLoaded(), c.loads);
        EXPECT_EQ(picture.GetFrameCount(), c.frames);
        EXPECT_EQ(picture.GetPictureSize(), c.size);
        if (!c.loads) {
            EXPECT_EQ(picture.Draw(), 0);
        }
    }
}

TEST(PictureEx, EveryTruncationOfAnAnimationFailsTheLoadAndLeavesTheControlEmpty) {
    const QByteArray whole = ThreeFrames(3, 10, -1);
    CPictureEx picture;
    for (int n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so a read past them is a read past the allocation.
        const QByteArray cut(whole.constData(), n);
        ASSERT_EQ(picture.LoadFromMemory(cut, true), 0);
        EXPECT_FALSE(picture.IsLoaded());
        EXPECT_FALSE(picture.IsPlaying());
    }
    EXPECT_EQ(picture.LoadFromMemory(whole, false), 1);
}

TEST(PictureEx, AStillPictureIsDrawnOnceWithoutATimer) {
    CPictureEx picture;
    ASSERT_EQ(picture.LoadFromMemory(MakeGif({6, 4}, kPalette, kWhite, {FixtureFrame{{0, 0, 6, 4}, {kRed}, 10}}), true),
              1);
    EXPECT_FALSE(picture.IsAnimation());
    EXPECT_FALSE(picture.IsPlaying());
    EXPECT_EQ(CanvasAt(picture, 5, 3), QColor(Qt::red));
    EXPECT_EQ(picture.size(), QSize(6, 4));  // resized to the picture without a paint rectangle
}

TEST(PictureEx, EachFrameWaitsItsDelayTimesTenMillisecondsOrFiftyBelowFiveOrWithoutADelay) {
    const struct {
        int delay;
        int waitMs;
    } cases[] = {{-1, 50}, {0, 50}, {3, 50}, {4, 50}, {5, 50}, {10, 100}, {250, 2500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        CPictureEx picture;
        ASSERT_EQ(picture.LoadFromMemory(ThreeFrames(c.delay, 0, 0), true), 1);
        ASSERT_TRUE(FrameTimer(picture)->isActive());
        EXPECT_EQ(FrameTimer(picture)->interval(), c.waitMs);
    }
    // And the frames step on: delays 3, 10 and none show red, green, blue in turn.
    CPictureEx picture;
    ASSERT_EQ(picture.LoadFromMemory(ThreeFrames(3, 10, -1), true), 1);
    EXPECT_EQ(CanvasAt(picture, 0, 0), QColor(Qt::red));
    ASSERT_TRUE(WaitUntil([&] { return picture.GetCurrentFrame() == 1; }));
    EXPECT_EQ(FrameTimer(picture)->interval(), 100);
    EXPECT_EQ(CanvasAt(picture, 0, 0), QColor(Qt::green));
    ASSERT_TRUE(WaitUntil([&] { return picture.GetCurrentFrame() == 2; }));
    EXPECT_EQ(FrameTimer(picture)->interval(), 50);
    EXPECT_EQ(CanvasAt(picture, 0, 0), QColor(Qt::blue));
    ASSERT_TRUE(WaitUntil([&] { return picture.GetCurrentFrame() == 0; }));
}

TEST(PictureEx, RestoreToPreviousUndoesAFrameAndEachRoundStartsOnTheBackground) {
    // Background index green.  Frame 0: red left half; frame 1: a blue square over it that goes
    // again (disposal 3); frame 2: one white pixel at the far corner.
    std::vector<uint8_t> leftRed(8 * 8, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) leftRed[y * 8 + x] = x < 4 ? kRed : kWhite;
    const int transparentWhite = kWhite;
    const QByteArray data =
        MakeGif({8, 8}, kPalette, kGreen,
                {FixtureFrame{{0, 0, 8, 8}, leftRed, 0, 0, transparentWhite},
                 FixtureFrame{{1, 1, 2, 2}, {kBlue}, 0, 3}, FixtureFrame{{7, 7, 1, 1}, {kWhite}, 0}});
    CPictureEx picture;
    ASSERT_EQ(picture.LoadFromMemory(data, false), 1);
    EXPECT_EQ(picture.GetBkColor(), QColor(Qt::green));
    ASSERT_EQ(picture.Draw(), 1);
    EXPECT_EQ(CanvasAt(picture, 1, 1), QColor(Qt::red));
    ASSERT_TRUE(WaitUntil([&] { return picture.GetCurrentFrame() == 1; }));
    EXPECT_EQ(CanvasAt(picture, 1, 1), QColor(Qt::blue));
    ASSERT_TRUE(WaitUntil([&] { return picture.GetCurrentFrame() == 2; }));
    EXPECT_EQ(CanvasAt(picture, 1, 1), QColor(Qt::red));  // put back
    EXPECT_EQ(CanvasAt(picture, 7, 7), QColor(Qt::white));
    ASSERT_TRUE(WaitUntil([&] { return picture.GetCurrentFrame() == 0; }));
    // The new round starts on the background: frame 0's transparent half shows it.
    EXPECT_EQ(CanvasAt(picture, 6, 6), QColor(Qt::green));
    EXPECT_EQ(CanvasAt(picture, 7, 7), QColor(Qt::green));
    EXPECT_EQ(CanvasAt(picture, 1, 1), QColor(Qt::red));
}

TEST(PictureEx, DrawAfterStopResumesAtTheFrameItStoppedOn) {
    CPictureEx picture;
    ASSERT_EQ(picture.LoadFromMemory(ThreeFrames(0, 0, 0), true), 1);
    ASSERT_TRUE(WaitUntil([&] { return picture.GetCurrentFrame() == 1; }));
    picture.Stop();
    EXPECT_FALSE(picture.IsPlaying());
    // Nothing moves while stopped: a second control runs two frames meanwhile.
    CPictureEx other;
    ASSERT_EQ(other.LoadFromMemory(ThreeFrames(0, 0, 0), true), 1);
    ASSERT_TRUE(WaitUntil([&] { return other.GetCurrentFrame() == 2; }));
    EXPECT_EQ(picture.GetCurrentFrame(), 1);
    EXPECT_EQ(CanvasAt(picture, 0, 0), QColor(Qt::green));

    ASSERT_EQ(picture.Draw(), 1);
    EXPECT_TRUE(picture.IsPlaying());
    EXPECT_EQ(picture.GetCurrentFrame(), 1);
    EXPECT_EQ(CanvasAt(picture, 0, 0), QColor(Qt::green));
    ASSERT_TRUE(WaitUntil([&] { return picture.GetCurrentFrame() == 2; }));
}

TEST(PictureEx, StoppingOneControlLeavesTheOthersRunning) {
    std::vector<std::unique_ptr<CPictureEx>> pictures;
    for (int i = 0; i < 3; ++i) {
        pictures.push_back(std::make_unique<CPictureEx>());
        ASSERT_EQ(pictures.back()->LoadFromMemory(ThreeFrames(0, 0, 0), true), 1);
    }
    pictures[1]->Stop();
    int steps0 = 0, steps2 = 0, last0 = 0, last2 = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (pictures[0]->GetCurrentFrame() != last0) ++steps0, last0 = pictures[0]->GetCurrentFrame();
        if (pictures[2]->GetCurrentFrame() != last2) ++steps2, last2 = pictures[2]->GetCurrentFrame();
        return steps0 >= 4 && steps2 >= 4;
    }));
    EXPECT_TRUE(pictures[0]->IsPlaying());
    EXPECT_TRUE(pictures[2]->IsPlaying());
    EXPECT_FALSE(pictures[1]->IsPlaying());
    EXPECT_EQ(pictures[1]->GetCurrentFrame(), 0);
}

TEST(PictureEx, AControlDestroyedWhileAnimatingLeavesNothingBehind) {
    CPictureEx survivor;
    ASSERT_EQ(survivor.LoadFromMemory(ThreeFrames(0, 0, 0), true), 1);
    for (int i = 0; i < 3; ++i) {
        auto doomed = std::make_unique<CPictureEx>();
        ASSERT_EQ(doomed->LoadFromMemory(ThreeFrames(0, 0, 0), true), 1);
        doomed->show();
        ASSERT_TRUE(WaitUntil([&] { return doomed->GetCurrentFrame() == 1; }));
        doomed.reset();  // its frame wait is armed
        const int from = survivor.GetCurrentFrame();
        // The deleted control's wait would have run out by the time the survivor steps twice.
        ASSERT_TRUE(WaitUntil([&] { return survivor.GetCurrentFrame() == (from + 2) % 3; }));
    }
}

TEST(PictureEx, APaintRectangleStretchesThePictureAndKeepsTheControlSize) {
    // 64 x 64 in four coloured quarters.
    QImage quarters(64, 64, QImage::Format_RGB32);
    QPainter painter(&quarters);
    painter.fillRect(0, 0, 32, 32, Qt::red);
    painter.fillRect(32, 0, 32, 32, Qt::green);
    painter.fillRect(0, 32, 32, 32, Qt::blue);
    painter.fillRect(32, 32, 32, 32, Qt::yellow);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    quarters.save(&buffer, "PNG");

    CPictureEx picture;
    picture.resize(200, 150);
    picture.SetPaintRect(QRect(0, 0, 128, 128));
    ASSERT_EQ(picture.LoadFromMemory(png, true), 1);
    EXPECT_EQ(picture.size(), QSize(200, 150));
    const QImage shot = picture.grab().toImage();
    const struct {
        int x, y;
        QColor colour;
    } points[] = {{2, 2, Qt::red}, {125, 2, Qt::green}, {2, 125, Qt::blue}, {125, 125, Qt::yellow}, {66, 66, Qt::yellow}};
    for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        EXPECT_EQ(shot.pixelColor(p.x, p.y), p.colour);
    }
    EXPECT_NE(shot.pixelColor(150, 140), QColor(Qt::yellow));

    // Without one the control takes the picture's size and paints it as it is.
    CPictureEx plain;
    plain.resize(200, 150);
    ASSERT_EQ(plain.LoadFromMemory(png, true), 1);
    EXPECT_EQ(plain.size(), QSize(64, 64));
    EXPECT_EQ(plain.grab().toImage().pixelColor(40, 10), QColor(Qt::green));
}

TEST(PictureEx, BackgroundColourCountsOnlyWhenLoadedAndUnLoadEmptiesTheControl) {
    CPictureEx picture;
    picture.SetBkColor(Qt::blue);  // nothing loaded: no effect
    ASSERT_EQ(picture.LoadFromMemory(ThreeFrames(0, 0, 0), false), 1);
    EXPECT_EQ(picture.GetBkColor(), QColor(Qt::white));  // the table's entry at index 0
    picture.SetBkColor(Qt::magenta);
    EXPECT_EQ(CanvasAt(picture, 4, 4), QColor(Qt::magenta));
    ASSERT_EQ(picture.Draw(), 1);
    picture.UnLoad();
    EXPECT_FALSE(picture.IsLoaded());
    EXPECT_FALSE(picture.IsPlaying());
    EXPECT_EQ(picture.GetFrameCount(), 0);
    EXPECT_EQ(picture.GetCurrentFrame(), 0);
    EXPECT_EQ(picture.GetBkColor(), QColor(Qt::white));
    EXPECT_EQ(picture.Draw(), 0);
}

}  // namespace
