#include "ui/main_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QWindow>

#include <arpa/inet.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "account/billing_api.h"
#include "account/country.h"
#include "connect/additional_route.h"
#include "connect/connect_road.h"
#include "connect/events.h"
#include "connect/proxy_mode.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "netcfg/privoxy.h"
#include "netcfg/route_manager.h"
#include "platform/thread_start.h"
#include "proxy/proxy_service.h"
#include "ui/artwork.h"
#include "ui/bmp_button.h"
#include "ui/events_dialog.h"
#include "ui/group_combo.h"
#include "ui/hyperlink.h"
#include "ui/link_dialogs.h"
#include "ui/loading_dialogs.h"
#include "ui/log_windows.h"
#include "ui/message_boxes.h"
#include "ui/node_dialogs.h"
#include "ui/node_test_window.h"
#include "ui/picture_ex.h"
#include "ui/route_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/skin_controls.h"
#include "ui/traffic_window.h"
#include "ui/web_page_process.h"

namespace {

constexpr const char* kProductName = "Zorvane";
constexpr const char* kVersionText = "6.0";

QString Tr(const char* id) {
    return QString::fromUtf8(Gettext(id));
}

NodeProbeResult ProbeNode(CNodeInfo& node, const std::atomic<bool>& stop) {
    NodeProbeResult result;
    const std::string host = node.GetHost();
    std::string resolved = node.GetResolvedAddress();
    if (node.latency.load() == 0) {
        PingResult ping{};
        if (IcmpPing(&ping, 64, 5000, 32, node.GetServerAddress().c_str(), &stop)) {
            result.latency = ping.roundTripTime ? ping.roundTripTime : 1;
            char text[INET_ADDRSTRLEN] = {};
            in_addr address{};
            address.s_addr = ping.address;
            if (resolved.empty() && inet_ntop(AF_INET, &address, text, sizeof text))
                resolved = result.resolvedAddress = text;
        }
    }
    if (stop) return result;
    if (resolved.empty()) resolved = result.resolvedAddress = ResolveHostToIp(host.c_str(), &stop);
    if (stop) return result;
    if (node.GetCountryIndex() != -1 || resolved.empty()) return result;
    std::string code, name, region;
    // The window's exit calls a lookup in progress off.
    using Lookup = int (*)(const std::string&, std::string&, std::string&, std::string&, const std::atomic<bool>*);
    for (Lookup lookup : {Lookup(LookupCountryJsonServiceA), Lookup(LookupCountryJsonServiceB), Lookup(nullptr),
                          Lookup(LookupCountryJsonServiceC)}) {
        if (stop) return result;
        const int found =
            lookup ? lookup(resolved, code, name, region, &stop) : LookupCountryPlainService(resolved, code, &stop);
        if (found && !code.empty()) break;
        code.clear();
    }
    if (!code.empty()) {
        const int index = FindCountryIndex(code.c_str());
        if (index >= 0) result.countryIndex = index;
    }
    return result;
}

}  // namespace

MainWindowServices MainWindowServices::Program(int tapCount) {
    MainWindowServices s;
    s.isProxyCoreRunning = [] { return IsProxyCoreRunning(); };
    s.startProxyCore = [] { return StartProxyCore(nullptr, nullptr, 0); };
    s.proxyCorePort = [] { return static_cast<int>(GetProxyCorePort()); };
    s.stopProxyCore = [] { StopProxyCore(); };
    s.startPrivoxy = start_privoxy;
    s.makeRoad = [tapCount](netcfg::CVelkoRouteMgr& routes) -> std::unique_ptr<netcfg::ConnectRoad> {
        return std::make_unique<netcfg::SystemConnectRoad>(routes, GetAppDir(), tapCount);
    };
    s.probeNode = ProbeNode;
    s.tapCount = tapCount;
    return s;
}

