#include "ui/dialog_quarnel_base.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QThread>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "skin_fixture.h"
#include "status_line.h"
#include "ui/skin.h"
#include "ui/skin_controls.h"
#include "ui_wait.h"

namespace {

using uitest::WaitUntil;

// Records the hooks as they run, with the thread and visibility of each call.
class HookDialog : public CDialogQuarnelBase {
public:
    HookDialog() : CDialogQuarnelBase(104) { resize(300, 200); }
    ~HookDialog() override { StopWorker(true); }

    void BeforeInitialLoad() override { calls.push_back("before"); }
    void InitialLoad() override {
        calls.push_back("initial");
        visibleAtInitialLoad = isVisible();
    }
    void OnWorkerStart() override {
        calls.push_back("start");
        startOnGui = IsGuiThread();
    }
    void OnWorkerDone() override {
        calls.push_back("done");
        doneOnGui = IsGuiThread();
    }
    int DoWorkerAction() override {
        workerOnGui = IsGuiThread();
        ++runs;
        if (action) action(*this);
        return CDialogQuarnelBase::DoWorkerAction();
    }

    std::vector<std::string> calls;
    bool visibleAtInitialLoad = false;
    std::atomic<bool> startOnGui{false}, doneOnGui{false}, workerOnGui{true};
    std::atomic<int> runs{0};
    std::function<void(HookDialog&)> action;
};

TEST(DialogQuarnelBase, PostInitRunsTheLoadHooksOnceTheWindowIsShown) {
    struct Case {
        int runBeforeLoad;
        std::vector<std::string> expected;
    };
    for (const Case& c : {Case{0, {"initial"}}, Case{1, {"before", "initial"}}}) {
        HookDialog dialog;
        dialog.SetRunBeforeLoad(c.runBeforeLoad);
        dialog.show();
        EXPECT_TRUE(dialog.calls.empty()) << "the load waits for the queued call";
        ASSERT_TRUE(WaitUntil([&] { return !dialog.calls.empty(); }));
        EXPECT_EQ(dialog.calls, c.expected) << c.runBeforeLoad;
        EXPECT_TRUE(dialog.visibleAtInitialLoad);
        EXPECT_EQ(dialog.StatusText(), "Ready!");
        EXPECT_EQ(dialog.windowTitle(), "Zorvane");
    }
    // The message's own argument asks for the first hook as well.
    HookDialog dialog;
    dialog.calls.clear();
    EXPECT_EQ(dialog.OnPostInit(1, 0), 1);
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"before", "initial"}));
}

TEST(DialogQuarnelBase, StatusLineStaysDockedAtTheBottomAtItsHeight) {
    HookDialog dialog;
    dialog.show();
    CSkinEdit* status = FindControl<CSkinEdit>(&dialog, 1071);
    ASSERT_EQ(status, dialog.StatusEdit());
    const int height = status->height();
    EXPECT_EQ(dialog.GetStatusBarHeight(), height);
    for (const QSize size : {QSize(300, 200), QSize(520, 410), QSize(180, 90)}) {
        dialog.resize(size);
        const QRect client = dialog.contentsRect();
        EXPECT_EQ(status->geometry(), QRect(client.left(), client.bottom() + 1 - height, client.width(), height))
            << size.width() << "x" << size.height();
    }
}

TEST(DialogQuarnelBase, StatusTextTravelsAsUtf8FromAnyThread) {
    HookDialog dialog;
    const std::string text = "Grüße, 你好 ✓ \xF0\x9F\x98\x80";
    dialog.SetStatusText(text);
    EXPECT_EQ(dialog.StatusText().toStdString(), text);
    EXPECT_EQ(dialog.StatusEdit()->selectedText(), "");

    dialog.action = [](HookDialog& d) { d.SetStatusText("Über den Worker"); };
    ASSERT_TRUE(dialog.StartWorker());
    ASSERT_TRUE(WaitUntil([&] { return !dialog.WorkerRunning() && dialog.StatusText() == "Über den Worker"; }));
}

// A message longer than the line keeps its start in view and its whole text as the tool tip,
// with and without the skin, and wherever the focus is: nowhere, handed on by a disabled control
// (as during a login or a connect), or in the line after a click.
class StatusLineTest : public skintest::SkinTest {};

