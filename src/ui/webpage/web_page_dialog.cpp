#include "ui/webpage/web_page_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <atomic>

#include "foundation/http_client.h"
#include "foundation/text.h"
#include "platform/open_url.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/picture_ex.h"

namespace {

std::atomic<int> g_loadingTimeoutMs{CDialogMyDHtmlPage::kLoadingTimeoutMs};

int DefaultPort(const QString& scheme) {
    return scheme == QLatin1String("https") ? 443 : 80;
}

// Whether the chain, leaf first, leads to a certificate of the program folder's CA bundle and
// names the host.
bool VouchedForByCaBundle(const QList<QSslCertificate>& chain, const QString& host) {
    const QList<QSslCertificate> bundle =
        QSslCertificate::fromPath(QString::fromStdString(HttpClient::CaBundlePath()), QSsl::Pem);
    if (bundle.isEmpty() || chain.isEmpty()) return false;
    // The check looks the authority up in the default configuration; nothing else of this
    // process uses it.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(bundle);
    QSslConfiguration::setDefaultConfiguration(config);
    QList<QSslCertificate> presented;
    for (const QSslCertificate& certificate : chain)
        if (!bundle.contains(certificate)) presented.push_back(certificate);
    return !presented.isEmpty() && QSslCertificate::verify(presented, host).isEmpty();
}

void DefaultOpener(const QUrl& url) {
    platform::OpenUrl(url.toString(QUrl::FullyEncoded).toStdString());
}

}  // namespace

bool IsOpenableWebUrl(const QUrl& url) {
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// ---------------------------------------------------------------------------------------------
// CDialogLoadingPage

CDialogLoadingPage::CDialogLoadingPage(int templateId, QWidget* parent, const char* gifType, int gifId,
                                       const std::wstring& loadingText)
    : FollowsGeometry(parent, parent ? Qt::Widget : Qt::Window | Qt::FramelessWindowHint),
      gifId_(static_cast<uint16_t>(gifId)),
      templateId_(templateId),
      gifType_(gifType ? gifType : "GIF"),
      loadingText_(loadingText.empty() ? QString::fromUtf8(kDefaultText) : QString::fromStdWString(loadingText)) {
    // QDialog makes itself a window; with a parent this is a child.
    if (parent) setParent(parent, Qt::Widget);
    SetControlId(this, templateId_);
    SetWhiteBackground(this);
    picture_ = new CPictureEx(this);
    SetControlId(picture_, kPictureId);
    picture_->resize(64, 64);
    text_ = new QLabel(loadingText_, this);
    SetControlId(text_, kTextId);
    text_->setAlignment(Qt::AlignCenter);
    text_->resize(200, 20);
    SetWhiteBackground(text_);
    if (picture_->LoadResource(gifId_, gifType_.c_str(), false)) {
        picture_->SetBkColor(QColor(255, 255, 255));
        picture_->Draw();
        picture_->resize(picture_->GetPictureSize());
    }
    Layout();
}

CDialogLoadingPage::~CDialogLoadingPage() {
    // The animation's timer must not step a picture that is going away.
    picture_->Stop();
}

void CDialogLoadingPage::showEvent(QShowEvent* event) {
    // A child view stays where the page put it: no centring of a dialog over its parent.
    QWidget::showEvent(event);
}

void CDialogLoadingPage::OnGeometryChanged() {
    Layout();
}

void CDialogLoadingPage::Layout() {
    if (!picture_ || !text_) return;
    const QSize client = size();
    const QSize picture = picture_->size();
    const QSize text = text_->size();
    const int top = (client.height() - picture.height() - text.height() - 5) / 2;
    picture_->move((client.width() - picture.width()) / 2, top);
    text_->move((client.width() - text.width()) / 2, top + picture.height() + 5);
    update();
}

// ---------------------------------------------------------------------------------------------
// CNoticeWebPage

CNoticeWebPage::CNoticeWebPage(QWebEngineProfile* profile, QObject* parent, Opener opener)
    : QWebEnginePage(profile, parent), opener_(std::move(opener)) {
    connect(this, &QWebEnginePage::newWindowRequested, this, &CNoticeWebPage::OnNewWindowRequested);
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::certificateError, this, &CNoticeWebPage::OnCertificateError);
}