DialogVelkoBase::DialogVelkoBase(int templateId, MainWindowServices services, QWidget* parent)
    : CDialogQuarnelBase(templateId, parent,
                         Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      services_(std::move(services)),
      routes_(std::make_unique<netcfg::CVelkoRouteMgr>()),
      delayedConnect_(new QTimer(this)),
      linkWatch_(new QTimer(this)) {
    if (!services_.probeNode) services_.probeNode = ProbeNode;
    tray_ = std::make_unique<CTrayIcon>(kTrayIconId, services_.makeTray ? services_.makeTray() : nullptr);
    road_ = services_.makeRoad(*routes_);
    controller_ = std::make_unique<netcfg::ConnectController>(*this, *road_);

    connectButton_ = MakeControl<CSkinButton>(this, 1122);
    nodeCombo_ = MakeControl<CProxyListGroupComboBoxWithIcons>(this, 1124);
    modeCombo_ = MakeControl<CComboBoxRundiMode>(this, 1020);
    proxyLabel_ = MakeControl<QLabel>(this, 1167);
    modeLabel_ = MakeControl<QLabel>(this, 1132);
    thirdLabel_ = MakeControl<QLabel>(this, 1168);
    thirdLabel_->setText(Tr("Choose a server and a mode, then connect."));
    noticePlaceholder_ = MakeControl<QLabel>(this, 1130);
    trafficPlaceholder_ = MakeControl<QLabel>(this, 1022);
    connectedPicture_ = MakeControl<CPictureEx>(this, 1021);
    disconnectedPicture_ = MakeControl<CPictureEx>(this, 1148);
    connectingPicture_ = MakeControl<CPictureEx>(this, 1046);
    addButton_ = MakeControl<CBmpButton>(this, 1017);
    deleteButton_ = MakeControl<CBmpButton>(this, 1145);
    editButton_ = MakeControl<CBmpButton>(this, 1024);
    testButton_ = MakeControl<CBmpButton>(this, 1142);
    menuButton_ = MakeControl<CBmpButton>(this, 1016);
    donateButton_ = MakeControl<CBmpButton>(this, 1127);
    exitButton_ = MakeControl<CBmpButton>(this, 1119);
    poweredBy_ = MakeControl<CHyperLink>(this, 1041);
    udpWarning_ = MakeControl<QLabel>(this, 1064);
    delayedConnect_->setObjectName(QString::number(kDelayedConnectTimerId));
    delayedConnect_->setSingleShot(true);
    linkWatch_->setObjectName(QString::number(kLinkWatchTimerId));
    ResizeClient(QSize(400, 520));
    WireControls();
    // Suspend and session end; without a system bus or session manager they are simply not seen.
    QDBusConnection::systemBus().connect("org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                                         SLOT(OnPrepareForSleep(bool)));
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { OnEndSession(); });
}

void DialogVelkoBase::OnPrepareForSleep(bool sleeping) {
    if (sleeping) OnPowerSuspend();
}

DialogVelkoBase::~DialogVelkoBase() {
    exiting_ = 1;
    delayedConnect_->stop();
    linkWatch_->stop();
    StopProbes();
    controller_->BeginExit();
    WaitForWorker();
    controller_->Exit();
    controller_.reset();
    road_.reset();
    StopWorker(true);
    // The test window joins its test threads, which read nodes of the store released below.
    delete testWindow_;
    testWindow_ = nullptr;
    delete trafficWindow_;
    trafficWindow_ = nullptr;
    if (GetRouteManager() == routes_.get()) SetRouteManager(nullptr);
    if (GetAppMainWindow() == this) SetAppMainWindow(nullptr);
    CProxyModeMgr::ReleaseInstance();
    CAdditionalRouteMgr::ReleaseInstance();
    CAgentDownloadProxy::ReleaseInstance();
    CNodeMgr::ReleaseInstance();
    CEventMgr::ReleaseInstance();
}

void DialogVelkoBase::WireControls() {
    connect(connectButton_, &QPushButton::clicked, this, [this] {
        if (ConnectionState() == netcfg::kStateConnected) RequestDisconnect();
        else OnConnect();
    });
    connect(exitButton_, &QPushButton::clicked, this, [this] { RequestExit(); });
    connect(addButton_, &QPushButton::clicked, this,
            [this] { ShowAddProxyMenu(this, this, addButton_->mapToGlobal(QPoint(0, addButton_->height()))); });
    connect(menuButton_, &QPushButton::clicked, this, [this] {
        ShowMainMenu(this, this, menuButton_->mapToGlobal(QPoint(0, menuButton_->height())), ConnectionState(),
                     IsReady());
    });
    connect(deleteButton_, &QPushButton::clicked, this, [this] { OnDeleteNode(); });
    connect(editButton_, &QPushButton::clicked, this, [this] { OnEditNode(); });
    connect(testButton_, &QPushButton::clicked, this, [this] { OnTestNode(); });
    connect(donateButton_, &QPushButton::clicked, this, [] {
        CHyperLink::GotoURL(IsSimplifiedChineseLocale() ? "https://www.zorvane.net/zh/donate"
                                                        : "https://www.zorvane.net/donate");
    });
    connect(modeCombo_, qOverload<int>(&QComboBox::activated), this, [this](int index) { OnModeSelected(index); });
    connect(nodeCombo_, qOverload<int>(&QComboBox::activated), this, [this](int row) { OnNodeSelected(row); });
    connect(delayedConnect_, &QTimer::timeout, this, [this] {
        delayedConnect_->stop();
        OnConnect();
    });
    connect(linkWatch_, &QTimer::timeout, this, [this] { OnLinkWatchTimer(); });
}

bool DialogVelkoBase::OnInitDialog() {
    InitControls();
    InitTray();
    StartUp();
    OnInitDone();
    return true;
}

void DialogVelkoBase::InitControls() {
    CDialogQuarnelBase::OnInitDialog();
    InitLogoPictures();
    CreateTrafficWindow();
    InitControlImages();
    const std::pair<QWidget*, const char*> tips[] = {
        {addButton_, "Add new proxy"},
        {deleteButton_, "Delete current proxy"},
        {editButton_, "Edit current proxy"},
        {testButton_, "Test current proxy"},
        {menuButton_, "Popup menu"},
        {donateButton_, "Donate this program"},
        {exitButton_, "Exit program"},
        {connectButton_, "Connect to proxy"},
        {udpWarning_, "Currently, UDP is not enabled, and some UDP-dependent programs may not work properly"}};
    for (const auto& [control, tip] : tips) control->setToolTip(Tr(tip));
    SetMenuDrawMode(1);
    InitMenuImageList();
}

void DialogVelkoBase::InitTray() {
    tray_->SetNotificationWnd(this, kTrayNotifyMessage);
    UpdateTrayIconNow(false);
}

void DialogVelkoBase::StartUp() {
    if (!StartLocalServices()) CDialogQuarnelBase::SetStatusText(Gettext("Start local service failed."));
    SetRouteManager(routes_.get());
    udpWarning_->hide();
    CAdditionalRouteMgr::GetInstance()->Load();
    CEventMgr::GetInstance()->Load(GetAppDir().c_str());
    proxyLabel_->setText(Tr("Proxy:"));
    modeLabel_->setText(Tr("Mode:"));
    connectButton_->setText(Tr("CONNECT"));
    if (!road_->TapAdapterReady()) controller_->StartDriverReinstall();
}

int DialogVelkoBase::StartLocalServices() {
    if (services_.isProxyCoreRunning()) return 1;
    if (!services_.startProxyCore()) {
        AppMessageBox(Gettext("Local service of SSR started failed, restart this program and retry it."));
        return 0;
    }
    localProxyPort_ = services_.proxyCorePort();
    if (services_.startPrivoxy(5, "127.0.0.1", localProxyPort_, 0, 0, "127.0.0.1", 0, "unset") != 0)
        AppMessageBox(Gettext("HTTP started failed, restart this program and retry it."));
    return 1;
}

void DialogVelkoBase::InitLogoPictures() {
    const int side = std::max(128, std::min(connectedPicture_->width(), connectedPicture_->height()));
    const QRect client = contentsRect();
    const QRect square(client.left() + (client.width() - side) / 2, client.top() + 10, side, side);
    for (CPictureEx* picture : {connectedPicture_, disconnectedPicture_, connectingPicture_}) {
        picture->setGeometry(square);
        picture->SetPaintRect(QRect(0, 0, side, side));
        picture->SetBkColor(Qt::white);
    }
    connectedPicture_->LoadBitmapResource(137, false);
    disconnectedPicture_->LoadBitmapResource(138, false);
    connectingPicture_->Load(146, false);
    udpWarning_->setGeometry(square.right() + 1 + 10, square.bottom() + 1 - 16, 16, 16);
    ShowConnectionPictureNow(false);
}

void DialogVelkoBase::CreateTrafficWindow() {
    const QRect place = trafficPlaceholder_->geometry();
    trafficPlaceholder_->hide();
    trafficWindow_ = new CDialogTraffic(this);
    trafficWindow_->SetConnectedQuery([this] { return ConnectionState() == netcfg::kStateConnected; });
    trafficWindow_->setGeometry(place);
    trafficWindow_->show();
}

void DialogVelkoBase::InitControlImages() {
    udpWarning_->hide();
    const QImage warning = LoadArtworkImage(ArtworkKind::kIcon, 158);
    if (!warning.isNull()) udpWarning_->setPixmap(QPixmap::fromImage(warning).scaled(16, 16));
    const std::pair<CBmpButton*, int> bitmaps[] = {{addButton_, 235},  {deleteButton_, 236}, {editButton_, 238},
                                                   {testButton_, 242}, {menuButton_, 240},   {donateButton_, 237},
                                                   {exitButton_, 239}};
    for (const auto& [button, id] : bitmaps) button->SetBitmap(id, true);
    poweredBy_->setText(Tr("Powered by Zorvane"));
    poweredBy_->SetURL("https://www.zorvane.net/");
}

void DialogVelkoBase::ShowAdPage() {
    // The notice page comes with the web-page dialogs; its place stays empty.
    noticePlaceholder_->hide();
}

void DialogVelkoBase::RepositionControls() {
    CDialogQuarnelBase::RepositionControls();
    if (!trafficPlaceholder_) return;
    // The traffic strip spans the client width, 2 px above the status line.
    const QRect client = contentsRect();
    const int height = 56;
    const QRect strip(client.left(), client.bottom() + 1 - GetStatusBarHeight() - 2 - height, client.width(), height);
    trafficPlaceholder_->setGeometry(strip);
    if (trafficWindow_) trafficWindow_->setGeometry(strip);
}

void DialogVelkoBase::OnGeometryChanged() {
    CDialogQuarnelBase::OnGeometryChanged();
    AttachTestWindow();
}

void DialogVelkoBase::AttachTestWindow() {
    if (testWindow_ && testWindow_->IsVisibleFlag()) testWindow_->AttachToOwner(this);
}

void DialogVelkoBase::InitialLoad() {
    loading_ = true;
    {
        CDialogLoadDatas loader(this);
        loader.exec();
    }
    loading_ = false;
    if (dataLoadedPending_) {
        dataLoadedPending_ = false;
        QMetaObject::invokeMethod(
            this, [this] { OnDataLoaded(); }, Qt::QueuedConnection);
    }
}

bool DialogVelkoBase::event(QEvent* e) {
    if (e->type() == kDataLoadedEvent) {
        // The loader's window may still be closing: the data is taken once it has.
        if (loading_) dataLoadedPending_ = true;
        else OnDataLoaded();
        return true;
    }
    return CDialogQuarnelBase::event(e);
}

void DialogVelkoBase::OnDataLoaded() {
    ReloadModeList();
    ReloadNodeList(GetSettings()->LastUsedNodeId);
    ready_ = 1;
    ShowAdPage();
    int delay = 0;
    {
        auto s = GetSettings();
        if (s->AutomaticallyEstablishConnection) {
            if (s->DelayedConnect < 1 || s->DelayedConnect > 300) s->DelayedConnect = 10;
            delay = s->DelayedConnect;
        }
    }
    if (delay) delayedConnect_->start(delay * 1000);
    linkWatch_->start(kLinkWatchMs);
}

void DialogVelkoBase::ReloadModeList() {
    modeCombo_->LoadModes();
    const int index = GetSettings()->last_proxymode_index;
    if (index >= 0 && index < modeCombo_->count()) {
        modeCombo_->setCurrentIndex(index);
        CProxyModeMgr::GetInstance()->SetCurrentIndex(index);
    }
}

NodeRow DialogVelkoBase::RowAt(int row) const {
    NodeRow r;
    if (row < 0 || row >= nodeCombo_->count()) return r;
    r.header = nodeCombo_->IsHeaderRow(row);
    if (const CNodeInfo* node = nodeCombo_->GetItemNode(row)) r.nodeId = node->GetId();
    return r;
}

void DialogVelkoBase::ReloadNodeList(int nodeId) {
    CNodeMgr* store = CNodeMgr::GetInstance();
    if (store->GetCurrentNodeId() == -1 && store->GetNodeCount() > 0) store->SelectFirstNode();
    if (nodeId == -1) nodeId = GetSettings()->LastUsedNodeId;
    nodeCombo_->LoadNodes(nodeId);
    for (CNodeInfo* node : store->GetNodes())
        if ((node->GetCountryIndex() == -1 || node->latency.load() == 0) && node->GetProbeFlag() == 0) StartProbe(node);
}

void DialogVelkoBase::StartProbe(CNodeInfo* node) {
    std::lock_guard<std::mutex> lock(probesLock_);
    if (probesStop_) return;
    node->SetProbeFlag(1);
    ++probesRunning_;
    try {
        probes_.push_back(platform::StartThread([this, node] {
            const std::string host = node->GetHost();
            const NodeProbeResult result = services_.probeNode(*node, probesStop_);
            // Under the store's lock, and only for the host that was probed.
            if (!probesStop_) CNodeMgr::GetInstance()->StoreProbeResult(node, host, result);
            node->SetProbeFlag(0);
            --probesRunning_;
        }));
    } catch (const std::system_error&) {
        node->SetProbeFlag(0);
        --probesRunning_;
    }
}

void DialogVelkoBase::StopProbes() {
    std::vector<std::thread> probes;
    {
        std::lock_guard<std::mutex> lock(probesLock_);
        probesStop_ = true;
        probes.swap(probes_);
    }
    for (std::thread& probe : probes) probe.join();
}

int DialogVelkoBase::RunningProbes() {
    return probesRunning_.load();
}

void DialogVelkoBase::MeasureNodeLatency(CNodeInfo& node, const std::atomic<bool>& stop) {
    const std::string host = node.GetHost();
    CNodeMgr::GetInstance()->StoreProbeResult(&node, host, ProbeNode(node, stop));
}

void DialogVelkoBase::OnModeSelected(int index) {
    if (index < 0 || index >= CProxyModeMgr::GetInstance()->GetModeCount()) return;
    GetSettings()->last_proxymode_index = index;
    CProxyModeMgr::GetInstance()->SetCurrentIndex(index);
    SaveSettings();
}

void DialogVelkoBase::OnNodeSelected(int row) {
    const NodeRow r = RowAt(row);
    if (r.header || r.nodeId < 0) return;
    CNodeMgr* store = CNodeMgr::GetInstance();
    CNodeInfo* node = store->FindNode(r.nodeId);
    if (!node) return;
    store->SelectNodeOf(node);
    GetSettings()->LastUsedNodeId = r.nodeId;
    SaveSettings();
}

void DialogVelkoBase::OnDeleteNode() {
    const int row = nodeCombo_->currentIndex();
    if (row < 0 || nodeCombo_->IsHeaderRow(row)) return;
    const CNodeInfo* node = nodeCombo_->GetItemNode(row);
    CNodeMgr* store = CNodeMgr::GetInstance();
    // The row goes first: it points at the node the store is about to release.
    const int nodeId = node ? node->GetId() : -1;
    nodeCombo_->DeleteRow(row);
    if (nodeId >= 0) store->RemoveNode(nodeId);
    const int first = nodeCombo_->FirstItemRow();
    if (first >= 0) {
        nodeCombo_->SelectRow(first);
        if (CNodeInfo* next = nodeCombo_->GetItemNode(first)) store->SelectNodeOf(next);
    } else {
        store->ClearCurrentNode();
        nodeCombo_->setCurrentIndex(-1);
        nodeCombo_->update();
    }
}

void DialogVelkoBase::OnEditNode() {
    const int row = nodeCombo_->currentIndex();
    CNodeInfo* node = nodeCombo_->GetItemNode(row);
    if (row < 0 || !node) return;
    std::unique_ptr<CNodeDialogBase> dialog;
    if (node->GetType() == kNodeTypeShadowsocks) dialog = std::make_unique<CDialogAddNewSSRProxy>(1, this);
    else dialog = std::make_unique<CDialogAddNewSOCKSProxy>(1, this);
    dialog->SetEditNode(node);
    if (dialog->exec() == QDialog::Accepted) ReloadNodeList(node->GetId());
}

void DialogVelkoBase::OnTestNode() {
    CNodeInfo* node = nodeCombo_->GetItemNode(nodeCombo_->currentIndex());
    if (!node) return;
    if (!testWindow_) {
        testWindow_ = new CTestingCurrentNodeDlg(this);
    }
    // Placed once shown, when its frame is known.
    testWindow_->show();
    testWindow_->PlaceBesideOwner(this);
    testWindow_->NodeList().assign(1, node);
    testWindow_->StartTest(CTestingCurrentNodeDlg::kTestTcpThenUdp, 1);
}

void DialogVelkoBase::AddNodeByDialog(int commandId) {
    std::unique_ptr<CNodeDialogBase> dialog;
    if (commandId == ID_ADD_SSR_PROXY) dialog = std::make_unique<CDialogAddNewSSRProxy>(0, this);
    else dialog = std::make_unique<CDialogAddNewSOCKSProxy>(0, this);
    if (RunCommandDialog(commandId, *dialog) != QDialog::Accepted) return;
    const int id = dialog->ActivateChecked() ? dialog->ResultNodeId() : -1;
    ReloadNodeList(id);
    if (id == -1) return;
    CNodeMgr::GetInstance()->SelectNode(id);
    GetSettings()->LastUsedNodeId = id;
    SaveSettings();
}

void DialogVelkoBase::BatchAddFromLink() {
    CDialogBatchAddFromLink dialog(this);
    if (RunCommandDialog(ID_BATCH_ADD_FROM_LINK, dialog) == QDialog::Accepted && dialog.AddedCount() > 0)
        ReloadNodeList(-1);
}

void DialogVelkoBase::ShowLogs() {
    if (exiting_) return;
    std::vector<std::wstring> lines;
    {
        ScopedLock lock(&actionLogLock_);
        lines.reserve(actionLog_.size());
        for (const QString& line : actionLog_) lines.push_back(line.toStdWString());
    }
    CDialogShowLogs dialog(&lines, this);
    RunCommandDialog(ID_SHOW_LOGS, dialog);
}

netcfg::ConnectRequest DialogVelkoBase::CurrentRequest() const {
    netcfg::ConnectRequest request;
    const int row = nodeCombo_->currentIndex();
    request.nodeSelected = row >= 0;
    const NodeRow r = RowAt(row);
    request.groupHeader = request.nodeSelected && r.header;
    if (request.nodeSelected && !r.header) request.node = nodeCombo_->GetItemNode(row);
    request.modeIndex = modeCombo_->currentIndex();
    return request;
}

void DialogVelkoBase::OnConnect() {
    if (exiting_) return;
    controller_->OnConnect(CurrentRequest());
}

void DialogVelkoBase::RequestDisconnect() {
    if (exiting_) return;
    controller_->RequestDisconnect();
}

void DialogVelkoBase::OnLinkWatchTimer() {
    if (!exiting_ && ConnectionState() == netcfg::kStateConnected) controller_->OnLinkWatchTimer();
}

void DialogVelkoBase::OnPowerSuspend() {
    if (ConnectionState() == netcfg::kStateConnected) RequestDisconnect();
}

void DialogVelkoBase::OnEndSession() {
    if (ConnectionState() == netcfg::kStateConnected) RequestDisconnect();
}

void DialogVelkoBase::WaitForWorker() {
    if (!controller_ || !controller_->WorkerRunning()) return;
    // The worker may wait for a call of ours (a message box): keep serving them.
    QEventLoop loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!controller_->WorkerRunning()) loop.quit();
    });
    poll.start(5);
    if (controller_->WorkerRunning()) loop.exec();
}

