// What the notice page's tests share: a loopback HTTP server whose pages can be held back until
// the test lets them go, and a way to run a test body in a child process as another user with a
// Qt application of its own (Chromium renders nothing as root with its sandbox on, and a forked
// child is the only clean place to become someone else).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/tempdir.h"
#include "support/xvfb_display.h"
#include "ui/ui_wait.h"

namespace pagetest {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Serves fixed pages on 127.0.0.1 (HTTP/1.1, one answer a connection).  A held page is answered
// only once the test releases it; a page that is never released never answers.
class PageServer {
public:
    struct Page {
        std::string body;
        std::string contentType = "text/html; charset=utf-8";
        bool held = false;
        std::string extraHeaders;  // whole lines, each ending in \r\n
    };

    PageServer() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "page server: no listening socket";
            return;
        }
        port_ = ntohs(addr.sin_port);
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    }
    ~PageServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (acceptThread_.joinable()) acceptThread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    uint16_t port() const { return port_; }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void Set(const std::string& path, Page page) {
        std::lock_guard<std::mutex> lock(mutex_);
        pages_[path] = std::move(page);
    }
    // Lets the held page's waiting and later requests be answered.
    void Release(const std::string& path) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pages_[path].held = false;
        }
        changed_.notify_all();
    }
    int Requests(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_[path];
    }
    // Waits until the path has been asked for at least n times, serving Qt's events meanwhile:
    // Chromium's browser side runs on the GUI thread.
    bool WaitForRequests(const std::string& path, int n, int timeoutMs = 30000) {
        return uitest::WaitUntil([&] { return Requests(path) >= n; }, timeoutMs);
    }

private:
    void AcceptLoop() {
        for (;;) {
            pollfd p{listenFd_, POLLIN, 0};
            ::poll(&p, 1, 50);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
            }
            if (!(p.revents & POLLIN)) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) break;
            }
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const size_t start = request.find(' ');
        const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        if (end == std::string::npos) {
            ::close(fd);
            return;
        }
        std::string path = request.substr(start + 1, end - start - 1);
        path = path.substr(0, path.find('?'));
        std::unique_lock<std::mutex> lock(mutex_);
        ++requests_[path];
        changed_.notify_all();
        changed_.wait(lock, [&] { return stop_ || !pages_.count(path) || !pages_[path].held; });
        std::string reply;
        if (!stop_ && pages_.count(path)) {
            const Page& page = pages_[path];
            reply = "HTTP/1.1 200 OK\r\nContent-Type: " + page.contentType +
                    "\r\nContent-Length: " + std::to_string(page.body.size()) + "\r\nCache-Control: no-store\r\n" +
                    page.extraHeaders + "Connection: close\r\n\r\n" + page.body;
        } else if (!stop_) {
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        lock.unlock();
        size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::map<std::string, Page> pages_;
    std::map<std::string, int> requests_;
    std::thread acceptThread_;
    std::vector<std::thread> workers_;
};

enum class Screen { kOffscreen, kXvfb };

// Runs body in a forked child with a QApplication (offscreen or on an Xvfb server, no GPU) of its
// own; with asUser the child first becomes that user (groups, gid, uid) with a home of its own.
// The child's failures are printed where they happen and fail the calling test.
inline void RunInChild(const std::function<void()>& body, std::optional<uid_t> asUser = std::nullopt,
                       Screen screen = Screen::kOffscreen) {
    std::optional<testsupport::XvfbDisplay> xvfb;
    if (screen == Screen::kXvfb) {
        xvfb.emplace();
        ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    }
    // A home the user owns, made before the fork so the parent removes it.
    testsupport::TempDir home;
    if (asUser) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
        ::chown(home.path().c_str(), *asUser, kNogroup);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (asUser) {
            const gid_t groups[] = {kNogroup};
            if (::setgroups(1, groups) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
                ::setresuid(*asUser, *asUser, *asUser) != 0) {
                std::fprintf(stderr, "cannot become uid %u\n", static_cast<unsigned>(*asUser));
                ::_exit(3);
            }
            ::setenv("HOME", home.path().c_str(), 1);
            ::unsetenv("XDG_RUNTIME_DIR");
            ::chdir(home.path().c_str());
        }
        if (xvfb) {
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            ::setenv("DISPLAY", xvfb->display().c_str(), 1);
            ::unsetenv("XAUTHORITY");
            ::unsetenv("WAYLAND_DISPLAY");
        } else {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
        ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
        int exitCode = 0;
        {
            QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
            int argc = 1;
            char name[] = "webpage_tests";
            char* argv[] = {name, nullptr};
            QApplication app(argc, argv);
            body();
            exitCode = ::testing::Test::HasFailure() ? 1 : 0;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(exitCode);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test's child process failed (status " << status << "); its output is above";
}

}  // namespace pagetest
