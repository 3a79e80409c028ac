// The provider's main window as laid out: every control inside the window, and no empty band
// across it; the notice page's place is there only while a page shows in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "empty_band.h"
#include "main_window_stage.h"
#include "support/env_guard.h"
#include "support/tempdir.h"
#include "tray_recorder.h"
#include "ui/dialog_quarnel_base.h"

namespace {

using uitest::LargestEmptyBand;
using uitest::MainWindowStage;
using uitest::WaitUntil;

TEST(MainWindowLayout, NoEmptyBandsAndTheNoticePagesPlaceOnlyWhileItShows) {
    for (bool page : {false, true}) {
        SCOPED_TRACE(page ? "a notice page shows" : "no notice page");
        testsupport::EnvGuard env;
        testsupport::TempDir pageFolder;
        MainWindowStage stage;
        auto tray = std::make_shared<uitest::TrayLog>();
        stage.makeTray = [tray] { return std::make_unique<uitest::TrayRecorder>(tray); };
        if (page) {
            // A stand-in page program that nobody, the desktop user, may run.
            if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
            ::chmod(pageFolder.path().c_str(), 0777);
            std::filesystem::copy_file(std::string(ZORVANE_TEST_HELPER_DIR) + "/fake_page_program",
                                       pageFolder / "page");
            ::chmod((pageFolder / "page").c_str(), 0755);
            env.Set("PKEXEC_UID", nullptr);
            env.Set("SUDO_UID", "65534");
            CWebPageProcess::SetProgramForTest(pageFolder / "page");
        }
        ASSERT_TRUE(stage.Open());
        CAgentDialogVelko& window = *stage.window;
        EXPECT_EQ(window.NoticeShown(), page);
        std::vector<QRect> covered;
        for (QWidget* control : window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            bool isControl = false;
            control->objectName().toInt(&isControl);
            if (!control->isVisible() || !isControl) continue;
            EXPECT_TRUE(window.contentsRect().contains(control->geometry())) << control->objectName().toStdString();
            covered.push_back(control->geometry());
        }
        QWidget* place = FindControl<QWidget>(&window, 1130);
        if (page) {
            EXPECT_EQ(place->height(), CAgentDialogVelko::kNoticeHeight);
            covered.push_back(place->geometry());  // the page's window lies over it
        }
        EXPECT_LE(LargestEmptyBand(window, covered), 24);
    }
}

}  // namespace
