#include "ui/skin_controls.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include <algorithm>

#include "ui/skin.h"

// ---- CSkinButton ----

CSkinButton::CSkinButton(QWidget* parent) : CSkinButton(QString(), parent) {
}

CSkinButton::CSkinButton(const QString& text, QWidget* parent) : SkinHoverControl(text, parent) {
    setCursor(Qt::PointingHandCursor);
}

CSkinButton::~CSkinButton() = default;

int CSkinButton::StateRow() const {
    if (!isEnabled()) return 3;
    if (hover_ && pressedByMouse_) return 2;
    if (hover_) return 1;
    return 0;
}

void CSkinButton::paintEvent(QPaintEvent* event) {
    if (useSkin_ && g_skin.buttonUsable == 0) useSkin_ = false;
    if (!useSkin_) {
        QPushButton::paintEvent(event);
        return;
    }
    const SkinButtonGroup& b = g_skin.button;
    const int row = StateRow();
    const SkinColor colours[] = {b.normalColor, b.activeColor, b.pushColor, b.disabledColor};
    const int w = width();
    const int h = height();
    const int y = row * b.cellHeight;

    QPainter painter(this);
    painter.drawImage(QRect(0, 0, b.leftWidth, h), b.bitmap, QRect(0, y, b.leftWidth, b.cellHeight));
    painter.drawImage(QRect(b.leftWidth, 0, std::max(0, w - b.leftWidth - b.rightWidth), h), b.bitmap,
                      QRect(b.leftWidth, y, b.midWidth, b.cellHeight));
    painter.drawImage(QRect(w - b.rightWidth, 0, b.rightWidth, h), b.bitmap,
                      QRect(b.leftWidth + b.midWidth, y, b.rightWidth, b.cellHeight));

    QRect textRect(4, 0, w - 4, h);
    if (row == 2) textRect.translate(1, 1);
    painter.setPen(ToQColor(colours[row]));
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, textRect.width()));
    painter.drawText(textRect,
                     Qt::TextSingleLine | Qt::AlignVCenter | (b.centerText ? Qt::AlignHCenter : Qt::AlignLeft), shown);
}

void CSkinButton::leaveEvent(QEvent* event) {
    SkinHoverControl::leaveEvent(event);
    pressedByMouse_ = false;
    update();
}

void CSkinButton::mouseMoveEvent(QMouseEvent* event) {
    // Moves arrive here while the button holds the mouse: hover follows the cursor in and out.
    SetHover(rect().contains(event->position().toPoint()));
    QPushButton::mouseMoveEvent(event);
}

void CSkinButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressedByMouse_ = true;
        hover_ = rect().contains(event->position().toPoint());
        update();
    }
    QPushButton::mousePressEvent(event);
}

void CSkinButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressedByMouse_ = false;
        update();
    }
    QPushButton::mouseReleaseEvent(event);
}

void CSkinButton::mouseDoubleClickEvent(QMouseEvent* event) {
    // One more press.
    if (event->button() == Qt::LeftButton) {
        pressedByMouse_ = true;
        update();
    }
    QPushButton::mouseDoubleClickEvent(event);
}

// ---- CSkinEdit ----

CSkinEdit::CSkinEdit(QWidget* parent) : QLineEdit(parent) {
    useSkin_ = g_skin.editUsable != 0;
    if (!useSkin_) return;
    // The frame and background are ours; the line edit paints only its text, over them.
    setFrame(false);
    setTextMargins(4, 2, 4, 2);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);
}

CSkinEdit::~CSkinEdit() = default;

QString CSkinEdit::UnfocusedText() const {
    switch (echoMode()) {
    case QLineEdit::Normal: return text();
    case QLineEdit::NoEcho: return QString();
    case QLineEdit::Password:
    case QLineEdit::PasswordEchoOnEdit: break;
    }
    return QString(text().toUcs4().size(), QLatin1Char('*'));
}

