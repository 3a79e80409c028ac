#include "ui/loading_dialogs.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "connect/proxy_mode.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "support/tempdir.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/picture_ex.h"
#include "ui_wait.h"

namespace {

using uitest::WaitUntil;

TEST(CDialogAsyncDoing, InstantJobClosesAtTheNextPoll) {
    CDialogAsyncDoing dialog;
    int seen = 0;
    dialog.SetJob([](void* data) { return *static_cast<int*>(data) + 1; }, &seen);
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(dialog.JobDone());
    EXPECT_EQ(dialog.JobResult(), 1);
    EXPECT_EQ(dialog.windowTitle(), "Loading...");
    QPushButton* iKnow = FindControl<QPushButton>(&dialog, 1151);
    ASSERT_NE(iKnow, nullptr);
    EXPECT_FALSE(iKnow->isEnabled());
    EXPECT_TRUE(iKnow->isHidden());
    EXPECT_EQ(iKnow->text(), "I Know");
}

// The window stays while the job runs, whatever the user presses; the job's texts reach it.
TEST(CDialogAsyncDoing, OnlyTheJobEndsTheWindow) {
    CDialogAsyncDoing dialog;
    std::atomic<bool> release{false};
    dialog.SetJob(
        [&](void*) {
            dialog.SetText("step one");
            dialog.SetCaption("Working");
            // Let go by the test, or after a deadline so a failing test still ends.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!release && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 7;
        },
        nullptr);
    bool stayed = false;
    // Checked from the dialog's own loop once the job's texts have arrived.
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        auto* label = FindControl<QLabel>(&dialog, 1131);
        if (!dialog.isVisible() || label->text() != "step one" || dialog.windowTitle() != "Working") return;
        check.stop();
        for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&dialog, key);
        dialog.close();
        // Each of these would have hidden the window at once.
        stayed = dialog.isVisible() && !dialog.JobDone();
        release = true;
    });
    check.start(5);
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(stayed);
    EXPECT_EQ(dialog.JobResult(), 7);
}

// What a user sees while the job runs: the spinner, at its own size inside the window, painted (not
// blank) and turning.
TEST(CDialogAsyncDoing, TheAnimationShowsWhileTheJobRuns) {
    const std::wstring saved = GetAppDir();
    SetAppDir(Utf8ToWide(ZORVANE_BUILD_DIR));  // its artwork
    CDialogAsyncDoing dialog;
    std::atomic<bool> release{false};
    dialog.SetJob(uitest::JobHeldUntil(release), nullptr);
    CPictureEx* picture = FindControl<CPictureEx>(&dialog, 1129);
    ASSERT_NE(picture, nullptr);
    QRect place;
    QImage first;
    int firstFrame = -1;
    bool turned = false;
    auto shot = [&] { return dialog.grab(picture->geometry()).toImage(); };
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (!dialog.isVisible() || !picture->IsPlaying()) return;
        if (firstFrame < 0) {
            place = picture->geometry();
            first = shot();
            firstFrame = picture->GetCurrentFrame();
            return;
        }
        if (picture->GetCurrentFrame() == firstFrame) return;
        turned = shot() != first;
        check.stop();
        release = true;
    });
    check.start(5);
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    SetAppDir(saved);
    EXPECT_EQ(place.size(), QSize(32, 32));
    EXPECT_TRUE(dialog.rect().contains(place)) << place.x() << "," << place.y();
    std::set<QRgb> colours;
    for (int y = 0; y < first.height(); ++y)
        for (int x = 0; x < first.width(); ++x) colours.insert(first.pixel(x, y));
    EXPECT_GE(colours.size(), 3u) << "the spinner's place is blank";
    EXPECT_TRUE(turned) << "the spinner does not turn";
}

class DataLoadedReceiver : public QWidget {
public:
    bool event(QEvent* e) override {
        if (e->type() == kDataLoadedEvent) {
            ++received;
            return true;
        }
        return QWidget::event(e);
    }
    int received = 0;
};

TEST(CDialogLoadDatas, LoadsTheRuleFilesThenTellsTheMainWindow) {
    testsupport::TempDir dir;
    const std::wstring saved = GetAppDir();
    SetAppDir(Utf8ToWide(dir.path()));
    std::filesystem::create_directories(dir / "rules");
    testsupport::WriteTextFile(dir / "rules/office.rules", "#Office,办公,0,0,1,0\n10.1.0.0/16\n");
    CProxyModeMgr::ReleaseInstance();
    const int builtIn = CProxyModeMgr::GetInstance()->GetModeCount();

    // No main window yet: nothing to load for.
    {
        SetAppMainWindow(nullptr);
        CDialogLoadDatas loader;
        EXPECT_EQ(loader.Flags(), 0x3F);
        EXPECT_EQ(loader.exec(), QDialog::Accepted);
        EXPECT_EQ(CProxyModeMgr::GetInstance()->GetModeCount(), builtIn);
    }

    DataLoadedReceiver main;
    SetAppMainWindow(&main);
    {
        CDialogLoadDatas loader;
        EXPECT_EQ(loader.exec(), QDialog::Accepted);
        EXPECT_EQ(loader.windowTitle(), "Loading datas, please wait a second...");
        EXPECT_EQ(FindControl<QLabel>(&loader, 1131)->text(), "Loading proxy mode rules...");
    }
    EXPECT_EQ(CProxyModeMgr::GetInstance()->GetModeCount(), builtIn + 1);
    ASSERT_TRUE(WaitUntil([&] { return main.received == 1; }));

    // Only the event.
    {
        CDialogLoadDatas loader;
        loader.SetFlags(CDialogLoadDatas::kPostDataLoaded);
        EXPECT_EQ(loader.exec(), QDialog::Accepted);
        EXPECT_EQ(FindControl<QLabel>(&loader, 1131)->text(), "");
    }
    ASSERT_TRUE(WaitUntil([&] { return main.received == 2; }));

    SetAppMainWindow(nullptr);
    CProxyModeMgr::ReleaseInstance();
    SetAppDir(saved);
}

}  // namespace
