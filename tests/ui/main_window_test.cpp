#include "ui/main_window.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/proxy_mode.h"
#include "foundation/ini.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "menu_chooser.h"
#include "platform/unique_fd.h"
#include "status_line.h"
#include "support/deadline.h"
#include "support/https_fixture.h"
#include "support/icmp_peer.h"
#include "support/loopback_name_server.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "tray_recorder.h"
#include "ui/group_combo.h"
#include "ui/link_dialogs.h"
#include "ui/loading_dialogs.h"
#include "ui/log_windows.h"
#include "ui/node_dialogs.h"
#include "ui/node_test_window.h"
#include "ui/skin_controls.h"
#include "ui/traffic_window.h"
#include "ui_wait.h"

namespace {

using uitest::TrayCallRecord;
using uitest::TrayLog;
using uitest::TrayRecorder;
using uitest::WaitUntil;

class Boxes : public IMessageBoxHandler {
public:
    int Show(const std::string&, const std::string& text, unsigned) override {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text);
        return IDOK;
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

// The road through the system, as the test wants it to go.
class FakeRoad : public netcfg::ConnectRoad {
public:
    std::atomic<bool> tapReady{true};
    std::atomic<int> startResult{1};
    std::atomic<bool> linkLost{false};
    std::atomic<bool> udpOff{false};
    // The node's TCP test fails, which the connect reports on the status line only.
    std::atomic<bool> tcpTestFails{false};
    std::atomic<int> stopTap{0}, installs{0};
    // StartTapMode waits until the connect is called off, then fails.
    std::atomic<bool> blockInStart{false}, inStart{false};
    std::atomic<int> stopTapBesideStart{0};
    std::atomic<bool> calledOff{false};

    bool TapAdapterReady() override { return tapReady; }
    void MakeCurrent(CNodeInfo* node, int mode) override {
        CNodeMgr::GetInstance()->SelectNodeOf(node);
        CProxyModeMgr::GetInstance()->SetCurrentIndex(mode);
    }
    void FireEvent(int) override {}
    bool HasCurrentMode() override { return true; }
    bool CurrentModeIsBrowserOnly() override { return false; }
    void StartRelaying() override {}
    void StopRelaying() override {}
    int StartHttpProxyMode(netcfg::ConnectController&) override { return 0; }
    int StartTapMode(netcfg::ConnectController& c) override {
        c.Status("Testing TCP connection for current node...");
        if (tcpTestFails) {
            c.Status("TCP connection test has failed, please switch a new node and try agian.");
            return 0;
        }
        if (blockInStart) {
            inStart = true;
            // Long enough for any exit that calls the connect off; one that waits it out fails.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!c.Cancelled() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            calledOff = c.Cancelled();
            c.Box("TCP connection test has failed, please switch a new node and try agian.");
            inStart = false;
            return 0;
        }
        if (udpOff) {
            c.SetUdpRelayed(false);
            c.window().ShowUdpWarning(true);
        }
        return startResult;
    }
    int StopTapMode(netcfg::ConnectController& c) override {
        if (inStart) ++stopTapBesideStart;
        c.window().ShowUdpWarning(false);
        return ++stopTap, 1;
    }
    int RemoveSystemProxy() override { return 1; }
    void StopTun2Socks() override {}
    void FetchSharedAuthData() override {}
    void FlushDns() override {}
    int UninstallOldDrivers(netcfg::ConnectController& c) override {
        c.Status("UnInstalling old drivers...");
        return 1;
    }
    int InstallDriver(netcfg::ConnectController& c) override {
        c.Status("Installing driver...");
        ++installs;
        return 1;
    }
    bool LinkLost() override { return linkLost; }
};

struct Privoxy {
    int calls = 0;
    std::vector<std::string> args;
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedAppDir_ = GetAppDir();
        SetAppDir(Utf8ToWide(dir_.path()));
        *GetSettings() = AppSettings();
        CNodeMgr::ReleaseInstance();
        CProxyModeMgr::ReleaseInstance();
        SetMessageBoxHandler(&boxes_);
        // The node dialogs' country lookups find nobody.
        const std::wstring nowhere =
            Utf8ToWide("http://127.0.0.1:" + std::to_string(testsupport::ReserveClosedTcpPort()));
        auto s = GetSettings();
        s->endpoints.lookup_plain_origin = s->endpoints.lookup_json_a_origin = nowhere;
        s->endpoints.lookup_json_b_origin = s->endpoints.lookup_json_c_origin = nowhere;
    }
    void TearDown() override {
        window_.reset();
        SetMessageBoxHandler(nullptr);
        *GetSettings() = AppSettings();
        SetAppDir(savedAppDir_);
    }