void CSkinEdit::paintEvent(QPaintEvent* event) {
    if (!useSkin_) {
        QLineEdit::paintEvent(event);
        return;
    }
    const SkinEditGroup& e = g_skin.edit;
    const bool inactive = Inactive();
    const QColor border =
        inactive ? QColor::fromRgba(kReadOnlyBorder) : ToQColor(hover_ ? e.hoverMidColor : e.midColor);
    const QColor background = ToQColor(inactive ? e.backgroundDisableColor
                                       : hover_ ? e.backgroundHoverColor
                                                : e.backgroundNormalColor);
    {
        QPainter painter(this);
        painter.setPen(border);
        painter.setBrush(background);
        painter.drawRoundedRect(rect().adjusted(0, 0, -1, -1), 2.5, 2.5);
        if (!hasFocus()) {
            // Without the focus the text is ours, so a password shows as stars.
            const QRect area = contentsRect().marginsRemoved(textMargins()).adjusted(2, 1, -2, -1);
            QString shown = UnfocusedText();
            QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
            if (shown.isEmpty() && !placeholderText().isEmpty()) {
                shown = placeholderText();
                colour = palette().color(QPalette::PlaceholderText);
            }
            painter.setPen(colour);
            painter.drawText(area, Qt::TextSingleLine | Qt::AlignVCenter | (alignment() & Qt::AlignHorizontal_Mask),
                             fontMetrics().elidedText(shown, Qt::ElideRight, std::max(0, area.width())));
            return;
        }
    }
    QLineEdit::paintEvent(event);
}

void CSkinEdit::enterEvent(QEnterEvent* event) {
    QLineEdit::enterEvent(event);
    hover_ = true;
    update();
}

void CSkinEdit::leaveEvent(QEvent* event) {
    QLineEdit::leaveEvent(event);
    hover_ = false;
    update();
}

void CSkinEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::ReadOnlyChange) update();
}

// ---- CSkinCheckBox ----

CSkinCheckBox::CSkinCheckBox(QWidget* parent, Kind kind) : CSkinCheckBox(QString(), parent, kind) {
}

CSkinCheckBox::CSkinCheckBox(const QString& text, QWidget* parent, Kind kind)
    : SkinHoverControl(text, parent), kind_(kind) {
}

CSkinCheckBox::~CSkinCheckBox() = default;

void CSkinCheckBox::SetCheck(int checked, bool redraw) {
    setChecked(checked == 1 || checked == 2);
    if (redraw) update();
}

int CSkinCheckBox::CellIndex() const {
    const int first = isChecked() ? 5 : 1;
    int cell = first;
    if (hover_) cell = first + 1;
    if (isDown()) cell = first + 2;
    if (!isEnabled()) cell = first + 3;
    return cell;
}

void CSkinCheckBox::DrawBox(QPainter& painter, const QRect& rect) {
    const SkinCheckBoxGroup& c = g_skin.checkBox;
    const int cell = CellIndex();
    painter.drawImage(QPoint(rect.left(), rect.top() + (rect.height() - c.cellHeight) / 2), c.bitmap,
                      QRect(c.cellWidth * (cell - 1), 0, c.cellWidth, c.cellHeight));
}

void CSkinCheckBox::paintEvent(QPaintEvent* event) {
    if (useSkin_ && g_skin.checkBoxUsable == 0) {
        useSkin_ = false;
        updateGeometry();
    }
    if (!useSkin_) {
        QCheckBox::paintEvent(event);
        return;
    }
    const SkinCheckBoxGroup& c = g_skin.checkBox;
    QPainter painter(this);
    DrawBox(painter, rect());
    const QRect textRect = rect().adjusted(c.cellWidth + 1, 0, 0, 0).adjusted(1, 1, -1, -1);
    painter.setPen(ToQColor(isEnabled() ? c.textColor : SystemSkinColor(SystemColorRole::kGrayText)));
    painter.drawText(textRect, Qt::TextSingleLine | Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, textRect.width())));
}

QSize CSkinCheckBox::sizeHint() const {
    if (!useSkin_ || g_skin.checkBoxUsable == 0) return QCheckBox::sizeHint();
    const SkinCheckBoxGroup& c = g_skin.checkBox;
    const QFontMetrics fm = fontMetrics();
    return QSize(c.cellWidth + 3 + fm.horizontalAdvance(text()), std::max(c.cellHeight, fm.height()) + 2);
}

QSize CSkinCheckBox::minimumSizeHint() const {
    if (!useSkin_ || g_skin.checkBoxUsable == 0) return QCheckBox::minimumSizeHint();
    const SkinCheckBoxGroup& c = g_skin.checkBox;
    return QSize(c.cellWidth, c.cellHeight);
}

bool CSkinCheckBox::hitButton(const QPoint& pos) const {
    if (!useSkin_) return QCheckBox::hitButton(pos);
    return rect().contains(pos);
}

void CSkinCheckBox::nextCheckState() {
    OnClicked();
}

void CSkinCheckBox::OnClicked() {
    setFocus(Qt::MouseFocusReason);
    if (kind_ == Kind::kCheckBox) SetCheck(GetCheck() ? 0 : 1);
}

void CSkinCheckBox::changeEvent(QEvent* event) {
    QCheckBox::changeEvent(event);
    if (event->type() == QEvent::EnabledChange && !isEnabled()) SetHover(false);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) SetHover(false);
}
