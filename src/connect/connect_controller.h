// Connecting and disconnecting without a window: the connection state (0 idle, 1 connecting,
// 2 disconnecting, 3 connected), one worker thread that runs the long actions (0 connect,
// 2 disconnect, 3 reinstall the adapter driver), and the window interface those actions report
// to.  What touches the system is behind ConnectRoad, so the state machine is tested with fakes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class CNodeInfo;

namespace netcfg {

enum ConnectState : int {
    kStateIdle = 0,
    kStateConnecting = 1,
    kStateDisconnecting = 2,
    kStateConnected = 3,
};

enum WorkerAction : int {
    kWorkerConnect = 0,
    kWorkerDisconnect = 2,
    kWorkerReinstallDriver = 3,
};

// What the main window does for the controller.  Called from the worker thread as well: an
// implementation with widgets posts to its own thread, and MessageBox waits for the answer.
class ConnectWindow {
public:
    virtual ~ConnectWindow() = default;
    virtual void SetStatusText(const std::string& text) = 0;  // UTF-8, translated
    virtual void MessageBox(const std::string& text) = 0;
    virtual void EnableControls(bool enable) = 0;
    // The connect button's text follows the state; connected, the connect and exit buttons are
    // enabled while the node and mode controls stay disabled.
    virtual void UpdateConnectButton() = 0;
    virtual void EnableConnectAndExitButtons() = 0;
    virtual void ShowConnectingPicture(bool show) = 0;
    virtual void ShowConnectionPicture(bool connected) = 0;
    virtual void UpdateTrayIcon(bool flash) = 0;
    virtual void AutoHide() = 0;                          // hides the window when AutomaticHideWindow is set
    virtual void ShowUdpWarning(bool show) = 0;           // control 1064
    virtual void EnableTrafficControls(bool enable) = 0;  // controls 1122 and 1119
    virtual void ClearActionLog() = 0;
    virtual void WorkerDone(int state) = 0;  // shows the picture of the state
};

// The window's choice when the connect button is pressed.
struct ConnectRequest {
    bool nodeSelected = false;  // the node combo has a selection
    bool groupHeader = false;   // that selection is a group header
    CNodeInfo* node = nullptr;  // the node of the selected item
    int modeIndex = -1;         // the mode combo's selection, -1 for none
};

class ConnectController;

// The steps that act on the system.  Each int-returning step gives 1 for success and 0 for
// failure; the connect steps report through the controller (Status, Box) and check Cancelled().
class ConnectRoad {
public:
    virtual ~ConnectRoad() = default;
    // tap_connection_name and tap_connection_guid set, and at least one adapter of ours.
    virtual bool TapAdapterReady() = 0;
    virtual void MakeCurrent(CNodeInfo* node, int modeIndex) = 0;
    virtual void FireEvent(int eventType) = 0;
    // Null-mode check, browser-only check.
    virtual bool HasCurrentMode() = 0;
    virtual bool CurrentModeIsBrowserOnly() = 0;
    virtual void StartRelaying() = 0;
    virtual void StopRelaying() = 0;
    virtual int StartHttpProxyMode(ConnectController& controller) = 0;
    // A failed StartTapMode undoes what it set (routes, DNS, metrics, the adapter's gateway).
    virtual int StartTapMode(ConnectController& controller) = 0;
    virtual int StopTapMode(ConnectController& controller) = 0;
    virtual int RemoveSystemProxy() = 0;
    virtual void StopTun2Socks() = 0;
    virtual void FetchSharedAuthData() = 0;
    virtual void FlushDns() = 0;
    virtual int UninstallOldDrivers(ConnectController& controller) = 0;
    virtual int InstallDriver(ConnectController& controller) = 0;
    // The adapter or the uplink lost its carrier (adapter modes only).
    virtual bool LinkLost() = 0;
};

class ConnectController {
public:
    ConnectController(ConnectWindow& window, ConnectRoad& road);
    ~ConnectController();  // waits for the worker
    ConnectController(const ConnectController&) = delete;
    ConnectController& operator=(const ConnectController&) = delete;

    // Window thread.
    void OnConnect(const ConnectRequest& request);
    void RequestDisconnect();
    void StartDriverReinstall();
    // The 3-second link watch: while connected in an adapter mode, a lost link disconnects.
    void OnLinkWatchTimer();
    // Cancels a connect in progress, waits for the worker, then disconnects here.  Message boxes
    // from then on return at once.
    void Exit();
    // Exit's first half, for a window that serves the worker's calls while it waits: the connect
    // in progress is called off and boxes return at once, without waiting.
    void BeginExit();

    // Worker thread (or the window thread when no worker could start).
    void DoWorkerAction(int action);
    int Connect();
    int Disconnect();

    // For the steps.
    void Status(const char* messageId);
    void StatusText(const std::string& text);  // already translated or formatted
    void Box(const char* messageId);           // the box, then the status line with the same text
    void BoxAndStatus(const char* boxId, const char* statusId);
    // A box whose text is already translated (with details added), then the status line.
    void BoxTextAndStatus(const std::string& boxText, const char* statusId);
    void BoxText(const std::string& text);  // Box of a text already translated or formatted
    bool Cancelled() const { return cancel_.load(); }
    // For waits of a step that another thread's exit must cut short.
    const std::atomic<bool>* CancelFlag() const { return &cancel_; }
    ConnectWindow& window() { return window_; }

    int state() const { return state_.load(); }
    bool udpRelayed() const { return udpRelayed_.load(); }
    void SetUdpRelayed(bool relayed) { udpRelayed_ = relayed; }
    int workerAction() const { return action_.load(); }
    bool WorkerRunning() const { return workerBusy_.load(); }
    // Waits for a worker that runs now to finish.  The worker may be waiting for a window call:
    // a window with its own thread must keep serving those (or post them) while this waits.
    void JoinWorker();

    // The next worker fails to start, as a thread that cannot be created does.
    static void SetWorkerStartFailsForTest(bool fail);

private:
    bool StartWorker();
    void WorkerMain(int action);

    ConnectWindow& window_;
    ConnectRoad& road_;
    std::atomic<int> state_{kStateIdle};
    std::atomic<int> action_{kWorkerConnect};
    std::atomic<bool> udpRelayed_{true};
    std::atomic<bool> cancel_{false};
    std::atomic<bool> exiting_{false};
    std::atomic<bool> workerBusy_{false};
    std::mutex workerMutex_;
    std::thread worker_;
};

}  // namespace netcfg