    MainWindowServices Services() {
        MainWindowServices s;
        s.isProxyCoreRunning = [this] { return coreRunning_; };
        s.startProxyCore = [this] { return coreStarts_ ? 1 : 0; };
        s.proxyCorePort = [] { return 1080; };
        s.stopProxyCore = [this] { ++coreStops_; };
        s.startPrivoxy = [this](int v, const char* sh, int sp, int r1, int r2, const char* lh, int lp, const char* b) {
            ++privoxy_.calls;
            privoxy_.args = {std::to_string(v),  sh, std::to_string(sp), std::to_string(r1),
                             std::to_string(r2), lh, std::to_string(lp), b};
            return privoxyResult_;
        };
        s.makeRoad = [this](netcfg::CVelkoRouteMgr&) {
            auto road = std::make_unique<FakeRoad>();
            road_ = road.get();
            road_->tapReady = tapReady_;
            return std::unique_ptr<netcfg::ConnectRoad>(std::move(road));
        };
        s.makeTray = [this] { return std::make_unique<TrayRecorder>(tray_); };
        s.probeNode = [this](CNodeInfo&, const std::atomic<bool>& stop) {
            ++probesStarted_;
            while (blockProbes_ && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return NodeProbeResult{};
        };
        return s;
    }
    // Built and shown; the loading window has run and the data is in the lists.
    void Open() {
        window_ = std::make_unique<CAgentDialogVelko>(Services());
        SetAppMainWindow(window_.get());
        window_->show();
        ASSERT_TRUE(WaitUntil([&] { return window_->IsReady(); }));
    }
    CNodeInfo* AddNode(const std::string& host, const std::string& group = "", const std::string& remarks = "",
                       int type = kNodeTypeShadowsocks, uint16_t port = 8388) {
        NodeParams p;
        p.type = type;
        p.host = host;
        p.port = port;
        p.password = "pw";
        p.method = "aes-256-cfb";
        p.group = group;
        p.remarks = remarks;
        CNodeInfo* node = CNodeMgr::GetInstance()->AddNodeFromRecord(kNodeSourceProvider, p);
        node->latency = 5;  // no probe unless a test wants one
        node->SetCountryIndex(1);
        return node;
    }
    // Presses the connect button once it takes clicks, then waits for the worker's end.
    void Connect() {
        QWidget* button = FindControl<QWidget>(window_.get(), 1122);
        ASSERT_TRUE(WaitUntil([&] { return button->isEnabled(); }));
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return !window_->Controller().WorkerRunning(); }));
        QCoreApplication::processEvents();
    }
    std::vector<const TrayCallRecord*> Balloons() {
        std::vector<const TrayCallRecord*> out;
        for (const auto& c : tray_->calls)
            if (c.record.flags & kTrayFlagInfo) out.push_back(&c);
        return out;
    }
    QTimer* FindChildTimer(int id) { return window_->findChild<QTimer*>(QString::number(id)); }
    std::string IniValue(const char* key) {
        IniDocument ini;
        if (!ini.Load(WideToUtf8(GetSettingsFilePath()))) return "<no file>";
        return ini.Get("basic", key).value_or("<none>");
    }

    testsupport::TempDir dir_;
    std::wstring savedAppDir_;
    Boxes boxes_;
    std::shared_ptr<TrayLog> tray_ = std::make_shared<TrayLog>();
    FakeRoad* road_ = nullptr;
    bool tapReady_ = true;
    bool coreRunning_ = false;
    bool coreStarts_ = true;
    int coreStops_ = 0;
    int privoxyResult_ = 0;
    Privoxy privoxy_;
    std::atomic<bool> blockProbes_{false};
    std::atomic<int> probesStarted_{0};
    std::unique_ptr<CAgentDialogVelko> window_;
};

TEST_F(MainWindowTest, LocalServicesStartWithTheirArgumentsOrSayWhyNot) {
    struct Case {
        bool running, coreStarts;
        int privoxyResult;
        int privoxyCalls;
        std::vector<std::string> boxes;
        std::string status;
    };
    const Case cases[] = {
        {false, true, 0, 1, {}, "Ready!"},
        {false, true, 1, 1, {"HTTP started failed, restart this program and retry it."}, "Ready!"},
        {false,
         false,
         0,
         0,
         {"Local service of SSR started failed, restart this program and retry it."},
         "Start local service failed."},
        {true, true, 0, 0, {}, "Ready!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status + " " + std::to_string(c.privoxyResult));
        window_.reset();
        boxes_.texts.clear();
        privoxy_ = Privoxy();
        coreRunning_ = c.running;
        coreStarts_ = c.coreStarts;
        privoxyResult_ = c.privoxyResult;
        Open();
        EXPECT_EQ(privoxy_.calls, c.privoxyCalls);
        if (c.privoxyCalls) {
            EXPECT_EQ(privoxy_.args,
                      (std::vector<std::string>{"5", "127.0.0.1", "1080", "0", "0", "127.0.0.1", "0", "unset"}));
        }
        EXPECT_EQ(boxes_.Texts(), c.boxes);
        EXPECT_EQ(window_->StatusText().toStdString(), c.status);
    }
}

TEST_F(MainWindowTest, NoAdapterStartsTheDriverInstall) {
    tapReady_ = false;
    Open();
    ASSERT_TRUE(WaitUntil([&] { return road_->installs == 1 && !window_->Controller().WorkerRunning(); }));
    QCoreApplication::processEvents();
    const auto log = window_->ActionLog();
    auto at = [&](const char* text) { return std::find(log.begin(), log.end(), QString(text)) - log.begin(); };
    ASSERT_LT(at("UnInstalling old drivers..."), static_cast<long>(log.size()));
    EXPECT_LT(at("UnInstalling old drivers..."), at("Installing driver..."));
}

TEST_F(MainWindowTest, CloseHidesToTheTrayWithOneBalloonAndKeysNeverClose) {
    Open();
    ASSERT_TRUE(window_->Tray().IsShown());
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(window_.get(), key);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(Balloons().empty());

    window_->close();
    EXPECT_FALSE(window_->isVisible());
    window_->RestoreFromTray();
    EXPECT_TRUE(window_->isVisible());
    window_->close();
    EXPECT_FALSE(window_->isVisible());
    const auto balloons = Balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0]->record.infoTitle, "Zorvane is minimized to system tray");
    EXPECT_EQ(balloons[0]->record.info, "You can restore it with double-click or context menu");
    EXPECT_EQ(balloons[0]->record.timeoutSeconds, 10);

    // A double click on the icon brings it back.
    window_->OnTrayNotify(128, TrayEvent::kLeftDoubleClick);
    EXPECT_TRUE(window_->isVisible());
}