void DialogVelkoBase::OnExit() {
    if (exiting_.exchange(1)) return;
    hide();
    delayedConnect_->stop();
    linkWatch_->stop();
    services_.stopProxyCore();
    StopProbes();
    // A connect in progress is called off and waited for; then the disconnect runs here.
    controller_->BeginExit();
    WaitForWorker();
    controller_->Exit();
    const int row = nodeCombo_->currentIndex();
    const NodeRow r = RowAt(row);
    if (row < 0) GetSettings()->LastUsedNodeId = -1;
    else if (!r.header) GetSettings()->LastUsedNodeId = r.nodeId;
    SaveSettings();
    emit exitRequested();
}

void DialogVelkoBase::RequestExit() {
    if (exiting_ || exitRequested_.exchange(true)) return;
    CloseModalWindowsThen(this, [this] { OnExit(); });
}

void BringWindowBack(QWidget& window) {
    // A shown window is asked through its native window, which knows what the window manager last
    // did: the widget hears of a minimise only later, and an activation waits until the window is
    // on the screen again, so a request in between would bring nothing back.  A hidden one comes
    // back with show().
    QWindow* native = window.windowHandle();
    if (native && window.isVisible() && !native->isExposed() && !(native->windowStates() & Qt::WindowMinimized)) {
        // The window manager's minimise reaches the window as an unmap and then the new state;
        // between the two the native window neither maps itself again nor asks for the focus
        // before it is mapped.  Mapping an iconic window is how a client asks for it back; a
        // mapped one is left as it is.
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            xcb_map_window(x11->connection(), static_cast<xcb_window_t>(native->winId()));
            xcb_flush(x11->connection());
        }
    }
    if (native && window.isVisible()) native->setWindowStates(native->windowStates() & ~Qt::WindowMinimized);
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

