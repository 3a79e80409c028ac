#include "ui/skin_dialog.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "foundation/lock.h"
#include "proxy/socket_util.h"
#include "ui/skin.h"

SkinFrameGeometry SkinFrameGeometry::FromSkin(const QSize& window, bool hasMinimize, bool hasMaximize, bool hasClose) {
    const SkinDialogGroup& d = g_skin.dialog;
    SkinFrameGeometry g;
    g.window = window;
    g.titleHeight = d.TitleHeight();
    g.borderWidth = d.BorderWidth();
    g.bottomHeight = d.BottomHeight();
    g.titleRightWidth = d.titleRightWidth;
    g.cellWidth = d.sysButtonCellWidth;
    g.cellHeight = d.sysButtonCellHeight;
    g.buttonTop = d.sysButtonTop;
    std::copy(std::begin(d.sysButtonOffset), std::end(d.sysButtonOffset), g.buttonOffset);
    g.hasMinimize = hasMinimize;
    g.hasMaximize = hasMaximize;
    g.hasClose = hasClose;
    return g;
}

QRect SkinFrameGeometry::SlotRect(int slot) const {
    if (slot < 0 || slot > 2) return QRect();
    return QRect(window.width() - buttonOffset[slot], buttonTop, cellWidth, cellHeight);
}

int SkinFrameGeometry::SlotOf(SkinHit button) const {
    switch (button) {
    case SkinHit::kClose: return hasClose ? 0 : -1;
    case SkinHit::kMaxButton: return hasMaximize ? 1 : -1;
    case SkinHit::kMinButton: return hasMinimize ? (hasMaximize ? 2 : 1) : -1;
    default: return -1;
    }
}

QRect SkinFrameGeometry::ClientRect() const {
    return QRect(borderWidth, titleHeight, window.width() - 2 * borderWidth,
                 window.height() - titleHeight - bottomHeight);
}

SkinHit SkinHitTest(const SkinFrameGeometry& frame, const QPoint& point) {
    if (!QRect(QPoint(0, 0), frame.window).contains(point)) return SkinHit::kNowhere;
    SkinHit hit = SkinHit::kBorder;
    if (point.y() < frame.titleHeight) hit = SkinHit::kCaption;
    else if (frame.ClientRect().contains(point)) hit = SkinHit::kClient;
    // In this order: a later button wins where slots overlap.
    for (SkinHit button : {SkinHit::kClose, SkinHit::kMaxButton, SkinHit::kMinButton}) {
        const int slot = frame.SlotOf(button);
        if (slot >= 0 && frame.SlotRect(slot).contains(point)) hit = button;
    }
    return hit;
}

QRegion SkinWindowMask(const QSize& size, int cornerWidth, int cornerHeight) {
    const int w = size.width();
    const int h = size.height();
    if (w <= 0 || h <= 0) return QRegion();
    if (cornerWidth <= 0 || cornerHeight <= 0) return QRegion(0, 0, w, h);
    const double rx = std::min(cornerWidth, w) / 2.0;
    const double ry = std::min(cornerHeight, h) / 2.0;
    const int rows = static_cast<int>(std::ceil(ry));
    QRegion region(0, rows, w, std::max(0, h - 2 * rows));
    for (int y = 0; y < rows; ++y) {
        // Inset of the ellipse at the middle of pixel row y.
        const double dy = ry - (y + 0.5);
        int inset = 0;
        if (dy > 0) inset = static_cast<int>(std::lround(rx - rx * std::sqrt(1.0 - (dy / ry) * (dy / ry))));
        region += QRect(inset, y, w - 2 * inset, 1);
        region += QRect(inset, h - 1 - y, w - 2 * inset, 1);
    }
    return region;
}

