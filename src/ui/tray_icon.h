// CTrayIcon: the program's one icon in the notification area, with its tip and balloons.  It keeps
// a record of what the area shows and hands add, modify and delete calls to a TrayBackend:
// QSystemTrayIcon in the program, a recorder in tests (offscreen has no tray).
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>

class QSystemTrayIcon;

// What the window asks for when it calls the shell.
enum TrayFlags : unsigned {
    kTrayFlagMessage = 0x1,
    kTrayFlagIcon = 0x2,
    kTrayFlagTip = 0x4,
    kTrayFlagInfo = 0x10,
};
enum class TrayCall { kAdd, kModify, kDelete };
// Balloon icons.
enum TrayInfoFlags : unsigned { kTrayInfoNone = 0, kTrayInfo = 1, kTrayInfoWarning = 2, kTrayInfoError = 3 };
// Mouse events on the icon, as the window receives them.
enum class TrayEvent { kLeftClick, kLeftDoubleClick, kRightButtonDown, kMiddleClick };

inline constexpr int kTrayTipMax = 127;
inline constexpr int kTrayBalloonTextMax = 255;
inline constexpr int kTrayBalloonTitleMax = 63;

// Whoever the icon's mouse events go to (the main window, with its callback message).
class TrayNotifyTarget {
public:
    virtual ~TrayNotifyTarget() = default;
    virtual void OnTrayNotify(int iconId, TrayEvent event) = 0;
};

struct TrayRecord {
    TrayNotifyTarget* window = nullptr;
    int id = 0;
    unsigned flags = 0;
    int callbackMessage = 0;
    QIcon icon;  // null while no icon is shown
    QString tip;
    QString info;
    int timeoutSeconds = 0;
    QString infoTitle;
    unsigned infoFlags = 0;
};

class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    // The shell call; false when it failed.  Mouse events go to record.window.
    virtual bool Notify(TrayCall call, const TrayRecord& record) = 0;
};

// The desktop's notification area through QSystemTrayIcon; adding fails where there is none.
class QtTrayBackend : public QObject, public TrayBackend {
    Q_OBJECT

public:
    QtTrayBackend();
    ~QtTrayBackend() override;
    bool Notify(TrayCall call, const TrayRecord& record) override;

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    TrayNotifyTarget* target_ = nullptr;
    int id_ = 0;
};

class CTrayIcon {
public:
    // backend: null for QtTrayBackend.
    explicit CTrayIcon(int iconId, std::unique_ptr<TrayBackend> backend = nullptr);
    ~CTrayIcon();
    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;

    void SetNotificationWnd(TrayNotifyTarget* window, int message);
    // 0 removes the icon; else the icon artwork of that id (missing: removed).
    bool SetIcon(int resourceId);
    // A null icon removes it; a non-null tip replaces the tip (cut to 127 characters).
    bool SetIconAndTip(const QIcon& icon, const QString* tip);
    bool SetIconAndTip(const QIcon& icon, const QString& tip) { return SetIconAndTip(icon, &tip); }
    // Null text or title count as empty; cut to 255 and 63 characters.
    void ShowBalloon(const QString* text, int timeoutSeconds, const QString* title, unsigned infoFlags);

    bool IsShown() const { return !record_.icon.isNull(); }
    const TrayRecord& Record() const { return record_; }
    TrayBackend& Backend() { return *backend_; }

private:
    void AddCommonFlags();

    TrayRecord record_;
    std::unique_ptr<TrayBackend> backend_;
};