void DialogVelkoBase::RestoreFromTray() {
    BringWindowBack(*this);
    setFocus();
}

void DialogVelkoBase::HideToTray() {
    // One change: a minimise on its way to the window manager would race the hide, and the
    // window would come back minimised.
    if (tray_->IsShown()) hide();
    else showMinimized();
    if (!balloonShown_) {
        const QString title = QString::fromStdString(GettextFormat("%s is minimized to system tray", {kProductName}));
        const QString text = Tr("You can restore it with double-click or context menu");
        tray_->ShowBalloon(&text, kBalloonSeconds, &title, kTrayInfo);
        balloonShown_ = 1;
    }
}

void DialogVelkoBase::OnSysCommand(SystemCommand command) {
    if (command == SystemCommand::kClose) HideToTray();
    else CDialogQuarnelBase::OnSysCommand(command);
}

void DialogVelkoBase::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (!exiting_) HideToTray();
}

void DialogVelkoBase::keyPressEvent(QKeyEvent* event) {
    // Enter and Esc never close the main window.
    if (IsDialogClosingKey(event)) return event->accept();
    CDialogQuarnelBase::keyPressEvent(event);
}

int DialogVelkoBase::RunCommandDialog(int commandId, QDialog& dialog) {
    commandDialogs_[commandId] = &dialog;
    return dialog.exec();
}