CSkinDialog::CSkinDialog(QWidget* parent, Qt::WindowFlags frame) : QDialog(parent) {
    const bool caption = frame.testFlag(Qt::WindowTitleHint);
    hasMinimize_ = frame.testFlag(Qt::WindowMinimizeButtonHint);
    hasMaximize_ = frame.testFlag(Qt::WindowMaximizeButtonHint);
    hasSystemMenu_ = frame.testFlag(Qt::WindowCloseButtonHint) || frame.testFlag(Qt::WindowSystemMenuHint);

    QMargins margins;
    bool brush = false;
    QColor background;
    {
        ScopedLock guard(&g_skinLock);
        skinned_ = caption && g_skin.dialogUsable != 0;
        const SkinDialogGroup& d = g_skin.dialog;
        margins = QMargins(d.BorderWidth(), d.TitleHeight(), d.BorderWidth(), d.BottomHeight());
        brush = d.background.isNull() && d.hasBackgroundBrush;
        background = ToQColor(d.backgroundColor);
    }
    if (!skinned_) {
        Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
        if (caption) flags |= Qt::WindowTitleHint;
        if (hasMinimize_) flags |= Qt::WindowMinimizeButtonHint;
        if (hasMaximize_) flags |= Qt::WindowMaximizeButtonHint;
        if (hasSystemMenu_) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        setWindowFlags(flags);
        return;
    }
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setContentsMargins(margins);
    // Moves over the frame keep the system buttons' hover look current.
    setMouseTracking(true);
    if (brush) {
        // The dialog and every control that shows the window colour.
        QPalette p = palette();
        p.setColor(QPalette::Window, background);
        setPalette(p);
    }
}

CSkinDialog::~CSkinDialog() = default;

void CSkinDialog::SetFrameFlag(int centred) {
    centredCaption_ = centred != 0;
    if (skinned_) update();
}

void CSkinDialog::ResizeClient(const QSize& client) {
    const QMargins m = contentsMargins();
    resize(client.width() + m.left() + m.right(), client.height() + m.top() + m.bottom());
}

void CSkinDialog::FitClientHeight(int clientWidth) {
    QLayout* l = layout();
    if (l == nullptr) return;
    // Shown or hidden controls count at once, not at the next layout pass.
    l->invalidate();
    l->activate();
    const QMargins m = contentsMargins();
    const int width = std::max(clientWidth + m.left() + m.right(), minimumSizeHint().width());
    const int height = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    resize(width, std::max(height, minimumSizeHint().height()));
}

SkinFrameGeometry CSkinDialog::Geometry() const {
    return SkinFrameGeometry::FromSkin(size(), hasMinimize_, hasMaximize_, hasSystemMenu_);
}

QRect CSkinDialog::GetSystemButtonRect(int slot) const {
    ScopedLock guard(&g_skinLock);
    return Geometry().SlotRect(slot);
}

SkinHit CSkinDialog::HitTest(const QPoint& windowPoint) const {
    if (!skinned_) return rect().contains(windowPoint) ? SkinHit::kClient : SkinHit::kNowhere;
    ScopedLock guard(&g_skinLock);
    return SkinHitTest(Geometry(), windowPoint);
}

bool CSkinDialog::IsButton(SkinHit hit) {
    return hit == SkinHit::kMinButton || hit == SkinHit::kMaxButton || hit == SkinHit::kClose;
}

