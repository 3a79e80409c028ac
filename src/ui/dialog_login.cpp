#include "ui/dialog_login.h"

#include <QLabel>

#include "account/agent_config.h"
#include "account/billing_api.h"
#include "account/node_store.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "ui/hyperlink.h"
#include "ui/picture_ex.h"
#include "ui/skin_controls.h"

namespace {

QString Tr(const char* id) {
    return QString::fromUtf8(Gettext(id));
}

// The provider's pages live on the host of its billing service.
QString ProviderPage(const char* page) {
    return QString::fromStdWString(GetSettings()->endpoints.billing_origin) + "/" + page;
}

// The template's rectangles, in client coordinates.
const QRect kLogoRect(120, 8, 120, 100);
const QRect kHeadingRect(30, 112, 300, 22);
const QRect kUserRect(30, 140, 300, 26);
const QRect kPasswordRect(30, 174, 300, 26);
const QRect kRememberRect(30, 208, 150, 20);
const QRect kLoginRect(30, 236, 300, 30);
const QRect kRegisterRect(30, 276, 90, 20);
const QRect kRechargeRect(135, 276, 90, 20);
const QRect kForgotRect(240, 276, 110, 20);
// The two banners (bitmaps 243 and 244, 240 x 40) one above the other under the links, above
// the status line.
const QRect kPicture1121Rect(60, 306, 240, 40);
const QRect kPicture1123Rect(60, 352, 240, 40);
const QSize kClientSize(360, 424);

template <typename T>
T* Place(QWidget* parent, int id, const QRect& rect, const QRect& client) {
    T* control = new T(parent);
    SetControlId(control, id);
    control->setGeometry(rect.translated(client.topLeft()));
    return control;
}

}  // namespace

CDialogLogin::CDialogLogin(QWidget* parent) : CDialogQuarnelBase(kTemplateId, parent) {
    setModal(true);
    ResizeClient(kClientSize);
    const QRect client = contentsRect();
    logo_ = Place<CPictureEx>(this, 1194, kLogoRect, client);
    heading_ = Place<QLabel>(this, 1000, kHeadingRect, client);
    userEdit_ = Place<CSkinEdit>(this, 1111, kUserRect, client);
    passwordEdit_ = Place<CSkinEdit>(this, 1118, kPasswordRect, client);
    passwordEdit_->setEchoMode(QLineEdit::Password);
    rememberBox_ = Place<CSkinCheckBox>(this, 1112, kRememberRect, client);
    loginButton_ = Place<CSkinButton>(this, 1, kLoginRect, client);
    loginButton_->setDefault(true);
    connect(loginButton_, &QPushButton::clicked, this, [this] { OnOK(); });
    registerLink_ = Place<CHyperLink>(this, 1172, kRegisterRect, client);
    rechargeLink_ = Place<CHyperLink>(this, 1173, kRechargeRect, client);
    forgotLink_ = Place<CHyperLink>(this, 1174, kForgotRect, client);
    picture1121_ = Place<CPictureEx>(this, 1121, kPicture1121Rect, client);
    picture1123_ = Place<CPictureEx>(this, 1123, kPicture1123Rect, client);
    setTabOrder(userEdit_, passwordEdit_);
    setTabOrder(passwordEdit_, rememberBox_);
    setTabOrder(rememberBox_, loginButton_);
}

CDialogLogin::~CDialogLogin() {
    StopWorker(true);
}

