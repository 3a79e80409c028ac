#include "ui/node_test_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>

#include <iterator>
#include <system_error>

#include "account/endpoints.h"
#include "foundation/language.h"
#include "foundation/text.h"
#include "platform/thread_start.h"
#include "proxy/node_info.h"

struct NodeTestRun {
    uint64_t id = 0;
    int mode = 0;
    std::vector<CNodeInfo*> nodes;
    NodeTestTargets targets;
    CTestingCurrentNodeDlg* window = nullptr;
    std::atomic<bool> cancel{false};
    std::atomic<bool> ended{false};
    std::thread thread;
};

namespace {

// The template's client size: 217 x 104 dialog units.
constexpr QSize kClientSize(326, 169);

QString Tr(const char* msgid) {
    return QString::fromUtf8(Gettext(msgid));
}

}  // namespace

QColor TestingLevelColour(int level) {
    switch (level) {
    case kTestLevelSuccess: return QColor(0, 200, 0);
    case kTestLevelFailure: return QColor(255, 0, 0);
    default: return QColor(0, 0, 0);
    }
}

// ---- CTestingLogRichedit ----

CTestingLogRichedit::CTestingLogRichedit(QWidget* parent) : CAutoRichEditCtrl(parent) {
}

CTestingLogRichedit::~CTestingLogRichedit() = default;

void CTestingLogRichedit::AppendLine(const QString& text, int level) {
    if (timeStamp_ != 0) {
        wchar_t stamp[32];
        FormatTime(L"[%M:%S]  ", 0, stamp, std::size(stamp));
        AppendText(QString::fromWCharArray(stamp), Qt::black);
    }
    AppendText(text, TestingLevelColour(level));
    AppendText(QStringLiteral("\r\n"), Qt::black);
}

// ---- CTestingCurrentNodeDlg ----

CTestingCurrentNodeDlg::CTestingCurrentNodeDlg(QWidget* owner)
    : CSkinDialog(owner, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    // A tool window: no task-bar entry of its own, kept above its owner.
    setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Tool);
    setWindowTitle(Tr("Testing proxy server..."));
    log_ = new CTestingLogRichedit(this);
    ResizeClient(kClientSize);
    log_->InitLog();
    log_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    log_->moveCursor(QTextCursor::Start);
    log_->SetTimeStamp(1);
    log_->setGeometry(contentsRect());
    screenWidth_ = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen != nullptr ? screen->geometry().width() : 0;
    };
}

CTestingCurrentNodeDlg::~CTestingCurrentNodeDlg() {
    StopRuns(true);
    nodes_.clear();
}

bool CTestingCurrentNodeDlg::TestRunning() const {
    return !runs_.empty() && !runs_.back()->ended.load();
}

void CTestingCurrentNodeDlg::StopRuns(bool wait) {
    for (auto& run : runs_) run->cancel = true;
    for (auto it = runs_.begin(); it != runs_.end();) {
        NodeTestRun& run = **it;
        if (wait || run.ended.load()) {
            if (run.thread.joinable()) run.thread.join();
            it = runs_.erase(it);
        } else {
            ++it;
        }
    }
}

int CTestingCurrentNodeDlg::StartTest(int mode, int clearLog) {
    mode_ = mode;
    // The old run is called off, not waited for: it leaves its waits on its own and its lines
    // are dropped from now on.
    StopRuns(false);
    currentRun_ = 0;
    if (clearLog) log_->clear();
    auto run = std::make_unique<NodeTestRun>();
    static uint64_t lastId = 0;
    run->id = ++lastId;
    run->mode = mode;
    run->nodes = nodes_;
    run->targets = NodeTestTargetsFromSettings();
    run->window = this;
    try {
        NodeTestRun* raw = run.get();
        run->thread = platform::StartThread([raw] { NodeTestThreadProc(raw); });
    } catch (const std::system_error&) {
        log_->AppendLine(Tr("Failed to create test thread."), kTestLevelFailure);
        return 0;
    }
    currentRun_ = run->id;
    runs_.push_back(std::move(run));
    return 1;
}

