// A main window on a stage of the test's own: a program folder, a node, local services that start
// and a road through the system that changes nothing on it.  A connect reaches the road's adapter
// step, which asks the user a question (a worker's message box) and fails, unless the test gives
// another road.  The tray is the desktop's own unless the test gives another.
#pragma once

#include <QCoreApplication>

#include <functional>
#include <memory>
#include <string>

#include "account/node_store.h"
#include "connect/connect_controller.h"
#include "connect/proxy_mode.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "ui/loading_dialogs.h"
#include "ui/main_window.h"
#include "ui/web_page_process.h"
#include "ui_wait.h"

namespace uitest {

inline constexpr const char* kWorkerQuestion =
    "TCP connection test has failed, please switch a new node and try agian.";

class QuestionRoad : public netcfg::ConnectRoad {
public:
    bool TapAdapterReady() override { return true; }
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
        c.Box(kWorkerQuestion);
        return 0;
    }
    int StopTapMode(netcfg::ConnectController&) override { return 1; }
    int RemoveSystemProxy() override { return 1; }
    void StopTun2Socks() override {}
    void FetchSharedAuthData() override {}
    void FlushDns() override {}
    int UninstallOldDrivers(netcfg::ConnectController&) override { return 1; }
    int InstallDriver(netcfg::ConnectController&) override { return 1; }
    bool LinkLost() override { return false; }
};

class MainWindowStage {
public:
    MainWindowStage() {
        savedAppDir_ = GetAppDir();
        SetAppDir(Utf8ToWide(dir_.path()));
        *GetSettings() = AppSettings();
        CNodeMgr::ReleaseInstance();
        CProxyModeMgr::ReleaseInstance();
        // Lookups of the node's country find nobody; no page program is there to start.
        const std::wstring nowhere =
            Utf8ToWide("http://127.0.0.1:" + std::to_string(testsupport::ReserveClosedTcpPort()));
        auto s = GetSettings();
        s->endpoints.lookup_plain_origin = s->endpoints.lookup_json_a_origin = nowhere;
        s->endpoints.lookup_json_b_origin = s->endpoints.lookup_json_c_origin = nowhere;
        CWebPageProcess::SetProgramForTest(dir_ / "no-page-program");
        AddNode("192.0.2.1", "Tokyo 1", 5)->SetCountryIndex(1);
    }
    // A provider's Shadowsocks node; its latency is set, not probed.
    static CNodeInfo* AddNode(const std::string& host, const std::string& remarks, int latency) {
        NodeParams p;
        p.type = kNodeTypeShadowsocks;
        p.host = host;
        p.port = 8388;
        p.password = "pw";
        p.method = "aes-256-cfb";
        p.remarks = remarks;
        CNodeInfo* node = CNodeMgr::GetInstance()->AddNodeFromRecord(kNodeSourceProvider, p);
        node->latency = latency;
        return node;
    }
    ~MainWindowStage() {
        window.reset();
        CWebPageProcess::SetProgramForTest("");
        *GetSettings() = AppSettings();
        SetAppDir(savedAppDir_);
    }
    MainWindowStage(const MainWindowStage&) = delete;
    MainWindowStage& operator=(const MainWindowStage&) = delete;

    MainWindowServices Services() {
        MainWindowServices s;
        s.isProxyCoreRunning = [] { return false; };
        s.startProxyCore = [] { return 1; };
        s.proxyCorePort = [] { return 1080; };
        s.stopProxyCore = [this] { ++coreStops; };
        s.startPrivoxy = [](int, const char*, int, int, int, const char*, int, const char*) { return 0; };
        s.makeRoad = [this](netcfg::CVelkoRouteMgr&) {
            return makeRoad ? makeRoad() : std::unique_ptr<netcfg::ConnectRoad>(std::make_unique<QuestionRoad>());
        };
        s.makeTray = makeTray;
        s.probeNode = [](CNodeInfo&, const std::atomic<bool>&) { return NodeProbeResult{}; };
        return s;
    }
    // Built and shown, its data loaded; exitRequested sets `exited`.
    bool Open() {
        window = std::make_unique<CAgentDialogVelko>(Services());
        SetAppMainWindow(window.get());
        QObject::connect(window.get(), &DialogVelkoBase::exitRequested, [this] { exited = true; });
        window->show();
        return WaitUntil([&] { return window->IsReady(); });
    }

    std::function<std::unique_ptr<TrayBackend>()> makeTray;
    // The road of the connect; null: a QuestionRoad.
    std::function<std::unique_ptr<netcfg::ConnectRoad>()> makeRoad;
    std::unique_ptr<CAgentDialogVelko> window;
    int coreStops = 0;
    bool exited = false;

private:
    testsupport::TempDir dir_;
    std::wstring savedAppDir_;
};

}  // namespace uitest