TEST_F(MainWindowTest, ChoicesOfNodeAndModeAreSaved) {
    AddNode("a.example");
    CNodeInfo* second = AddNode("b.example");
    Open();
    QComboBox* nodes = window_->NodeCombo();
    QComboBox* modes = window_->ModeCombo();
    ASSERT_EQ(nodes->count(), 3);  // the "Default Group" header, then the two nodes
    ASSERT_GE(modes->count(), 3);
    emit nodes->activated(2);
    EXPECT_EQ(IniValue("LastUsedNodeId"), std::to_string(second->GetId()));
    EXPECT_EQ(CNodeMgr::GetInstance()->GetCurrentNodeId(), second->GetId());
    emit modes->activated(2);
    EXPECT_EQ(IniValue("last_proxymode_index"), "2");
    EXPECT_EQ(CProxyModeMgr::GetInstance()->GetCurrentIndex(), 2);
}

// Button 1145 on the selected row: the node leaves the store and the list, an emptied group its
// header; the first node left becomes current, and with none left there is no current node.
TEST_F(MainWindowTest, DeleteTakesTheNodeAndAnEmptiedGroupsHeader) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> nodes;  // host, group
        int row;                                                 // selected, then deleted
        std::vector<std::string> rows;                           // "[group]" for a header
        int selected;                                            // row, -1 none
        std::string current;                                     // the current node's host, "" none
    };
    const Case cases[] = {
        {"first of two in a group",
         {{"a.example", "Asia"}, {"b.example", "Asia"}, {"c.example", "Europe"}},
         1,
         {"[Asia]", "b.example", "[Europe]", "c.example"},
         1,
         "b.example"},
        {"the only one of its group",
         {{"a.example", "Asia"}, {"b.example", "Asia"}, {"c.example", "Europe"}},
         4,
         {"[Asia]", "a.example", "b.example"},
         1,
         "a.example"},
        {"a header: nothing",
         {{"a.example", "Asia"}, {"c.example", "Europe"}},
         2,
         {"[Asia]", "a.example", "[Europe]", "c.example"},
         2,
         "a.example"},
        {"the last node", {{"a.example", "Asia"}}, 1, {}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.reset();
        CNodeMgr::ReleaseInstance();
        for (const auto& [host, group] : c.nodes) AddNode(host, group);
        Open();
        CProxyListGroupComboBoxWithIcons* list = window_->NodeCombo();
        list->setCurrentIndex(c.row);
        QTest::mouseClick(FindControl<QWidget>(window_.get(), 1145), Qt::LeftButton);
        std::vector<std::string> rows;
        for (int row = 0; row < list->count(); ++row) {
            const CNodeInfo* node = list->GetItemNode(row);
            rows.push_back(list->IsHeaderRow(row) ? "[" + list->GetItem(row)->text.toStdString() + "]"
                                                  : (node ? node->GetHost() : "<no node>"));
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(list->currentIndex(), c.selected);
        const CNodeInfo* current = CNodeMgr::GetInstance()->GetCurrentNode();
        EXPECT_EQ(current ? current->GetHost() : "", c.current);
        EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(),
                  static_cast<int>(c.rows.size()) -
                      std::count_if(c.rows.begin(), c.rows.end(), [](auto& r) { return r[0] == '['; }));
    }
}

// Acts on the next modal dialog once its loop runs; `opened` names its class ("" when none came
// within the deadline).  A dialog the action leaves open is rejected, so no test hangs in it.
class NextModal {
public:
    explicit NextModal(std::function<void(QDialog&)> act) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
        QObject::connect(&timer_, &QTimer::timeout, [this, act, deadline] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                if (std::chrono::steady_clock::now() > deadline) timer_.stop();
                return;
            }
            timer_.stop();
            opened = dialog->metaObject()->className();
            act(*dialog);
            if (dialog->isVisible()) dialog->reject();
        });
        timer_.start(5);
    }
    std::string opened;

private:
    QTimer timer_;
};

// The rows of the node list: "[group]" for a header, else the node's host; the selected one starred.
std::vector<std::string> ListRows(CProxyListGroupComboBoxWithIcons* list) {
    std::vector<std::string> rows;
    for (int row = 0; row < list->count(); ++row) {
        const CNodeInfo* node = list->GetItemNode(row);
        std::string text = list->IsHeaderRow(row) ? "[" + list->GetItem(row)->text.toStdString() + "]"
                                                  : (node ? node->GetHost() : "<no node>");
        if (row == list->currentIndex()) text += " *";
        rows.push_back(text);
    }
    return rows;
}

