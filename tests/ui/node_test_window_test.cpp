// The node test window against real nodes on loopback (ss-server, danted) reaching the test's
// own HTTP and DNS servers.
#include "ui/node_test_window.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QApplication>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "dialog_fixture.h"
#include "platform/unique_fd.h"
#include "proxy/testing.h"
#include "support/child.h"
#include "support/deadline.h"
#include "support/dns_test_server.h"
#include "support/netns.h"
#include "ui_wait.h"

using uitest::DialogTest;
using uitest::WaitUntil;

namespace {

constexpr char kPassword[] = "window-test-password";
constexpr char kMethod[] = "aes-128-gcm";

// Takes connections and never answers: a test through it waits for its response.
class SilentNode {
public:
    ~SilentNode() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool Start() {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_.get(), 8) != 0 ||
            getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_.get(), POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                UniqueFd c(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!c) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                held_.push_back(std::move(c));
                ++accepted_;
            }
        });
        return true;
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<UniqueFd> held_;
    std::thread thread_;
};

class TestWindowTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        testsupport::WriteTextFile(work_ / "www/index.html", "<html>window test</html>\n");
        ASSERT_TRUE(http_.Start(work_ / "www"));
        ASSERT_TRUE(dns_.Start());
        dns_.AddA("udp.test", "10.9.8.7");
        auto s = GetSettings();
        for (auto& url : s->endpoints.tcp_test_urls) url.clear();
        for (auto& host : s->endpoints.udp_test_hosts) host.clear();
        for (auto& dns : s->endpoints.udp_test_dns) dns.clear();
        s->endpoints.tcp_test_urls[0] = Utf8ToWide("127.0.0.1:" + std::to_string(http_.port()) + "/index.html");
        s->endpoints.udp_test_hosts[0] = L"udp.test";
        s->endpoints.udp_test_dns[0] = Utf8ToWide("127.0.0.1:" + std::to_string(dns_.port()));
        oldTimeouts_ = SetNodeTestTimeoutsForTest(NodeTestTimeouts());
    }
    void TearDown() override {
        SetNodeTestTimeoutsForTest(oldTimeouts_);
        DialogTest::TearDown();
    }

    CNodeInfo* AddNode(int type, uint16_t port) {
        NodeParams p;
        p.type = type;
        p.host = "127.0.0.1";
        p.port = port;
        if (type == kNodeTypeShadowsocks) {
            p.password = kPassword;
            p.method = kMethod;
            p.protocol = "origin";
            p.obfs = "plain";
        }
        return Store()->AddNodeFromRecord(kNodeSourceLocal, p);
    }

    // Runs until the test thread ended and its posted lines are in the log.
    static void WaitForTheRun(CTestingCurrentNodeDlg& window) {
        ASSERT_TRUE(WaitUntil([&] { return !window.TestRunning(); }, 60000));
        QApplication::processEvents();
    }

    // The log's lines without their time stamps; each must have one.
    static QStringList Lines(CTestingCurrentNodeDlg& window) {
        QStringList lines = window.log()->toPlainText().split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d\\]  "));
        for (QString& line : lines) {
            EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
            line.remove(stamp);
        }
        return lines;
    }

    testsupport::TempDir work_;
    testsupport::HttpFileServer http_;
    testsupport::DnsTestServer dns_;
    NodeTestTimeouts oldTimeouts_;
};

