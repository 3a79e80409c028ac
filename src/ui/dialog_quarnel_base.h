// CDialogQuarnelBase: the skinned dialog the login and main windows derive from.  It adds one
// worker thread for a long action, a status line docked at the bottom, a two-stage start (the
// initial load runs from a queued call once the window is on screen) and a set of hooks.
//
// The worker never touches widgets: SetStatusText and the derived windows' calls from it are
// queued to the GUI thread.  A worker is never killed or left running: StartWorker refuses while
// one runs, and StopWorker(true) cancels it and waits for it in a local event loop (which keeps
// serving the worker's queued and blocking calls) before joining.
//
// CEditEx: an edit whose Ctrl+A and double click select the whole text.
#pragma once

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "ui/follows_geometry.h"
#include "ui/skin_dialog.h"

class CSkinEdit;
class QEventLoop;

// Controls are found by their dialog-template id, kept as the object name.
void SetControlId(QWidget* control, int id);
QString ControlName(int id);
// A new control of the parent with its id.
template <typename T>
T* MakeControl(QWidget* parent, int id) {
    T* control = new T(parent);
    SetControlId(control, id);
    return control;
}
// The dialogs' plain white background.
void SetWhiteBackground(QWidget* widget);
// Enter, Return or Esc: the keys that would close a dialog, for windows that never let them.
bool IsDialogClosingKey(const QKeyEvent* event);
template <typename T = QWidget>
T* FindControl(const QWidget* dialog, int id) {
    return dialog->findChild<T*>(ControlName(id));
}

class CDialogQuarnelBase : public FollowsGeometry<CSkinDialog> {
    Q_OBJECT

public:
    static constexpr int kStatusEditId = 1071;
    static constexpr int kDefaultStatusBarHeight = 24;

    explicit CDialogQuarnelBase(int templateId, QWidget* parent = nullptr,
                                Qt::WindowFlags frame = Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Cancels and joins a worker that still runs.  A derived window whose DoWorkerAction uses its
    // own members must call StopWorker(true) in its own destructor.
    ~CDialogQuarnelBase() override;

    int TemplateId() const { return templateId_; }

    // Hooks, in the order of the dialog's slots.
    virtual void RepositionControls();
    virtual void BeforeInitialLoad() {}
    virtual void InitialLoad() {}
    virtual void Reserved1(int) {}
    virtual void Reserved2(int) {}
    virtual void Reserved3(int) {}
    virtual void Reserved4(int) {}
    // The login window's EnableControls.
    virtual void Reserved5(int) {}
    // Worker thread: the action stored in the worker action.  The base ends the run: OnWorkerDone
    // (on the GUI thread) and the worker's slot is freed.  Returns 1.
    virtual int DoWorkerAction();
    // False when a worker still runs (nothing happens) or the thread could not be created
    // (OnWorkerStart has run then).
    virtual bool StartWorker();
    virtual void OnWorkerStart() {}
    virtual void OnWorkerDone() {}
    // Joins a worker that has finished.  With terminate, a running worker is cancelled first and
    // waited for.  Without it a running worker is left alone (false).  True when no worker is left.
    virtual bool StopWorker(bool terminate);
    // GUI thread.
    virtual void ShowStatus(const QString& text);
    // Any thread: UTF-8 text for the status line; invalid UTF-8 leaves it unchanged.
    virtual void SetStatusText(const std::string& utf8Text);

    int GetStatusBarHeight() const;
    // The worker's entry: 0 for a null dialog, else DoWorkerAction and 1.
    static int DialogWorkerThreadProc(CDialogQuarnelBase* dialog);

    // The action code a derived window stores before it starts the worker.
    void SetWorkerAction(int action) { workerAction_ = action; }
    int GetWorkerAction() const { return workerAction_.load(); }
    bool WorkerRunning() const { return workerRunning_.load(); }
    // Set once a running worker was asked to stop: its remaining window updates are dropped.
    bool WorkerCancelled() const { return workerCancel_.load(); }
    // The same flag for the worker's long waits (requests, lookups) to end on.
    const std::atomic<bool>* WorkerCancelFlag() const { return &workerCancel_; }
    bool IsGuiThread() const;
    CSkinEdit* StatusEdit() const { return statusEdit_; }
    QString StatusText() const;
    void SetRunBeforeLoad(int flag) { runBeforeLoad_ = flag; }

    // Runs fn on the GUI thread: at once on it (or for an inline worker run), else queued; with
    // wait the worker blocks until it ran.  Dropped once the worker was cancelled.
    void RunOnGui(std::function<void()> fn, bool wait = false);

    // The next thread creation fails, as when the system has no thread left.
    static void SetThreadStartFailsForTest(bool fail);

signals:
    // The worker's end reaches the GUI thread through this.
    void workerFinished();

public slots:
    // The handler of the post-init call: BeforeInitialLoad when the run-before-load flag or
    // wParam is set, then InitialLoad.
    int OnPostInit(int wParam = 0, int lParam = 0);

protected:
    // Runs once, at the first show: derived windows build their state here and call the base first.
    virtual bool OnInitDialog();
    void showEvent(QShowEvent* event) override;
    // The controls are placed again.
    void OnGeometryChanged() override;

    int runBeforeLoad_ = 0;
    QIcon appIcon_;
    CSkinEdit* statusEdit_;

private:
    void OnWorkerFinished();

    int templateId_;
    bool initialised_ = false;
    std::atomic<int> workerAction_{-1};
    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> workerCancel_{false};
    std::atomic<bool> inlineRun_{false};
    std::mutex workerMutex_;
    std::thread worker_;
};

// Ctrl+A and a double click select the whole text of a one-line or a multi-line edit.
template <typename Edit>
class SelectAllEdit : public Edit {
public:
    using Edit::Edit;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_A && (event->modifiers() & Qt::ControlModifier)) {
            this->selectAll();
            if constexpr (std::is_base_of_v<QPlainTextEdit, Edit>) this->ensureCursorVisible();
            event->accept();
            return;
        }
        Edit::keyPressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        this->selectAll();
        event->accept();
    }
};

class CEditEx : public SelectAllEdit<QLineEdit> {
    Q_OBJECT

public:
    using SelectAllEdit::SelectAllEdit;
};

// For a text of several lines (the batch link dialog).
class CEditExMultiLine : public SelectAllEdit<QPlainTextEdit> {
    Q_OBJECT

public:
    using SelectAllEdit::SelectAllEdit;
};