// The add menu's commands: each opens its dialog, and what the dialog adds shows in the list;
// an activated node becomes the current one and the saved choice.
TEST_F(MainWindowTest, AddCommandsOpenTheirDialogsAndTheListShowsTheNodes) {
    const std::string kLinkA = "ss://YWVzLTI1Ni1jZmI6cHdAMTk4LjUxLjEwMC40MDo4Mzg4";                  // 198.51.100.40
    const std::string kLinkB = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0AxOTguNTEuMTAwLjMwOjgzODg=";  // .30
    struct Case {
        const char* name;
        int command;
        const char* dialog;
        std::function<void(QDialog&)> fill;
        std::vector<std::string> rows;
        std::string saved;  // LastUsedNodeId in config.ini
    };
    auto socks = [](const char* server, bool activate) {
        return [=](QDialog& d) {
            auto& dialog = static_cast<CDialogAddNewSOCKSProxy&>(d);
            dialog.serverEdit()->setText(server);
            dialog.portEdit()->setText("1080");
            dialog.activateCheck()->setChecked(activate);
            dialog.OnOK();
        };
    };
    const Case cases[] = {
        {"SOCKS, activated",
         ID_ADD_SOCKS_PROXY,
         "CDialogAddNewSOCKSProxy",
         socks("203.0.113.5", true),
         {"[Default Group]", "a.example", "203.0.113.5 *"},
         "1"},
        {"SOCKS, not activated",
         ID_ADD_SOCKS_PROXY,
         "CDialogAddNewSOCKSProxy",
         socks("203.0.113.5", false),
         {"[Default Group]", "a.example *", "203.0.113.5"},
         "<none>"},
        {"SOCKS, cancelled",
         ID_ADD_SOCKS_PROXY,
         "CDialogAddNewSOCKSProxy",
         [](QDialog& d) { d.reject(); },
         {"[Default Group]", "a.example *"},
         "<none>"},
        {"Shadowsocks, activated",
         ID_ADD_SSR_PROXY,
         "CDialogAddNewSSRProxy",
         [](QDialog& d) {
             auto& dialog = static_cast<CDialogAddNewSSRProxy&>(d);
             dialog.serverEdit()->setText("203.0.113.6");
             dialog.portEdit()->setText("8388");
             dialog.passwordEdit()->setText("pw");
             dialog.activateCheck()->setChecked(true);
             dialog.OnOK();
         },
         {"[Default Group]", "a.example", "203.0.113.6 *"},
         "1"},
        {"batch of two links",
         ID_BATCH_ADD_FROM_LINK,
         "CDialogBatchAddFromLink",
         [&](QDialog& d) {
             auto& dialog = static_cast<CDialogBatchAddFromLink&>(d);
             dialog.linkEdit()->setPlainText(QString::fromStdString(kLinkA + ", " + kLinkB));
             dialog.OnOK();
         },
         {"[Default Group]", "a.example *", "198.51.100.40", "198.51.100.30"},
         "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.reset();
        CNodeMgr::ReleaseInstance();
        std::filesystem::remove(WideToUtf8(GetSettingsFilePath()));
        *GetSettings() = AppSettings();
        AddNode("a.example");
        Open();
        {
            NextModal modal(c.fill);
            window_->OnCommand(c.command);
            EXPECT_EQ(modal.opened, c.dialog);
        }
        EXPECT_EQ(ListRows(window_->NodeCombo()), c.rows);
        EXPECT_EQ(IniValue("LastUsedNodeId"), c.saved);
        const CNodeInfo* current = CNodeMgr::GetInstance()->GetCurrentNode();
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->GetHost() + " *", *std::find_if(c.rows.begin(), c.rows.end(), [](const std::string& r) {
                      return r.size() > 2 && r.compare(r.size() - 2, 2, " *") == 0;
                  }));
    }
}

// Button 1024 opens the dialog of the node's kind on that node; after OK the row reads the new
// values and stays selected.
TEST_F(MainWindowTest, EditOpensTheNodesDialogAndTheRowFollows) {
    struct Case {
        int type;
        const char* dialog;
    };
    for (const Case& c :
         {Case{kNodeTypeShadowsocks, "CDialogAddNewSSRProxy"}, Case{kNodeTypeSocks5, "CDialogAddNewSOCKSProxy"}}) {
        SCOPED_TRACE(c.dialog);
        window_.reset();
        CNodeMgr::ReleaseInstance();
        AddNode("a.example");
        CNodeInfo* edited = AddNode("b.example", "", "", c.type);
        Open();
        CProxyListGroupComboBoxWithIcons* list = window_->NodeCombo();
        list->setCurrentIndex(2);
        const QString before = list->itemText(2);
        {
            NextModal modal([](QDialog& d) {
                auto& dialog = static_cast<CNodeDialogBase&>(d);
                EXPECT_EQ(dialog.EditMode(), 1);
                EXPECT_EQ(dialog.serverEdit()->text(), "b.example");
                dialog.remarksEdit()->setText("Tokyo");
                dialog.OnOK();
            });
            QTest::mouseClick(FindControl<QWidget>(window_.get(), 1024), Qt::LeftButton);
            EXPECT_EQ(modal.opened, c.dialog);
        }
        EXPECT_EQ(edited->GetRemarks(), "Tokyo");
        EXPECT_NE(list->itemText(2), before);
        EXPECT_TRUE(list->itemText(2).endsWith("] Tokyo")) << list->itemText(2).toStdString();
        EXPECT_EQ(list->currentIndex(), 2);
        EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 2);
    }
    // A header selected: no dialog.
    window_->NodeCombo()->setCurrentIndex(0);
    NextModal modal([](QDialog&) {});
    QTest::mouseClick(FindControl<QWidget>(window_.get(), 1024), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(modal.opened, "");
}

// ID_SHOW_LOGS shows the status lines since the connect began; while exiting nothing opens.
TEST_F(MainWindowTest, LogsShowTheActionLog) {
    AddNode("a.example");
    Open();
    Connect();
    ASSERT_EQ(window_->ConnectionState(), netcfg::kStateConnected);
    QString shown;
    {
        NextModal modal([&](QDialog& d) { shown = static_cast<CDialogShowLogs&>(d).log()->toPlainText(); });
        window_->OnCommand(ID_SHOW_LOGS);
        EXPECT_EQ(modal.opened, "CDialogShowLogs");
    }
    QStringList expected;
    for (const QString& line : window_->ActionLog()) expected << line;
    EXPECT_EQ(shown.split('\n', Qt::SkipEmptyParts), expected);
    EXPECT_EQ(expected.front(), "Please wait while connecting...");
    EXPECT_EQ(expected.back(), "Connected!");

    window_->OnExit();
    NextModal modal([](QDialog&) {});
    window_->OnCommand(ID_SHOW_LOGS);
    QCoreApplication::processEvents();
    EXPECT_EQ(modal.opened, "");
}

