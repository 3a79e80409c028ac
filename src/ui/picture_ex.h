// A static picture: an animated or still GIF, or a bitmap/JPEG/PNG, drawn into a canvas of the
// picture's size and painted (optionally stretched into a paint rectangle).  An animation steps
// on a timer of the GUI thread: no thread, nothing shared between controls.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <vector>

#include "ui/gif_decode.h"

class CPictureEx : public QWidget {
    Q_OBJECT

public:
    explicit CPictureEx(QWidget* parent = nullptr);
    ~CPictureEx() override;

    // LoadResource(id, "GIF", draw).
    int Load(int gifId, bool draw = true);
    // The artwork of that id: type "GIF" is res/gif_<id>.gif, "BITMAP" res/bitmap_<id>.bmp.
    // 0 when it is missing or does not load.
    int LoadResource(int id, const char* type, bool draw);
    // GIF data (animated when it holds more than one image), else anything QImage reads.
    // 1 when loaded; 0 leaves the control empty.  With draw set the picture is started.
    int LoadFromMemory(const QByteArray& data, bool draw);
    int LoadBitmapResource(int bitmapId, bool draw);
    // 0 when nothing is loaded.  Starts an animation (resuming at the frame it was stopped on),
    // or renders the still picture into the canvas.
    int Draw();
    void Stop();
    // When loaded: the colour disposal and each new round of the animation fill with; fills the
    // whole canvas at once.
    void SetBkColor(const QColor& colour);
    // Painting stretches the canvas to the rectangle's width and height and loading no longer
    // resizes the control.  Kept over loads.
    void SetPaintRect(const QRect& rect);
    void UnLoad();

    bool IsLoaded() const { return loaded_; }
    bool IsAnimation() const { return frames_.size() > 1; }
    bool IsPlaying() const { return timer_->isActive(); }
    int GetCurrentFrame() const { return currentFrame_; }
    int GetFrameCount() const { return static_cast<int>(frames_.size()); }
    QSize GetPictureSize() const { return pictureSize_; }
    QColor GetBkColor() const { return background_; }
    const QImage& GetCanvas() const { return canvas_; }
    // How long a frame stays: delay x 10 ms for a delay of 5 or more, else (a missing graphic
    // control block too) 50 ms.
    static int FrameWaitMs(int delay);

    // The paint rectangle's size when one is set, else the picture's: what a layout gives it.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ShowFrame();
    void NextFrame();
    void FillRect(const QRect& rect, const QColor& colour);
    bool PrepareCanvas();

    QRect paintRect_;
    bool hasPaintRect_ = false;
    QSize pictureSize_;
    QColor background_{255, 255, 255};
    int currentFrame_ = 0;
    QImage canvas_;
    QImage saved_;  // the canvas under a frame of disposal 3 while it shows
    bool hasSaved_ = false;
    QImage single_;
    std::vector<GifFrame> frames_;
    bool loaded_ = false;
    QTimer* timer_;  // a child: the frame wait it is armed with can be read back
};
