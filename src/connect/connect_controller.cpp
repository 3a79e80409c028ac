#include "connect/connect_controller.h"

#include <system_error>

#include "connect/events.h"
#include "foundation/language.h"
#include "platform/thread_start.h"

namespace netcfg {

namespace {
std::atomic<bool> workerStartFails{false};
}  // namespace

void ConnectController::SetWorkerStartFailsForTest(bool fail) {
    workerStartFails = fail;
}

ConnectController::ConnectController(ConnectWindow& window, ConnectRoad& road) : window_(window), road_(road) {
}

ConnectController::~ConnectController() {
    JoinWorker();
}

void ConnectController::Status(const char* messageId) {
    window_.SetStatusText(Gettext(messageId));
}

void ConnectController::StatusText(const std::string& text) {
    window_.SetStatusText(text);
}

void ConnectController::Box(const char* messageId) {
    BoxAndStatus(messageId, messageId);
}

void ConnectController::BoxAndStatus(const char* boxId, const char* statusId) {
    BoxTextAndStatus(Gettext(boxId), statusId);
}

void ConnectController::BoxTextAndStatus(const std::string& boxText, const char* statusId) {
    // Nobody is there to answer while the program exits.
    if (!exiting_) window_.MessageBox(boxText);
    Status(statusId);
}

void ConnectController::BoxText(const std::string& text) {
    if (!exiting_) window_.MessageBox(text);
    StatusText(text);
}

bool ConnectController::StartWorker() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (workerBusy_) return false;
    if (worker_.joinable()) worker_.join();  // finished: its flag is down
    if (workerStartFails) return false;
    workerBusy_ = true;
    const int action = action_.load();
    try {
        worker_ = platform::StartThread([this, action] { WorkerMain(action); });
    } catch (const std::system_error&) {
        workerBusy_ = false;
        return false;
    }
    return true;
}

void ConnectController::WorkerMain(int action) {
    DoWorkerAction(action);
    workerBusy_ = false;
}

void ConnectController::JoinWorker() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
}

void ConnectController::OnConnect(const ConnectRequest& request) {
    if (state_ != kStateIdle || workerBusy_) return;
    if (!road_.TapAdapterReady()) return Box("TUN virtual network card is not installed.");
    if (!request.nodeSelected) return Box("Please add and select a proxy first.");
    if (request.groupHeader || !request.node) return Box("Please select a proxy first.");
    if (request.modeIndex < 0) return Box("Please select a proxy mode.");
    road_.MakeCurrent(request.node, request.modeIndex);
    window_.ClearActionLog();
    Status("Please wait while connecting...");
    window_.EnableControls(false);
    action_ = kWorkerConnect;
    cancel_ = false;
    state_ = kStateConnecting;
    window_.ShowConnectingPicture(true);
    if (!StartWorker()) {
        // Nothing runs the connect: back to idle rather than stuck in "connecting".
        state_ = kStateIdle;
        window_.ShowConnectingPicture(false);
        window_.UpdateConnectButton();
        window_.EnableControls(true);
        window_.WorkerDone(state_);
    }
}

void ConnectController::RequestDisconnect() {
    // Only a finished connect: in state 1 a second worker would run beside the connect.
    if (state_ != kStateConnected || workerBusy_) return;
    action_ = kWorkerDisconnect;
    window_.EnableControls(false);
    if (!StartWorker()) DoWorkerAction(kWorkerDisconnect);
}

void ConnectController::StartDriverReinstall() {
    if (state_ != kStateIdle || workerBusy_) return;
    action_ = kWorkerReinstallDriver;
    window_.EnableControls(false);
    if (!StartWorker()) DoWorkerAction(kWorkerReinstallDriver);
}

void ConnectController::OnLinkWatchTimer() {
    if (state_ != kStateConnected || workerBusy_) return;
    if (!road_.HasCurrentMode() || road_.CurrentModeIsBrowserOnly()) return;
    if (road_.LinkLost()) RequestDisconnect();
}

void ConnectController::BeginExit() {
    exiting_ = true;
    cancel_ = true;
}

void ConnectController::Exit() {
    BeginExit();
    JoinWorker();
    Disconnect();
}

void ConnectController::DoWorkerAction(int action) {
    switch (action) {
    case kWorkerConnect:
        road_.FireEvent(kEventBeforeConnect);
        if (Connect()) road_.FireEvent(kEventAfterConnect);
        break;
    case kWorkerDisconnect:
        road_.FireEvent(kEventBeforeDisconnect);
        if (Disconnect()) road_.FireEvent(kEventAfterDisconnect);
        break;
    case kWorkerReinstallDriver:
        road_.UninstallOldDrivers(*this);
        road_.InstallDriver(*this);
        break;
    default: break;
    }
    window_.WorkerDone(state_);
}

int ConnectController::Connect() {
    udpRelayed_ = true;
    int ok = 0;
    if (!road_.HasCurrentMode()) {
        Box("Proxy mode error");
    } else {
        road_.StartRelaying();
        ok = road_.CurrentModeIsBrowserOnly() ? road_.StartHttpProxyMode(*this) : road_.StartTapMode(*this);
    }
    if (ok) {
        road_.FlushDns();
        state_ = kStateConnected;
        Status("Connected!");
        window_.ShowConnectionPicture(true);
        window_.UpdateConnectButton();
        window_.EnableConnectAndExitButtons();
        window_.UpdateTrayIcon(false);
        window_.AutoHide();
        return 1;
    }
    road_.StopTun2Socks();
    road_.StopRelaying();
    state_ = kStateIdle;
    window_.UpdateConnectButton();
    window_.EnableControls(true);
    window_.ShowConnectionPicture(false);
    return 0;
}

int ConnectController::Disconnect() {
    const int state = state_;
    if (state == kStateIdle || state == kStateDisconnecting) return 1;
    state_ = kStateDisconnecting;
    Status("DisConnecting...");
    if (road_.HasCurrentMode() && road_.CurrentModeIsBrowserOnly()) road_.RemoveSystemProxy();
    else road_.StopTapMode(*this);
    road_.FetchSharedAuthData();
    road_.StopRelaying();
    road_.FlushDns();
    state_ = kStateIdle;
    window_.UpdateConnectButton();
    Status("Disconnected!");
    window_.ShowConnectionPicture(false);
    window_.UpdateTrayIcon(false);
    window_.EnableControls(true);
    window_.EnableConnectAndExitButtons();
    return 1;
}

}  // namespace netcfg
