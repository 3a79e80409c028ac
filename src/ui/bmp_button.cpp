#include "ui/bmp_button.h"

#include <QPainter>

#include "ui/artwork.h"

CBmpButton::CBmpButton(QWidget* parent) : QPushButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
}

bool CBmpButton::SetBitmap(int bitmapId, bool resize) {
    const QImage bitmap = LoadArtworkImage(ArtworkKind::kBitmap, bitmapId);
    SetBitmap(bitmap, resize);
    return !bitmap.isNull();
}

void CBmpButton::SetBitmap(const QImage& bitmap, bool resizeToBand) {
    bitmap_ = bitmap;
    bandHeight_ = bitmap.height() / 4;
    if (resizeToBand && !bitmap_.isNull()) resize(bitmap_.width(), bandHeight_);
    update();
}

CBmpButton::Band CBmpButton::BandFor(bool enabled, bool hover, bool pressed) {
    if (!enabled) return kBandDisabled;
    if (hover && pressed) return kBandPressed;
    if (hover) return kBandHover;
    return kBandNormal;
}

CBmpButton::Band CBmpButton::CurrentBand() const {
    return BandFor(isEnabled(), hover_, isDown());
}

void CBmpButton::paintEvent(QPaintEvent*) {
    if (bitmap_.isNull() || bandHeight_ <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const QRect band(0, CurrentBand() * bandHeight_, bitmap_.width(), bandHeight_);
    painter.drawImage(rect(), bitmap_, band);
}

void CBmpButton::enterEvent(QEnterEvent* event) {
    hover_ = true;
    update();
    QPushButton::enterEvent(event);
}

void CBmpButton::leaveEvent(QEvent* event) {
    hover_ = false;
    update();
    QPushButton::leaveEvent(event);
}