void DialogVelkoBase::OnCommand(int commandId) {
    // One dialog of a kind at a time: the tray menu still works while one is open, and choosing
    // it again brings the open one to the front.
    if (const auto open = commandDialogs_.find(commandId); open != commandDialogs_.end() && open->second) {
        BringWindowBack(*open->second);
        return;
    }
    switch (commandId) {
    case ID_EXIT: RequestExit(); break;
    case ID_SHOW_MAIN_WINDOW: RestoreFromTray(); break;
    case ID_SETTINGS: {
        CDialogSettings dialog(this);
        RunCommandDialog(commandId, dialog);
        break;
    }
    case ID_ROUTE_MANAGEMENT: {
        CDialogAdditionalRouteMgr dialog(nullptr);  // no owner
        RunCommandDialog(commandId, dialog);
        break;
    }
    case ID_EVENTS_MANAGEMENT: {
        CDialogEventsMgr dialog(this);
        RunCommandDialog(commandId, dialog);
        break;
    }
    case ID_SHOW_LOGS: ShowLogs(); break;
    case ID_ADD_SOCKS_PROXY:
    case ID_ADD_SSR_PROXY: AddNodeByDialog(commandId); break;
    case ID_BATCH_ADD_FROM_LINK: BatchAddFromLink(); break;
    default: break;
    }
}