void CNoticeWebPage::OnCertificateError(const QWebEngineCertificateError& error) {
    QWebEngineCertificateError answer = error;
    if (error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid &&
        VouchedForByCaBundle(error.certificateChain(), error.url().host()))
        answer.acceptCertificate();
    else answer.rejectCertificate();
}

void CNoticeWebPage::SetHomeOrigin(const QUrl& url) {
    scheme_ = url.scheme();
    host_ = url.host();
    port_ = url.port(DefaultPort(scheme_));
}

bool CNoticeWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (!isMainFrame) {
        // Frames inside the page may show other sites, never local files or other handlers.
        const QString scheme = url.scheme();
        return IsOpenableWebUrl(url) || scheme == QLatin1String("about");
    }
    if (!IsOpenableWebUrl(url)) return false;
    if (url.scheme() == scheme_ && url.host() == host_ && url.port(DefaultPort(url.scheme())) == port_) return true;
    // The user followed a link off the page: their browser shows it, the notice page stays.  A
    // script's change of location looks the same to us, so only one right after the user clicked
    // or typed counts as theirs.
    const bool userActed = lastUserInput_.isValid() && lastUserInput_.elapsed() < kUserInputWindowMs;
    if (type == NavigationTypeLinkClicked && userActed && opener_) opener_(url);
    return false;
}

void CNoticeWebPage::NoteUserInput() {
    lastUserInput_.start();
}

void CNoticeWebPage::OnNewWindowRequested(QWebEngineNewWindowRequest& request) {
    // No window is ever made here: openIn is never called, so the request lapses.  Only what the
    // user asked for goes on to the browser.
    const QUrl url = request.requestedUrl();
    if (request.isUserInitiated() && IsOpenableWebUrl(url) && opener_) opener_(url);
}

// ---------------------------------------------------------------------------------------------
// CDialogMyDHtmlPage

CDialogMyDHtmlPage::CDialogMyDHtmlPage(int pageTemplate, QWidget* parent, int loadingTemplate, int gifId,
                                       const char* gifType, const std::wstring& loadingText, const std::wstring& url)
    : FollowsGeometry(parent, parent ? Qt::Widget : Qt::Window | Qt::FramelessWindowHint),
      gifId_(gifId),
      loadingTemplate_(loadingTemplate),
      pageTemplate_(pageTemplate),
      gifType_(gifType ? gifType : "GIF"),
      loadingText_(loadingText),
      url_(url),
      opener_(DefaultOpener) {
    if (parent) setParent(parent, Qt::Widget);
    SetControlId(this, pageTemplate_);
}

CDialogMyDHtmlPage::CDialogMyDHtmlPage() : CDialogMyDHtmlPage(kTemplateId, nullptr, 0, 0, "", L"", L"") {
}

CDialogMyDHtmlPage::~CDialogMyDHtmlPage() {
    if (timer_) timer_->stop();
    delete loadingView_;
    loadingView_ = nullptr;
    // The page goes before its profile, the view before the page.
    delete view_;
    delete page_;
    delete profile_;
}

void CDialogMyDHtmlPage::SetLoadingText(const std::wstring& text) {
    loadingText_ = text;
}

void CDialogMyDHtmlPage::SetOpener(CNoticeWebPage::Opener opener) {
    opener_ = std::move(opener);
}

void CDialogMyDHtmlPage::SetLoadingTimeoutMsForTest(int ms) {
    g_loadingTimeoutMs = ms > 0 ? ms : kLoadingTimeoutMs;
}

void CDialogMyDHtmlPage::CreatePage(QWidget* parent) {
    if (created_) return;
    created_ = true;
    if (parent) {
        setParent(parent, Qt::Widget);
    } else {
        setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
    }
    OnInitDialog();
}

