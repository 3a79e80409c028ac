// CDialogAsyncDoing: a modal "please wait" window that runs one job on a thread of its own and
// closes at the first 100 ms poll after the job ended; Enter, Esc and the close box do nothing.
// CDialogLoadDatas: the main window's start-up job: the proxy-mode rule files, then the
// data-loaded event to the application's main window.
#pragma once

#include <QEvent>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "ui/skin_dialog.h"

class CPictureEx;
class QLabel;
class QPushButton;
class QTimer;

// The application's main window, which the loader tells that the data is there (null: none yet).
void SetAppMainWindow(QWidget* window);
QWidget* GetAppMainWindow();

// Posted to the application's main window when the data is loaded.
inline const QEvent::Type kDataLoadedEvent = static_cast<QEvent::Type>(QEvent::User + 3537);

class CDialogAsyncDoing : public CSkinDialog {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 155;
    static constexpr int kPollTimerId = 3528;

    explicit CDialogAsyncDoing(QWidget* parent = nullptr);
    // Waits for the job (a job always ends; it is never cut off).
    ~CDialogAsyncDoing() override;

    // Any thread.
    void SetCaption(const QString& caption);
    void SetText(const QString& text);
    QString Caption() const;
    QString Text() const;

    void SetJob(std::function<int(void*)> job, void* userData);
    int JobResult() const { return result_.load(); }
    bool JobDone() const { return done_.load(); }

    // Poll period in milliseconds (100).
    static void SetPollIntervalForTest(int ms);

    void accept() override {}
    void reject() override {}

protected:
    // Job thread.  The default runs the job callback.
    virtual void DoWork();
    virtual void OnInitDialog();

    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnPoll();

    QString caption_;
    QString text_;
    mutable std::mutex textLock_;
    CPictureEx* picture_;
    QLabel* textStatic_;
    QPushButton* iKnow_;
    QTimer* poll_;
    std::thread job_;
    std::atomic<bool> done_{false};
    std::atomic<int> result_{0};
    std::function<int(void*)> callback_;
    void* userData_ = nullptr;
    bool initialised_ = false;
};

class CDialogLoadDatas : public CDialogAsyncDoing {
    Q_OBJECT

public:
    static constexpr int kLoadRules = 0x10;
    static constexpr int kPostDataLoaded = 0x20;

    explicit CDialogLoadDatas(QWidget* parent = nullptr);
    void SetFlags(int flags) { flags_ = flags; }
    int Flags() const { return flags_; }

protected:
    void DoWork() override;
    void OnInitDialog() override;

private:
    int flags_ = 0x3F;
};