void DialogVelkoBase::OnTrayNotify(int iconId, TrayEvent event) {
    if (iconId != kTrayIconId) return;
    if (event == TrayEvent::kRightButtonDown) ShowTrayMenu(this, this, QCursor::pos(), ConnectionState(), IsReady());
    else if (event == TrayEvent::kLeftDoubleClick || event == TrayEvent::kLeftClick) RestoreFromTray();
}

// ---- status, action log, tray ----

void DialogVelkoBase::ShowStatus(const QString& text) {
    CDialogQuarnelBase::ShowStatus(text);
    AppendActionLog(text);
}

void DialogVelkoBase::AppendActionLog(const QString& text) {
    if (exiting_) return;
    ScopedLock lock(&actionLogLock_);
    actionLog_.push_back(text);
}

void DialogVelkoBase::ClearActionLogNow() {
    if (exiting_) return;
    ScopedLock lock(&actionLogLock_);
    actionLog_.clear();
}

std::vector<QString> DialogVelkoBase::ActionLog() {
    ScopedLock lock(&actionLogLock_);
    return actionLog_;
}

QString DialogVelkoBase::TrayTip() const {
    if (ConnectionState() != netcfg::kStateConnected)
        return QString::fromStdString(GettextFormat("%s %s %s", {kProductName, kVersionText, Gettext("Disconnected")}));
    std::string proxyLine;
    if (CNodeInfo* node = CNodeMgr::GetInstance()->GetCurrentNode()) {
        const std::string remarks = node->GetRemarks();
        const char* type = GetProxyTypeNameA(node->GetType());
        if (remarks.empty())
            proxyLine = GettextFormat("Proxy: %s-%s:%d", {type, node->GetHost(), std::to_string(node->GetPort())});
        else proxyLine = GettextFormat("Proxy: %s-%s", {type, remarks});
    }
    std::string modeLine;
    if (ProxyMode* mode = CProxyModeMgr::GetInstance()->GetCurrentMode())
        modeLine = GettextFormat(
            "Mode: %s", {WideToUtf8(IsSimplifiedChineseLocale() && !mode->name2.empty() ? mode->name2 : mode->name)});
    const char* udp = Gettext(controller_->udpRelayed() ? "UDP is enabled" : "UDP is disabled");
    return QString::fromStdString(
        GettextFormat("%s %s\n%s\n%s\n%s", {kProductName, kVersionText, proxyLine, modeLine, udp}));
}

