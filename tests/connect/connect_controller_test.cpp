// The connection state machine with a window and a road of the test's own: which steps run in
// which order, which events fire, what the window is told, and the worker's life.
#include "connect/connect_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "connect/events.h"

namespace {

using netcfg::ConnectController;
using Calls = std::vector<std::string>;

class FakeWindow : public netcfg::ConnectWindow {
public:
    void SetStatusText(const std::string& text) override { Add("status:" + text); }
    void MessageBox(const std::string& text) override { Add("box:" + text); }
    void EnableControls(bool enable) override { Add(enable ? "controls:on" : "controls:off"); }
    void UpdateConnectButton() override {}
    void EnableConnectAndExitButtons() override {}
    void ShowConnectingPicture(bool) override {}
    void ShowConnectionPicture(bool connected) override { Add(connected ? "picture:connected" : "picture:idle"); }
    void UpdateTrayIcon(bool) override {}
    void AutoHide() override { Add("autohide"); }
    void ShowUdpWarning(bool) override {}
    void EnableTrafficControls(bool) override {}
    void ClearActionLog() override {}
    void WorkerDone(int state) override { Add("done:" + std::to_string(state)); }

    Calls Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(calls_);
    }
    // The boxes and status lines only.
    Calls Texts() {
        Calls texts;
        for (const std::string& c : Take())
            if (c.rfind("box:", 0) == 0 || c.rfind("status:", 0) == 0) texts.push_back(c);
        return texts;
    }

private:
    void Add(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(c);
    }
    std::mutex mutex_;
    Calls calls_;
};

class FakeRoad : public netcfg::ConnectRoad {
public:
    bool tapReady = true;
    bool hasMode = true;
    bool browserOnly = false;
    int startResult = 1;
    bool linkLost = false;
    // The connect step waits until the controller is cancelled (or the test lets it go).
    bool blockInStart = false;

    bool TapAdapterReady() override { return tapReady; }
    void MakeCurrent(CNodeInfo*, int mode) override { Add("current:" + std::to_string(mode)); }
    void FireEvent(int type) override { Add("event:" + std::to_string(type)); }
    bool HasCurrentMode() override { return hasMode; }
    bool CurrentModeIsBrowserOnly() override { return browserOnly; }
    void StartRelaying() override { Add("relay:on"); }
    void StopRelaying() override { Add("relay:off"); }
    int StartHttpProxyMode(ConnectController& c) override { return Start("http", c); }
    int StartTapMode(ConnectController& c) override { return Start("tap", c); }
    int StopTapMode(ConnectController&) override { return Add("stoptap"), 1; }
    int RemoveSystemProxy() override { return Add("removeproxy"), 1; }
    void StopTun2Socks() override { Add("stopengine"); }
    void FetchSharedAuthData() override { Add("authdata"); }
    void FlushDns() override { Add("flushdns"); }
    int UninstallOldDrivers(ConnectController&) override { return Add("uninstall"), 1; }
    int InstallDriver(ConnectController&) override { return Add("install"), 1; }
    bool LinkLost() override { return linkLost; }

    Calls Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(calls_);
    }
    std::thread::id stepThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastThread_;
    }
    bool WaitUntilInStart(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return inStart_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    int Start(const std::string& name, ConnectController& c) {
        Add(name);
        c.Status("Testing TCP connection for current node...");
        if (blockInStart) {
            std::unique_lock<std::mutex> lock(mutex_);
            inStart_ = true;
            cv_.notify_all();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!released_ && !c.Cancelled() && std::chrono::steady_clock::now() < deadline)
                cv_.wait_for(lock, std::chrono::milliseconds(5));
            if (c.Cancelled()) {
                lock.unlock();
                c.Box("TUN virtual network interface status is abnormal, please try agian.");
                return 0;
            }
        }
        return startResult;
    }
    void Add(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(c);
        lastThread_ = std::this_thread::get_id();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    Calls calls_;
    std::thread::id lastThread_;
    bool inStart_ = false;
    bool released_ = false;
};

class ConnectControllerTest : public ::testing::Test {
protected:
    void TearDown() override { ConnectController::SetWorkerStartFailsForTest(false); }

    netcfg::ConnectRequest ValidRequest() {
        netcfg::ConnectRequest r;
        r.nodeSelected = true;
        r.node = reinterpret_cast<CNodeInfo*>(&node_);  // only passed on, never read
        r.modeIndex = 2;
        return r;
    }
    // Connects and waits for the worker; the calls so far are dropped.
    void Connected(ConnectController& c) {
        c.OnConnect(ValidRequest());
        c.JoinWorker();
        ASSERT_EQ(c.state(), netcfg::kStateConnected);
        road_.Take();
        window_.Take();
    }

