// The main window: starts the local services, loads modes, routes, events and nodes, lets the user
// choose a node and a mode, connects and disconnects through the connect controller (whose worker
// is the window's one worker), watches the links while connected, lives in the tray when closed,
// and on exit stops everything and saves the settings.
//
// DialogVelkoBase holds the behaviour; CAgentDialogVelko is the provider's window (template 210)
// that hides the state pictures and the traffic window.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/node_store.h"
#include "connect/connect_controller.h"
#include "foundation/lock.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/menus.h"
#include "ui/tray_icon.h"

class CBmpButton;
class CComboBoxRundiMode;
class CDialogTraffic;
class CTestingCurrentNodeDlg;
class CHyperLink;
class CPictureEx;
class CProxyListGroupComboBoxWithIcons;
class CSkinButton;
class QDialog;
class QLabel;

namespace netcfg {
class CVelkoRouteMgr;
}

// What the window starts and stops outside itself.  The defaults are the program's real pieces;
// tests replace single ones.
struct MainWindowServices {
    std::function<bool()> isProxyCoreRunning;
    std::function<int()> startProxyCore;  // no user, no password, port 0
    std::function<int()> proxyCorePort;
    std::function<void()> stopProxyCore;
    std::function<int(int, const char*, int, int, int, const char*, int, const char*)> startPrivoxy;
    // The road of the connect; given the window's route manager.
    std::function<std::unique_ptr<netcfg::ConnectRoad>(netcfg::CVelkoRouteMgr&)> makeRoad;
    // The tray; null: the desktop's.
    std::function<std::unique_ptr<TrayBackend>()> makeTray;
    // One node's latency probe; it should return soon once stop is set.
    std::function<NodeProbeResult(CNodeInfo&, const std::atomic<bool>& stop)> probeNode;
    // The application's TAP adapter count at start-up.
    int tapCount = 0;

    static MainWindowServices Program(int tapCount);
};

// What the node list shows for a row: a group header or a node.
struct NodeRow {
    bool header = false;
    int nodeId = -1;
};

