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

void CloseModalWindowsThen(QObject* context, std::function<void()> then) {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
        then();
        return;
    }
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    else modal->close();
    // Looked at again from the loop, once the ended window's own loop has returned.
    QPointer<QObject> guard(context);
    QTimer::singleShot(kModalCloseRetryMs, context, [guard, then = std::move(then)]() mutable {
        if (guard) CloseModalWindowsThen(guard, std::move(then));
    });
}
