// CTestingCurrentNodeDlg: the modeless tool window that runs the node tests of the selected node
// on a thread of its own and shows every progress line with a time stamp and its level's colour.
#pragma once

#include <QColor>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/node_test.h"
#include "ui/log_windows.h"
#include "ui/skin_dialog.h"

class CNodeInfo;

// Level 2 green, 3 red, anything else black.
QColor TestingLevelColour(int level);

class CTestingLogRichedit : public CAutoRichEditCtrl {
    Q_OBJECT

public:
    explicit CTestingLogRichedit(QWidget* parent = nullptr);
    ~CTestingLogRichedit() override;

    // With the time-stamp flag: "[%M:%S]  " in black; then the text in its level's colour and
    // the end of the line.
    void AppendLine(const QString& text, int level);
    void SetTimeStamp(uint32_t flag) { timeStamp_ = flag; }
    uint32_t TimeStamp() const { return timeStamp_; }

private:
    uint32_t timeStamp_ = 0;
};

// What one test run is made of; it lives until its thread has been joined.
struct NodeTestRun;

class CTestingCurrentNodeDlg : public CSkinDialog {
    Q_OBJECT

public:
    enum TestMode { kTestTcp = 0, kTestUdp = 1, kTestTcpThenUdp = 2 };

    // owner: the main window, the parent of this tool window.
    explicit CTestingCurrentNodeDlg(QWidget* owner = nullptr);
    // A running test is called off and joined first.
    ~CTestingCurrentNodeDlg() override;

    // The nodes the next test covers, in order (the node store keeps owning them).
    std::vector<CNodeInfo*>& NodeList() { return nodes_; }
    // Calls off a running test (its lines no longer reach the log), empties the log when asked,
    // and tests the node list in the mode on a new thread.  1 when the thread started, else 0.
    int StartTest(int mode, int clearLog);
    // Beside the owner: top edges level, left edge at the owner's right edge unless that pushes
    // the window past the screen's width, then flush with the screen's right edge.
    void AttachToOwner(QWidget* owner);
    // Opening from the main window: at the owner's right edge and top, the owner's height.
    void PlaceBesideOwner(QWidget* owner);

    // Set while the window is shown; the main window moves it only then.
    bool IsVisibleFlag() const { return visible_; }
    CTestingLogRichedit* log() const { return log_; }
    int Mode() const { return mode_; }
    // True while a test thread of the latest run has not ended.
    bool TestRunning() const;

    // The screen width AttachToOwner works with (the primary screen's by default).
    void SetScreenWidthProviderForTest(std::function<int()> provider) { screenWidth_ = std::move(provider); }

    // The callback every test session gets; userData is the run.  Safe from any thread.
    static void TestingLogCallback(void* userData, const wchar_t* text, int level);
    // The test thread's body.
    static void NodeTestThreadProc(NodeTestRun* run);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnTestLine(uint64_t runId, const QString& text, int level);
    // Calls off every run; joins those whose thread has ended (all of them with wait).
    void StopRuns(bool wait);

    std::vector<CNodeInfo*> nodes_;
    bool visible_ = false;
    CTestingLogRichedit* log_;
    // Runs that were started and not yet joined; the last one is the current run.  Only the
    // window thread touches the list.
    std::vector<std::unique_ptr<NodeTestRun>> runs_;
    uint64_t currentRun_ = 0;
    int mode_ = kTestTcpThenUdp;
    std::function<int()> screenWidth_;
};