TEST_F(StatusLineTest, ALongMessageKeepsItsStartInView) {
    const QString start = QStringLiteral("Login failed: ");
    const QString message = start + QString(300, QLatin1Char('x')) + QStringLiteral(" the end");
    enum class Focus { kNone, kHandedOn, kClicked };
    const struct {
        const char* name;
        bool skin;
        Focus focus;
    } cases[] = {
        {"plain, no focus", false, Focus::kNone},          {"plain, focus handed on", false, Focus::kHandedOn},
        {"plain, clicked", false, Focus::kClicked},        {"skin, no focus", true, Focus::kNone},
        {"skin, focus handed on", true, Focus::kHandedOn}, {"skin, clicked", true, Focus::kClicked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_skin = SkinState();
        if (c.skin) ASSERT_EQ(LoadFixture(), 1);
        HookDialog dialog;
        auto* button = new QPushButton(QStringLiteral("Log in"), &dialog);
        button->setGeometry(10, 10, 80, 24);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        CSkinEdit* status = dialog.StatusEdit();
        ASSERT_EQ(status->DrawsFromSkin(), c.skin);
        button->setFocus();
        if (c.focus == Focus::kHandedOn) button->setEnabled(false);
        if (c.focus == Focus::kClicked) QTest::mouseClick(status, Qt::LeftButton);
        EXPECT_EQ(status->hasFocus(), c.focus == Focus::kClicked);

        dialog.SetStatusText(message.toStdString());
        EXPECT_EQ(dialog.StatusText(), message);
        EXPECT_EQ(status->toolTip(), message);
        ASSERT_GT(status->fontMetrics().horizontalAdvance(message), status->width());
        EXPECT_TRUE(uitest::ShowsTheStart(status, start));
        // A later message puts its own start in view.
        const QString next = QStringLiteral("TCP connection test has failed, ") + QString(200, QLatin1Char('y'));
        dialog.ShowStatus(next);
        EXPECT_EQ(status->toolTip(), next);
        EXPECT_TRUE(uitest::ShowsTheStart(status, QStringLiteral("TCP connection test")));
    }
}

TEST(DialogQuarnelBase, WorkerRunsOffTheGuiThreadAndReportsBackOnIt) {
    HookDialog dialog;
    ASSERT_TRUE(dialog.StartWorker());
    ASSERT_TRUE(WaitUntil([&] { return dialog.doneOnGui.load(); }));
    EXPECT_TRUE(dialog.startOnGui);
    EXPECT_FALSE(dialog.workerOnGui);
    // The done report comes from the worker's last steps; its thread ends just after.
    ASSERT_TRUE(WaitUntil([&] { return !dialog.WorkerRunning(); }));
    EXPECT_TRUE(dialog.StopWorker(false));
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"start", "done"}));
}

TEST(DialogQuarnelBase, OneWorkerAtATime) {
    HookDialog dialog;
    std::atomic<bool> release{false};
    dialog.action = [&](HookDialog&) {
        while (!release && !dialog.WorkerCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ASSERT_TRUE(dialog.StartWorker());
    EXPECT_FALSE(dialog.StartWorker()) << "a second worker beside the first";
    EXPECT_FALSE(dialog.StopWorker(false)) << "a running worker is neither dropped nor waited for";
    EXPECT_TRUE(dialog.WorkerRunning());
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return !dialog.WorkerRunning(); }));
    EXPECT_TRUE(dialog.StartWorker()) << "a finished worker makes room";
    ASSERT_TRUE(WaitUntil([&] { return !dialog.WorkerRunning(); }));
    EXPECT_EQ(dialog.runs, 2);
    EXPECT_TRUE(dialog.StopWorker(false));
    EXPECT_TRUE(dialog.StopWorker(false)) << "no worker: nothing to do";
}

