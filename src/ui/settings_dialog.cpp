#include "ui/settings_dialog.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "netcfg/autostart.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/group_combo.h"
#include "ui/skin_controls.h"

// clang-format off
const DnsPreset DnsPresets[kDnsPresetRows + 1] = {
    {L"Open DNS", L"Open DNS", L"208.67.222.222", L"208.67.220.220", 1, 1},
    {L"Google DNS", L"谷歌 DNS", L"8.8.8.8", L"8.8.4.4", 1, 1},
    {L"Sprint DNS", L"Sprint DNS", L"204.97.212.10", L"204.117.214.10", 1, 1},
    {L"DNS Advantage", L"DNS Advantage", L"156.154.70.1", L"156.154.71.1", 1, 1},
    {L"Comodo Secure DNS", L"Comodo安全DNS", L"8.26.56.26", L"8.20.247.20", 1, 1},
    {L"Norton ConnectSafe", L"诺顿安全连接DNS", L"199.85.126.10", L"199.85.127.10", 1, 1},
    {L"DNS.WATCH", L"DNS.WATCH", L"84.200.69.80", L"84.200.70.40", 1, 1},
    {L"Level3 DNS", L"Level3 DNS", L"209.244.0.3", L"209.244.0.4", 1, 1},
    {L"OpenNIC", L"OpenNIC", L"46.151.208.154", L"128.199.248.105", 1, 1},
    {L"Dyn", L"Dyn", L"216.146.35.35", L"216.146.36.36", 1, 1},
    {L"SafeDNS", L"SafeDNS", L"195.46.39.39", L"195.46.39.40", 1, 1},
    {L"114 DNS(China)", L"114 DNS(中国)", L"114.114.114.114", L"114.114.115.115", 1, 2},
    {L"AliDNS(China)", L"阿里巴巴DNS(中国)", L"223.5.5.5", L"223.6.6.6", 1, 2},
    {L"Baidu DNS(China)", L"百度DNS(中国)", L"180.76.76.76", L"", 1, 2},
    {L"OneDNS(China Southern)", L"OneDNS(中国南方专用)", L"112.124.47.27", L"42.236.82.22", 1, 2},
    {L"OneDNS(China Northern)", L"OneDNS(中国北方专用)", L"114.215.126.16", L"", 1, 2},
    {L"DNS Pai(China Telecom)", L"DNS派(中国电信)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {L"DNS Pai(China Unicom)", L"DNS派(中国联通)", L"123.125.81.6", L"140.207.198.6", 1, 2},
    {L"DNS Pai(China Mobile)", L"DNS派(中国移动)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {L"DNS Pai(China Railway Com.)", L"DNS派(中国铁通)", L"101.226.4.6", L"218.30.118.6", 1, 2},
    {L"CNNIC SDNS(China)", L"CNNIC SDNS(中国)", L"1.2.4.8", L"210.2.4.8", 1, 2},
    {L"BeiJing Telecom(China)", L"北京电信(中国)", L"219.141.136.10", L"219.141.140.10", 1, 2},
    {L"BeiJing Unicom(China)", L"北京联通(中国)", L"202.106.196.115", L"202.106.46.151", 1, 2},
    {L"GuangDong Telecom(China)", L"广东电信(中国)", L"202.96.128.86", L"202.96.128.166", 1, 2},
    {L"GuangDong Unicom(China)", L"广东联通(中国)", L"210.21.196.6", L"221.5.88.88", 1, 2},
    {L"ShangHai Telecom(China)", L"上海电信(中国)", L"202.96.209.133", L"116.228.111.118", 1, 2},
    {L"ShangHai Unicom(China)", L"上海联通(中国)", L"210.22.70.3", L"210.22.84.3", 1, 2},
    {L"Use your own DNS", L"手动指定DNS", L"", L"", 0, 0},
    {L"", L"", L"", L"", 0, 0},
};
// clang-format on

namespace {

constexpr int kDelayMin = 1;
constexpr int kDelayMax = 300;
constexpr const wchar_t* kAutoStartValueName = L"Zorvane";

QString Tr(const char* msgid) {
    return QString::fromUtf8(Gettext(msgid));
}

void Box(const char* msgid) {
    AppMessageBox(Gettext(msgid));
}

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
    return Q(a).compare(Q(b), Qt::CaseInsensitive) == 0;
}

template <typename T>
T* Make(QWidget* parent, int id) {
    T* control = new T(parent);
    SetControlId(control, id);
    return control;
}

QLabel* Label(QWidget* parent, int id, const char* msgid) {
    QLabel* label = Make<QLabel>(parent, id);
    label->setText(Tr(msgid));
    return label;
}

CSkinCheckBox* Check(QWidget* parent, int id, const char* msgid) {
    CSkinCheckBox* box = Make<CSkinCheckBox>(parent, id);
    box->setText(Tr(msgid));
    return box;
}

}  // namespace

// ---- CIPAddressCtrl ----

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]{0,3}"), this);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) row->addWidget(new QLabel(".", this));
        fields_[i] = new QLineEdit(this);
        fields_[i]->setValidator(digits);
        fields_[i]->setAlignment(Qt::AlignCenter);
        fields_[i]->setFixedWidth(36);
        fields_[i]->installEventFilter(this);
        row->addWidget(fields_[i]);
        // A full field hands the typing on to the next one.
        connect(fields_[i], &QLineEdit::textEdited, this, [this, i](const QString& text) {
            if (text.size() == 3 && i < 3) {
                fields_[i + 1]->setFocus(Qt::TabFocusReason);
                fields_[i + 1]->selectAll();
            }
        });
    }
    row->addStretch(1);
}

