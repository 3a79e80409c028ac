// The provider's notice page: CDialogMyDHtmlPage hosts one web page (QtWebEngine) that keeps the
// user inside it (no context menu, no scroll bars, filtered keys and drags, new windows handed
// to the default browser) and covers it with CDialogLoadingPage, an animated "please wait" view,
// until the page has loaded or the loading time-out has passed.
//
// Chromium is linked only into the page program (ostrel-page), which never runs as root; the main
// window starts it through CWebPageProcess (ui/web_page_process.h).
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

#include <functional>
#include <set>
#include <string>

#include "foundation/lock.h"
#include "ui/follows_geometry.h"

class CPictureEx;
class QLabel;
class QTimer;
class QWebEngineCertificateError;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class QWebEngineView;

// The "please wait" view: a white child with the animation (1001) above the text (1002).
class CDialogLoadingPage : public FollowsGeometry<QDialog> {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 132;
    static constexpr int kPictureId = 1001;
    static constexpr int kTextId = 1002;
    static constexpr const char* kDefaultText = "Page is loading, please wait...";

    // An empty loading text shows kDefaultText.
    CDialogLoadingPage(int templateId, QWidget* parent, const char* gifType, int gifId,
                       const std::wstring& loadingText);
    ~CDialogLoadingPage() override;

    CPictureEx* Picture() const { return picture_; }
    QLabel* Text() const { return text_; }

    void accept() override {}
    void reject() override {}

protected:
    void showEvent(QShowEvent* event) override;
    // The animation and the text are centred again.
    void OnGeometryChanged() override;

private:
    void Layout();

    uint16_t gifId_;
    int templateId_;
    std::string gifType_;
    CPictureEx* picture_ = nullptr;
    QLabel* text_ = nullptr;
    QString loadingText_;
};

// The browser page with the notice page's rules: navigation stays on the page's origin, link
// clicks elsewhere and new-window requests go to the opener, nothing is downloaded, every
// permission is denied, and script dialogs are never shown.
class CNoticeWebPage : public QWebEnginePage {
    Q_OBJECT

public:
    using Opener = std::function<void(const QUrl&)>;
    CNoticeWebPage(QWebEngineProfile* profile, QObject* parent, Opener opener);

    // How long after the user's click or key press a link off the page is taken as theirs.
    static constexpr int kUserInputWindowMs = 1000;

    // The origin navigation is kept on; set from the page URL.
    void SetHomeOrigin(const QUrl& url);
    // The user clicked or typed on the page.
    void NoteUserInput();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptAlert(const QUrl&, const QString&) override {}
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    void OnNewWindowRequested(QWebEngineNewWindowRequest& request);
    // A server certificate Chromium finds no authority for is taken when the program folder's
    // "curl-ca-bundle.crt" vouches for it, as the billing client takes it.
    void OnCertificateError(const QWebEngineCertificateError& error);

    Opener opener_;
    QElapsedTimer lastUserInput_;
    QString scheme_;
    QString host_;
    int port_ = -1;
};

// True for http and https URLs with a host: the only ones the page hands to the opener.
bool IsOpenableWebUrl(const QUrl& url);

class CDialogMyDHtmlPage : public FollowsGeometry<QDialog> {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 131;
    static constexpr int kUpdateTimerId = 11034;
    static constexpr int kLoadingTimeoutMs = 10000;

    // The main window passes 131, itself, 132, 225, "GIF", the loading text and the URL.
    CDialogMyDHtmlPage(int pageTemplate, QWidget* parent, int loadingTemplate, int gifId, const char* gifType,
                       const std::wstring& loadingText, const std::wstring& url);
    CDialogMyDHtmlPage();
    ~CDialogMyDHtmlPage() override;

    // Builds the page as a modeless child of the parent (null: a window of its own) and starts
    // loading the URL.
    void CreatePage(QWidget* parent);
    void SetLoadingText(const std::wstring& text);
    // Where links that want a new window (and links off the page's origin) go; the default is
    // platform::OpenUrl.
    void SetOpener(CNoticeWebPage::Opener opener);

    CDialogLoadingPage* LoadingView() const { return loadingView_; }
    QWebEngineView* View() const { return view_; }
    QTimer* UpdateTimer() const { return timer_; }

    void accept() override;
    void reject() override;

    // The loading view's longest life (10 s); 0 or less restores it.
    static void SetLoadingTimeoutMsForTest(int ms);

signals:
    // The main frame finished loading (ok is false for a failed load).
    void pageLoaded(bool ok);

protected:
    bool OnInitDialog();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The loading view covers the page again.
    void OnGeometryChanged() override;
    // A page created while hidden shows at its first move.
    void moveEvent(QMoveEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CoverWithLoadingView();
    void OnLoadFinished(bool ok);
    void OnTimer();
    void WatchInput(QObject* target);

    CDialogLoadingPage* loadingView_ = nullptr;
    int gifId_ = 225;
    int loadingTemplate_ = CDialogLoadingPage::kTemplateId;
    int pageTemplate_ = kTemplateId;
    std::string gifType_ = "GIF";
    std::wstring loadingText_;
    std::wstring url_;
    int showChrome_ = 0;
    int modeless_ = 1;
    int noContextMenu_ = 1;
    QTimer* timer_ = nullptr;

    // Records only: URLs asked for a new window, those handed on, and those loading.
    NamedLock urlsLock_{L"Unspecific"};
    std::set<std::wstring> newWindowUrls_;
    std::set<std::wstring> completedUrls_;
    std::set<std::wstring> loadingUrls_;

    CNoticeWebPage::Opener opener_;
    QWebEngineProfile* profile_ = nullptr;
    CNoticeWebPage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    bool created_ = false;
};
