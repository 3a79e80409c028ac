#include "ui/route_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "connect/additional_route.h"
#include "foundation/language.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "proxy/socket_util.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/group_combo.h"
#include "ui/node_dialogs.h"
#include "ui/skin_controls.h"

namespace {

QString Tr(const char* msgid) {
    return QString::fromUtf8(Gettext(msgid));
}

void Box(const char* msgid) {
    AppMessageBox(Gettext(msgid));
}

}  // namespace

CDialogAdditionalRouteMgr::CDialogAdditionalRouteMgr(QWidget* parent) : CListEditDialog(parent) {
    actionLabel_ = MakeControl<QLabel>(this, kActionLabelId);
    action_ = MakeControl<CComboBoxRundiText>(this, kActionComboId);
    addressLabel_ = MakeControl<QLabel>(this, kAddressLabelId);
    address_ = MakeControl<CSkinEdit>(this, kAddressEditId);
    MakeListControls(kAddButtonId, kRouteListId, kDeleteButtonId, 2, QSize(320, 220));
    wait_ = MakeControl<QLabel>(this, kWaitTextId);
    // A whole dotted address fits the field, and so does its cue text (the frame and margins
    // around the text take well under 16 pixels); the list spans the dialog under the wider row.
    const QFontMetrics metrics(address_->font());
    address_->setMinimumWidth(std::max(metrics.horizontalAdvance(QStringLiteral("255.255.255.255")),
                                       metrics.horizontalAdvance(Tr("Enter IP address here"))) +
                              16);
    list_->setMaximumWidth(QWIDGETSIZE_MAX);

    auto* entry = new QHBoxLayout;
    entry->addWidget(actionLabel_);
    entry->addWidget(action_);
    entry->addWidget(addressLabel_);
    entry->addWidget(address_, 1);
    entry->addWidget(add_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(wait_);
    bottom->addStretch(1);
    bottom->addWidget(delete_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(entry);
    layout->addWidget(list_);
    layout->addLayout(bottom);
}

CDialogAdditionalRouteMgr::~CDialogAdditionalRouteMgr() {
    DropPendingResolve();
}

void CDialogAdditionalRouteMgr::OnMarkMoved(int row) {
    if (!resolving_) CListEditDialog::OnMarkMoved(row);
}

void CDialogAdditionalRouteMgr::InitControls() {
    setWindowTitle(Tr("Additional route management"));
    actionLabel_->setText(Tr("Action:"));
    addressLabel_->setText(Tr("IP Address:"));
    wait_->setText(Tr("Wait..."));
    list_->setHorizontalHeaderLabels({Tr("IP Addresss"), Tr("Action")});
    list_->setColumnWidth(0, 200);
    list_->setColumnWidth(1, 100);
    action_->AddItem(ActionText(kAdditionalRouteDirect), nullptr);
    action_->AddItem(ActionText(kAdditionalRouteProxify), nullptr);
    action_->setCurrentIndex(kAdditionalRouteDirect);
    address_->setPlaceholderText(Tr("Enter IP address here"));
    wait_->hide();
}

void CDialogAdditionalRouteMgr::RefreshList() {
    list_->setRowCount(0);
    for (const auto& [address, action] : CAdditionalRouteMgr::GetInstance()->GetRoutes()) {
        const int row = list_->rowCount();
        list_->insertRow(row);
        list_->setItem(row, 0, new QTableWidgetItem(QString::fromStdWString(address)));
        list_->setItem(row, 1, new QTableWidgetItem(ActionText(action)));
    }
}

QString CDialogAdditionalRouteMgr::ActionText(int action) {
    switch (action) {
    case kAdditionalRouteDirect: return Tr("Direct");
    case kAdditionalRouteProxify: return Tr("Proxify");
    default: return Tr("N/A");
    }
}

void CDialogAdditionalRouteMgr::OnAdd() {
    OnInitDialog();
    if (resolving_) return;
    const std::string text = TrimA(address_->text().toStdString(), " \t\r\n\v\f");
    const int action = action_->currentIndex();
    if (text.empty()) return Box("IP Address can not be empty");
    const std::wstring wide = Utf8ToWide(text);
    if (IsAddressLiteral(text)) {
        if (!IsValidIPv4A(text.c_str())) return Box("Invalid IP address");
        if (IsLoopbackHost(wide.c_str())) return Box("You can not add a loopback IP address.");
    }
    if (action < 0) return Box("Please select action");
    if (CAdditionalRouteMgr::GetInstance()->HasRoute(wide)) return Box("This route already exists");

    enteredText_ = wide;
    enteredAction_ = action;
    SetBusy(true);
    const bool started =
        resolver_.Start([text](const std::atomic<bool>& cancel) { return RouteResolveThreadProc(text, cancel); },
                        [this](const std::string& address) { AddResolvedRoutes(address); });
    if (!started) SetBusy(false);
}

std::string RouteResolveThreadProc(const std::string& text, const std::atomic<bool>& cancel) {
    // A literal is never handed to the resolver: it would read "1.2.3" as 1.2.0.3.
    if (IsAddressLiteral(text)) return text;
    std::string address;
    if (!ResolveHost(text.c_str(), address, &cancel)) address.clear();
    return address;
}

void CDialogAdditionalRouteMgr::AddResolvedRoutes(const std::string& address) {
    CAdditionalRouteMgr* routes = CAdditionalRouteMgr::GetInstance();
    if (address.empty()) {
        Box("Can not resolve your domain name.");
    } else {
        const std::wstring wide = Utf8ToWide(address);
        if (routes->HasRoute(wide)) {
            Box("This route already exists");
        } else {
            routes->AddRoute(wide, enteredAction_);
            routes->Save();
            RefreshList();
        }
    }
    SetBusy(false);
}

void CDialogAdditionalRouteMgr::SetBusy(bool busy) {
    resolving_ = busy;
    wait_->setVisible(busy);
    for (QWidget* control : {static_cast<QWidget*>(address_), static_cast<QWidget*>(action_),
                             static_cast<QWidget*>(add_), static_cast<QWidget*>(list_), static_cast<QWidget*>(delete_)})
        control->setEnabled(!busy);
}

void CDialogAdditionalRouteMgr::DropPendingResolve() {
    resolver_.CallOff();
    if (resolving_) SetBusy(false);
}

void CDialogAdditionalRouteMgr::done(int result) {
    DropPendingResolve();
    CSkinDialog::done(result);
}

void CDialogAdditionalRouteMgr::OnDelete() {
    const int row = SelectionMark();
    if (row < 0) return;
    const QTableWidgetItem* item = list_->item(row, 0);
    const std::wstring address = item ? item->text().toStdWString() : std::wstring();
    if (!address.empty()) {
        CAdditionalRouteMgr* routes = CAdditionalRouteMgr::GetInstance();
        routes->RemoveRoute(address);
        routes->Save();
    }
    RefreshList();
}

int CDialogAdditionalRouteMgr::RunningResolvers() {
    return DialogLookup::Running();
}
