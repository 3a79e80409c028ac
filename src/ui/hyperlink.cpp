#include "ui/hyperlink.h"

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>

#include "foundation/language.h"
#include "platform/open_url.h"

namespace {

const QColor kLinkColour(0, 0, 238);
const QColor kVisitedColour(85, 26, 139);

}  // namespace

CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    SetVisited(false);
}

void CHyperLink::SetURL(const QString& url) {
    url_ = url;
    if (toolTip().isEmpty()) setToolTip(url);
}

int CHyperLink::GotoURL(const QString& url) {
    switch (platform::OpenUrl(url.toStdString())) {
    case platform::OpenUrlStatus::kOpened: return 42;
    case platform::OpenUrlStatus::kRefused: return 31;
    case platform::OpenUrlStatus::kNoDesktopUser: return 5;
    case platform::OpenUrlStatus::kNoOpener: return 2;
    case platform::OpenUrlStatus::kStartFailed: return 0;
    }
    return 0;
}

void CHyperLink::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    QLabel::mouseReleaseEvent(event);
    if (!click) return;
    const int result = GotoURL(url_);
    if (result > 32) {
        SetVisited(true);
        emit linkOpened(url_);
        return;
    }
    QApplication::beep();
    // Not modal: the window under the link goes on working while the message shows.
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                QString::fromUtf8(Gettext("Unable to open the link:")) + QLatin1Char('\n') + url_,
                                QMessageBox::Ok, window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    emit openFailed(url_, result);
}

void CHyperLink::SetVisited(bool visited) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, visited ? kVisitedColour : kLinkColour);
    setPalette(p);
}