void CSkinDialog::DrawFrame(QPainter& painter) {
    const SkinDialogGroup& d = g_skin.dialog;
    const SkinFrameGeometry g = Geometry();
    const int w = width();
    const int h = height();
    const int titleH = g.titleHeight;
    const int bottomH = g.bottomHeight;
    const int bw = g.borderWidth;
    const int left = d.titleLeftWidth;
    const int mid = d.titleMidWidth;
    const int right = d.titleRightWidth;

    // Caption strip: left part, stretched middle, right part.
    painter.drawImage(QRect(0, 0, left, titleH), d.title, QRect(0, 0, left, titleH));
    painter.drawImage(QRect(left, 0, std::max(0, w - left - right), titleH), d.title, QRect(left, 0, mid, titleH));
    painter.drawImage(QRect(w - right, 0, right, titleH), d.title, QRect(left + mid, 0, right, titleH));

    const SkinHit buttons[] = {SkinHit::kMinButton, SkinHit::kMaxButton, SkinHit::kClose};
    const QString text = windowTitle();
    if (!text.isEmpty()) {
        const QIcon icon = windowIcon();
        int textRight = w - right;
        for (SkinHit b : buttons) {
            const int slot = g.SlotOf(b);
            if (slot >= 0) textRight = std::min(textRight, g.SlotRect(slot).left() - 2);
        }
        const QRect textRect(QPoint(left + (icon.isNull() ? 5 : 21), d.titleTextTop),
                             QPoint(textRight, d.titleTextTop + titleH - 4));
        if (!icon.isNull()) icon.paint(&painter, QRect(left, d.titleTextTop - 2, 16, 16));
        painter.save();
        QFont bold = font();
        if (boldCaption_) bold.setWeight(QFont::Bold);
        painter.setFont(bold);
        painter.setPen(ToQColor(d.titleTextColor));
        const QString shown = QFontMetrics(bold).elidedText(text, Qt::ElideRight, std::max(0, textRect.width()));
        painter.drawText(
            textRect, Qt::TextSingleLine | Qt::AlignTop | (centredCaption_ ? Qt::AlignHCenter : Qt::AlignLeft), shown);
        painter.restore();
    }

    // System buttons: the column tells the button, the row its look.
    for (SkinHit b : buttons) {
        const int slot = g.SlotOf(b);
        if (slot < 0) continue;
        int column = 3;
        if (b == SkinHit::kMinButton) column = 0;
        else if (b == SkinHit::kMaxButton) column = isMaximized() ? 2 : 1;
        int row = 0;
        if (hover_ == b) row = pressed_ == b ? 2 : 1;
        painter.drawImage(g.SlotRect(slot), d.sysButton,
                          QRect(column * g.cellWidth, row * g.cellHeight, g.cellWidth, g.cellHeight));
    }

    // Side borders: the top row of each half, stretched down the side.
    const int sideH = std::max(0, h - titleH - bottomH);
    painter.drawImage(QRect(0, titleH, bw, sideH), d.border, QRect(0, 0, bw, 1));
    painter.drawImage(QRect(w - bw, titleH, bw, sideH), d.border, QRect(bw, 0, bw, 1));

    // Bottom border: left corner, one stretched column, right corner.
    const int y = h - bottomH;
    painter.drawImage(QRect(0, y, bw, bottomH), d.bottom, QRect(0, 0, bw, bottomH));
    painter.drawImage(QRect(bw, y, std::max(0, w - 2 * bw), bottomH), d.bottom, QRect(bw, 0, 1, bottomH));
    painter.drawImage(QRect(w - bw, y, bw, bottomH), d.bottom, QRect(bw + 1, 0, bw, bottomH));
}

void CSkinDialog::paintEvent(QPaintEvent* event) {
    if (!skinned_) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    ScopedLock guard(&g_skinLock);
    if (!g_skin.dialog.background.isNull()) painter.drawImage(contentsRect(), g_skin.dialog.background);
    DrawFrame(painter);
}

void CSkinDialog::ApplyWindowRegion() {
    int cw, ch;
    {
        ScopedLock guard(&g_skinLock);
        cw = g_skin.dialog.cornerWidth;
        ch = g_skin.dialog.cornerHeight;
    }
    setMask(SkinWindowMask(size(), cw, ch));
}

void CSkinDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (skinned_) ApplyWindowRegion();
}

void CSkinDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The maximise button shows the restore look while maximised.
    if (skinned_ && event->type() == QEvent::WindowStateChange) update();
}

// A frameless window left to the window manager's placement can keep the wrong position in Qt:
// QDialog places it only once its window exists, and openbox's placement of the mapped window
// raced the configure notices, leaving Qt's window at 0,0 while the window showed elsewhere.
// Everything Qt maps from the window to the screen (drop-down lists, menus, tips) then landed off
// by the window's own position.  A window placed before it is created is mapped where Qt put it.
void CSkinDialog::setVisible(bool visible) {
    if (visible && skinned_ && !isVisible() && !testAttribute(Qt::WA_Moved)) PlaceUnplaced();
    QDialog::setVisible(visible);
}

void CSkinDialog::PlaceUnplaced() {
    if (QLayout* l = layout()) l->activate();
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    if (owner && !owner->isVisible()) owner = nullptr;
    const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    QRect placed(QPoint(0, 0), size());
    placed.moveCenter(owner ? owner->frameGeometry().center() : area.center());
    placed.moveLeft(std::max(area.left(), std::min(placed.left(), area.right() + 1 - placed.width())));
    placed.moveTop(std::max(area.top(), std::min(placed.top(), area.bottom() + 1 - placed.height())));
    move(placed.topLeft());
}