TEST_F(TestWindowTest, LevelColoursAfterABlackStamp) {
    CTestingLogRichedit log;
    log.InitLog();
    log.SetTimeStamp(1);
    const struct {
        int level;
        QColor colour;
    } cases[] = {{1, QColor(0, 0, 0)}, {2, QColor(0, 200, 0)}, {3, QColor(255, 0, 0)}, {7, QColor(0, 0, 0)}};
    for (const auto& c : cases) log.AppendLine(QString("level %1").arg(c.level), c.level);
    int block = 0;
    for (const auto& c : cases) {
        const QTextBlock b = log.document()->findBlockByNumber(block++);
        EXPECT_TRUE(QRegularExpression("^\\[\\d\\d:\\d\\d\\]  level \\d$").match(b.text()).hasMatch())
            << b.text().toStdString();
        QTextCursor cursor(b);
        cursor.setPosition(b.position() + 1);
        EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(0, 0, 0)) << "stamp of level " << c.level;
        cursor.setPosition(b.position() + b.length() - 1);
        EXPECT_EQ(cursor.charFormat().foreground().color(), c.colour) << "text of level " << c.level;
    }
    // Without the flag, no stamp.
    log.clear();
    log.SetTimeStamp(0);
    log.AppendLine("plain", 1);
    EXPECT_EQ(log.toPlainText(), "plain\n");
}

TEST_F(TestWindowTest, Socks4NodeTestsTcpOnly) {
    testsupport::DantedPeer danted;
    ASSERT_TRUE(danted.Start(work_.path()));
    CNodeInfo* node = AddNode(kNodeTypeSocks4, danted.port());
    CTestingCurrentNodeDlg window;
    EXPECT_EQ(window.windowTitle(), "Testing proxy server...");
    window.NodeList().push_back(node);

    ASSERT_EQ(window.StartTest(CTestingCurrentNodeDlg::kTestUdp, 1), 1);
    WaitForTheRun(window);
    EXPECT_EQ(Lines(window), QStringList{"SOCKS 4 do not support UDP."});

    ASSERT_EQ(window.StartTest(CTestingCurrentNodeDlg::kTestTcpThenUdp, 1), 1);
    WaitForTheRun(window);
    const QStringList lines = Lines(window);
    EXPECT_TRUE(lines.contains("TCP Testing started.")) << lines.join('|').toStdString();
    EXPECT_TRUE(lines.contains("TCP transmission...Passed!")) << lines.join('|').toStdString();
    for (const QString& line : lines) EXPECT_FALSE(line.contains("UDP")) << line.toStdString();
    // Quiet sessions: no node description.
    for (const QString& line : lines) EXPECT_FALSE(line.startsWith("Server IP")) << line.toStdString();
}

TEST_F(TestWindowTest, ShadowsocksNodeTcpThenUdpInColour) {
    testsupport::SsServerPeer ss;
    ASSERT_TRUE(ss.Start(work_.path(), kMethod, kPassword, true));
    CTestingCurrentNodeDlg window;
    window.NodeList().push_back(AddNode(kNodeTypeShadowsocks, ss.port()));
    // An HTTP node is passed over without a line.
    window.NodeList().push_back(AddNode(kNodeTypeHttp, 8080));
    ASSERT_EQ(window.StartTest(CTestingCurrentNodeDlg::kTestTcpThenUdp, 1), 1);
    WaitForTheRun(window);
    const QStringList lines = Lines(window);
    ASSERT_TRUE(lines.contains("TCP transmission...Passed!")) << lines.join('|').toStdString();
    ASSERT_TRUE(lines.contains("UDP relay...Passed!")) << lines.join('|').toStdString();
    EXPECT_EQ(lines.count("Testing started."), 2);
    const QTextBlock passed = window.log()->document()->findBlockByNumber(lines.indexOf("UDP relay...Passed!"));
    QTextCursor cursor(passed);
    cursor.setPosition(passed.position() + passed.length() - 1);
    EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(0, 200, 0));
}

