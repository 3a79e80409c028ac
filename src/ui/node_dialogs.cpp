#include "ui/node_dialogs.h"

#include <arpa/inet.h>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "account/country.h"
#include "account/node_store.h"
#include "connect/additional_route.h"
#include "foundation/language.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "platform/fatal_signals.h"
#include "proxy/cipher_registry.h"
#include "proxy/node_info.h"
#include "proxy/proxy_service.h"
#include "proxy/socket_util.h"
#include "ui/artwork.h"
#include "ui/group_combo.h"
#include "ui/picture_ex.h"
#include "ui/skin_controls.h"

namespace {

constexpr char kDefaultGroup[] = "Default Group";
constexpr char kUnresolvedRoute[] = "Unable to resolve the additional route domain name you entered";
constexpr int kRemarksLimit = 20;
constexpr int kLoadingGifId = 160;
constexpr int kGeoIconId = 159;

QString Tr(const char* msgid) {
    return QString::fromUtf8(Gettext(msgid));
}

std::string Utf8(const QString& text) {
    return text.toUtf8().toStdString();
}
QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// A value the user did not type (a node's, a link's) is shown whole: the cap only holds back
// typing, which never makes the text longer than the cap or than what the field was given.
void SetUntypedText(QLineEdit* edit, const QString& text, int cap) {
    edit->setMaxLength(std::max(cap, static_cast<int>(text.size())));
    edit->setText(text);
}

// Sanitiser builds need more room for the same frames.
unsigned GeoStackBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return CNodeDialogBase::kGeoThreadStackBytes * 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return CNodeDialogBase::kGeoThreadStackBytes * 8;
#else
    return CNodeDialogBase::kGeoThreadStackBytes;
#endif
#else
    return CNodeDialogBase::kGeoThreadStackBytes;
#endif
}

}  // namespace

// Never looked up as a name, which the system resolver would turn "10.1.2" into 10.1.0.2.
bool IsAddressLiteral(const std::string& text) {
    in_addr ignored{};
    return text.find(':') != std::string::npos || inet_aton(text.c_str(), &ignored) != 0;
}

// ---- Form logic ----

int NodeTypeToComboIndex(int type) {
    switch (type) {
    case kNodeTypeHttp: return 0;
    case kNodeTypeSocks4: return 1;
    case kNodeTypeShadowsocks: return 3;
    default: return 2;
    }
}

int ComboIndexToNodeType(int index) {
    switch (index) {
    case 0: return kNodeTypeHttp;
    case 1: return kNodeTypeSocks4;
    case 3: return kNodeTypeShadowsocks;
    default: return kNodeTypeSocks5;
    }
}

const char* ExchangePort(const std::string& text, int& port) {
    const std::string t = TrimA(text, " \t");
    if (t.empty()) return "Please enter an integer.";
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return "Please enter an integer.";
    for (size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return "Please enter an integer.";
    errno = 0;
    const long long value = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value > 65535) return "Please enter an integer between 0 and 65535.";
    port = static_cast<int>(value);
    return nullptr;
}

const char* CheckSocksForm(const NodeForm& form) {
    if (form.type < 0) return "Select a proxy type please.";
    if (form.type == kNodeTypeHttp) return "HTTP protocol is not supported yet.";
    if (form.server.empty()) return "Input server IP please.";
    if (form.port == 0) return "Port must be in 0-65535.";
    return nullptr;
}

const char* CheckSsrForm(const NodeForm& form) {
    if (form.server.empty()) return "Input server IP please.";
    if (form.port == 0) return "Port must be in 0-65535.";
    if (form.password.empty()) return "Input SS server password please.";
    // No selection (a node whose name the list lacks): the node would be saved without one.
    if (form.method.empty()) return "Select an encryption method please.";
    if (form.protocol.empty()) return "Select a protocol please.";
    if (form.obfs.empty()) return "Select an obfs please.";
    return nullptr;
}

namespace {

std::string TrimmedRoute(const NodeForm& form) {
    return TrimA(form.additionalRoute, " \t\r\n");
}

}  // namespace

bool NodeRouteNeedsLookup(const NodeForm& form) {
    const std::string route = TrimmedRoute(form);
    return !route.empty() && !IsAddressLiteral(route);
}