// Button 1142: one test window, beside this one and as high, testing the selected node; pressed
// again it starts afresh in the same window; it follows this window while shown.
TEST_F(MainWindowTest, TestButtonOpensTheTestWindowBesideAndTestsTheSelectedNode) {
    AddNode("a.example");
    // A SOCKS 4 node where nobody listens: one TCP test that fails at once.
    CNodeInfo* node = AddNode("127.0.0.1", "", "", kNodeTypeSocks4, testsupport::ReserveClosedTcpPort());
    Open();
    QWidget* button = FindControl<QWidget>(window_.get(), 1142);
    window_->NodeCombo()->setCurrentIndex(0);  // the header: nothing
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(window_->TestWindow(), nullptr);

    window_->NodeCombo()->setCurrentIndex(2);
    QTest::mouseClick(button, Qt::LeftButton);
    CTestingCurrentNodeDlg* tests = window_->TestWindow();
    ASSERT_NE(tests, nullptr);
    EXPECT_TRUE(tests->isVisible());
    EXPECT_EQ(tests->NodeList(), std::vector<CNodeInfo*>{node});
    EXPECT_EQ(tests->Mode(), CTestingCurrentNodeDlg::kTestTcpThenUdp);
    const QRect main = window_->frameGeometry();
    EXPECT_EQ(tests->frameGeometry().left(), main.left() + main.width());
    EXPECT_EQ(tests->frameGeometry().top(), main.top());
    EXPECT_EQ(tests->frameGeometry().height(), main.height());
    ASSERT_TRUE(WaitUntil([&] { return !tests->TestRunning(); }, 30000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(tests->log()->toPlainText().isEmpty());

    // Again, after closing it: the same window, a new log.
    tests->close();
    EXPECT_FALSE(tests->isVisible());
    tests->log()->setPlainText("old line");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(window_->TestWindow(), tests);
    EXPECT_TRUE(tests->isVisible());
    EXPECT_FALSE(tests->log()->toPlainText().contains("old line"));

    tests->SetScreenWidthProviderForTest([] { return 100000; });
    const QPoint to = window_->pos() + QPoint(40, 30);
    window_->move(to);
    EXPECT_TRUE(WaitUntil([&] {
        const QRect m = window_->frameGeometry();
        return tests->frameGeometry().topLeft() == QPoint(m.left() + m.width(), m.top()) && window_->pos() == to;
    }));
    ASSERT_TRUE(WaitUntil([&] { return !tests->TestRunning(); }, 30000));
}

// The main window goes while a test waits on a node that never answers: the test thread is
// called off and joined before the node store is released.
TEST_F(MainWindowTest, DestroyedWhileANodeTestWaits) {
    // A node that takes the connection and never says a word.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    AddNode("127.0.0.1", "", "", kNodeTypeSocks5, ntohs(a.sin_port));
    Open();
    window_->NodeCombo()->setCurrentIndex(1);
    QTest::mouseClick(FindControl<QWidget>(window_.get(), 1142), Qt::LeftButton);
    ASSERT_NE(window_->TestWindow(), nullptr);
    UniqueFd held;
    ASSERT_TRUE(WaitUntil(
        [&] {
            held.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            return static_cast<bool>(held);
        },
        30000));
    EXPECT_TRUE(window_->TestWindow()->TestRunning());
    // Called off, the run leaves the SOCKS reply wait (5 s) within a slice of its flag.
    const auto start = std::chrono::steady_clock::now();
    window_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Scaled(std::chrono::milliseconds(2500)));
}

// The traffic strip: in the base window shown over its place, across the client width 2 px above
// the status line; the provider's window keeps it hidden and disabled.
TEST_F(MainWindowTest, TrafficWindowTakesItsPlaceOrStaysHidden) {
    Open();
    CDialogTraffic* agentTraffic = window_->TrafficWindow();
    ASSERT_NE(agentTraffic, nullptr);
    EXPECT_TRUE(agentTraffic->isHidden());
    EXPECT_FALSE(agentTraffic->isEnabled());
    EXPECT_TRUE(FindControl<QWidget>(window_.get(), 1022)->isHidden());
    EXPECT_FALSE(FindControl<QWidget>(window_.get(), 1022)->isEnabled());
    window_.reset();

    DialogVelkoBase base(200, Services());
    SetAppMainWindow(&base);
    base.show();
    ASSERT_TRUE(WaitUntil([&] { return base.IsReady(); }));
    CDialogTraffic* traffic = base.TrafficWindow();
    ASSERT_NE(traffic, nullptr);
    EXPECT_TRUE(traffic->isVisible());
    EXPECT_TRUE(FindControl<QWidget>(&base, 1022)->isHidden());
    const QRect client = base.contentsRect();
    EXPECT_EQ(traffic->geometry().left(), client.left());
    EXPECT_EQ(traffic->geometry().width(), client.width());
    EXPECT_EQ(traffic->geometry().bottom() + 1 + 2, base.StatusEdit()->geometry().top());
    EXPECT_EQ(traffic->TotalText(), "0 B");
    EXPECT_EQ(traffic->SpeedText(), "0 B/s");
    SetAppMainWindow(nullptr);
}

TEST_F(MainWindowTest, ConnectChecksThenOnlyConnectAndExitStayUsable) {
    Open();
    Connect();
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"Please add and select a proxy first."});
    EXPECT_EQ(window_->ConnectionState(), netcfg::kStateIdle);

    window_.reset();
    boxes_.texts.clear();
    AddNode("a.example", "Asia");
    AddNode("b.example", "Europe");
    Open();
    window_->NodeCombo()->setCurrentIndex(0);  // the "Asia" header
    Connect();
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"Please select a proxy first."});
    window_->NodeCombo()->setCurrentIndex(1);
    window_->ModeCombo()->setCurrentIndex(-1);
    Connect();
    EXPECT_EQ(boxes_.Texts().back(), "Please select a proxy mode.");

    window_->ModeCombo()->setCurrentIndex(0);
    road_->udpOff = true;
    Connect();
    ASSERT_EQ(window_->ConnectionState(), netcfg::kStateConnected);
    EXPECT_EQ(window_->StatusText(), "Connected!");
    for (int id : {1124, 1020, 1017, 1024, 1145})
        EXPECT_FALSE(FindControl<QWidget>(window_.get(), id)->isEnabled()) << id;
    for (int id : {1122, 1119}) EXPECT_TRUE(FindControl<QWidget>(window_.get(), id)->isEnabled()) << id;
    EXPECT_EQ(FindControl<QAbstractButton>(window_.get(), 1122)->text(), "DISCONNECT");
    EXPECT_FALSE(FindControl<QWidget>(window_.get(), 1064)->isHidden());
    const auto log = window_->ActionLog();
    EXPECT_EQ(log.front(), "Please wait while connecting...");
    EXPECT_EQ(log.back(), "Connected!");

    Connect();  // now it disconnects
    EXPECT_EQ(window_->ConnectionState(), netcfg::kStateIdle);
    EXPECT_EQ(window_->StatusText(), "Disconnected!");
    EXPECT_TRUE(FindControl<QWidget>(window_.get(), 1064)->isHidden());
    for (int id : {1124, 1020, 1017, 1024, 1145, 1122, 1119})
        EXPECT_TRUE(FindControl<QWidget>(window_.get(), id)->isEnabled()) << id;
}