void CTestingCurrentNodeDlg::TestingLogCallback(void* userData, const wchar_t* text, int level) {
    auto* run = static_cast<NodeTestRun*>(userData);
    if (run == nullptr || run->cancel.load() || text == nullptr) return;
    // The window outlives the run's thread (it joins it), so it is there to post to; a run that
    // is no longer the current one is dropped on arrival.
    CTestingCurrentNodeDlg* window = run->window;
    const QString line = QString::fromWCharArray(text);
    const uint64_t id = run->id;
    QMetaObject::invokeMethod(
        window, [window, id, line, level] { window->OnTestLine(id, line, level); }, Qt::QueuedConnection);
}

void CTestingCurrentNodeDlg::OnTestLine(uint64_t runId, const QString& text, int level) {
    if (runId != currentRun_) return;
    log_->AppendLine(text, level);
}

void CTestingCurrentNodeDlg::NodeTestThreadProc(NodeTestRun* run) {
    const int mode = run->mode;
    for (CNodeInfo* node : run->nodes) {
        if (run->cancel.load()) break;
        if (node == nullptr) continue;
        const int type = node->GetType();
        if (type == kNodeTypeShadowsocks || type == kNodeTypeSocks5 || type == kNodeTypeSocks4) {
            std::unique_ptr<CTestingBase> session;
            if (type == kNodeTypeShadowsocks) {
                session = std::make_unique<CSSRClientTesting>(&TestingLogCallback, run, 1);
            } else {
                session = std::make_unique<CS45ClientTesting>(&TestingLogCallback, run, 1);
            }
            session->SetTargets(run->targets);
            session->SetCancelFlag(&run->cancel);
            if (type == kNodeTypeSocks4 && mode == kTestUdp) {
                TestingLogCallback(run, Utf8ToWideStd(Gettext("SOCKS 4 do not support UDP.")).c_str(),
                                   kTestLevelProgress);
            } else if (mode == kTestUdp) {
                session->RunTest(node, 1);
            } else {
                session->RunTest(node, 0);
                if (mode == kTestTcpThenUdp && type != kNodeTypeSocks4 && !run->cancel.load())
                    session->RunTest(node, 1);
            }
        }
    }
    run->ended = true;
}

void CTestingCurrentNodeDlg::AttachToOwner(QWidget* owner) {
    if (owner == nullptr) return;
    const QRect o = owner->frameGeometry();
    const QSize own = frameGeometry().size();
    int left = o.left() + o.width();
    const int screenWidth = screenWidth_ ? screenWidth_() : 0;
    if (o.width() + own.width() > screenWidth) left = screenWidth - own.width();
    move(left, o.top());
}

void CTestingCurrentNodeDlg::PlaceBesideOwner(QWidget* owner) {
    if (owner == nullptr) return;
    const QRect o = owner->frameGeometry();
    const int frameExtra = frameGeometry().height() - height();
    resize(width(), o.height() - frameExtra);
    move(o.left() + o.width(), o.top());
}

void CTestingCurrentNodeDlg::showEvent(QShowEvent* event) {
    visible_ = true;
    CSkinDialog::showEvent(event);
}

void CTestingCurrentNodeDlg::hideEvent(QHideEvent* event) {
    visible_ = false;
    CSkinDialog::hideEvent(event);
}

void CTestingCurrentNodeDlg::closeEvent(QCloseEvent* event) {
    // Closing only hides: the main window keeps the window for the next test.
    event->ignore();
    hide();
}

void CTestingCurrentNodeDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    CSkinDialog::keyPressEvent(event);
}

void CTestingCurrentNodeDlg::resizeEvent(QResizeEvent* event) {
    CSkinDialog::resizeEvent(event);
    log_->setGeometry(contentsRect());
}