TEST(DialogQuarnelBase, WorkerThatCannotStartLeavesNoneRunning) {
    HookDialog dialog;
    CDialogQuarnelBase::SetThreadStartFailsForTest(true);
    EXPECT_FALSE(dialog.StartWorker());
    CDialogQuarnelBase::SetThreadStartFailsForTest(false);
    EXPECT_EQ(dialog.calls, std::vector<std::string>{"start"});
    EXPECT_FALSE(dialog.WorkerRunning());
    // The caller then runs the action itself: its window calls happen at once.
    dialog.DoWorkerAction();
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"start", "done"}));
}

// The worker waits for the GUI thread (as a message box does) while the window goes away: the
// destruction serves that call, drops the worker's later updates and joins it.
TEST(DialogQuarnelBase, DestroyedWhileAWorkerWaitsForTheWindow) {
    for (bool blocking : {false, true}) {
        auto dialog = std::make_unique<HookDialog>();
        std::atomic<bool> inside{false}, finished{false};
        dialog->action = [&](HookDialog& d) {
            inside = true;
            while (!d.WorkerCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            d.RunOnGui([&d] { d.ShowStatus("late"); }, blocking);
            d.SetStatusText("later");
            finished = true;
        };
        ASSERT_TRUE(dialog->StartWorker());
        ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
        dialog.reset();
        EXPECT_TRUE(finished) << "destruction joined the worker; blocking " << blocking;
    }
}

// Enough for the wait above: a cancelled worker's blocking call is dropped on the GUI side.
TEST(DialogQuarnelBase, WorkerBlockedOnTheWindowWhenTheWindowStopsIt) {
    HookDialog dialog;
    std::atomic<bool> inside{false};
    std::atomic<int> answered{0};
    dialog.action = [&](HookDialog& d) {
        inside = true;
        d.RunOnGui([&] { ++answered; }, true);  // served before the stop
        while (!d.WorkerCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        d.RunOnGui([&] { ++answered; }, true);  // dropped
    };
    ASSERT_TRUE(dialog.StartWorker());
    ASSERT_TRUE(WaitUntil([&] { return answered.load() == 1; }));
    EXPECT_TRUE(dialog.StopWorker(true));
    EXPECT_FALSE(dialog.WorkerRunning());
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, 1);
}

// The worker already waits inside a call to the window when the window stops it (a message box
// on its way): the stop serves that call (dropping it) while it waits, instead of joining a
// worker that waits for it.
TEST(DialogQuarnelBase, StopServesTheCallTheWorkerAlreadyWaitsIn) {
    HookDialog dialog;
    std::atomic<pid_t> workerTid{0};
    std::atomic<bool> calling{false};
    std::atomic<int> answered{0};
    dialog.action = [&](HookDialog& d) {
        workerTid = static_cast<pid_t>(::gettid());
        calling = true;
        d.RunOnGui([&] { ++answered; }, true);
    };
    ASSERT_TRUE(dialog.StartWorker());
    // No event served meanwhile: the call stays queued and the worker asleep on it.
    auto state = [&] {
        std::ifstream stat("/proc/self/task/" + std::to_string(workerTid.load()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(calling && state() == 'S') && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(state(), 'S');
    EXPECT_TRUE(dialog.StopWorker(true));
    EXPECT_FALSE(dialog.WorkerRunning());
    EXPECT_EQ(answered, 0);
}

TEST(CEditEx, ControlAAndDoubleClickSelectTheWholeText) {
    const QString text = "ssr://first second third";
    CEditEx line;
    line.setText(text);
    line.resize(200, 24);
    line.show();
    QTest::keyClick(&line, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(line.selectedText(), text);
    line.deselect();
    QTest::mouseDClick(&line, Qt::LeftButton, {}, QPoint(5, 12));
    EXPECT_EQ(line.selectedText(), text);

    CEditExMultiLine multi;
    multi.setPlainText("ss://one two\nssr://three");
    multi.resize(200, 80);
    multi.show();
    QTest::keyClick(&multi, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(multi.textCursor().selectedText(), QString("ss://one two") + QChar(0x2029) + "ssr://three");
    QTextCursor cursor = multi.textCursor();
    cursor.clearSelection();
    multi.setTextCursor(cursor);
    QTest::mouseDClick(multi.viewport(), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(multi.textCursor().selectedText(), QString("ss://one two") + QChar(0x2029) + "ssr://three");
}

}  // namespace
