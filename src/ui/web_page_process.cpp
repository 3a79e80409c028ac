#include "ui/web_page_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEvent>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/desktop_user.h"
#include "platform/open_url.h"
#include "ui/web_page_protocol.h"

extern char** environ;

namespace {

// How long the page program has to end by itself once its control socket is closed.
constexpr int kCloseGraceMs = 3000;

std::mutex g_programLock;
std::string g_program;

std::string ProgramPath() {
    std::lock_guard<std::mutex> guard(g_programLock);
    if (!g_program.empty()) return g_program;
    return WideToUtf8(GetAppDir()) + "/" + webpage::kProgramName;
}

void Log(const char* why) {
    std::fprintf(stderr, "Zorvane: the notice page is not shown: %s\n", why);
}

bool IsReadableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The X authority the user's session uses: ours when we have one and they can read it, else the
// usual places in the user's runtime folder and home.
std::string XAuthorityFor(const platform::DesktopUser& user) {
    std::vector<std::string> candidates;
    if (const char* ours = std::getenv("XAUTHORITY"); ours && *ours) candidates.push_back(ours);
    const std::string runtimeDir = "/run/user/" + std::to_string(user.uid);
    candidates.push_back(runtimeDir + "/gdm/Xauthority");
    candidates.push_back(user.home + "/.Xauthority");
    for (const std::string& path : candidates) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == user.uid || (st.st_mode & 0004)))
            return path;
    }
    return std::string();
}

// What the page program takes from our environment besides the user's own: the window system
// plug-in, Chromium's switches (never its sandbox switch: the page program drops that), the
// language, and the sanitizers' options of a test build.
constexpr const char* kPassedOn[] = {"QT_QPA_PLATFORM",
                                     "QTWEBENGINE_CHROMIUM_FLAGS",
                                     "LANG",
                                     "LANGUAGE",
                                     "LC_ALL",
                                     "LC_MESSAGES",
                                     "ASAN_OPTIONS",
                                     "UBSAN_OPTIONS",
                                     "LSAN_OPTIONS",
                                     "TSAN_OPTIONS"};

// Only async-signal-safe calls from here on: we have threads.  Writes errno to errorFd (close-on-
// exec) and ends when the program cannot be started as the user.
[[noreturn]] void ExecPage(int controlFd, int errorFd, pid_t parent, const platform::DesktopUser* user,
                           const std::vector<gid_t>& groups, char** argv, char** envp, const char* home) {
    int err = 0;
    const int nullFd = ::open("/dev/null", O_RDONLY);
    if (nullFd >= 0) ::dup2(nullFd, 0);
    // The control socket moves to 3 and the error pipe to 4 (by way of copies above both, so
    // neither overwrites the other); everything else above 2 goes.
    const int control = ::fcntl(controlFd, F_DUPFD_CLOEXEC, 10);
    const int error = ::fcntl(errorFd, F_DUPFD_CLOEXEC, 10);
    if (control < 0 || error < 0 || ::dup2(control, webpage::kControlFd) < 0 || ::dup2(error, 4) < 0) err = errno;
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 5U, ~0U, 0U);
    platform::ResetSignalsForExec();
    if (err == 0 && user) {
        err = platform::BecomeDesktopUser(*user, groups);
        if (err == 0 && ::getgid() == 0) err = EPERM;
    }
    // Set after the change of user, which clears it; a parent gone before that ends us here.
    if (err == 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) err = ESRCH;
    platform::ExecInHomeOrReport(err, home, argv, envp, 4);
}

}  // namespace

CWebPageProcess::CWebPageProcess(QObject* parent) : QObject(parent) {
}

CWebPageProcess::~CWebPageProcess() {
    Close();
}

void CWebPageProcess::SetProgramForTest(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_programLock);
    g_program = path;
}