// A failed TCP test shows no box: the status line is all the user gets, so its start stays in view
// (the whole text is the tool tip), also after the connect took the controls away and gave them
// back.
TEST_F(MainWindowTest, AFailedTcpTestKeepsTheStartOfItsMessageInView) {
    AddNode("a.example", "Asia");
    Open();
    window_->NodeCombo()->setCurrentIndex(1);
    window_->ModeCombo()->setCurrentIndex(0);
    road_->tcpTestFails = true;
    Connect();
    EXPECT_TRUE(boxes_.Texts().empty());
    EXPECT_EQ(window_->ConnectionState(), netcfg::kStateIdle);
    const QString message = "TCP connection test has failed, please switch a new node and try agian.";
    ASSERT_EQ(window_->StatusText(), message);
    CSkinEdit* status = window_->StatusEdit();
    EXPECT_EQ(status->toolTip(), message);
    ASSERT_GT(status->fontMetrics().horizontalAdvance(message), status->width());
    EXPECT_FALSE(status->hasFocus());
    EXPECT_TRUE(uitest::ShowsTheStart(status, "TCP connection test"));
}

TEST_F(MainWindowTest, SuspendSessionEndAndLostLinkDisconnectOnlyWhenConnected) {
    AddNode("a.example");
    Open();
    enum Trigger { kSuspend, kEndSession, kLinkWatch };
    for (Trigger trigger : {kSuspend, kEndSession, kLinkWatch}) {
        for (bool connected : {false, true}) {
            SCOPED_TRACE(testing::Message() << "trigger " << trigger << " connected " << connected);
            if (connected) {
                Connect();
                ASSERT_EQ(window_->ConnectionState(), netcfg::kStateConnected);
            }
            const int stops = road_->stopTap;
            road_->linkLost = true;
            switch (trigger) {
            case kSuspend: window_->OnPowerSuspend(); break;
            case kEndSession: window_->OnEndSession(); break;
            case kLinkWatch: window_->OnLinkWatchTimer(); break;
            }
            ASSERT_TRUE(WaitUntil([&] { return !window_->Controller().WorkerRunning(); }));
            road_->linkLost = false;
            EXPECT_EQ(road_->stopTap - stops, connected ? 1 : 0);
            EXPECT_EQ(window_->ConnectionState(), netcfg::kStateIdle);
        }
    }
}

TEST_F(MainWindowTest, TrayTipsFollowTheConnection) {
    AddNode("jp1.example.net");
    Open();
    EXPECT_EQ(window_->TrayTip(), "Zorvane 6.0 Disconnected");
    EXPECT_EQ(tray_->calls.front().call, TrayCall::kAdd);
    EXPECT_EQ(tray_->calls.front().record.tip, "Zorvane 6.0 Disconnected");
    Connect();
    const std::string type = GetProxyTypeNameA(6);
    const QString mode = QString::fromStdWString(CProxyModeMgr::GetInstance()->GetCurrentMode()->name);
    EXPECT_EQ(window_->TrayTip(),
              QString::fromStdString("Zorvane 6.0\nProxy: " + type + "-jp1.example.net:8388\nMode: ") + mode +
                  "\nUDP is enabled");
    EXPECT_EQ(tray_->calls.back().record.tip, window_->TrayTip());
    CNodeMgr::GetInstance()->GetCurrentNode()->SetRemarks("Tokyo");
    EXPECT_EQ(window_->TrayTip(),
              QString::fromStdString("Zorvane 6.0\nProxy: " + type + "-Tokyo\nMode: ") + mode + "\nUDP is enabled");
}

TEST_F(MainWindowTest, DelayedConnectOutsideItsRangeWaitsTenSecondsUnsaved) {
    struct Case {
        int stored;
        int seconds;
    };
    for (const Case& c : {Case{0, 10}, Case{301, 10}, Case{1, 1}, Case{300, 300}}) {
        SCOPED_TRACE(c.stored);
        window_.reset();
        {
            auto s = GetSettings();
            s->AutomaticallyEstablishConnection = true;
            s->DelayedConnect = c.stored;
        }
        SaveSettings();
        Open();
        QTimer* timer = FindChildTimer(3536);
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(timer->interval(), c.seconds * 1000);
        EXPECT_EQ(IniValue("DelayedConnect"), std::to_string(c.stored));
        EXPECT_EQ(FindChildTimer(3539)->interval(), 3000);
    }
}

