#include "ui/message_boxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

int QtMessageBoxHandler::Show(const std::string& title, const std::string& text, unsigned type) {
    int result = IDOK;
    auto show = [&] {
        QMessageBox box;
        box.setWindowTitle(QString::fromStdString(title));
        box.setText(QString::fromStdString(text));
        switch (type & 0xF0) {
        case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
        case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
        case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
        case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
        default: break;
        }
        // Without a click the answer is the box's way out, never its consent.
        int unanswered = IDOK;
        switch (type & 0x0F) {
        case MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            unanswered = IDCANCEL;
            break;
        case MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            unanswered = IDNO;
            break;
        default: box.setStandardButtons(QMessageBox::Ok); break;
        }
        box.exec();
        switch (box.clickedButton() ? box.standardButton(box.clickedButton()) : QMessageBox::NoButton) {
        case QMessageBox::Ok: result = IDOK; break;
        case QMessageBox::Cancel: result = IDCANCEL; break;
        case QMessageBox::Yes: result = IDYES; break;
        case QMessageBox::No: result = IDNO; break;
        default: result = unanswered; break;
        }
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->thread() == QThread::currentThread()) show();
    else QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
    return result;
}

namespace {

// `closed`: a window was ended by an earlier round.  Its loop returns at the end of the event
// pass that saw it end, which may be the pass a round runs in: so one more round, in a later
// pass, comes before `then`.
void CloseModalWindowsRound(QObject* context, std::function<void()> then, bool closed) {
    QWidget* popup = QApplication::activePopupWidget();
    QWidget* modal = QApplication::activeModalWidget();
    if (popup == nullptr && modal == nullptr && !closed) {
        then();
        return;
    }
    if (popup) popup->close();
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    else if (modal) modal->close();
    const bool again = popup != nullptr || modal != nullptr;
    QPointer<QObject> guard(context);
    QTimer::singleShot(kModalCloseRetryMs, context, [guard, then = std::move(then), again]() mutable {
        if (guard) CloseModalWindowsRound(guard, std::move(then), again);
    });
}

}  // namespace

void CloseModalWindowsThen(QObject* context, std::function<void()> then) {
    CloseModalWindowsRound(context, std::move(then), false);
}