void CSkinDialog::SetHover(SkinHit hit) {
    if (hover_ == hit) return;
    hover_ = hit;
    update();
}

void CSkinDialog::mousePressEvent(QMouseEvent* event) {
    if (!skinned_ || event->button() != Qt::LeftButton) {
        QDialog::mousePressEvent(event);
        return;
    }
    const SkinHit hit = HitTest(event->position().toPoint());
    if (IsButton(hit)) {
        pressed_ = hit;
        hover_ = hit;
        update();
        return;
    }
    if (hit == SkinHit::kCaption) {
        // The window system moves the window where it can (Wayland has no other way); else we do.
        QWindow* window = windowHandle();
        if (window != nullptr && window->startSystemMove()) return;
        dragging_ = true;
        dragStartGlobal_ = event->globalPosition().toPoint();
        dragStartPos_ = pos();
        return;
    }
    QDialog::mousePressEvent(event);
}

void CSkinDialog::mouseMoveEvent(QMouseEvent* event) {
    if (!skinned_) {
        QDialog::mouseMoveEvent(event);
        return;
    }
    if (dragging_) {
        move(dragStartPos_ + (event->globalPosition().toPoint() - dragStartGlobal_));
        return;
    }
    const SkinHit hit = HitTest(event->position().toPoint());
    SetHover(IsButton(hit) ? hit : SkinHit::kNowhere);
    QDialog::mouseMoveEvent(event);
}

void CSkinDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (!skinned_ || event->button() != Qt::LeftButton) {
        QDialog::mouseReleaseEvent(event);
        return;
    }
    if (dragging_) {
        dragging_ = false;
        return;
    }
    const SkinHit hit = HitTest(event->position().toPoint());
    const SkinHit pressed = pressed_;
    pressed_ = SkinHit::kNowhere;
    hover_ = IsButton(hit) ? hit : SkinHit::kNowhere;
    update();
    // A button acts only when the press was on it too.
    if (IsButton(pressed)) {
        if (hit != pressed) return;
        if (hit == SkinHit::kMinButton) OnSysCommand(SystemCommand::kMinimize);
        else if (hit == SkinHit::kMaxButton)
            OnSysCommand(isMaximized() ? SystemCommand::kRestore : SystemCommand::kMaximize);
        else OnSysCommand(SystemCommand::kClose);
        return;
    }
    if (IsButton(hit)) return;
    QDialog::mouseReleaseEvent(event);
}

void CSkinDialog::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!skinned_ || event->button() != Qt::LeftButton) {
        QDialog::mouseDoubleClickEvent(event);
        return;
    }
    const SkinHit hit = HitTest(event->position().toPoint());
    if (hit == SkinHit::kCaption) {
        if (hasMaximize_) OnSysCommand(isMaximized() ? SystemCommand::kRestore : SystemCommand::kMaximize);
        return;
    }
    if (IsButton(hit)) {
        // The second press of a double click.
        pressed_ = hit;
        hover_ = hit;
        update();
        return;
    }
    QDialog::mouseDoubleClickEvent(event);
}

void CSkinDialog::leaveEvent(QEvent* event) {
    QDialog::leaveEvent(event);
    if (skinned_) SetHover(SkinHit::kNowhere);
}

void CSkinDialog::OnSysCommand(SystemCommand command) {
    switch (command) {
    case SystemCommand::kMinimize: showMinimized(); break;
    case SystemCommand::kMaximize: showMaximized(); break;
    case SystemCommand::kRestore: showNormal(); break;
    case SystemCommand::kClose: close(); break;
    }
}

std::string CSkinDialog::ResolveDomainToIp(const std::string& host, const std::atomic<bool>* cancel) {
    if (host.empty()) return std::string();
    std::string address;
    if (DnsCacheLookup(host, address)) return address;
    if (!ResolveHost(host.c_str(), address, cancel)) return std::string();
    // Also replaces an entry that has gone stale.
    DnsCacheStore(host, address);
    return address;
}
