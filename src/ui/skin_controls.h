// Controls that take their look from g_skin at every paint: CSkinButton (rows of button.bmp),
// CSkinEdit (rounded frame and background colours that follow the mouse) and CSkinCheckBox (the
// eight cells of checkbox.bmp).  A button or check box whose skin group is unusable at its first
// paint is painted by the style from then on; an edit built without a usable edit group is too.
#pragma once

#include <QCheckBox>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>

class QPainter;

// The mouse-over state a button or check box paints from: set when the mouse enters, cleared when
// it leaves or the control loses the focus; a change repaints.
template <typename Base>
class SkinHoverControl : public Base {
public:
    using Base::Base;

protected:
    void SetHover(bool hover) {
        if (hover_ == hover) return;
        hover_ = hover;
        this->update();
    }
    void enterEvent(QEnterEvent* event) override {
        Base::enterEvent(event);
        SetHover(true);
    }
    void leaveEvent(QEvent* event) override {
        Base::leaveEvent(event);
        SetHover(false);
    }
    void focusOutEvent(QFocusEvent* event) override {
        Base::focusOutEvent(event);
        SetHover(false);
    }

    bool hover_ = false;
};

class CSkinButton : public SkinHoverControl<QPushButton> {
    Q_OBJECT

public:
    explicit CSkinButton(QWidget* parent = nullptr);
    explicit CSkinButton(const QString& text, QWidget* parent = nullptr);
    ~CSkinButton() override;

    // False once the button has fallen back to the style's painting.
    bool DrawsFromSkin() const { return useSkin_; }
    // The row of button.bmp for the current state: 0 normal, 1 hover, 2 pressed, 3 disabled.
    int StateRow() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Leaving also ends a press of the mouse.
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool useSkin_ = true;
    bool pressedByMouse_ = false;
};

class CSkinEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit CSkinEdit(QWidget* parent = nullptr);
    ~CSkinEdit() override;

    bool DrawsFromSkin() const { return useSkin_; }
    bool IsHovered() const { return hover_; }
    // The text painted while the edit has no focus: one "*" per character for a password.
    QString UnfocusedText() const;

    static constexpr QRgb kReadOnlyBorder = 0xFFE8DEDE;  // 232,222,222

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool Inactive() const { return isReadOnly() || !isEnabled(); }

    bool useSkin_ = true;
    bool hover_ = false;
};

class CSkinCheckBox : public SkinHoverControl<QCheckBox> {
    Q_OBJECT

public:
    // A radio-like box keeps its state when clicked; the dialog sets it.
    enum class Kind { kCheckBox, kRadio };

    explicit CSkinCheckBox(QWidget* parent = nullptr, Kind kind = Kind::kCheckBox);
    explicit CSkinCheckBox(const QString& text, QWidget* parent = nullptr, Kind kind = Kind::kCheckBox);
    ~CSkinCheckBox() override;

    // 1 and 2 mean checked, anything else unchecked.
    virtual void SetCheck(int checked, bool redraw = true);
    int GetCheck() const { return isChecked() ? 1 : 0; }
    // The cell of checkbox.bmp for the current state, 1 to 8.
    int CellIndex() const;
    // Paints the current cell at the left of rect, vertically centred.
    virtual void DrawBox(QPainter& painter, const QRect& rect);
    bool DrawsFromSkin() const { return useSkin_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // A click: the box takes the focus; a check box toggles.
    virtual void OnClicked();

    void nextCheckState() override;
    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Kind kind_;
    bool useSkin_ = true;
};
