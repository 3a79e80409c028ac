// A push button whose face is one of four equal horizontal bands of a bitmap, top to bottom:
// normal, hover, pressed, disabled.  No text; the hand cursor.
#pragma once

#include <QImage>
#include <QPushButton>

class CBmpButton : public QPushButton {
    Q_OBJECT

public:
    enum Band { kBandNormal = 0, kBandHover = 1, kBandPressed = 2, kBandDisabled = 3 };

    explicit CBmpButton(QWidget* parent = nullptr);

    // The artwork bitmap of that id; with resize the button takes the band's size.  False (and no
    // face) when the bitmap is missing.
    bool SetBitmap(int bitmapId, bool resize);
    void SetBitmap(const QImage& bitmap, bool resize);

    // The band shown for that state.
    static Band BandFor(bool enabled, bool hover, bool pressed);
    Band CurrentBand() const;
    QSize BandSize() const { return QSize(bitmap_.width(), bandHeight_); }
    bool IsHover() const { return hover_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QImage bitmap_;
    int bandHeight_ = 0;
    bool hover_ = false;
};