TEST_F(TestWindowTest, NewTestCallsTheOldOneOffAndShowsOnlyItsOwnLines) {
    // The old run would wait a minute for a response that never comes.
    NodeTestTimeouts longWaits;
    longWaits.ssResponseMs = 60000;
    longWaits.ioMs = 60000;
    SetNodeTestTimeoutsForTest(longWaits);
    SilentNode silent;
    ASSERT_TRUE(silent.Start());
    CTestingCurrentNodeDlg window;
    window.show();
    window.NodeList().push_back(AddNode(kNodeTypeShadowsocks, silent.port()));
    ASSERT_EQ(window.StartTest(CTestingCurrentNodeDlg::kTestTcpThenUdp, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return silent.accepted() > 0; }, 10000));
    QApplication::processEvents();
    EXPECT_FALSE(Lines(window).isEmpty());

    window.NodeList().clear();
    window.NodeList().push_back(AddNode(kNodeTypeSocks4, 1080));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(window.StartTest(CTestingCurrentNodeDlg::kTestUdp, 1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the old run was waited for";
    WaitForTheRun(window);
    EXPECT_EQ(Lines(window), QStringList{"SOCKS 4 do not support UDP."});
    // Closing hides the window and clears its flag; the next test shows in the same window.
    EXPECT_TRUE(window.IsVisibleFlag());
    window.close();
    EXPECT_TRUE(window.isHidden());
    EXPECT_FALSE(window.IsVisibleFlag());
    window.show();
    ASSERT_EQ(window.StartTest(CTestingCurrentNodeDlg::kTestUdp, 1), 1);
    WaitForTheRun(window);
    EXPECT_EQ(Lines(window), QStringList{"SOCKS 4 do not support UDP."});
}

TEST_F(TestWindowTest, DestroyedWhileATestWaits) {
    NodeTestTimeouts longWaits;
    longWaits.ssResponseMs = 60000;
    longWaits.ioMs = 60000;
    SetNodeTestTimeoutsForTest(longWaits);
    SilentNode silent;
    ASSERT_TRUE(silent.Start());
    auto window = std::make_unique<CTestingCurrentNodeDlg>();
    window->NodeList().push_back(AddNode(kNodeTypeShadowsocks, silent.port()));
    ASSERT_EQ(window->StartTest(CTestingCurrentNodeDlg::kTestTcp, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return silent.accepted() > 0; }, 10000));
    const auto started = std::chrono::steady_clock::now();
    window.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Lines the run posted went with the window.
    QApplication::processEvents();
}

TEST_F(TestWindowTest, PlacedBesideTheOwnerWithinTheScreen) {
    QWidget owner;
    owner.setGeometry(100, 50, 300, 400);
    owner.show();
    CTestingCurrentNodeDlg window(&owner);
    window.resize(326, 169);
    const QRect o = owner.frameGeometry();
    const int width = window.frameGeometry().width();
    const struct {
        int screenWidth;
        int left;
    } cases[] = {
        {2000, o.left() + o.width()},
        {o.width() + width, o.left() + o.width()},
        {o.width() + width - 1, o.width() + width - 1 - width},
        {500, 500 - width},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenWidth);
        window.SetScreenWidthProviderForTest([&] { return c.screenWidth; });
        window.AttachToOwner(&owner);
        EXPECT_EQ(window.frameGeometry().left(), c.left);
        EXPECT_EQ(window.frameGeometry().top(), o.top());
        EXPECT_EQ(window.frameGeometry().width(), width);
    }
    // Opened from the main window: its right edge, its top and its height, no screen check.
    window.SetScreenWidthProviderForTest([] { return 10; });
    window.PlaceBesideOwner(&owner);
    EXPECT_EQ(window.frameGeometry().left(), o.left() + o.width());
    EXPECT_EQ(window.frameGeometry().top(), o.top());
    EXPECT_EQ(window.frameGeometry().height(), o.height());
}

// The node's host name goes to a name server that never answers, with the resolver's own
// time-outs: the window is destroyed (as the program's exit does) within a second, its test
// thread joined.  In a helper program whose child has /etc and network of its own: a fork of
// this threaded process may start no threads.
TEST_F(TestWindowTest, DestroyedWhileTheNodesNameIsLookedUp) {
    REQUIRE_NETNS();
    std::string output;
    const int rc = testsupport::RunProgram({ZORVANE_TEST_HELPER_DIR "/node_test_window_lookup"}, {}, "",
                                           testsupport::ScaledMs(60000), &output);
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0) << "1 not started, 2 no lookup, 3 not running, 4 kept waiting, 90 no name server\n" << output;
}

}  // namespace