NodeSaveResult SaveNodeForm(const NodeForm& form, int editId) {
    NodeSaveResult result;
    std::string route = TrimmedRoute(form);
    std::string group = TrimA(form.group, " \t\r\n");
    if (group.empty()) group = kDefaultGroup;
    if (!route.empty()) {
        if (IsAddressLiteral(route)) {
            if (!IsValidIPv4A(route.c_str())) {
                result.message = "An invalid IP was entered in the additional route form";
                return result;
            }
        } else {
            const std::string address = CSkinDialog::ResolveDomainToIp(route);
            if (address.empty()) {
                result.message = kUnresolvedRoute;
                return result;
            }
            route = address;
        }
    }
    NodeParams record;
    record.type = form.type;
    if (!form.server.empty()) record.host = form.server;
    if (!form.username.empty()) record.username = form.username;
    if (!form.password.empty()) record.password = form.password;
    if (!form.remarks.empty()) record.remarks = form.remarks;
    if (!route.empty()) record.additionalRoute = route;
    record.port = static_cast<uint16_t>(form.port);
    if (form.type == kNodeTypeShadowsocks) {
        record.method = form.method;
        record.protocol = form.protocol;
        record.protocolParam = form.protocolParam;
        record.obfs = form.obfs;
        record.obfsParam = form.obfsParam;
    }
    record.status = 1;
    record.countryIndex = form.countryIndex;
    record.enabled = 1;
    record.group = group;

    CNodeMgr* store = CNodeMgr::GetInstance();
    if (editId >= 0) {
        store->UpdateNode(editId, record);
        result.nodeId = editId;
    } else if (CNodeInfo* added = store->AddNodeFromRecord(kNodeSourceLocal, record)) {
        result.nodeId = added->GetId();
    }
    if (!route.empty()) {
        CAdditionalRouteMgr* routes = CAdditionalRouteMgr::GetInstance();
        const std::wstring wide = Utf8ToWideStd(route);
        if (!routes->HasRoute(wide)) {
            routes->AddRoute(wide, kAdditionalRouteDirect);
            routes->Save();
        }
    }
    return result;
}

// ---- CNodeDialogBase ----

