#include "ui/message_boxes.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "ui/loading_dialogs.h"
#include "ui_wait.h"

namespace {

using uitest::WaitUntil;

QMessageBox* OpenBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

// A box asked for from a worker, as the GUI-free layers ask: clicked, or ended by the program.
struct BoxCase {
    unsigned type;
    QMessageBox::StandardButton click;  // NoButton: ended without a click
    int answer;
};

class QtMessageBoxAnswers : public ::testing::TestWithParam<BoxCase> {};

TEST_P(QtMessageBoxAnswers, FromAWorker) {
    const BoxCase c = GetParam();
    QtMessageBoxHandler handler;
    std::atomic<int> answer{-1};
    QString text;
    bool ended = false;
    // The box runs its own loop: it is answered from there.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QMessageBox* box = OpenBox();
        if (box == nullptr) return;
        poll.stop();
        text = box->text();
        if (c.click != QMessageBox::NoButton) box->button(c.click)->click();
        else CloseModalWindowsThen(qApp, [&] { ended = true; });
    });
    poll.start(5);
    std::thread worker([&] { answer = handler.Show("Zorvane", "Go on?", c.type); });
    EXPECT_TRUE(WaitUntil([&] { return answer.load() != -1; }, 10000));
    worker.join();
    EXPECT_EQ(text, "Go on?");
    EXPECT_EQ(answer.load(), c.answer);
    if (c.click == QMessageBox::NoButton) {
        EXPECT_TRUE(WaitUntil([&] { return ended; }, 10000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QtMessageBoxAnswers,
    ::testing::Values(BoxCase{MB_OK, QMessageBox::Ok, IDOK}, BoxCase{MB_OKCANCEL, QMessageBox::Ok, IDOK},
                      BoxCase{MB_OKCANCEL, QMessageBox::Cancel, IDCANCEL}, BoxCase{MB_YESNO, QMessageBox::Yes, IDYES},
                      BoxCase{MB_YESNO, QMessageBox::No, IDNO}, BoxCase{MB_OK, QMessageBox::NoButton, IDOK},
                      // Ended by the program: never a consent.
                      BoxCase{MB_OKCANCEL, QMessageBox::NoButton, IDCANCEL},
                      BoxCase{MB_YESNO, QMessageBox::NoButton, IDNO}));

// An exit requested while a dialog runs and a worker's question is open over it: both are ended,
// and the exit runs only once their loops have returned and the worker has its answer, so an exit
// that waits for the worker cannot wait inside the box the worker waits on.
TEST(CloseModalWindowsThen, RunsOnlyOnceTheNestedLoopsHaveReturned) {
    QtMessageBoxHandler handler;
    std::atomic<int> answer{-1};
    std::thread worker;
    bool dialogReturned = false;
    bool ran = false, sawDialogReturned = false;
    int sawAnswer = -1;
    QObject context;

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!worker.joinable() && qobject_cast<QDialog*>(modal) && !OpenBox())
            worker = std::thread([&] { answer = handler.Show("Zorvane", "Connect now?", MB_YESNO); });
        if (OpenBox() && poll.isActive()) {
            poll.stop();
            CloseModalWindowsThen(&context, [&] {
                ran = true;
                sawDialogReturned = dialogReturned;
                // Waited for as the exit waits for its worker.
                WaitUntil([&] { return answer.load() != -1; }, 10000);
                sawAnswer = answer.load();
            });
        }
    });
    poll.start(5);
    // Should the request leave a window open, the test still ends, and fails.
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
    });
    rescue.start(testsupport::Scaled(std::chrono::milliseconds(15000)));
    QTimer::singleShot(0, [&] {
        QDialog dialog;
        dialog.exec();
        dialogReturned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return ran && dialogReturned; }, 30000));
    if (worker.joinable()) worker.join();
    EXPECT_TRUE(sawDialogReturned) << "the exit ran inside the dialog's loop";
    EXPECT_EQ(sawAnswer, IDNO);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A window that only its job ends is waited for, not forced.
TEST(CloseModalWindowsThen, WaitsForAWindowThatOnlyItsJobEnds) {
    std::atomic<bool> release{false};
    bool ran = false, jobWasDone = false;
    CDialogAsyncDoing* shown = nullptr;
    QObject context;
    QTimer::singleShot(0, [&] {
        CDialogAsyncDoing dialog;
        shown = &dialog;
        dialog.SetJob(
            [&](void*) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!release && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 1;
            },
            nullptr);
        dialog.exec();
        shown = nullptr;
    });
    // Asked from the window's own loop, once it runs.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget() == nullptr) return;
        poll.stop();
        CloseModalWindowsThen(&context, [&] {
            ran = true;
            jobWasDone = shown == nullptr;
        });
        // Several retries pass while the job holds the window.
        QTimer::singleShot(4 * kModalCloseRetryMs, [&] {
            EXPECT_FALSE(ran);
            release = true;
        });
    });
    poll.start(5);
    EXPECT_TRUE(WaitUntil([&] { return ran; }, 20000));
    EXPECT_TRUE(jobWasDone);
}

// Gone with its context, the request calls nothing.
TEST(CloseModalWindowsThen, NothingRunsOnceTheContextIsGone) {
    bool ran = false;
    bool returned = false;
    auto context = std::make_unique<QObject>();
    QTimer::singleShot(0, [&] {
        QDialog dialog;
        QTimer::singleShot(0, &dialog, [&] {
            CloseModalWindowsThen(context.get(), [&] { ran = true; });
            context.reset();
        });
        dialog.exec();
        returned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return returned; }, 10000));
    // Longer than one retry.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kModalCloseRetryMs);
    WaitUntil([&] { return std::chrono::steady_clock::now() >= until; }, 10000);
    EXPECT_FALSE(ran);
}

}  // namespace