bool CDialogMyDHtmlPage::OnInitDialog() {
    SetWhiteBackground(this);
    // Nothing of the page is kept: an off-the-record profile with its cache in memory.
    profile_ = new QWebEngineProfile();
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setSpellCheckEnabled(false);
    connect(profile_, &QWebEngineProfile::downloadRequested, this,
            [](QWebEngineDownloadRequest* download) { download->cancel(); });

    auto opener = [this](const QUrl& url) {
        {
            ScopedLock lock(&urlsLock_);
            newWindowUrls_.insert(url.toString().toStdWString());
        }
        if (opener_) opener_(url);
        ScopedLock lock(&urlsLock_);
        completedUrls_.insert(url.toString().toStdWString());
    };
    page_ = new CNoticeWebPage(profile_, nullptr, opener);
    QWebEngineSettings* settings = page_->settings();
    // Host flags: without the chrome flag no scroll bars (and no borders: the view has none).
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, showChrome_ != 0);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    settings->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);

    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    view_->setAcceptDrops(false);
    if (noContextMenu_) view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->setGeometry(rect());
    WatchInput(view_);
    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        ScopedLock lock(&urlsLock_);
        loadingUrls_.insert(page_->requestedUrl().toString().toStdWString());
    });
    connect(page_, &QWebEnginePage::loadFinished, this, &CDialogMyDHtmlPage::OnLoadFinished);

    // Made after the view, so it lies above it.
    loadingView_ = new CDialogLoadingPage(loadingTemplate_, this, gifType_.c_str(), gifId_, loadingText_);
    loadingView_->setGeometry(rect());
    loadingView_->hide();
    if (!url_.empty()) {
        const QUrl url(QString::fromStdWString(url_));
        page_->SetHomeOrigin(url);
        loadingView_->show();
        loadingView_->raise();
        page_->load(url);
    }

    timer_ = new QTimer(this);
    timer_->setObjectName(QString::number(kUpdateTimerId));
    // The view goes at the time-out, not up to 5% before or after it as a coarse timer may.
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &CDialogMyDHtmlPage::OnTimer);
    timer_->start(g_loadingTimeoutMs.load());
    return true;
}

void CDialogMyDHtmlPage::CoverWithLoadingView() {
    if (view_) view_->setGeometry(rect());
    if (loadingView_) loadingView_->setGeometry(rect());
}

void CDialogMyDHtmlPage::OnLoadFinished(bool ok) {
    if (!url_.empty() && loadingView_) loadingView_->hide();
    {
        ScopedLock lock(&urlsLock_);
        loadingUrls_.erase(page_->url().toString().toStdWString());
    }
    emit pageLoaded(ok);
}

void CDialogMyDHtmlPage::OnTimer() {
    // The view goes after the time-out at the latest, whatever the page shows by then.
    if (loadingView_) loadingView_->hide();
    timer_->stop();
}

void CDialogMyDHtmlPage::OnGeometryChanged() {
    CoverWithLoadingView();
}

void CDialogMyDHtmlPage::moveEvent(QMoveEvent* event) {
    FollowsGeometry::moveEvent(event);
    if (created_ && !isVisible()) show();
}

void CDialogMyDHtmlPage::accept() {
    if (!modeless_) QDialog::accept();
}

void CDialogMyDHtmlPage::reject() {
    if (!modeless_) QDialog::reject();
}

void CDialogMyDHtmlPage::keyPressEvent(QKeyEvent* event) {
    // Enter and Esc that the page left alone never close it.
    if (IsDialogClosingKey(event)) return event->accept();
    QDialog::keyPressEvent(event);
}

void CDialogMyDHtmlPage::closeEvent(QCloseEvent* event) {
    // The system close ends the page as OK.
    QDialog::done(QDialog::Accepted);
    QDialog::closeEvent(event);
}

void CDialogMyDHtmlPage::WatchInput(QObject* target) {
    target->installEventFilter(this);
    for (QObject* child : target->children()) {
        if (child->isWidgetType()) WatchInput(child);
    }
}

bool CDialogMyDHtmlPage::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ChildAdded: {
        // The page's render widget comes and goes with the renderer.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType()) WatchInput(child);
        break;
    }
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers held =
            key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        // No reload, no history, no shortcuts of the browser's own.
        if (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Control || key->key() == Qt::Key_F5 || held)
            return true;
        if (page_) page_->NoteUserInput();
        break;
    }
    case QEvent::MouseButtonPress:
        if (page_) page_->NoteUserInput();
        break;
    case QEvent::MouseMove: {
        // No drags out of the page or selections across it.
        const Qt::MouseButtons buttons = static_cast<QMouseEvent*>(event)->buttons();
        if (buttons == Qt::LeftButton || buttons == Qt::RightButton || buttons == Qt::MiddleButton) return true;
        break;
    }
    default: break;
    }
    return QDialog::eventFilter(watched, event);
}
