#include "ui/loading_dialogs.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "connect/proxy_mode.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "platform/thread_start.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/picture_ex.h"

namespace {
QPointer<QWidget> g_appMainWindow;
std::atomic<int> g_pollMs{100};
constexpr int kLoadingGifId = 225;
}  // namespace

void SetAppMainWindow(QWidget* window) {
    g_appMainWindow = window;
}

QWidget* GetAppMainWindow() {
    return g_appMainWindow.data();
}

void CDialogAsyncDoing::SetPollIntervalForTest(int ms) {
    g_pollMs = ms;
}

CDialogAsyncDoing::CDialogAsyncDoing(QWidget* parent)
    : CSkinDialog(parent),
      caption_("Loading..."),
      picture_(new CPictureEx(this)),
      textStatic_(new QLabel(this)),
      iKnow_(new QPushButton(this)),
      poll_(new QTimer(this)) {
    SetControlId(picture_, 1129);
    SetControlId(textStatic_, 1131);
    SetControlId(iKnow_, 1151);
    setModal(true);
    textStatic_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(picture_, 0, Qt::AlignHCenter);
    layout->addWidget(textStatic_);
    layout->addWidget(iKnow_, 0, Qt::AlignHCenter);
    ResizeClient(QSize(260, 110));
    poll_->setObjectName(QString::number(kPollTimerId));
    connect(poll_, &QTimer::timeout, this, &CDialogAsyncDoing::OnPoll);
}

CDialogAsyncDoing::~CDialogAsyncDoing() {
    if (job_.joinable()) job_.join();
}

void CDialogAsyncDoing::SetCaption(const QString& caption) {
    {
        std::lock_guard<std::mutex> lock(textLock_);
        caption_ = caption;
    }
    QMetaObject::invokeMethod(
        this, [this] { setWindowTitle(Caption()); }, Qt::AutoConnection);
}

void CDialogAsyncDoing::SetText(const QString& text) {
    {
        std::lock_guard<std::mutex> lock(textLock_);
        text_ = text;
    }
    QMetaObject::invokeMethod(
        this, [this] { textStatic_->setText(Text()); }, Qt::AutoConnection);
}

QString CDialogAsyncDoing::Caption() const {
    std::lock_guard<std::mutex> lock(textLock_);
    return caption_;
}

QString CDialogAsyncDoing::Text() const {
    std::lock_guard<std::mutex> lock(textLock_);
    return text_;
}

void CDialogAsyncDoing::SetJob(std::function<int(void*)> job, void* userData) {
    callback_ = std::move(job);
    userData_ = userData;
}

void CDialogAsyncDoing::DoWork() {
    if (callback_) result_ = callback_(userData_);
}

void CDialogAsyncDoing::showEvent(QShowEvent* event) {
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CSkinDialog::showEvent(event);
}

void CDialogAsyncDoing::OnInitDialog() {
    SetWhiteBackground(this);
    setWindowTitle(Caption());
    textStatic_->setText(Text());
    iKnow_->setText(QString::fromUtf8(Gettext("I Know")));
    iKnow_->setEnabled(false);
    iKnow_->hide();
    if (picture_->Load(kLoadingGifId)) picture_->Draw();
    poll_->start(g_pollMs.load());
    job_ = platform::StartThread([this] {
        DoWork();
        done_ = true;
    });
}

void CDialogAsyncDoing::OnPoll() {
    if (!done_) return;
    poll_->stop();
    QDialog::done(QDialog::Accepted);
}

void CDialogAsyncDoing::keyPressEvent(QKeyEvent* event) {
    // Only the job ends this window.
    if (IsDialogClosingKey(event)) return event->accept();
    CSkinDialog::keyPressEvent(event);
}

void CDialogAsyncDoing::closeEvent(QCloseEvent* event) {
    event->ignore();
}

CDialogLoadDatas::CDialogLoadDatas(QWidget* parent) : CDialogAsyncDoing(parent) {
}

void CDialogLoadDatas::OnInitDialog() {
    CDialogAsyncDoing::OnInitDialog();
    SetCaption(QString::fromUtf8(Gettext("Loading datas, please wait a second...")));
}

void CDialogLoadDatas::DoWork() {
    QWidget* main = GetAppMainWindow();
    if (!main) return;
    if (flags_ & kLoadRules) {
        SetText(QString::fromUtf8(Gettext("Loading proxy mode rules...")));
        CProxyModeMgr::GetInstance()->LoadRuleFiles(GetAppDir().c_str(), 0);
    }
    // A posted event: the window handles it from its own loop, after this one has closed.
    if (flags_ & kPostDataLoaded) QCoreApplication::postEvent(main, new QEvent(kDataLoadedEvent));
}