    int node_ = 0;
    FakeWindow window_;
    FakeRoad road_;
};

TEST_F(ConnectControllerTest, ConnectChecksStopBeforeAnythingChanges) {
    struct Case {
        const char* box;
        bool tapReady, nodeSelected, groupHeader, hasNode;
        int mode;
    };
    const Case cases[] = {
        {"TUN virtual network card is not installed.", false, true, false, true, 1},
        {"Please add and select a proxy first.", true, false, false, false, 1},
        {"Please select a proxy first.", true, true, true, true, 1},
        {"Please select a proxy first.", true, true, false, false, 1},
        {"Please select a proxy mode.", true, true, false, true, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.box);
        road_.tapReady = k.tapReady;
        ConnectController c(window_, road_);
        netcfg::ConnectRequest r = ValidRequest();
        r.nodeSelected = k.nodeSelected;
        r.groupHeader = k.groupHeader;
        if (!k.hasNode) r.node = nullptr;
        r.modeIndex = k.mode;
        c.OnConnect(r);
        EXPECT_EQ(c.state(), netcfg::kStateIdle);
        EXPECT_FALSE(c.WorkerRunning());
        EXPECT_EQ(window_.Texts(), (Calls{std::string("box:") + k.box, std::string("status:") + k.box}));
        EXPECT_EQ(road_.Take(), Calls{});
    }
}