void DialogVelkoBase::UpdateTrayIconNow(bool remove) {
    if (remove) {
        tray_->SetIcon(0);
        return;
    }
    const int iconId = ConnectionState() == netcfg::kStateConnected ? kTrayIconId : kDisconnectedIconId;
    const QImage image = LoadArtworkImage(ArtworkKind::kIcon, iconId);
    QIcon icon = image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
    // Without the artwork the tray still needs something to show.
    if (icon.isNull()) icon = windowIcon().isNull() ? QIcon(QPixmap(16, 16)) : windowIcon();
    tray_->SetIconAndTip(icon, TrayTip());
}

void DialogVelkoBase::UpdateConnectButtonNow() {
    const bool connected = ConnectionState() == netcfg::kStateConnected;
    connectButton_->setText(Tr(connected ? "DISCONNECT" : "CONNECT"));
    connectButton_->setToolTip(Tr(connected ? "DisConnect from proxy" : "Connect to proxy"));
}

void DialogVelkoBase::ShowConnectingPictureNow() {
    connectedPicture_->hide();
    disconnectedPicture_->hide();
    connectingPicture_->show();
    connectingPicture_->Draw();
}

void DialogVelkoBase::ShowConnectionPictureNow(bool connected) {
    connectingPicture_->Stop();
    connectingPicture_->hide();
    connectedPicture_->setVisible(connected);
    disconnectedPicture_->setVisible(!connected);
    (connected ? connectedPicture_ : disconnectedPicture_)->Draw();
}

void DialogVelkoBase::EnableControlsNow(bool enable) {
    for (QWidget* control : std::initializer_list<QWidget*>{nodeCombo_, modeCombo_, addButton_, editButton_,
                                                            deleteButton_, connectButton_, exitButton_})
        control->setEnabled(enable);
}

void DialogVelkoBase::OnWorkerStart() {
    ShowConnectingPictureNow();
}

void DialogVelkoBase::OnWorkerDone() {
    ShowConnectionPictureNow(ConnectionState() == netcfg::kStateConnected);
}

int DialogVelkoBase::DoWorkerAction() {
    // The connect controller's worker carries the actions; run inline they go to it directly.
    controller_->DoWorkerAction(GetWorkerAction());
    return CDialogQuarnelBase::DoWorkerAction();
}

// ---- the connect controller's window ----

void DialogVelkoBase::Gui(std::function<void()> fn) {
    RunOnGui(std::move(fn));
}

void DialogVelkoBase::SetStatusText(const std::string& text) {
    CDialogQuarnelBase::SetStatusText(text);
}

void DialogVelkoBase::MessageBox(const std::string& text) {
    if (exiting_ || exitRequested_) return;
    // Asked before an exit began, shown only when none has begun since.
    RunOnGui(
        [this, text] {
            if (!exiting_ && !exitRequested_) AppMessageBox(text.c_str());
        },
        true);
}

void DialogVelkoBase::EnableControls(bool enable) {
    Gui([this, enable] { EnableControlsNow(enable); });
}

void DialogVelkoBase::UpdateConnectButton() {
    Gui([this] { UpdateConnectButtonNow(); });
}

void DialogVelkoBase::EnableConnectAndExitButtons() {
    Gui([this] {
        connectButton_->setEnabled(true);
        exitButton_->setEnabled(true);
    });
}

void DialogVelkoBase::ShowConnectingPicture(bool show) {
    Gui([this, show] {
        if (show) ShowConnectingPictureNow();
        else ShowConnectionPictureNow(ConnectionState() == netcfg::kStateConnected);
    });
}

void DialogVelkoBase::ShowConnectionPicture(bool connected) {
    Gui([this, connected] { ShowConnectionPictureNow(connected); });
}

void DialogVelkoBase::UpdateTrayIcon(bool) {
    Gui([this] {
        if (!exiting_) UpdateTrayIconNow(false);
    });
}

void DialogVelkoBase::AutoHide() {
    Gui([this] {
        if (GetSettings()->AutomaticHideWindow && !exiting_)
            QMetaObject::invokeMethod(
                this, [this] { HideToTray(); }, Qt::QueuedConnection);
    });
}

void DialogVelkoBase::ShowUdpWarning(bool show) {
    Gui([this, show] { udpWarning_->setVisible(show); });
}

void DialogVelkoBase::EnableTrafficControls(bool enable) {
    Gui([this, enable] {
        connectButton_->setEnabled(enable);
        exitButton_->setEnabled(enable);
    });
}

void DialogVelkoBase::ClearActionLog() {
    ClearActionLogNow();
}

void DialogVelkoBase::WorkerDone(int state) {
    Gui([this, state] { ShowConnectionPictureNow(state == netcfg::kStateConnected); });
}

// ---- the provider's window ----

CAgentDialogVelko::CAgentDialogVelko(MainWindowServices services, QWidget* parent)
    : DialogVelkoBase(kTemplateId, std::move(services), parent) {
    ResizeClient(QSize(contentsRect().width(), ContentHeight()));
}