bool CIPAddressCtrl::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        for (int i = 0; i < 3; ++i) {
            if (watched == fields_[i] && key->text() == ".") {
                fields_[i + 1]->setFocus(Qt::TabFocusReason);
                fields_[i + 1]->selectAll();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CIPAddressCtrl::SetAddress(const QString& dotted) {
    const QStringList parts = dotted.split('.');
    bool valid = parts.size() == 4;
    for (int i = 0; valid && i < 4; ++i) {
        if (parts[i].isEmpty()) continue;
        bool ok = false;
        const int v = parts[i].toInt(&ok);
        valid = ok && v >= 0 && v <= 255 && parts[i].size() <= 3;
    }
    for (int i = 0; i < 4; ++i)
        fields_[i]->setText(valid && !parts[i].isEmpty() ? QString::number(parts[i].toInt()) : QString());
}

QString CIPAddressCtrl::Typed() const {
    if (IsBlank()) return QString();
    QStringList parts;
    for (const QLineEdit* field : fields_) parts << field->text();
    return parts.join('.');
}

void CIPAddressCtrl::ClearAddress() {
    for (QLineEdit* field : fields_) field->clear();
}

bool CIPAddressCtrl::IsBlank() const {
    return std::all_of(std::begin(fields_), std::end(fields_), [](QLineEdit* f) { return f->text().isEmpty(); });
}

int CIPAddressCtrl::GetAddress(uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d) const {
    uint8_t* out[4] = {&a, &b, &c, &d};
    int filled = 0;
    for (int i = 0; i < 4; ++i) {
        const QString text = fields_[i]->text();
        *out[i] = static_cast<uint8_t>(std::min(text.toInt(), 255));
        if (!text.isEmpty()) ++filled;
    }
    return filled;
}

QString CIPAddressCtrl::Text() const {
    uint8_t p[4];
    GetAddress(p[0], p[1], p[2], p[3]);
    return QString::asprintf("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
}

// ---- CSpinButtonCtrl ----

CSpinButtonCtrl::CSpinButtonCtrl(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    up_ = new QToolButton(this);
    up_->setArrowType(Qt::UpArrow);
    down_ = new QToolButton(this);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFixedSize(16, 11);
        column->addWidget(b);
    }
    connect(up_, &QToolButton::clicked, this, [this] { StepBy(1); });
    connect(down_, &QToolButton::clicked, this, [this] { StepBy(-1); });
}

void CSpinButtonCtrl::SetRange(int lower, int upper) {
    lower_ = lower;
    upper_ = upper;
}

void CSpinButtonCtrl::StepBy(int steps) {
    if (!buddy_) return;
    bool ok = false;
    const long long now = buddy_->text().toLongLong(&ok);
    long long next = ok ? now + steps : lower_;
    next = std::clamp<long long>(next, lower_, upper_);
    buddy_->setText(QString::number(next));
}

// ---- CDialogSettings ----

CDialogSettings::CDialogSettings(QWidget* parent) : CSkinDialog(parent) {
    setModal(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    QLabel* hint =
        Label(this, 1072, "Please select your local connection and TAP network interface careful, this is important.");
    hint->setWordWrap(true);
    localCombo_ = Make<CComboBoxRundiText>(this, 1001);
    tapCombo_ = Make<CComboBoxRundiText>(this, 1002);
    dnsCombo_ = Make<CComboBoxRundiText>(this, 1117);
    primaryDns_ = Make<CIPAddressCtrl>(this, 1067);
    secondaryDns_ = Make<CIPAddressCtrl>(this, 1068);
    advice_ = Make<QLabel>(this, 1173);
    QPalette blue = advice_->palette();
    blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
    blue.setColor(QPalette::Window, Qt::white);
    advice_->setPalette(blue);
    advice_->setAutoFillBackground(true);
    advice_->setWordWrap(true);
    // A line kept for the advice, so the form does not jump as presets come and go.
    advice_->setMinimumHeight(advice_->fontMetrics().height());
    delayEdit_ = Make<CSkinEdit>(this, 1180);
    // Digits only; the range is checked on "Save" so that a wrong number is said, not mended.
    delayEdit_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), delayEdit_));
    delayEdit_->setFixedWidth(60);
    delaySpin_ = Make<CSpinButtonCtrl>(this, 1179);
    save_ = Make<CSkinButton>(this, 1);
    save_->setText(Tr("Save"));
    save_->setDefault(true);

    auto* form = new QGridLayout;
    form->addWidget(Label(this, 1155, "Local Connection:"), 0, 0);
    form->addWidget(localCombo_, 0, 1);
    form->addWidget(Label(this, 1157, "TAP Interface:"), 1, 0);
    form->addWidget(tapCombo_, 1, 1);
    form->addWidget(Label(this, 1158, "Preselected DNS:"), 2, 0);
    form->addWidget(dnsCombo_, 2, 1);
    form->addWidget(Label(this, 1070, "Preferred DNS:"), 3, 0);
    form->addWidget(primaryDns_, 3, 1);
    form->addWidget(Label(this, 1166, "Alternate DNS:"), 4, 0);
    form->addWidget(secondaryDns_, 4, 1);
    form->setColumnStretch(1, 1);

    auto* delayRow = new QHBoxLayout;
    delayRow->addWidget(Label(this, 1178, "Delayed connect:"));
    delayRow->addWidget(delayEdit_);
    delayRow->addWidget(delaySpin_);
    delayRow->addWidget(Label(this, 1181, "seconds"));
    delayRow->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(save_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addLayout(form);
    layout->addWidget(advice_);
    layout->addWidget(Check(this, 1152, "Do not forward UDP"));
    layout->addWidget(Check(this, 1073, "Proxy DNS server"));
    layout->addWidget(Check(this, 1074, "Enhanced UDP for Shadowsocks proxy"));
    layout->addWidget(Check(this, 1075, "Recommended proxy DNS"));
    layout->addWidget(Check(this, 1076, "Run at system startup"));
    layout->addWidget(Check(this, 1077, "Automatically establish connection after startup"));
    layout->addLayout(delayRow);
    layout->addWidget(Check(this, 1078, "Automatic hide window after connection established"));
    layout->addWidget(Check(this, 1113, "Auto login"));
    layout->addLayout(buttons);

    connect(save_, &QPushButton::clicked, this, &CDialogSettings::OnSave);
    connect(dnsCombo_, &QComboBox::activated, this, &CDialogSettings::OnDnsPresetChange);
    connect(checkBox(1077), &QAbstractButton::clicked, this, &CDialogSettings::OnAutoConnectClick);

    OnInitDialog();
    // 241 dialog units wide; only as high as the controls need.
    FitClientHeight(362);
}

CDialogSettings::~CDialogSettings() = default;

CSkinCheckBox* CDialogSettings::checkBox(int id) const {
    return FindControl<CSkinCheckBox>(this, id);
}

void CDialogSettings::OnInitDialog() {
    setWindowTitle(Tr("Settings"));
    checkBox(1074)->hide();
    checkBox(1075)->hide();
    primaryDns_->setEnabled(false);
    secondaryDns_->setEnabled(false);

    FillTapAdapters();
    FillDnsPresets();

    AppSettings s = *GetSettings();
    checkBox(1073)->SetCheck(s.networkSettings.ForceProxyDNSServer);
    checkBox(1074)->SetCheck(s.bRegenerateIVForSSUDP);
    checkBox(1075)->SetCheck(s.networkSettings.RecommendedProxyDNS);
    checkBox(1152)->SetCheck(s.networkSettings.bDontProxyUDP);
    checkBox(1076)->SetCheck(s.startup);
    checkBox(1077)->SetCheck(s.AutomaticallyEstablishConnection);
    checkBox(1078)->SetCheck(s.AutomaticHideWindow);
    checkBox(1113)->SetCheck(s.autologin);
    delaySpin_->SetRange(kDelayMin, kDelayMax);
    delaySpin_->SetBuddy(delayEdit_);
    delay_ = s.DelayedConnect;
    DoDataExchange(false);
    OnAutoConnectClick();
}

void CDialogSettings::DoDataExchange(bool saveAndValidate) {
    if (!saveAndValidate) {
        delayEdit_->setText(QString::number(delay_));
        return;
    }
    bool ok = false;
    const int value = delayEdit_->text().toInt(&ok);
    // No number (or one too long for an int) is as wrong as 0.
    delay_ = ok ? value : 0;
}

void CDialogSettings::FillTapAdapters() {
    connections_.clear();
    netcfg::EnumNetworkConnections(connections_);
    NetworkSettings n = GetSettings()->networkSettings;
    int tapPick = -1, localPick = -1;
    for (const netcfg::NetworkConnection& c : connections_) {
        if (c.adapterType != 6 && c.adapterType != 71) continue;
        const bool tap = ContainsNoCase(L"TAP-Win32 Adapter V9", c.description) ||
                         ContainsNoCase(L"TAP-Windows Adapter V9", c.description);
        CComboBoxRundiText* combo = tap ? tapCombo_ : localCombo_;
        const std::wstring& name = tap ? n.tap_connection_name : n.local_connection_name;
        const std::wstring& guid = tap ? n.tap_connection_guid : n.local_connection_guid;
        // The list is complete before its records are handed out: the pointers stay valid.
        combo->AddItem(Q(c.connectionName), const_cast<netcfg::NetworkConnection*>(&c));
        if (!name.empty() && SameNoCase(guid, c.adapterGuid)) (tap ? tapPick : localPick) = combo->count() - 1;
    }
    tapCombo_->setCurrentIndex(tapPick >= 0 ? tapPick : (tapCombo_->count() > 0 ? 0 : -1));
    localCombo_->setCurrentIndex(localPick >= 0 ? localPick : (localCombo_->count() > 0 ? 0 : -1));
}

void CDialogSettings::FillDnsPresets() {
    const bool chinese = IsSimplifiedChineseLocale();
    NetworkSettings n = GetSettings()->networkSettings;
    int pick = -1;
    for (int row = 0; row < kDnsPresetRows; ++row) {
        const DnsPreset& p = DnsPresets[row];
        dnsCombo_->AddItem(Q(chinese ? p.name2 : p.name), nullptr);
        if (SameNoCase(p.dns1, n.public_dns1) && SameNoCase(p.dns2, n.public_dns2)) {
            pick = row;  // the last matching row wins
        } else if (pick < 0 && n.public_select_dns_name == p.name) {
            pick = row;
            ownDns1_ = n.public_dns1;
            ownDns2_ = n.public_dns2;
        }
    }
    dnsCombo_->setCurrentIndex(pick >= 0 ? pick : 0);
    OnDnsPresetChange();
}

void CDialogSettings::OnDnsPresetChange() {
    const int row = dnsCombo_->currentIndex();
    if (row < 0 || row >= kDnsPresetRows) return;
    // The fields showed the user's own addresses: what was typed there is the own pair now, shown
    // again on the way back.
    if (shownPreset_ == kOwnDnsRow) {
        ownDns1_ = primaryDns_->Typed().toStdWString();
        ownDns2_ = secondaryDns_->Typed().toStdWString();
    }
    shownPreset_ = row;
    const DnsPreset& p = DnsPresets[row];
    if (!SameNoCase(p.name, DnsPresets[kOwnDnsRow].name)) {
        primaryDns_->setEnabled(false);
        secondaryDns_->setEnabled(false);
        primaryDns_->SetAddress(*p.dns1 ? Q(p.dns1) : QStringLiteral("0.0.0.0"));
        secondaryDns_->SetAddress(*p.dns2 ? Q(p.dns2) : QStringLiteral("0.0.0.0"));
        advice_->setText(p.advise == 1   ? Tr("Recommend to proxify DNS")
                         : p.advise == 2 ? Tr("Don't Recommend to proxify DNS")
                                         : QString());
    } else {
        primaryDns_->setEnabled(true);
        secondaryDns_->setEnabled(true);
        primaryDns_->SetAddress(Q(ownDns1_));
        secondaryDns_->SetAddress(Q(ownDns2_));
        advice_->clear();
    }
}

void CDialogSettings::OnAutoConnectClick() {
    const bool on = checkBox(1077)->GetCheck() != 0;
    delayEdit_->setEnabled(on);
    delaySpin_->setEnabled(on);
}

const netcfg::NetworkConnection* CDialogSettings::SelectedConnection(CComboBoxRundiText* combo) const {
    const int row = combo->currentIndex();
    if (row < 0) return nullptr;
    return reinterpret_cast<const netcfg::NetworkConnection*>(combo->itemData(row).value<quintptr>());
}

void CDialogSettings::OnSave() {
    DoDataExchange(true);
    const netcfg::NetworkConnection* local = SelectedConnection(localCombo_);
    const netcfg::NetworkConnection* tap = SelectedConnection(tapCombo_);
    const int presetRow = dnsCombo_->currentIndex();
    uint8_t p[4], s[4];
    primaryDns_->GetAddress(p[0], p[1], p[2], p[3]);
    secondaryDns_->GetAddress(s[0], s[1], s[2], s[3]);

    // The whole form is checked before anything is stored: a refusal leaves the settings, the
    // autostart entry and the file as they were.  A field the user cannot edit is not checked.
    const bool autoConnect = checkBox(1077)->GetCheck() != 0;
    const bool delayInRange = delay_ >= kDelayMin && delay_ <= kDelayMax;
    if (autoConnect && !delayInRange) return Box("The delayed connect time can only be 1-300 seconds");
    // A half-typed address ("1.2") is refused, not read as 1.2.0.0; the alternate one may be
    // left empty as a whole.
    if (primaryDns_->isEnabled()) {
        const int parts = primaryDns_->GetAddress(p[0], p[1], p[2], p[3]);
        if (parts > 0 && parts < 4) return Box("Preferred DNS: fill in all four parts of the address.");
    }
    if (secondaryDns_->isEnabled()) {
        const int parts = secondaryDns_->GetAddress(s[0], s[1], s[2], s[3]);
        if (parts > 0 && parts < 4)
            return Box("Alternate DNS: fill in all four parts of the address, or leave all of them empty.");
    }
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) return Box("Primary DNS must be specific!");
    if (!local) return Box("Select a local connection please.");
    if (!tap) return Box("Select a TUN/TAP adapter please.");

    const std::wstring typed1 = FormatStringW(L"%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    const std::wstring typed2 = s[0] == 0 ? std::wstring() : FormatStringW(L"%d.%d.%d.%d", s[0], s[1], s[2], s[3]);

    bool localChanged = false;
    bool startup = false;
    {
        auto settings = GetSettings();
        NetworkSettings& n = settings->networkSettings;
        n.bDontProxyUDP = checkBox(1152)->GetCheck();
        n.ForceProxyDNSServer = checkBox(1073)->GetCheck();
        settings->bRegenerateIVForSSUDP = checkBox(1074)->GetCheck();
        n.RecommendedProxyDNS = checkBox(1075)->GetCheck();
        settings->autologin = checkBox(1113)->GetCheck();
        settings->startup = startup = checkBox(1076)->GetCheck();
        settings->AutomaticallyEstablishConnection = checkBox(1077)->GetCheck();
        // With connecting after start-up off, an unusable delay in the disabled field stays as
        // the settings had it.
        if (delayInRange) settings->DelayedConnect = delay_;
        settings->AutomaticHideWindow = checkBox(1078)->GetCheck();

        if (!SameNoCase(local->connectionName, n.local_connection_name)) {
            n.local_connection_name = local->connectionName;
            n.local_connection_guid = local->adapterGuid;
            n.local_connection_index = local->interfaceIndex;
            n.local_connection_primary_dns = local->dns1;
            n.local_connection_second_dns = local->dns2;
            n.local_connection_dns_is_dhcp = local->dns1.empty() && local->dns2.empty();
            localChanged = true;
        }
        if (!SameNoCase(tap->connectionName, n.tap_connection_name)) {
            n.tap_connection_name = tap->connectionName;
            n.tap_connection_guid = tap->adapterGuid;
            n.tap_connection_index = tap->interfaceIndex;
        }
    }
    if (localChanged) {
        std::wstring ip, mask, gateway;
        netcfg::GetAdapterAddressByGuid(local->adapterGuid, ip, mask, gateway);
        auto settings = GetSettings();
        settings->networkSettings.local_connection_ip = ip;
        settings->networkSettings.local_connection_mask = mask;
        settings->networkSettings.local_connection_gateway = gateway;
    }
    if (presetRow >= 0 && presetRow < kDnsPresetRows) {
        const DnsPreset& preset = DnsPresets[presetRow];
        auto settings = GetSettings();
        NetworkSettings& n = settings->networkSettings;
        const bool own = presetRow == kOwnDnsRow;
        n.public_dns1 = own ? typed1 : preset.dns1;
        n.public_dns2 = own ? typed2 : preset.dns2;
        n.public_select_dns_name = preset.name;
        n.nDNSAdviseProxy = preset.advise;
    }
    GetSettings()->EnsurePrimaryDns();

    netcfg::SetDesktopAutoStart(GetModuleFilePath().c_str(), startup, kAutoStartValueName);
    if (!SaveSettings()) return Box("The settings could not be saved.");
    localConnectionChanged_ = localChanged;
    accept();
}

void CDialogSettings::OnCancel() {
    NetworkSettings n = GetSettings()->networkSettings;
    if (n.local_connection_name.empty() && n.local_connection_guid.empty() && n.tap_connection_name.empty() &&
        n.tap_connection_guid.empty()) {
        Box("You must lelect a local connection and a TUN/TAP adapter.");
        return;
    }
    QDialog::reject();
}

void CDialogSettings::reject() {
    OnCancel();
}