CWebPageProcess::StartResult CWebPageProcess::Start(const QString& url, const QString& loadingText, QWidget* area) {
    if (pid_ > 0) return StartResult::kRunning;
    std::optional<platform::DesktopUser> user;
    std::vector<gid_t> groups;
    std::vector<std::string> envStrings;
    std::string home = "/";
    if (::geteuid() == 0) {
        std::optional<platform::DesktopLaunch> launch = platform::PrepareDesktopLaunch();
        if (!launch) {
            Log("no desktop user was found, and a web page is never rendered as root");
            return StartResult::kNoDesktopUser;
        }
        user = std::move(launch->user);
        groups = std::move(launch->groups);
        std::map<std::string, std::string> env = std::move(launch->environment);
        const std::string xauthority = XAuthorityFor(*user);
        if (!xauthority.empty()) env["XAUTHORITY"] = xauthority;
        for (const char* name : kPassedOn) {
            if (const char* value = std::getenv(name)) env[name] = value;
        }
        for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
        home = user->home;
    } else {
        for (char** e = environ; *e; ++e) envStrings.push_back(*e);
    }

    std::string program = ProgramPath();
    if (!IsReadableFile(program) || ::access(program.c_str(), X_OK) != 0) {
        Log(("the page program " + program + " is missing").c_str());
        return StartResult::kNoProgram;
    }
    std::string urlArg = url.toStdString();
    std::string textArg = loadingText.toStdString();
    std::string fdArg = std::to_string(webpage::kControlFd);
    std::string argFd = webpage::kArgControlFd, argUrl = webpage::kArgUrl, argText = webpage::kArgLoadingText;
    std::vector<char*> argv = {program.data(), argFd.data(),   fdArg.data(),   argUrl.data(),
                               urlArg.data(),  argText.data(), textArg.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        Log("no control socket");
        return StartResult::kStartFailed;
    }
    UniqueFd ours(pair[0]), theirs(pair[1]);
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        Log("no pipe");
        return StartResult::kStartFailed;
    }
    UniqueFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        ExecPage(theirs.get(), errorWrite.get(), parent, user ? &*user : nullptr, groups, argv.data(), envp.data(),
                 home.c_str());
    theirs.reset();
    errorWrite.reset();
    if (pid < 0) {
        Log("fork failed");
        return StartResult::kStartFailed;
    }
    // End of file: the exec closed the pipe.  Bytes: the errno of a failed start.
    int err = 0;
    ssize_t n;
    while ((n = ::read(errorRead.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        Log(("the page program did not start as the desktop user: " + std::string(std::strerror(err))).c_str());
        return StartResult::kStartFailed;
    }

    pid_ = pid;
    url_ = url;
    control_ = std::move(ours);
    pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    controlNotifier_ = new QSocketNotifier(control_.get(), QSocketNotifier::Read, this);
    connect(controlNotifier_, &QSocketNotifier::activated, this, &CWebPageProcess::OnControlReadable);
    if (pidFd_) {
        exitNotifier_ = new QSocketNotifier(pidFd_.get(), QSocketNotifier::Read, this);
        connect(exitNotifier_, &QSocketNotifier::activated, this, &CWebPageProcess::OnExited);
    }
    area_ = area;
    if (area) {
        window_ = area->window();
        window_->installEventFilter(this);
        Send(std::string(webpage::kOwner) + " " + std::to_string(static_cast<unsigned long long>(window_->winId())));
    }
    SendPlacement();
    return StartResult::kStarted;
}

void CWebPageProcess::Close() {
    if (window_) window_->removeEventFilter(this);
    delete controlNotifier_;
    controlNotifier_ = nullptr;
    control_.reset();
    if (pid_ <= 0) return;
    bool ended = false;
    if (pidFd_) {
        pollfd p{pidFd_.get(), POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseGraceMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) {
                ended = true;
                break;
            }
            if (r < 0 && errno != EINTR) break;
        }
    }
    if (!ended) ::kill(pid_, SIGKILL);
    Reap(true);
}

void CWebPageProcess::Reap(bool block) {
    if (pid_ <= 0) return;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return;
    pid_ = -1;
    delete exitNotifier_;
    exitNotifier_ = nullptr;
    pidFd_.reset();
    delete controlNotifier_;
    controlNotifier_ = nullptr;
    control_.reset();
    emit finished();
}

void CWebPageProcess::OnExited() {
    Reap(false);
}

void CWebPageProcess::OnControlReadable() {
    char buffer[webpage::kMaxMessage + 1];
    const ssize_t n = ::recv(control_.get(), buffer, webpage::kMaxMessage, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The page program is going; its exit is reaped when the kernel says so.
        controlNotifier_->setEnabled(false);
        return;
    }
    const std::string message(buffer, static_cast<size_t>(n));
    const size_t space = message.find(' ');
    const std::string verb = message.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : message.substr(space + 1);
    if (verb == webpage::kOpen) {
        // OpenUrl takes http and https alone and runs the browser as the desktop user.
        platform::OpenUrl(rest);
    } else if (verb == webpage::kLoaded) {
        emit pageLoaded(rest == "1");
    } else if (verb == webpage::kClose) {
        emit closeRequested();
    }
}

void CWebPageProcess::Send(const std::string& message) {
    if (control_) ::send(control_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool CWebPageProcess::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange: QueuePlacement(); break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

void CWebPageProcess::QueuePlacement() {
    // After the window has laid its controls out for the change.
    if (placementQueued_) return;
    placementQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        placementQueued_ = false;
        SendPlacement();
    });
}

void CWebPageProcess::SendPlacement() {
    if (!area_ || !window_) return;
    const QRect geometry = area_->geometry();
    const QPoint topLeft =
        area_->parentWidget() ? area_->parentWidget()->mapToGlobal(geometry.topLeft()) : geometry.topLeft();
    Send(std::string(webpage::kPlace) + " " + std::to_string(topLeft.x()) + " " + std::to_string(topLeft.y()) + " " +
         std::to_string(geometry.width()) + " " + std::to_string(geometry.height()));
    // A minimised window takes its page along through the window manager (the page is its
    // transient): hidden as well, the page would come back minimised and take the window with it.
    Send(window_->isVisible() ? webpage::kShow : webpage::kHide);
}