bool CDialogLogin::OnInitDialog() {
    CDialogQuarnelBase::OnInitDialog();
    setWindowTitle(QString::fromStdString(GettextFormat("%s %s", {WideToUtf8(GetAgentSoftName()), kVersionText})));
    heading_->setText(Tr("Log in"));
    rememberBox_->setText(Tr("Remember me"));
    loginButton_->setText(Tr("Log in"));
    rechargeLink_->setText(Tr("Recharge"));
    forgotLink_->setText(Tr("Forgot password?"));

    for (CPictureEx* picture : {picture1121_, picture1123_}) picture->SetBkColor(Qt::white);
    picture1121_->LoadBitmapResource(243, true);
    picture1123_->LoadBitmapResource(244, true);
    // The logo is square, centred at its template top.
    const int side = std::min(kLogoRect.width(), kLogoRect.height());
    const QRect client = contentsRect();
    logo_->setGeometry(client.left() + (client.width() - side) / 2, client.top() + kLogoRect.top(), side, side);
    logo_->SetPaintRect(QRect(0, 0, side, side));
    logo_->SetBkColor(Qt::white);
    logo_->LoadBitmapResource(233, true);

    userEdit_->setPlaceholderText(Tr("Enter your username"));
    passwordEdit_->setPlaceholderText(Tr("Enter your password"));

    registerLink_->setText(Tr("Register"));
    registerLink_->SetURL(ProviderPage(""));
    rechargeLink_->SetURL(ProviderPage("clientarea.php?action=addfunds"));
    forgotLink_->SetURL(ProviderPage("pwreset.php"));
    for (CHyperLink* link : {registerLink_, rechargeLink_, forgotLink_}) link->show();

    bool autoLogin = false;
    {
        auto s = GetSettings();
        if (s->rememberuser) {
            remember_ = 1;
            if (!s->username.empty()) userName_ = QString::fromStdWString(s->username);
            if (!s->password.empty()) password_ = QString::fromStdWString(s->password);
        }
        autoLogin = s->autologin && s->rememberuser && !userName_.isEmpty() && !password_.isEmpty();
    }
    DataExchange(false);
    // The first control of the form takes the keys, not the status line made before it.
    userEdit_->setFocus();
    if (autoLogin) OnOK();
    SetFrameFlag(1);
    return true;
}

void CDialogLogin::RepositionControls() {
    CDialogQuarnelBase::RepositionControls();
}

void CDialogLogin::DataExchange(bool fromControls) {
    if (fromControls) {
        userName_ = userEdit_->text();
        password_ = passwordEdit_->text();
        remember_ = rememberBox_->GetCheck();
    } else {
        userEdit_->setText(userName_);
        passwordEdit_->setText(password_);
        rememberBox_->SetCheck(remember_);
    }
}

void CDialogLogin::Reserved5(int enable) {
    CDialogQuarnelBase::Reserved5(enable);
    for (QWidget* control : std::initializer_list<QWidget*>{userEdit_, passwordEdit_, rememberBox_, loginButton_})
        control->setEnabled(enable != 0);
}

void CDialogLogin::OnOK() {
    if (WorkerRunning()) return;
    DataExchange(true);
    if (userName_.isEmpty()) {
        AppMessageBox(Gettext("Input username please!"));
        return;
    }
    if (password_.isEmpty()) {
        AppMessageBox(Gettext("Input password please!"));
        return;
    }
    EnableControls(false);
    SetSettingsAccount(remember_ != 0, userName_.toStdWString(), password_.toStdWString());
    SaveSettings();
    CAgentDownloadProxy::GetInstance()->SetAccount(userName_.toStdWString(), password_.toStdWString());
    // A login that cannot start gives the controls back.
    if (!StartWorker()) EnableControls(true);
}

void CDialogLogin::OnCancel() {
    StopWorker(true);
    QDialog::done(QDialog::Rejected);
}

int CDialogLogin::DoWorkerAction() {
    return DoLogin();
}

int CDialogLogin::DoLogin() {
    SetStatusText(Gettext("Please wait while logging in..."));
    int result = 1;
    CAgentDownloadProxy* billing = CAgentDownloadProxy::GetInstance();
    // Cancel and closing the window end a request in progress; the flag is ours only for the run.
    billing->SetCancelFlag(WorkerCancelFlag());
    struct CancelFlagBack {
        CAgentDownloadProxy* billing;
        ~CancelFlagBack() { billing->SetCancelFlag(nullptr); }
    } flagBack{billing};
    auto failed = [&] {
        SetStatusText(GettextFormat("Login failed: %s", {billing->GetLastErrorText()}));
        result = 0;
    };
    if (!billing->Login()) {
        failed();
    } else {
        SetStatusText(Gettext("Getting proxy list..."));
        if (!billing->GetAllProxyList()) {
            failed();
        } else if (CNodeMgr::GetInstance()->GetNodeCount() <= 0) {
            SetStatusText(Gettext("You have not purchased any packages yet."));
            result = 0;
        } else {
            SetStatusText(Gettext("Ready!"));
            RunOnGui([this] { OnLoginDone(); });
            CDialogQuarnelBase::DoWorkerAction();
            return 1;
        }
    }
    RunOnGui([this] { EnableControls(true); });
    CDialogQuarnelBase::DoWorkerAction();
    return result;
}

void CDialogLogin::OnLoginDone() {
    QDialog::done(QDialog::Accepted);
}
