#include "ui/tray_icon.h"

#include <QPixmap>
#include <QSystemTrayIcon>

#include "ui/artwork.h"

QtTrayBackend::QtTrayBackend() = default;

QtTrayBackend::~QtTrayBackend() = default;

bool QtTrayBackend::Notify(TrayCall call, const TrayRecord& record) {
    if (call == TrayCall::kDelete) {
        icon_.reset();
        return true;
    }
    if (call == TrayCall::kAdd) {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
        icon_ = std::make_unique<QSystemTrayIcon>();
        connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (!target_) return;
            switch (reason) {
            case QSystemTrayIcon::Context: target_->OnTrayNotify(id_, TrayEvent::kRightButtonDown); break;
            case QSystemTrayIcon::DoubleClick: target_->OnTrayNotify(id_, TrayEvent::kLeftDoubleClick); break;
            case QSystemTrayIcon::Trigger: target_->OnTrayNotify(id_, TrayEvent::kLeftClick); break;
            case QSystemTrayIcon::MiddleClick: target_->OnTrayNotify(id_, TrayEvent::kMiddleClick); break;
            default: break;
            }
        });
    }
    if (!icon_) return false;
    id_ = record.id;
    // As the shell keeps its callback: an add without the message flag has none, a modify
    // without it (a balloon) leaves it as it was.
    if (record.flags & kTrayFlagMessage) target_ = record.window;
    else if (call == TrayCall::kAdd) target_ = nullptr;
    if (record.flags & kTrayFlagIcon) icon_->setIcon(record.icon);
    if (record.flags & kTrayFlagTip) icon_->setToolTip(record.tip);
    if (record.flags & kTrayFlagInfo) {
        QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::NoIcon;
        switch (record.infoFlags & 3) {
        case kTrayInfo: kind = QSystemTrayIcon::Information; break;
        case kTrayInfoWarning: kind = QSystemTrayIcon::Warning; break;
        case kTrayInfoError: kind = QSystemTrayIcon::Critical; break;
        default: break;
        }
        icon_->showMessage(record.infoTitle, record.info, kind, record.timeoutSeconds * 1000);
    }
    if (call == TrayCall::kAdd) icon_->show();
    return true;
}

CTrayIcon::CTrayIcon(int iconId, std::unique_ptr<TrayBackend> backend)
    : backend_(backend ? std::move(backend) : std::make_unique<QtTrayBackend>()) {
    record_.id = iconId;
}

CTrayIcon::~CTrayIcon() {
    if (!IsShown()) return;
    record_.flags = 0;
    AddCommonFlags();
    backend_->Notify(TrayCall::kDelete, record_);
    record_.icon = QIcon();
}

void CTrayIcon::SetNotificationWnd(TrayNotifyTarget* window, int message) {
    record_.window = window;
    record_.callbackMessage = message;
}

bool CTrayIcon::SetIcon(int resourceId) {
    if (resourceId == 0) return SetIconAndTip(QIcon(), nullptr);
    const QImage image = LoadArtworkImage(ArtworkKind::kIcon, resourceId);
    return SetIconAndTip(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)), nullptr);
}

void CTrayIcon::AddCommonFlags() {
    if (!record_.tip.isEmpty()) record_.flags |= kTrayFlagTip;
    if (record_.callbackMessage && record_.window) record_.flags |= kTrayFlagMessage;
}

bool CTrayIcon::SetIconAndTip(const QIcon& icon, const QString* tip) {
    record_.flags = 0;
    if (tip) record_.tip = tip->left(kTrayTipMax);
    TrayCall call;
    if (!icon.isNull()) {
        call = IsShown() ? TrayCall::kModify : TrayCall::kAdd;
        record_.icon = icon;
        record_.flags = kTrayFlagIcon;
    } else {
        if (!IsShown()) return true;
        call = TrayCall::kDelete;
    }
    AddCommonFlags();
    const bool ok = backend_->Notify(call, record_);
    // Not shown any more: the next icon is added afresh.
    if (call == TrayCall::kDelete || !ok) record_.icon = QIcon();
    return ok;
}

void CTrayIcon::ShowBalloon(const QString* text, int timeoutSeconds, const QString* title, unsigned infoFlags) {
    record_.flags = kTrayFlagInfo;
    record_.timeoutSeconds = timeoutSeconds;
    record_.infoFlags = infoFlags;
    record_.info = text ? text->left(kTrayBalloonTextMax) : QString();
    record_.infoTitle = title ? title->left(kTrayBalloonTitleMax) : QString();
    backend_->Notify(TrayCall::kModify, record_);
}