TEST_F(MainWindowTest, ExitWhileAProbeIsBlockedJoinsItAndKeepsAHeaderChoiceUnsaved) {
    AddNode("a.example", "Asia");
    CNodeInfo* probed = AddNode("b.example", "Europe");
    probed->latency = 0;
    blockProbes_ = true;
    GetSettings()->LastUsedNodeId = 1;
    Open();
    ASSERT_TRUE(WaitUntil([&] { return probesStarted_ == 1; }));
    window_->NodeCombo()->setCurrentIndex(0);  // a header
    bool exited = false;
    QObject::connect(window_.get(), &DialogVelkoBase::exitRequested, [&] { exited = true; });
    window_->OnExit();
    EXPECT_TRUE(exited);
    EXPECT_EQ(window_->RunningProbes(), 0);
    EXPECT_EQ(coreStops_, 1);
    EXPECT_EQ(IniValue("LastUsedNodeId"), "1");
    EXPECT_FALSE(window_->isVisible());
}

// Destroyed without an exit while a probe blocks: the probe is stopped and joined before the
// node store it writes to is released.
TEST_F(MainWindowTest, DestroyedWhileAProbeIsBlocked) {
    AddNode("a.example")->latency = 0;
    blockProbes_ = true;
    Open();
    ASSERT_TRUE(WaitUntil([&] { return probesStarted_ == 1; }));
    EXPECT_EQ(window_->RunningProbes(), 1);
    window_.reset();
    EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 0);
}

// Exit while a connect runs: hidden, the local service stopped, the connect called off and waited
// for (its late box not shown), and only then the disconnect, which finds nothing to undo.
TEST_F(MainWindowTest, ExitWhileConnectingWaitsForTheConnectBeforeDisconnecting) {
    AddNode("a.example");
    Open();
    road_->blockInStart = true;
    QTest::mouseClick(FindControl<QWidget>(window_.get(), 1122), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return road_->inStart.load(); }));
    ASSERT_EQ(window_->ConnectionState(), netcfg::kStateConnecting);
    bool exited = false;
    QObject::connect(window_.get(), &DialogVelkoBase::exitRequested, [&] { exited = true; });
    window_->OnExit();
    EXPECT_TRUE(exited);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(coreStops_, 1);
    EXPECT_FALSE(window_->Controller().WorkerRunning());
    EXPECT_FALSE(road_->inStart);
    EXPECT_TRUE(road_->calledOff) << "the exit waited the connect out";
    EXPECT_EQ(road_->stopTapBesideStart, 0) << "the disconnect ran beside the connect";
    EXPECT_EQ(road_->stopTap, 0);
    EXPECT_EQ(window_->ConnectionState(), netcfg::kStateIdle);
    EXPECT_TRUE(boxes_.Texts().empty());
}

// The loader's data-loaded event is taken once the loading window has gone.
class LoadWatcher : public CAgentDialogVelko {
public:
    using CAgentDialogVelko::CAgentDialogVelko;
    void OnDataLoaded() override {
        modalAtLoad = QApplication::activeModalWidget();
        ++loads;
        CAgentDialogVelko::OnDataLoaded();
    }
    QWidget* modalAtLoad = reinterpret_cast<QWidget*>(1);
    int loads = 0;
};

TEST_F(MainWindowTest, DataIsTakenAfterTheLoadingWindowClosed) {
    LoadWatcher window(Services());
    SetAppMainWindow(&window);
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.IsReady(); }));
    EXPECT_EQ(window.loads, 1);
    EXPECT_EQ(window.modalAtLoad, nullptr);
    EXPECT_GE(window.ModeCombo()->count(), 3);
}

// The route and events commands run their dialogs modally, the route dialog without an owner.
TEST_F(MainWindowTest, RouteAndEventsCommandsRunTheirDialogsModally) {
    Open();
    const struct {
        int command;
        const char* dialogClass;
        bool owned;
    } cases[] = {{ID_ROUTE_MANAGEMENT, "CDialogAdditionalRouteMgr", false},
                 {ID_EVENTS_MANAGEMENT, "CDialogEventsMgr", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialogClass);
        std::string seen;
        QWidget* owner = nullptr;
        bool wasModal = false;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || dialog == window_.get()) return;
            seen = dialog->metaObject()->className();
            owner = dialog->parentWidget();
            wasModal = dialog->isModal() && dialog->isVisible();
            dialog->reject();
        });
        closer.start(5);
        window_->OnCommand(c.command);
        closer.stop();
        EXPECT_EQ(seen, c.dialogClass);
        EXPECT_TRUE(wasModal);
        EXPECT_EQ(owner, c.owned ? window_.get() : nullptr);
    }
}

