// CSkinDialog: the base of the program's dialogs.  With a caption and a usable dialog group of
// the skin the window is frameless and paints its own caption strip, icon, system buttons and
// borders, does its own hit testing, dragging and system commands, and is cut to a rounded mask;
// the client area is the widget's contents rectangle.  Otherwise it is a plain QDialog with the
// native frame, and its size is left as the dialog sets it.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <atomic>
#include <string>

class QPainter;

// What lies under a point of a skinned window.
enum class SkinHit { kNowhere, kClient, kCaption, kBorder, kMinButton, kMaxButton, kClose };

// The frame's measures, taken from the skin and the window's buttons; all in window coordinates.
struct SkinFrameGeometry {
    QSize window;
    int titleHeight = 0;
    int borderWidth = 0;
    int bottomHeight = 0;
    int titleRightWidth = 0;
    int cellWidth = 0;
    int cellHeight = 0;
    int buttonTop = 0;
    int buttonOffset[3] = {0, 0, 0};
    bool hasMinimize = false;
    bool hasMaximize = false;
    bool hasClose = false;

    // The dialog group of g_skin with the given window size and buttons (the caller holds g_skinLock).
    static SkinFrameGeometry FromSkin(const QSize& window, bool hasMinimize, bool hasMaximize, bool hasClose);
    QRect SlotRect(int slot) const;
    // The slot of a button, -1 when the window has no such button.
    int SlotOf(SkinHit button) const;
    QRect ClientRect() const;
};

// The hit test of a skinned window: caption strip, client, borders, then the system buttons that
// exist (close in slot 0, maximise in slot 1, minimise in slot 2 beside a maximise button, else 1).
SkinHit SkinHitTest(const SkinFrameGeometry& frame, const QPoint& point);
// The window's shape: a rectangle whose corners are cut by an ellipse cornerWidth wide and
// cornerHeight high; a zero measure gives square corners.
QRegion SkinWindowMask(const QSize& size, int cornerWidth, int cornerHeight);

class CSkinDialog : public QDialog {
    Q_OBJECT

public:
    enum class SystemCommand { kMinimize, kMaximize, kRestore, kClose };

    // The caption and system buttons are asked for with Qt::WindowTitleHint,
    // Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint and Qt::WindowCloseButtonHint
    // (or Qt::WindowSystemMenuHint); they are fixed for the dialog's life.  The skin must be loaded
    // before the dialog is built.
    explicit CSkinDialog(QWidget* parent = nullptr,
                         Qt::WindowFlags frame = Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    ~CSkinDialog() override;

    // Centres the caption text (the main and login windows do).
    void SetFrameFlag(int centred);
    bool IsSkinned() const { return skinned_; }
    // Sets the window's size from the size of its client area (frame added when skinned).
    void ResizeClient(const QSize& client);
    // The client area that wide (or as wide as the layout needs) and as high as the layout needs
    // at that width: no empty band above the buttons.
    void FitClientHeight(int clientWidth);
    QSize ClientSize() const { return contentsRect().size(); }

    // System-button slot 0, 1 or 2 in window coordinates.
    QRect GetSystemButtonRect(int slot) const;
    SkinHit HitTest(const QPoint& windowPoint) const;
    // Paints the caption strip, system buttons and borders.
    void DrawFrame(QPainter& painter);

    // The address of a host name: the host cache's while fresh, else the system resolver's first
    // IPv4 address (then cached); "" when there is none.  Once `cancel` is set, a lookup that
    // still waits for the resolver ends at once with "" and caches nothing.
    static std::string ResolveDomainToIp(const std::string& host, const std::atomic<bool>* cancel = nullptr);

    // A skinned window that nobody placed is placed before its window exists (see PlaceUnplaced).
    void setVisible(bool visible) override;

protected:
    // Carries out a system button or caption double click; derived windows may do otherwise
    // (hide to the tray instead of closing, say).
    virtual void OnSysCommand(SystemCommand command);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    SkinFrameGeometry Geometry() const;
    void ApplyWindowRegion();
    // Centred over the owner's window (the screen's work area without a visible one), kept inside
    // the work area.
    void PlaceUnplaced();
    void SetHover(SkinHit hit);
    static bool IsButton(SkinHit hit);

    bool skinned_ = false;
    bool hasMinimize_ = false;
    bool hasMaximize_ = false;
    bool hasSystemMenu_ = true;
    bool centredCaption_ = false;
    bool boldCaption_ = true;
    SkinHit hover_ = SkinHit::kNowhere;
    SkinHit pressed_ = SkinHit::kNowhere;
    // Manual caption drag where the window system cannot move the window itself.
    bool dragging_ = false;
    QPoint dragStartGlobal_;
    QPoint dragStartPos_;
};
