#include "ui/dialog_quarnel_base.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QThread>

#include <algorithm>
#include <system_error>

#include "account/agent_config.h"
#include "foundation/language.h"
#include "foundation/text.h"
#include "platform/thread_start.h"
#include "ui/artwork.h"
#include "ui/skin_controls.h"

namespace {

std::atomic<bool> threadStartFails{false};

// The status line keeps the start of its text in view: without the focus a text too long for it
// ends in an ellipsis (the whole text is the tool tip), as the skinned edit draws it.  It takes
// the focus only from a click, so a form whose controls are disabled during a long action does
// not hand its focus to the status line, where the line edit's own drawing would take over.
class CStatusEdit : public CSkinEdit {
public:
    explicit CStatusEdit(QWidget* parent) : CSkinEdit(parent) {
        setReadOnly(true);
        setFocusPolicy(Qt::ClickFocus);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (DrawsFromSkin() || hasFocus()) {
            CSkinEdit::paintEvent(event);
            return;
        }
        QPainter painter(this);
        QStyleOptionFrame panel;
        initStyleOption(&panel);
        style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
        // Inside the line edit's own margins of 2 and 1 pixels.
        const QRect area = style()
                               ->subElementRect(QStyle::SE_LineEditContents, &panel, this)
                               .marginsRemoved(textMargins())
                               .adjusted(2, 1, -2, -1);
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
        painter.drawText(area, Qt::TextSingleLine | Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, area.width())));
    }
};

}  // namespace

void SetControlId(QWidget* control, int id) {
    control->setObjectName(ControlName(id));
}

void SetWhiteBackground(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QString ControlName(int id) {
    return QString::number(id);
}

void CDialogQuarnelBase::SetThreadStartFailsForTest(bool fail) {
    threadStartFails = fail;
}

CDialogQuarnelBase::CDialogQuarnelBase(int templateId, QWidget* parent, Qt::WindowFlags frame)
    : FollowsGeometry(parent, frame), statusEdit_(new CStatusEdit(this)), templateId_(templateId) {
    SetControlId(statusEdit_, kStatusEditId);
    statusEdit_->resize(statusEdit_->width(), kDefaultStatusBarHeight);
    const QImage icon = LoadArtworkImage(ArtworkKind::kIcon, 128);
    if (!icon.isNull()) appIcon_ = QIcon(QPixmap::fromImage(icon));
    connect(this, &CDialogQuarnelBase::workerFinished, this, &CDialogQuarnelBase::OnWorkerFinished,
            Qt::QueuedConnection);
}

CDialogQuarnelBase::~CDialogQuarnelBase() {
    StopWorker(true);
}

bool CDialogQuarnelBase::IsGuiThread() const {
    return QThread::currentThread() == thread();
}

bool CDialogQuarnelBase::OnInitDialog() {
    if (!appIcon_.isNull()) setWindowIcon(appIcon_);
    SetWhiteBackground(this);
    setWindowTitle(QString::fromStdWString(GetAgentSoftName()));
    SetStatusText(Gettext("Ready!"));
    QMetaObject::invokeMethod(
        this, [this] { OnPostInit(0, 0); }, Qt::QueuedConnection);
    return true;
}

void CDialogQuarnelBase::showEvent(QShowEvent* event) {
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
        RepositionControls();
    }
    CSkinDialog::showEvent(event);
}

int CDialogQuarnelBase::OnPostInit(int wParam, int) {
    if (runBeforeLoad_ || wParam) BeforeInitialLoad();
    InitialLoad();
    return 1;
}

void CDialogQuarnelBase::RepositionControls() {
    if (!statusEdit_) return;
    const QRect client = contentsRect();
    const int height = statusEdit_->height();
    statusEdit_->setGeometry(client.left(), client.bottom() + 1 - height, client.width(), height);
}

void CDialogQuarnelBase::OnGeometryChanged() {
    RepositionControls();
}

int CDialogQuarnelBase::GetStatusBarHeight() const {
    return statusEdit_ ? statusEdit_->height() : kDefaultStatusBarHeight;
}

QString CDialogQuarnelBase::StatusText() const {
    return statusEdit_ ? statusEdit_->text() : QString();
}

void CDialogQuarnelBase::ShowStatus(const QString& text) {
    if (!statusEdit_) return;
    statusEdit_->setText(text);
    statusEdit_->setToolTip(text);
    statusEdit_->deselect();
    // The start of a message says what it is about ("Login failed: ..."): it stays in view.
    statusEdit_->home(false);
}

void CDialogQuarnelBase::SetStatusText(const std::string& utf8Text) {
    wchar_t* wide = Utf8ToWideDup(utf8Text.c_str());
    if (!wide) return;
    const QString text = QString::fromWCharArray(wide);
    delete[] wide;
    RunOnGui([this, text] { ShowStatus(text); });
}

void CDialogQuarnelBase::RunOnGui(std::function<void()> fn, bool wait) {
    if (IsGuiThread() || inlineRun_) {
        fn();
        return;
    }
    if (workerCancel_) return;
    auto guarded = [this, fn = std::move(fn)] {
        if (!workerCancel_) fn();
    };
    QMetaObject::invokeMethod(this, guarded, wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

int CDialogQuarnelBase::DoWorkerAction() {
    RunOnGui([this] { OnWorkerDone(); });
    return 1;
}

int CDialogQuarnelBase::DialogWorkerThreadProc(CDialogQuarnelBase* dialog) {
    if (!dialog) return 0;
    dialog->DoWorkerAction();
    return 1;
}

bool CDialogQuarnelBase::StartWorker() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (workerRunning_) return false;
    if (worker_.joinable()) worker_.join();  // finished: only its end is still queued
    workerCancel_ = false;
    OnWorkerStart();
    if (threadStartFails) return false;
    workerRunning_ = true;
    try {
        worker_ = platform::StartThread([this] {
            DialogWorkerThreadProc(this);
            workerRunning_ = false;
            emit workerFinished();
        });
    } catch (const std::system_error&) {
        workerRunning_ = false;
        return false;
    }
    return true;
}

void CDialogQuarnelBase::OnWorkerFinished() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (!workerRunning_ && worker_.joinable()) worker_.join();
}

bool CDialogQuarnelBase::StopWorker(bool terminate) {
    std::unique_lock<std::mutex> lock(workerMutex_);
    if (!worker_.joinable()) return true;
    if (workerRunning_) {
        if (!terminate) return false;
        workerCancel_ = true;
        lock.unlock();
        // The worker may wait for a call of ours: keep serving them until it says it is done.
        QEventLoop loop;
        connect(this, &CDialogQuarnelBase::workerFinished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        while (workerRunning_) loop.exec();
        lock.lock();
    }
    if (worker_.joinable()) worker_.join();
    return true;
}

bool IsDialogClosingKey(const QKeyEvent* event) {
    const int key = event->key();
    return key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter;
}