// Every dialog of the three menus, chosen with the keys in the menu that the user's click pops up
// (a right click on the tray icon, the menu and add buttons), opens modally once the menu is done.
// While it is open the same command again (the tray menu's item, where it has one) brings that
// dialog to the front instead of stacking a second one on it.
TEST_F(MainWindowTest, EveryMenuDialogOpensFromItsPopupOneOfAKindAtATime) {
    enum Menu { kTray, kMain, kAdd };
    const struct {
        Menu menu;
        int command;
        const char* dialogClass;
    } cases[] = {
        {kTray, ID_SETTINGS, "CDialogSettings"},
        {kTray, ID_EVENTS_MANAGEMENT, "CDialogEventsMgr"},
        {kMain, ID_SETTINGS, "CDialogSettings"},
        {kMain, ID_ROUTE_MANAGEMENT, "CDialogAdditionalRouteMgr"},
        {kMain, ID_EVENTS_MANAGEMENT, "CDialogEventsMgr"},
        {kMain, ID_SHOW_LOGS, "CDialogShowLogs"},
        {kAdd, ID_ADD_SOCKS_PROXY, "CDialogAddNewSOCKSProxy"},
        {kAdd, ID_ADD_SSR_PROXY, "CDialogAddNewSSRProxy"},
        {kAdd, ID_BATCH_ADD_FROM_LINK, "CDialogBatchAddFromLink"},
    };
    // The settings dialog closes only with an adapter stored.
    GetSettings()->networkSettings.local_connection_name = L"eth0";
    AddNode("a.example");
    Open();
    const auto popUp = [&](Menu menu) {
        if (menu == kTray) window_->OnTrayNotify(DialogVelkoBase::kTrayIconId, TrayEvent::kRightButtonDown);
        else QTest::mouseClick(FindControl<QWidget>(window_.get(), menu == kMain ? 1016 : 1017), Qt::LeftButton);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.menu == kTray   ? "tray menu, "
                                 : c.menu == kMain ? "main menu, "
                                                   : "add menu, ") +
                     c.dialogClass);
        QPointer<QDialog> first;
        std::string firstClass;
        std::set<QDialog*> seen;
        bool looked = false, firstOnTop = false;
        std::unique_ptr<uitest::MenuChooser> again;
        // Once the asking again has had its turn: the first dialog is still the one on top.
        const auto look = [&] {
            looked = true;
            firstOnTop = first && QApplication::activeModalWidget() == first;
            if (first) first->reject();
        };
        QTimer watch;
        const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(20));
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // A failing case ends rather than waiting in a dialog's loop for good.
            if (dialog && dialog != window_.get() && std::chrono::steady_clock::now() > deadline) dialog->reject();
            if (!dialog || dialog == window_.get() || !seen.insert(dialog).second) return;
            if (first) {
                dialog->reject();  // a second one: counted and closed
                return;
            }
            first = dialog;
            firstClass = dialog->metaObject()->className();
            if (c.menu == kTray) {
                again = std::make_unique<uitest::MenuChooser>(c.command);
                again->afterKeys = [&] { QMetaObject::invokeMethod(qApp, look, Qt::QueuedConnection); };
                popUp(kTray);
            } else {
                // The main window takes no clicks under the dialog: the command as its menu gives it.
                QMetaObject::invokeMethod(
                    window_.get(), [&] { window_->OnCommand(c.command); }, Qt::QueuedConnection);
                QMetaObject::invokeMethod(qApp, look, Qt::QueuedConnection);
            }
        });
        watch.start(1);
        uitest::MenuChooser chooser(c.command);
        popUp(c.menu);
        ASSERT_TRUE(WaitUntil([&] { return looked && !first; }, 30000))
            << "chose " << chooser.chose() << ", chose again " << (again && again->chose()) << ", dialogs seen "
            << seen.size();
        watch.stop();
        EXPECT_TRUE(chooser.chose());
        EXPECT_EQ(firstClass, c.dialogClass);
        EXPECT_EQ(seen.size(), 1u) << "a second dialog opened over the first";
        EXPECT_TRUE(firstOnTop);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// The program's own probe of a node whose country is unknown, against country services that take
// the request and never answer (each with its real ten-second time-out): the window's stop ends
// the probe within a second, so its exit does not wait for them.
TEST_F(MainWindowTest, StopEndsAProbesStalledCountryLookupWithinASecond) {
    testsupport::TempDir work;
    testsupport::ScriptedHttpServer service;
    ASSERT_TRUE(service.Start(work.path(), testsupport::Script({testsupport::Route(R"("stall":true)")})));
    const std::wstring origin = Utf8ToWide(service.Origin());
    {
        auto s = GetSettings();
        s->endpoints.lookup_plain_origin = s->endpoints.lookup_json_a_origin = origin;
        s->endpoints.lookup_json_b_origin = s->endpoints.lookup_json_c_origin = origin;
    }
    NodeParams p;
    p.type = kNodeTypeSocks5;
    p.host = "198.51.100.40";
    p.port = 1080;
    CNodeInfo node(p);
    node.latency = 7;  // measured: only the country is asked for
    node.SetResolvedAddress("198.51.100.40");
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread probe([&] {
        DialogVelkoBase::MeasureNodeLatency(node, stop);
        done = true;
    });
    const bool asked = testsupport::WaitFor([&] { return !service.Requests().empty(); }, 10000);
    stop = true;
    EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); }, 1000, 5)) << "the probe went on waiting";
    probe.join();
    EXPECT_TRUE(asked);
    EXPECT_EQ(node.GetCountryIndex(), -1);
}

// The probe of a node never measured pings it first: against a name server and a host that never
// answer (with the resolver's own time-outs and the ping's five seconds), the window's stop ends
// the probe within a second at either wait.
TEST_F(MainWindowTest, StopEndsAProbesSilentPingOrNameLookupWithinASecond) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunWithEtcOverlay(true, [](const std::string&) {
        testsupport::UseLoopbackNameServer();
        testsupport::DnsTestServer table;
        testsupport::Port53Server names(table);
        names.Silence("silent-node.test");
        if (!names.Start()) return 90;
        testsupport::IcmpPeer silentHost(testsupport::IcmpPeer::Mode::Silent);
        if (!silentHost.ok()) return 91;
        struct Case {
            const char* host;
            std::function<bool()> reached;
        };
        const Case cases[] = {
            {"silent-node.test", [&] { return names.SilentQueries() > 0; }},
            {"127.0.0.1", [&] { return silentHost.requestsSeen() > 0; }},
        };
        // Case i's failures are 10 * i + 1 to 10 * i + 3.
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
            NodeParams p;
            p.type = kNodeTypeSocks5;
            p.host = cases[i].host;
            p.port = 1080;
            CNodeInfo node(p);
            node.SetCountryIndex(1);  // known: only the latency is asked for
            std::atomic<bool> stop{false};
            bool measured = false, reached = false;
            const bool ended = testsupport::EndsWithinASecondOfTheCallOff(
                stop,
                [&] {
                    DialogVelkoBase::MeasureNodeLatency(node, stop);
                    return true;
                },
                cases[i].reached, measured, reached);
            if (!reached) return 10 * i + 1;
            if (!ended) return 10 * i + 2;
            if (node.latency.load() != 0) return 10 * i + 3;
        }
        return 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

}  // namespace