class DialogVelkoBase : public CDialogQuarnelBase,
                        public netcfg::ConnectWindow,
                        public TrayNotifyTarget,
                        public MenuCommandTarget {
    Q_OBJECT

public:
    static constexpr int kTrayIconId = 128;
    static constexpr int kTrayNotifyMessage = 2025;
    static constexpr int kDisconnectedIconId = 228;
    static constexpr int kDelayedConnectTimerId = 3536;
    static constexpr int kLinkWatchTimerId = 3539;
    static constexpr int kLinkWatchMs = 3000;
    static constexpr int kBalloonSeconds = 10;

    DialogVelkoBase(int templateId, MainWindowServices services, QWidget* parent = nullptr);
    // Stops the probes and the worker before the managers are released.
    ~DialogVelkoBase() override;

    // Hooks of the worker dialog.
    void InitialLoad() override;
    int DoWorkerAction() override;
    void OnWorkerStart() override;
    void OnWorkerDone() override;
    void ShowStatus(const QString& text) override;
    void RepositionControls() override;

    // Virtual operations of the window.
    virtual void ReloadModeList();
    virtual void CreateTrafficWindow();
    virtual void InitControlImages();
    virtual void OnInitDone() {}
    virtual void ShowAdPage();
    virtual void OnDataLoaded();
    virtual void InitLogoPictures();
    virtual void ShowConnectingPictureNow();
    virtual void ShowConnectionPictureNow(bool connected);
    virtual void EnableControlsNow(bool enable);

    // Start-up pieces.
    void InitControls();
    void InitTray();
    void StartUp();
    int StartLocalServices();

    void UpdateConnectButtonNow();
    void UpdateTrayIconNow(bool remove);
    QString TrayTip() const;
    void AppendActionLog(const QString& text);
    void ClearActionLogNow();
    std::vector<QString> ActionLog();

    void ReloadNodeList(int nodeId);
    static void MeasureNodeLatency(CNodeInfo& node, const std::atomic<bool>& stop);
    void RestoreFromTray();
    void OnConnect();
    void RequestDisconnect();
    void OnExit();
    // Exit as the menus and the exit button ask for it: every modal window and message box is
    // ended first, so OnExit never runs inside one of their loops (it waits for the worker, which
    // may be waiting for such a box).
    void RequestExit();
    // The close box: hidden to the tray (minimised where there is none), one balloon a run.
    void HideToTray();
    // Every 3 seconds: a lost link while connected in an adapter mode disconnects.
    void OnLinkWatchTimer();
    void OnPowerSuspend();
    void OnEndSession();
    void OnModeSelected(int index);
    void OnNodeSelected(int row);
    void OnDeleteNode();
    // Button 1024: the node's dialog in edit mode; the list follows an OK.
    void OnEditNode();
    // Button 1142: the test window beside this one, testing the selected node.
    void OnTestNode();
    // ID_ADD_SOCKS_PROXY, ID_ADD_SSR_PROXY: the node dialog in add mode.
    void AddNodeByDialog(int commandId);
    // ID_BATCH_ADD_FROM_LINK.
    void BatchAddFromLink();
    // ID_SHOW_LOGS: the action log as it is now, nothing while exiting.
    void ShowLogs();

    // The controls' actions and the menus' commands.
    void OnCommand(int commandId) override;
    void OnTrayNotify(int iconId, TrayEvent event) override;

    // netcfg::ConnectWindow: any thread.
    void SetStatusText(const std::string& text) override;
    void MessageBox(const std::string& text) override;
    void EnableControls(bool enable) override;
    void UpdateConnectButton() override;
    void EnableConnectAndExitButtons() override;
    void ShowConnectingPicture(bool show) override;
    void ShowConnectionPicture(bool connected) override;
    void UpdateTrayIcon(bool flash) override;
    void AutoHide() override;
    void ShowUdpWarning(bool show) override;
    void EnableTrafficControls(bool enable) override;
    void ClearActionLog() override;
    void WorkerDone(int state) override;

    int ConnectionState() const { return controller_->state(); }
    netcfg::ConnectController& Controller() { return *controller_; }
    CTrayIcon& Tray() { return *tray_; }
    bool IsReady() const { return ready_.load() != 0; }
    bool IsExiting() const { return exiting_.load() != 0; }
    bool BalloonShown() const { return balloonShown_ != 0; }
    int LocalProxyPort() const { return localProxyPort_; }
    CProxyListGroupComboBoxWithIcons* NodeCombo() const { return nodeCombo_; }
    CComboBoxRundiMode* ModeCombo() const { return modeCombo_; }
    NodeRow RowAt(int row) const;
    int RunningProbes();
    CTestingCurrentNodeDlg* TestWindow() const { return testWindow_; }
    CDialogTraffic* TrafficWindow() const { return trafficWindow_; }
    // Waits (serving the worker's calls) until the connect worker has ended.
    void WaitForWorker();

private slots:
    // logind's PrepareForSleep: true before a suspend.
    void OnPrepareForSleep(bool sleeping);

signals:
    // OnExit is done: the application ends its event loop.
    void exitRequested();

protected:
    bool OnInitDialog() override;
    bool event(QEvent* event) override;
    // The controls are placed again and the node test window keeps to this window's side.
    void OnGeometryChanged() override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void OnSysCommand(SystemCommand command) override;

    void accept() override {}
    void reject() override {}

    // The controls, by their template ids.
    CSkinButton* connectButton_;
    CProxyListGroupComboBoxWithIcons* nodeCombo_;
    CComboBoxRundiMode* modeCombo_;
    QLabel* proxyLabel_;
    QLabel* modeLabel_;
    QLabel* thirdLabel_;
    QLabel* noticePlaceholder_;
    QLabel* trafficPlaceholder_;
    CPictureEx* connectedPicture_;
    CPictureEx* disconnectedPicture_;
    CPictureEx* connectingPicture_;
    CBmpButton* addButton_;
    CBmpButton* deleteButton_;
    CBmpButton* editButton_;
    CBmpButton* testButton_;
    CBmpButton* menuButton_;
    CBmpButton* donateButton_;
    CBmpButton* exitButton_;
    CHyperLink* poweredBy_;
    QLabel* udpWarning_;
    CDialogTraffic* trafficWindow_ = nullptr;
    CTestingCurrentNodeDlg* testWindow_ = nullptr;

private:
    void WireControls();
    void StopProbes();
    // The test window follows this one while it is shown.
    void AttachTestWindow();
    void StartProbe(CNodeInfo* node);
    netcfg::ConnectRequest CurrentRequest() const;
    // Runs on the GUI thread; dropped once the window exits.
    void Gui(std::function<void()> fn);
    // The dialog of a menu command, run modally and known as that command's while it is open.
    int RunCommandDialog(int commandId, QDialog& dialog);

    MainWindowServices services_;
    NamedLock actionLogLock_{L"Unspecific"};
    std::vector<QString> actionLog_;
    std::unique_ptr<CTrayIcon> tray_;
    // The open dialog of each menu command (cleared as the dialog goes).
    std::map<int, QPointer<QDialog>> commandDialogs_;
    std::atomic<int> exiting_{0};
    // An exit is on its way: the worker asks nothing more.
    std::atomic<bool> exitRequested_{false};
    int balloonShown_ = 0;
    int localProxyPort_ = 0;
    std::unique_ptr<netcfg::CVelkoRouteMgr> routes_;
    std::unique_ptr<netcfg::ConnectRoad> road_;
    std::unique_ptr<netcfg::ConnectController> controller_;
    std::atomic<int> ready_{0};
    QTimer* delayedConnect_;
    QTimer* linkWatch_;
    bool loading_ = false;
    bool dataLoadedPending_ = false;

    std::mutex probesLock_;
    std::vector<std::thread> probes_;
    std::atomic<bool> probesStop_{false};
    std::atomic<int> probesRunning_{0};
};

// Shows the window, not minimised, on top and active: the tray's restore and a second start's.
void BringWindowBack(QWidget& window);

class CAgentDialogVelko : public DialogVelkoBase {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 210;
    explicit CAgentDialogVelko(MainWindowServices services, QWidget* parent = nullptr);
    ~CAgentDialogVelko() override;

    void CreateTrafficWindow() override;
    void InitControlImages() override;
    void OnInitDone() override;
    void ShowAdPage() override;
    void InitLogoPictures() override;
    void ShowConnectingPictureNow() override {}
    void ShowConnectionPictureNow(bool) override {}
    void RepositionControls() override;

    // The notice page's height above the node and mode controls while it is shown.
    static constexpr int kNoticeHeight = 100;
    // Whether the notice page has its place in the layout: until it is known not to show.
    bool NoticeShown() const { return noticeShown_; }

private:
    // The client height the controls need, the notice page's band only while it shows.
    int ContentHeight() const;
    void SetNoticeShown(bool shown);

    bool noticeShown_ = true;
};