void CAgentDialogVelko::SetNoticeShown(bool shown) {
    if (noticeShown_ == shown) return;
    noticeShown_ = shown;
    // The window takes the height its controls need: no empty band where no page shows.
    ResizeClient(QSize(contentsRect().width(), ContentHeight()));
    RepositionControls();
}

CAgentDialogVelko::~CAgentDialogVelko() {
    // The notice page goes first, while this window is whole: its end is no news to it.
    if (auto* page = findChild<CWebPageProcess*>()) {
        page->disconnect(this);
        delete page;
    }
}

void CAgentDialogVelko::CreateTrafficWindow() {
    DialogVelkoBase::CreateTrafficWindow();
    for (QWidget* w : std::initializer_list<QWidget*>{trafficPlaceholder_, trafficWindow_}) {
        w->setEnabled(false);
        w->hide();
    }
}

void CAgentDialogVelko::InitControlImages() {
    DialogVelkoBase::InitControlImages();
    poweredBy_->hide();
}

void CAgentDialogVelko::OnInitDone() {
    SetFrameFlag(1);
}

void CAgentDialogVelko::ShowAdPage() {
    // The provider's notice page, on the host of its billing service, over the placeholder; the
    // page program renders it as the desktop user and lives as long as this window.
    noticePlaceholder_->hide();
    if (findChild<CWebPageProcess*>()) return;
    auto* page = new CWebPageProcess(this);
    const QString url = QString::fromStdWString(GetSettings()->endpoints.billing_origin) + "/gonggao2";
    const auto started = page->Start(url, Tr("Page is loading, please wait..."), noticePlaceholder_);
    if (started != CWebPageProcess::StartResult::kStarted) {
        delete page;
        SetNoticeShown(false);
        return;
    }
    connect(page, &CWebPageProcess::finished, this, [this] { SetNoticeShown(false); });
    // Alt+F4 in the page closes this window, as it would were the page a child of it.
    connect(page, &CWebPageProcess::closeRequested, this, [this] { close(); });
}

void CAgentDialogVelko::InitLogoPictures() {
    const QRect client = contentsRect();
    const QRect square(client.left() + (client.width() - 128) / 2, client.top() + 10, 128, 128);
    for (CPictureEx* picture : {connectedPicture_, disconnectedPicture_, connectingPicture_}) {
        picture->setGeometry(square);
        picture->hide();
    }
}

namespace {

// The provider's window's layout, top to bottom.
constexpr int kMargin = 12, kGap = 8, kRowHeight = 26, kSquare = 24, kLabelHeight = 20, kConnectHeight = 36;
constexpr int kTop = 10;
// The link below the top buttons.
constexpr int kLinkBand = 22;

}  // namespace

int CAgentDialogVelko::ContentHeight() const {
    int y = kTop + kSquare + (noticeShown_ ? kLinkBand + kNoticeHeight : 0) + kGap;
    y += kLabelHeight + kGap + kRowHeight + kGap + kSquare + kGap + kRowHeight + 2 * kGap + kConnectHeight;
    return y + 2 * kGap + GetStatusBarHeight();
}

void CAgentDialogVelko::RepositionControls() {
    CDialogQuarnelBase::RepositionControls();
    if (!connectButton_) return;
    const QRect client = contentsRect();
    const int margin = kMargin, gap = kGap, rowHeight = kRowHeight, square = kSquare;
    const int width = client.width() - 2 * margin;
    int y = client.top() + kTop;
    // The exit and menu buttons, square, right-aligned, the link 2 px below them.
    const int right = client.right() + 1 - margin;
    exitButton_->setGeometry(right - square, y, square, square);
    menuButton_->setGeometry(right - 2 * square - 5, y, square, square);
    donateButton_->setGeometry(right - 3 * square - 10, y, square, square);
    poweredBy_->setGeometry(right - 150, y + square + 2, 150, 18);
    // The notice page's place fills the top while it shows.
    const int noticeTop = y + square + kLinkBand;
    noticePlaceholder_->setGeometry(client.left() + margin, noticeTop, width, noticeShown_ ? kNoticeHeight : 0);
    y = (noticeShown_ ? noticeTop + kNoticeHeight : y + square) + gap;
    thirdLabel_->setGeometry(client.left() + margin, y, width, kLabelHeight);
    y += kLabelHeight + gap;
    proxyLabel_->setGeometry(client.left() + margin, y, 60, rowHeight);
    testButton_->setGeometry(right - rowHeight, y, rowHeight, rowHeight);
    nodeCombo_->setGeometry(client.left() + margin + 60, y, width - 60 - rowHeight - 5, rowHeight);
    y += rowHeight + gap;
    // The UDP warning at the right end of the node buttons' row.
    udpWarning_->setGeometry(right - 16, y + (square - 16) / 2, 16, 16);
    addButton_->setGeometry(client.left() + margin + 60, y, square, square);
    editButton_->setGeometry(client.left() + margin + 60 + square + 5, y, square, square);
    deleteButton_->setGeometry(client.left() + margin + 60 + 2 * (square + 5), y, square, square);
    y += square + gap;
    modeLabel_->setGeometry(client.left() + margin, y, 60, rowHeight);
    modeCombo_->setGeometry(client.left() + margin + 60, y, width - 60, rowHeight);
    y += rowHeight + 2 * gap;
    connectButton_->setGeometry(client.left() + margin, y, width, kConnectHeight);
}
