#include "ui/webpage/page_program.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QStringList>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "foundation/settings.h"
#include "platform/tool_args.h"
#include "ui/web_page_protocol.h"
#include "ui/webpage/web_page_dialog.h"

namespace {

// Chromium renders with its sandbox on, whatever the environment asks for.
void KeepSandboxOn() {
    ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags) return;
    std::istringstream in(flags);
    std::string kept, flag;
    while (in >> flag) {
        if (flag.find("sandbox") != std::string::npos || flag.find("single-process") != std::string::npos ||
            flag.find("in-process-renderer") != std::string::npos)
            continue;
        if (!kept.empty()) kept += ' ';
        kept += flag;
    }
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.c_str(), 1);
}

void Send(int fd, const std::string& message) {
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The window manager's close of the page's window (Alt+F4 once the user has clicked into the
// page) is the main window's: the page stays, and the main window goes to the tray with it.
class CloseToOwner : public QObject {
public:
    explicit CloseToOwner(int control) : control_(control) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close || !event->spontaneous()) return QObject::eventFilter(watched, event);
        event->ignore();
        Send(control_, webpage::kClose);
        return true;
    }

private:
    int control_;
};

}  // namespace

int RunPageProgram(int argc, char** argv) {
    using webpage::kArgControlFd, webpage::kArgUrl, webpage::kArgLoadingText;
    const std::string usage = std::string("usage: ") + webpage::kProgramName + " " + kArgControlFd + " FD " + kArgUrl +
                              " URL " + kArgLoadingText + " TEXT\n" +
                              "Shows Ostrel's notice page in a window of its own, as the desktop user (never\n"
                              "as root); Ostrel starts it.\n" +
                              "  " + kArgControlFd + " FD     the socket Ostrel places and shows the window through\n" +
                              "  " + kArgUrl + " URL           the page\n" + "  " + kArgLoadingText +
                              " TEXT  shown while the page loads\n";
    platform::ToolArgs args(webpage::kProgramName, usage, {{kArgControlFd}, {kArgUrl}, {kArgLoadingText}});
    if (const auto status = args.Parse(argc, argv)) return *status;
    if (!args.Has(kArgControlFd)) return args.UsageError(std::string(kArgControlFd) + " is required");
    long controlNumber = -1;
    if (!args.Number(kArgControlFd, 0, 1023, controlNumber)) return 2;
    if (::getuid() == 0 || ::geteuid() == 0) {
        std::fprintf(stderr, "%s: a web page is never rendered as root\n", webpage::kProgramName);
        return 2;
    }
    const int control = static_cast<int>(controlNumber);
    // Chromium's own processes get nothing of ours.
    ::fcntl(control, F_SETFD, FD_CLOEXEC);
    KeepSandboxOn();
    InitAppPaths();

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Qt and Chromium read switches from the arguments: they get none of ours.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    app.setQuitOnLastWindowClosed(false);

    CDialogMyDHtmlPage page(CDialogMyDHtmlPage::kTemplateId, nullptr, CDialogLoadingPage::kTemplateId, 225, "GIF",
                            QString::fromStdString(args.Get(kArgLoadingText)).toStdWString(),
                            QString::fromStdString(args.Get(kArgUrl)).toStdWString());
    page.SetOpener([control](const QUrl& url) {
        if (IsOpenableWebUrl(url)) Send(control, std::string(webpage::kOpen) + " " + url.toEncoded().toStdString());
    });
    QObject::connect(&page, &CDialogMyDHtmlPage::pageLoaded,
                     [control](bool ok) { Send(control, std::string(webpage::kLoaded) + (ok ? " 1" : " 0")); });
    page.CreatePage(nullptr);
    page.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    // Mapped, the page never takes the focus from the main window the user asked for (the window
    // manager would give it to the newest window); a click into it still does.
    page.setAttribute(Qt::WA_ShowWithoutActivating);
    CloseToOwner closeToOwner(control);
    page.installEventFilter(&closeToOwner);

    // The main window's native window, once it is known.
    QWindow* owner = nullptr;
    QSocketNotifier notifier(control, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[webpage::kMaxMessage + 1];
        const ssize_t n = ::recv(control, buffer, webpage::kMaxMessage, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            // The main window closed the page, or is gone.
            notifier.setEnabled(false);
            app.quit();
            return;
        }
        buffer[n] = '\0';
        int x, y, width, height;
        unsigned long long ownerId = 0;
        if (std::sscanf(buffer, "owner %llu", &ownerId) == 1 && ownerId != 0) {
            // The window manager reads the owner when the window is mapped.
            const bool shown = page.isVisible();
            if (shown) page.hide();
            delete owner;
            owner = QWindow::fromWinId(static_cast<WId>(ownerId));
            page.winId();
            page.windowHandle()->setTransientParent(owner);
            if (shown) page.show();
        } else if (std::sscanf(buffer, "place %d %d %d %d", &x, &y, &width, &height) == 4 && width >= 0 &&
                   height >= 0) {
            page.setGeometry(x, y, width, height);
        } else if (std::strcmp(buffer, webpage::kShow) == 0) {
            // A page still shown is left to the window manager, which brings it back with its
            // owner.  A hidden one is shown normal: had the window manager minimised it along with
            // the owner before it was hidden, mapped minimised it would take the owner down again.
            if (!page.isVisible()) page.showNormal();
        } else if (std::strcmp(buffer, webpage::kHide) == 0) {
            page.hide();
        }
    });
    const int status = app.exec();
    page.hide();
    delete owner;
    return status;
}