TEST_F(ConnectControllerTest, ConnectRunsTheRoadOfTheModeAndEndsInItsState) {
    struct Case {
        const char* name;
        bool hasMode, browserOnly;
        int startResult;
        int state;
        Calls road;
        std::string lastStatus;
    };
    const Case cases[] = {
        {"adapter mode",
         true,
         false,
         1,
         netcfg::kStateConnected,
         {"current:2", "event:0", "relay:on", "tap", "flushdns", "event:1"},
         "status:Connected!"},
        {"browser only",
         true,
         true,
         1,
         netcfg::kStateConnected,
         {"current:2", "event:0", "relay:on", "http", "flushdns", "event:1"},
         "status:Connected!"},
        {"adapter mode fails",
         true,
         false,
         0,
         netcfg::kStateIdle,
         {"current:2", "event:0", "relay:on", "tap", "stopengine", "relay:off"},
         "status:Testing TCP connection for current node..."},
        {"browser only fails",
         true,
         true,
         0,
         netcfg::kStateIdle,
         {"current:2", "event:0", "relay:on", "http", "stopengine", "relay:off"},
         "status:Testing TCP connection for current node..."},
        {"no mode",
         false,
         false,
         1,
         netcfg::kStateIdle,
         {"current:2", "event:0", "stopengine", "relay:off"},
         "status:Proxy mode error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        road_.hasMode = k.hasMode;
        road_.browserOnly = k.browserOnly;
        road_.startResult = k.startResult;
        ConnectController c(window_, road_);
        c.OnConnect(ValidRequest());
        c.JoinWorker();
        EXPECT_EQ(c.state(), k.state);
        EXPECT_EQ(road_.Take(), k.road);
        const Calls window = window_.Take();
        ASSERT_GE(window.size(), 2u);
        EXPECT_EQ(window.back(), "done:" + std::to_string(k.state));
        Calls statuses;
        for (const auto& w : window)
            if (w.rfind("status:", 0) == 0) statuses.push_back(w);
        EXPECT_EQ(statuses.front(), "status:Please wait while connecting...");
        EXPECT_EQ(statuses.back(), k.lastStatus);
        // Controls come back only when idle again; connected, the window may hide itself.
        const bool controlsBack = std::find(window.begin(), window.end(), "controls:on") != window.end();
        EXPECT_EQ(controlsBack, k.state == netcfg::kStateIdle);
        EXPECT_EQ(std::find(window.begin(), window.end(), "autohide") != window.end(),
                  k.state == netcfg::kStateConnected);
    }
}

TEST_F(ConnectControllerTest, DisconnectUndoesTheRoadOfTheModeAndFiresItsEvents) {
    for (const bool browserOnly : {false, true}) {
        SCOPED_TRACE(browserOnly ? "browser only" : "adapter mode");
        road_.browserOnly = browserOnly;
        ConnectController c(window_, road_);
        Connected(c);
        c.RequestDisconnect();
        c.JoinWorker();
        EXPECT_EQ(c.state(), netcfg::kStateIdle);
        EXPECT_EQ(road_.Take(), (Calls{"event:2", browserOnly ? "removeproxy" : "stoptap", "authdata", "relay:off",
                                       "flushdns", "event:3"}));
        EXPECT_EQ(window_.Texts(), (Calls{"status:DisConnecting...", "status:Disconnected!"}));

        // Idle: a second request and a disconnect do nothing, and the disconnect still counts as done.
        c.RequestDisconnect();
        c.JoinWorker();
        EXPECT_EQ(c.Disconnect(), 1);
        EXPECT_EQ(road_.Take(), Calls{});
    }
}

TEST_F(ConnectControllerTest, DisconnectRequestWaitsForTheConnectToFinish) {
    road_.blockInStart = true;
    ConnectController c(window_, road_);
    c.OnConnect(ValidRequest());
    ASSERT_TRUE(road_.WaitUntilInStart(10000));
    ASSERT_EQ(c.state(), netcfg::kStateConnecting);
    c.RequestDisconnect();  // would start a second worker beside the connect
    c.OnConnect(ValidRequest());
    road_.Release();
    c.JoinWorker();
    EXPECT_EQ(c.state(), netcfg::kStateConnected);
    EXPECT_EQ(road_.Take(), (Calls{"current:2", "event:0", "relay:on", "tap", "flushdns", "event:1"}));
}

TEST_F(ConnectControllerTest, WithoutAWorkerThread) {
    ConnectController::SetWorkerStartFailsForTest(true);
    {
        // A connect that cannot start returns to idle with the controls enabled.
        ConnectController c(window_, road_);
        c.OnConnect(ValidRequest());
        EXPECT_EQ(c.state(), netcfg::kStateIdle);
        const Calls window = window_.Take();
        EXPECT_EQ(window.back(), "done:0");
        EXPECT_NE(std::find(window.begin(), window.end(), "controls:on"), window.end());
        EXPECT_EQ(road_.Take(), Calls{"current:2"});
    }
    {
        // A disconnect that cannot start runs here.
        ConnectController::SetWorkerStartFailsForTest(false);
        ConnectController c(window_, road_);
        Connected(c);
        ConnectController::SetWorkerStartFailsForTest(true);
        c.RequestDisconnect();
        EXPECT_EQ(c.state(), netcfg::kStateIdle);
        EXPECT_EQ(road_.stepThread(), std::this_thread::get_id());
        EXPECT_EQ(road_.Take(), (Calls{"event:2", "stoptap", "authdata", "relay:off", "flushdns", "event:3"}));
    }
}

TEST_F(ConnectControllerTest, ExitCancelsAConnectWaitsForItAndShowsNoBoxes) {
    road_.blockInStart = true;
    ConnectController c(window_, road_);
    c.OnConnect(ValidRequest());
    ASSERT_TRUE(road_.WaitUntilInStart(10000));
    window_.Take();
    c.Exit();
    EXPECT_FALSE(c.WorkerRunning());
    EXPECT_EQ(c.state(), netcfg::kStateIdle);
    // The failed connect cleaned up; the exit's disconnect then had nothing to do.
    EXPECT_EQ(road_.Take(), (Calls{"current:2", "event:0", "relay:on", "tap", "stopengine", "relay:off"}));
    const Calls texts = window_.Texts();
    EXPECT_EQ(texts, Calls{"status:TUN virtual network interface status is abnormal, please try agian."});
}

TEST_F(ConnectControllerTest, ExitWhileConnectedDisconnectsHere) {
    ConnectController c(window_, road_);
    Connected(c);
    c.Exit();
    EXPECT_EQ(c.state(), netcfg::kStateIdle);
    EXPECT_EQ(road_.stepThread(), std::this_thread::get_id());
    EXPECT_EQ(road_.Take(), (Calls{"stoptap", "authdata", "relay:off", "flushdns"}));
}

TEST_F(ConnectControllerTest, LinkWatchDisconnectsOnlyAConnectedAdapterMode) {
    struct Case {
        const char* name;
        bool connect, browserOnly, linkLost;
        bool disconnects;
    };
    const Case cases[] = {
        {"adapter mode, link lost", true, false, true, true},
        {"adapter mode, link up", true, false, false, false},
        {"browser only, link lost", true, true, true, false},
        {"idle, link lost", false, false, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        road_.browserOnly = k.browserOnly;
        road_.linkLost = false;
        ConnectController c(window_, road_);
        if (k.connect) Connected(c);
        road_.linkLost = k.linkLost;
        c.OnLinkWatchTimer();
        c.JoinWorker();
        EXPECT_EQ(c.state(), k.disconnects || !k.connect ? netcfg::kStateIdle : netcfg::kStateConnected);
        const Calls calls = road_.Take();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "event:2") != calls.end(), k.disconnects);
    }
}

TEST_F(ConnectControllerTest, DriverReinstallRemovesThenInstalls) {
    ConnectController c(window_, road_);
    c.StartDriverReinstall();
    c.JoinWorker();
    EXPECT_EQ(road_.Take(), (Calls{"uninstall", "install"}));
    EXPECT_EQ(window_.Take().back(), "done:0");
}

}  // namespace
