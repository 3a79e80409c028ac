// The notice page as a process of its own.  Chromium never renders a remote page as root: the
// page program (ostrel-page, beside Ostrel) runs as the desktop user (the user OpenUrl starts the
// browser as) with QtWebEngine's sandbox on, shows the page in a frameless window of its own that
// this object keeps over an area of the main window, and dies with us.  Links that belong in the
// user's browser come back here and go to OpenUrl.  Nothing of Chromium is loaded in this process.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

#include "platform/unique_fd.h"

class QSocketNotifier;
class QWidget;

class CWebPageProcess : public QObject {
    Q_OBJECT

public:
    enum class StartResult {
        kStarted,
        kNoDesktopUser,  // running as root and no desktop user was found: the page is not shown
        kNoProgram,      // the page program is missing
        kStartFailed,    // the socket, fork, change of user or exec failed
        kRunning,        // already started
    };

    explicit CWebPageProcess(QObject* parent = nullptr);
    // Closes the page (Close).
    ~CWebPageProcess() override;

    // Starts the page program on the URL and keeps its window over the area (a widget of the main
    // window; it may be hidden, its geometry is what counts) while the area's window is shown.
    // Anything but kStarted is also written to the log with the reason.
    StartResult Start(const QString& url, const QString& loadingText, QWidget* area);
    // Ends the page program: its control socket closes, and after a grace it is killed.  Waits
    // for it.
    void Close();

    bool IsRunning() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    const QString& Url() const { return url_; }

    // The page program started; "" restores <program folder>/ostrel-page.
    static void SetProgramForTest(const std::string& path);

signals:
    // The page has loaded (ok false: it failed to).
    void pageLoaded(bool ok);
    // The page program has ended.
    void finished();
    // The window manager asked the page's window to close: the area's window is meant.
    void closeRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void QueuePlacement();
    void SendPlacement();
    void Send(const std::string& message);
    void OnControlReadable();
    void OnExited();
    void Reap(bool block);

    QString url_;
    QPointer<QWidget> area_;
    QPointer<QWidget> window_;
    pid_t pid_ = -1;
    UniqueFd control_;
    UniqueFd pidFd_;
    QSocketNotifier* controlNotifier_ = nullptr;
    QSocketNotifier* exitNotifier_ = nullptr;
    bool placementQueued_ = false;
};
