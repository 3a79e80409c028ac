#include "ui/picture_ex.h"

#include <QPainter>

#include "ui/artwork.h"

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    // A picture keeps its size in a layout.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &CPictureEx::NextFrame);
}

CPictureEx::~CPictureEx() {
    UnLoad();
}

int CPictureEx::FrameWaitMs(int delay) {
    return delay >= 5 ? delay * 10 : 50;
}

int CPictureEx::Load(int gifId, bool draw) {
    return LoadResource(gifId, "GIF", draw);
}

int CPictureEx::LoadResource(int id, const char* type, bool draw) {
    const QByteArray kind(type ? type : "");
    QByteArray data;
    if (kind.compare("GIF", Qt::CaseInsensitive) == 0) {
        data = ReadArtwork(ArtworkKind::kGif, id);
    } else if (kind.compare("BITMAP", Qt::CaseInsensitive) == 0) {
        data = ReadArtwork(ArtworkKind::kBitmap, id);
    }
    if (data.isEmpty()) {
        UnLoad();
        return 0;
    }
    return LoadFromMemory(data, draw);
}

int CPictureEx::LoadBitmapResource(int bitmapId, bool draw) {
    return LoadResource(bitmapId, "BITMAP", draw);
}

int CPictureEx::LoadFromMemory(const QByteArray& data, bool draw) {
    UnLoad();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const size_t size = static_cast<size_t>(data.size());
    if (LooksLikeGif(bytes, size)) {
        std::optional<GifPicture> gif = DecodeGif(bytes, size);
        if (!gif) return 0;
        pictureSize_ = gif->size;
        if (gif->background.isValid()) background_ = gif->background;
        if (gif->frames.size() == 1) {
            // One image: a still picture of the logical screen's size.
            single_ = QImage(pictureSize_, QImage::Format_ARGB32);
            single_.fill(Qt::transparent);
            QPainter painter(&single_);
            painter.drawImage(gif->frames[0].rect.topLeft(), gif->frames[0].image);
        } else {
            frames_ = std::move(gif->frames);
        }
    } else {
        single_ = QImage::fromData(data);
        if (single_.isNull()) return 0;
        single_ = single_.convertToFormat(QImage::Format_ARGB32);
        pictureSize_ = single_.size();
    }
    if (!PrepareCanvas()) {
        UnLoad();
        return 0;
    }
    if (draw) Draw();
    return 1;
}

QSize CPictureEx::sizeHint() const {
    if (hasPaintRect_ && paintRect_.width() > 0) return paintRect_.size();
    return pictureSize_.isValid() ? pictureSize_ : QSize(0, 0);
}

bool CPictureEx::PrepareCanvas() {
    if (pictureSize_.isEmpty()) return false;
    if (!hasPaintRect_) resize(pictureSize_);
    // A layout that holds the control makes room for the picture.
    updateGeometry();
    canvas_ = QImage(pictureSize_, QImage::Format_ARGB32);
    if (canvas_.isNull()) return false;
    canvas_.fill(palette().color(QPalette::Window));
    loaded_ = true;
    return true;
}

int CPictureEx::Draw() {
    if (!loaded_) return 0;
    if (IsAnimation()) {
        if (timer_->isActive()) return 1;
        // Undo what the frame we stopped on left behind, then show it again.
        const GifFrame& frame = frames_[currentFrame_];
        if (frame.disposal == 2) {
            FillRect(frame.rect, background_);
        } else if (frame.disposal == 3 && hasSaved_) {
            QPainter(&canvas_).drawImage(frame.rect.topLeft(), saved_);
            hasSaved_ = false;
        }
        ShowFrame();
        return 1;
    }
    QPainter painter(&canvas_);
    painter.drawImage(0, 0, single_);
    painter.end();
    update();
    return 1;
}

void CPictureEx::ShowFrame() {
    const GifFrame& frame = frames_[currentFrame_];
    if (frame.disposal == 3) {
        saved_ = canvas_.copy(frame.rect);
        hasSaved_ = true;
    }
    QPainter(&canvas_).drawImage(frame.rect.topLeft(), frame.image);
    update();
    timer_->start(FrameWaitMs(frame.delay));
}

void CPictureEx::NextFrame() {
    if (!loaded_ || !IsAnimation()) return;
    const GifFrame& frame = frames_[currentFrame_];
    if (frame.disposal == 3 && hasSaved_) {
        QPainter(&canvas_).drawImage(frame.rect.topLeft(), saved_);
        hasSaved_ = false;
    }
    if (++currentFrame_ >= static_cast<int>(frames_.size())) {
        currentFrame_ = 0;
        canvas_.fill(background_);
    }
    ShowFrame();
}

void CPictureEx::FillRect(const QRect& rect, const QColor& colour) {
    QPainter painter(&canvas_);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect, colour);
}

void CPictureEx::Stop() {
    timer_->stop();
}

void CPictureEx::SetBkColor(const QColor& colour) {
    if (!loaded_) return;
    background_ = colour;
    canvas_.fill(colour);
    update();
}

void CPictureEx::SetPaintRect(const QRect& rect) {
    paintRect_ = rect;
    hasPaintRect_ = true;
    update();
}

void CPictureEx::UnLoad() {
    Stop();
    single_ = QImage();
    frames_.clear();
    canvas_ = QImage();
    saved_ = QImage();
    hasSaved_ = false;
    pictureSize_ = QSize();
    background_ = QColor(255, 255, 255);
    currentFrame_ = 0;
    loaded_ = false;
    update();
}

void CPictureEx::paintEvent(QPaintEvent*) {
    if (!loaded_) return;
    QPainter painter(this);
    if (hasPaintRect_ && paintRect_.width() > 0) {
        painter.drawImage(QRect(0, 0, paintRect_.width(), paintRect_.height()), canvas_);
    } else {
        painter.drawImage(0, 0, canvas_);
    }
}