CNodeDialogBase::CNodeDialogBase(int editMode, QWidget* parent, const char* linkTip, GeoThreadFn geoThread)
    : CSkinDialog(parent), editMode_(editMode), geoBody_(geoThread) {
    setWindowTitle(Tr("Add new proxy server"));
    form_ = new QFormLayout;
    server_ = new CSkinEdit(this);
    server_->installEventFilter(this);
    port_ = new CSkinEdit(this);
    password_ = new CSkinEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    remarks_ = new CSkinEdit(this);
    route_ = new CSkinEdit(this);
    country_ = new CComboBoxRundiAddProxy(this);
    group_ = new QComboBox(this);
    group_->setEditable(true);
    UseDropDownList(group_);
    hint_ = new QLabel(Tr("Remote IP when you specify a local proxy, Only support one."), this);
    hint_->setWordWrap(true);
    activate_ = new CSkinCheckBox(this);
    showPassword_ = new CSkinCheckBox(this);
    linkButton_ = new QPushButton(this);
    linkButton_->setText(QStringLiteral("+"));
    linkButton_->setToolTip(Tr(linkTip));
    geoButton_ = new QPushButton(this);
    geoButton_->setIcon(QIcon(QPixmap::fromImage(LoadArtworkImage(ArtworkKind::kIcon, kGeoIconId))));
    geoButton_->setCursor(Qt::PointingHandCursor);
    geoButton_->setToolTip(Tr("Get geolocation of this IP Address"));
    loading_ = new CPictureEx(this);
    loading_->hide();
    save_ = new CSkinButton(Tr("Save"), this);
    save_->setDefault(true);
    wait_ = new QLabel(Tr("Wait..."), this);
    wait_->hide();
    linkBar_ = new CDialogAddFromLink(this, this);
    // The form makes room for the bar while it shows, and closes up after.
    linkBar_->installEventFilter(this);

    connect(showPassword_, &QCheckBox::toggled, this, [this](bool on) {
        password_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
        password_->update();
    });
    connect(save_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(linkButton_, &QPushButton::clicked, this, &CNodeDialogBase::ShowLinkBar);
    connect(geoButton_, &QPushButton::clicked, this, &CNodeDialogBase::GeoLocate);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(activate_);
    buttons->addStretch(1);
    buttons->addWidget(wait_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
}

CNodeDialogBase::~CNodeDialogBase() {
    StopGeoThread();
}

void CNodeDialogBase::AddServerRows() {
    auto* row = new QHBoxLayout;
    row->addWidget(server_, 1);
    row->addWidget(loading_);
    row->addWidget(geoButton_);
    row->addWidget(linkButton_);
    form_->addRow(Tr("Server IP:"), row);
    // Under its button, a row of the form while it shows: the rows below move down.
    form_->addRow(linkBar_);
    form_->addRow(Tr("Port:"), port_);
}

void CNodeDialogBase::AddPasswordRow() {
    auto* row = new QHBoxLayout;
    row->addWidget(password_, 1);
    row->addWidget(showPassword_);
    form_->addRow(Tr("Password:"), row);
}

void CNodeDialogBase::AddCommonRows() {
    form_->addRow(Tr("Remarks:"), remarks_);
    form_->addRow(QString(), country_);
    form_->addRow(Tr("Group:"), group_);
    form_->addRow(Tr("Additional route"), route_);
    form_->addRow(QString(), hint_);
}

void CNodeDialogBase::InitDialog() {
    if (initialised_) return;
    initialised_ = true;
    if (editMode_ == 1 && editNode_ == nullptr) editMode_ = 0;
    remarks_->setMaxLength(kRemarksLimit);
    loading_->LoadResource(kLoadingGifId, "GIF", false);
    loading_->SetBkColor(Qt::white);
    loading_->hide();
    activate_->setText(Tr(editMode_ == 1 ? "Edit and activate it" : "Add and activate it"));
    InitOwnControls();

    country_->LoadCountries();
    country_->setCurrentIndex(-1);
    std::set<std::string> groups;
    for (CNodeInfo* node : CNodeMgr::GetInstance()->GetNodes()) {
        const std::string g = node->GetGroup();
        groups.insert(g.empty() ? kDefaultGroup : g);
    }
    group_->clear();
    for (const std::string& g : groups) group_->addItem(FromUtf8(g));
    group_->setCurrentIndex(-1);
    group_->setEditText(QString());

    if (editMode_ == 1) {
        const CNodeInfo& node = *editNode_;
        server_->setText(FromUtf8(node.GetHost()));
        port_->setText(QString::number(node.GetPort()));
        password_->setText(FromUtf8(node.GetPassword()));
        SetUntypedText(remarks_, FromUtf8(node.GetRemarks()), kRemarksLimit);
        SelectCountry(node.GetCountryIndex());
        route_->setText(FromUtf8(node.GetAdditionalRoute()));
        const std::string g = node.GetGroup();
        group_->setEditText(FromUtf8(g.empty() ? kDefaultGroup : g));
        LoadOwnFields(node);
    }
}

bool CNodeDialogBase::ActivateChecked() const {
    return activate_->isChecked();
}

void CNodeDialogBase::showEvent(QShowEvent* event) {
    InitDialog();
    CSkinDialog::showEvent(event);
}

void CNodeDialogBase::OnOK() {
    InitDialog();
    if (LookingUpRoute()) return;
    NodeForm form;
    if (!ExchangePortBox(form.port)) return;
    ReadCommonFields(form);
    if (const char* refusal = ReadOwnFields(form)) {
        Box(refusal);
        return;
    }
    SaveAndClose(form);
}

void CNodeDialogBase::ReadCommonFields(NodeForm& form) const {
    form.server = TrimA(Utf8(server_->text()), " \t\r\n");
    form.password = Utf8(password_->text());
    form.remarks = Utf8(remarks_->text());
    // The row is the country index.
    form.countryIndex = country_->currentIndex();
    form.additionalRoute = Utf8(route_->text());
    form.group = Utf8(group_->currentText());
}

bool CNodeDialogBase::ExchangePortBox(int& port) const {
    const char* refusal = ExchangePort(Utf8(port_->text()), port);
    if (refusal == nullptr) return true;
    Box(refusal);
    port_->setFocus();
    port_->selectAll();
    return false;
}

void CNodeDialogBase::Box(const char* msgid) {
    AppMessageBox(Gettext(msgid));
}

void CNodeDialogBase::SaveAndClose(const NodeForm& form) {
    if (!NodeRouteNeedsLookup(form)) return SaveForm(form);
    const std::string route = TrimmedRoute(form);
    SetWaiting(true);
    const bool started = routeLookup_.Start(
        [route](const std::atomic<bool>& cancel) { return CSkinDialog::ResolveDomainToIp(route, &cancel); },
        [this, form](const std::string& address) {
            SetWaiting(false);
            if (address.empty()) return Box(kUnresolvedRoute);
            NodeForm resolved = form;
            resolved.additionalRoute = address;
            SaveForm(resolved);
        });
    if (started) return;
    // Without a thread of its own the name is looked up here.
    SetWaiting(false);
    SaveForm(form);
}

void CNodeDialogBase::SaveForm(const NodeForm& form) {
    const NodeSaveResult saved = SaveNodeForm(form, editMode_ == 1 ? editNode_->GetId() : -1);
    if (saved.message != nullptr) {
        Box(saved.message);
        return;
    }
    resultNodeId_ = saved.nodeId;
    accept();
}

void CNodeDialogBase::SetWaiting(bool waiting) {
    wait_->setVisible(waiting);
    if (!waiting) {
        for (const QPointer<QWidget>& control : heldControls_)
            if (control) control->setEnabled(true);
        heldControls_.clear();
        return;
    }
    // Esc and the close box still reach the dialog.
    for (QWidget* control : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (control == wait_ || control == loading_ || control->isWindow() || !control->isEnabled()) continue;
        heldControls_.emplace_back(control);
        control->setEnabled(false);
    }
}

void CNodeDialogBase::done(int result) {
    routeLookup_.CallOff();
    if (!wait_->isHidden()) SetWaiting(false);
    CSkinDialog::done(result);
}

void CNodeDialogBase::SelectCountry(int index) {
    country_->setCurrentIndex(index >= 0 && index < country_->count() ? index : -1);
}

// ---- Link bar ----

void CNodeDialogBase::ShowLinkBar() {
    linkBar_->show();
    linkBar_->ShowAndFocus();
}

void CNodeDialogBase::mousePressEvent(QMouseEvent* event) {
    linkBar_->hide();
    CSkinDialog::mousePressEvent(event);
}

void CNodeDialogBase::mouseDoubleClickEvent(QMouseEvent* event) {
    linkBar_->hide();
    CSkinDialog::mouseDoubleClickEvent(event);
}

// ---- Country lookup ----

bool CNodeDialogBase::eventFilter(QObject* watched, QEvent* event) {
    if (watched == linkBar_ && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        FitClientHeight(ClientSize().width());
    if (watched == server_ && event->type() == QEvent::FocusOut) {
        const std::string server = TrimA(Utf8(server_->text()), " \t\r\n");
        if (!server.empty() && !IsLocalHost(server.c_str())) GeoLocate();
    }
    return CSkinDialog::eventFilter(watched, event);
}

void CNodeDialogBase::GeoLocate() {
    if (!geoIdle_) return;
    const std::string server = TrimA(Utf8(server_->text()), " \t\r\n");
    if (server.empty()) return;
    if (IsAddressLiteral(server) && !IsValidIPv4A(server.c_str())) return;
    StopGeoThread();
    geoCancel_ = false;
    geoIdle_ = false;
    loading_->show();
    loading_->Draw();
    const GeoThreadFn body = geoBody_;
    geoThread_ = QThread::create([this, body, server] {
        platform::AltSignalStackScope stack;
        body(this, server);
    });
    geoThread_->setStackSize(GeoStackBytes());
    geoThread_->start();
}

void CNodeDialogBase::StopGeoThread() {
    if (geoThread_ == nullptr) return;
    geoCancel_ = true;
    geoThread_->wait();
    delete geoThread_;
    geoThread_ = nullptr;
}

// Runs on the lookup thread: nothing here touches a widget.  The name lookup and the request end
// at once when the dialog calls them off, so the dialog closes without waiting for them.
void CNodeDialogBase::GeoLookupBody(const std::string& server) {
    std::string address;
    if (!ResolveHost(server.c_str(), address, &geoCancel_)) {
        if (!geoCancel_)
            QMetaObject::invokeMethod(
                this, [this] { OnGeoFailed(); }, Qt::QueuedConnection);
    } else {
        std::string code;
        std::string name;
        std::string region;
        if (LookupCountryJsonServiceC(address, code, name, region, &geoCancel_)) {
            const int index = FindCountryIndex(code.c_str());
            if (index >= 0 && !geoCancel_)
                QMetaObject::invokeMethod(
                    this, [this, index] { OnGeoCountry(index); }, Qt::QueuedConnection);
        }
    }
    if (!geoCancel_)
        QMetaObject::invokeMethod(
            this, [this] { OnGeoDone(); }, Qt::QueuedConnection);
}

void CNodeDialogBase::OnGeoFailed() {
    Box("Can not resolve your domain name when getting IP location.");
}

void CNodeDialogBase::OnGeoCountry(int index) {
    SelectCountry(index);
}

void CNodeDialogBase::OnGeoDone() {
    loading_->Stop();
    loading_->hide();
    geoIdle_ = true;
}

void NodeGeoLocationThread(CNodeDialogBase* dialog, const std::string& server) {
    dialog->GeoLookupBody(server);
}

void SsrNodeGeoLocationThread(CNodeDialogBase* dialog, const std::string& server) {
    dialog->GeoLookupBody(server);
}

// ---- CDialogAddNewSOCKSProxy ----

CDialogAddNewSOCKSProxy::CDialogAddNewSOCKSProxy(int editMode, QWidget* parent)
    : CNodeDialogBase(editMode, parent, "Add proxy from link( Support SS link )", &NodeGeoLocationThread) {
    type_ = new CComboBoxRundiText(this);
    username_ = new CSkinEdit(this);
    form()->addRow(Tr("Type:"), type_);
    AddServerRows();
    form()->addRow(Tr("Username:"), username_);
    AddPasswordRow();
    AddCommonRows();
    connect(type_, &QComboBox::activated, this, [this](int) { OnTypeChanged(); });
    FitClientHeight(400);
}

CDialogAddNewSOCKSProxy::~CDialogAddNewSOCKSProxy() = default;

void CDialogAddNewSOCKSProxy::InitOwnControls() {
    type_->clear();
    for (const char* name : {"HTTP", "SOCKS 4/4a", "SOCKS 5"}) type_->AddItem(QString::fromLatin1(name), nullptr);
    type_->setCurrentIndex(2);
    username_->setEnabled(true);
}

void CDialogAddNewSOCKSProxy::LoadOwnFields(const CNodeInfo& node) {
    type_->setCurrentIndex(NodeTypeToComboIndex(node.GetType()));
    OnTypeChanged();
    if (node.GetType() != kNodeTypeShadowsocks) username_->setText(QString::fromUtf8(node.GetUsername().c_str()));
}

void CDialogAddNewSOCKSProxy::OnTypeChanged() {
    const int type = ComboIndexToNodeType(type_->currentIndex());
    username_->setEnabled(type != kNodeTypeShadowsocks);
}

const char* CDialogAddNewSOCKSProxy::ReadOwnFields(NodeForm& form) const {
    form.type = type_->currentIndex() < 0 ? -1 : ComboIndexToNodeType(type_->currentIndex());
    form.username = Utf8(username_->text());
    return CheckSocksForm(form);
}

std::string CDialogAddNewSOCKSProxy::LoadNode(const CNodeInfo& node) {
    const int type = node.GetType();
    if (type != kNodeTypeSocks4 && type != kNodeTypeSocks5)
        return LinkRefusalText(Gettext("The link is not of a SOCKS 4 or SOCKS 5 node."));
    InitDialog();
    type_->setCurrentIndex(NodeTypeToComboIndex(type));
    OnTypeChanged();
    serverEdit()->setText(QString::fromUtf8(node.GetHost().c_str()));
    portEdit()->setText(QString::number(node.GetPort()));
    username_->setText(QString::fromUtf8(node.GetUsername().c_str()));
    passwordEdit()->setText(QString::fromUtf8(node.GetPassword().c_str()));
    GeoLocate();
    return std::string();
}

// ---- CDialogAddNewSSRProxy ----

CDialogAddNewSSRProxy::CDialogAddNewSSRProxy(int editMode, QWidget* parent)
    : CNodeDialogBase(editMode, parent, "Add proxy from link( Support SS/SSR link )", &SsrNodeGeoLocationThread) {
    cipher_ = new CComboBoxRundiText(this);
    protocol_ = new CComboBoxRundiText(this);
    obfs_ = new CComboBoxRundiText(this);
    protocolParam_ = new CSkinEdit(this);
    obfsParam_ = new CSkinEdit(this);
    AddServerRows();
    AddPasswordRow();
    form()->addRow(Tr("Encryption:"), cipher_);
    auto* protocolRow = new QHBoxLayout;
    protocolRow->addWidget(protocol_, 1);
    protocolRow->addWidget(protocolParam_, 1);
    form()->addRow(Tr("Protocol:"), protocolRow);
    auto* obfsRow = new QHBoxLayout;
    obfsRow->addWidget(obfs_, 1);
    obfsRow->addWidget(obfsParam_, 1);
    form()->addRow(Tr("Obfs:"), obfsRow);
    AddCommonRows();
    connect(protocol_, &QComboBox::activated, this, [this](int) { OnProtocolChanged(); });
    connect(obfs_, &QComboBox::activated, this, [this](int) { OnObfsChanged(); });
    FitClientHeight(420);
}

CDialogAddNewSSRProxy::~CDialogAddNewSSRProxy() = default;

void CDialogAddNewSSRProxy::InitOwnControls() {
    std::vector<std::pair<std::string, int>> names;
    GetProtocolNames(names);
    protocol_->clear();
    for (const auto& [name, needsParam] : names) protocol_->addItem(FromUtf8(name), needsParam);
    names.clear();
    GetObfsNames(names);
    obfs_->clear();
    for (const auto& [name, needsParam] : names) obfs_->addItem(FromUtf8(name), needsParam);
    std::vector<std::string> ciphers;
    GetCipherNames(ciphers);
    cipher_->clear();
    for (const std::string& name : ciphers) cipher_->addItem(FromUtf8(name));
    if (EditMode() != 1) {
        protocol_->setCurrentIndex(0);
        obfs_->setCurrentIndex(0);
        cipher_->setCurrentIndex(0);
    }
    OnProtocolChanged();
    OnObfsChanged();
}

void CDialogAddNewSSRProxy::LoadOwnFields(const CNodeInfo& node) {
    cipher_->setCurrentIndex(IndexOfCipher(node.GetMethod().c_str()));
    protocol_->setCurrentIndex(IndexOfProtocol(node.GetProtocol().c_str()));
    obfs_->setCurrentIndex(IndexOfObfs(node.GetObfs().c_str()));
    protocolParam_->setText(FromUtf8(node.GetProtocolParam()));
    obfsParam_->setText(FromUtf8(node.GetObfsParam()));
    OnProtocolChanged();
    OnObfsChanged();
}

void CDialogAddNewSSRProxy::OnProtocolChanged() {
    protocolParam_->setEnabled(protocol_->currentData().toInt() != 0);
}

void CDialogAddNewSSRProxy::OnObfsChanged() {
    obfsParam_->setEnabled(obfs_->currentData().toInt() != 0);
}

const char* CDialogAddNewSSRProxy::ReadOwnFields(NodeForm& form) const {
    form.type = kNodeTypeShadowsocks;
    form.method = Utf8(cipher_->currentText());
    form.protocol = Utf8(protocol_->currentText());
    form.protocolParam = Utf8(protocolParam_->text());
    form.obfs = Utf8(obfs_->currentText());
    form.obfsParam = Utf8(obfsParam_->text());
    return CheckSsrForm(form);
}

std::string CDialogAddNewSSRProxy::LoadNode(const CNodeInfo& node) {
    if (node.GetType() != kNodeTypeShadowsocks)
        return LinkRefusalText(Gettext("The link is not of a Shadowsocks node."));
    const struct {
        std::string name;
        int index;
        const char* refusal;
    } names[] = {
        {node.GetMethod(), IndexOfCipher(node.GetMethod().c_str()), "The encryption method \"%s\" is not in the list."},
        {node.GetProtocol(), IndexOfProtocol(node.GetProtocol().c_str()), "The protocol \"%s\" is not in the list."},
        {node.GetObfs(), IndexOfObfs(node.GetObfs().c_str()), "The obfs \"%s\" is not in the list."},
    };
    for (const auto& n : names)
        if (n.index < 0) return LinkRefusalText(GettextFormat(n.refusal, {n.name}));
    InitDialog();
    serverEdit()->setText(FromUtf8(node.GetHost()));
    portEdit()->setText(QString::number(node.GetPort()));
    passwordEdit()->setText(FromUtf8(node.GetPassword()));
    protocolParam_->setText(FromUtf8(node.GetProtocolParam()));
    obfsParam_->setText(FromUtf8(node.GetObfsParam()));
    SetUntypedText(remarksEdit(), FromUtf8(node.GetRemarks()), kRemarksLimit);
    cipher_->setCurrentIndex(names[0].index);
    protocol_->setCurrentIndex(names[1].index);
    obfs_->setCurrentIndex(names[2].index);
    OnProtocolChanged();
    OnObfsChanged();
    GeoLocate();
    return std::string();
}
