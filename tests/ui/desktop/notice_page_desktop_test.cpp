// The notice page's window under a window manager: the page program (as the desktop user) keeps
// its window right above the main window's area, whichever window the user raises, below other
// programs raised over the main window, and minimised with the main window.
#include "ui/web_page_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_environment.h"
#include "support/child.h"
#include "support/desktop_session.h"
#include "support/env_guard.h"
#include "support/peers.h"
#include "ui_wait.h"
#include "webpage/page_test_support.h"

namespace {

using uitest::WaitUntil;

std::string Tool(const std::vector<std::string>& argv) {
    std::string out;
    testsupport::RunProgram(argv, {}, "", 15000, &out);
    return out;
}

// Where a window is in the window manager's stacking order (bottom 0), -1 when not there.
int StackIndex(unsigned long window) {
    const std::vector<unsigned long> order = uidesktop::Desktop().Stacking();
    const auto at = std::find(order.begin(), order.end(), window);
    return at == order.end() ? -1 : static_cast<int>(at - order.begin());
}

// The window the window manager manages among those xdotool finds by `how` ("--pid" and a pid,
// "--class" and a class), 0 while there is none.
unsigned long ManagedWindow(const std::string& how, const std::string& what) {
    std::istringstream ids(Tool({testsupport::FindProgram("xdotool"), "search", how, what}));
    for (unsigned long id = 0; ids >> id;)
        if (StackIndex(id) >= 0) return id;
    return 0;
}

bool Viewable(unsigned long window) {
    return Tool({testsupport::FindProgram("xwininfo"), "-id", std::to_string(window)}).find("IsViewable") !=
           std::string::npos;
}

void Activate(unsigned long window) {
    Tool({testsupport::FindProgram("xdotool"), "windowactivate", "--sync", std::to_string(window)});
}

// Runs the event loop until the condition holds, as the page program's messages need it.
template <typename F>
bool Eventually(F condition, int timeoutMs = 15000) {
    return WaitUntil(condition, timeoutMs);
}

TEST(NoticePageOnADesktop, StaysRightAboveTheMainWindowAndGoesWithIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    testsupport::EnvGuard env;
    env.Set("PKEXEC_UID", nullptr);
    env.Set("SUDO_UID", "65534");  // nobody is the desktop user
    CWebPageProcess::SetProgramForTest(std::string(ZORVANE_BUILD_DIR) + "/ostrel-page");
    pagetest::PageServer server;
    server.Set("/gonggao2", {"<html><body style='background:#2050a0'>notice</body></html>"});

    QWidget main;
    main.setWindowTitle("Main window stand-in");
    auto* area = new QLabel(&main);
    main.resize(400, 300);
    area->setGeometry(10, 20, 380, 120);
    area->hide();
    main.show();
    ASSERT_TRUE(Eventually([&] { return StackIndex(main.winId()) >= 0; })) << "the main window was not mapped";

    CWebPageProcess page;
    bool loaded = false;
    QObject::connect(&page, &CWebPageProcess::pageLoaded, [&loaded](bool ok) { loaded = loaded || ok; });
    ASSERT_EQ(page.Start(QString::fromStdString(server.Origin() + "/gonggao2"), "Loading", area),
              CWebPageProcess::StartResult::kStarted);
    ASSERT_TRUE(Eventually([&] { return loaded; }, 60000)) << "the page did not load";
    unsigned long notice = 0;
    ASSERT_TRUE(Eventually([&] { return (notice = ManagedWindow("--pid", std::to_string(page.Pid()))) != 0; }))
        << "the page's window was not mapped";

    // A transient of the main window, over its area.
    const std::string transientFor =
        Tool({testsupport::FindProgram("xprop"), "-id", std::to_string(notice), "WM_TRANSIENT_FOR"});
    std::ostringstream mainId;
    mainId << "0x" << std::hex << main.winId();
    EXPECT_NE(transientFor.find(mainId.str()), std::string::npos) << transientFor;
    EXPECT_GT(StackIndex(notice), StackIndex(main.winId()));

    // Another program over the main window covers the page too.
    testsupport::ChildProcess other;
    const QPoint at = main.mapToGlobal(QPoint(0, 0));
    ASSERT_TRUE(other.Start({testsupport::FindProgram("xmessage"), "-geometry",
                             "420x320+" + std::to_string(at.x()) + "+" + std::to_string(at.y()), "another program"}));
    unsigned long otherWindow = 0;
    ASSERT_TRUE(Eventually([&] { return (otherWindow = ManagedWindow("--class", "Xmessage")) != 0; }));
    Activate(otherWindow);
    EXPECT_TRUE(Eventually([&] { return StackIndex(otherWindow) > StackIndex(notice); }))
        << "the page floats above another program";

    // The user brings the main window back: the page comes with it.
    Activate(main.winId());
    EXPECT_TRUE(Eventually([&] { return StackIndex(main.winId()) > StackIndex(otherWindow); }));
    EXPECT_TRUE(Eventually([&] { return StackIndex(notice) > StackIndex(main.winId()); }))
        << "the page sank below the main window";

    // Minimised and restored together.
    main.showMinimized();
    EXPECT_TRUE(Eventually([&] { return !Viewable(notice); })) << "the page stays on screen";
    main.showNormal();
    Activate(main.winId());
    EXPECT_TRUE(Eventually([&] { return Viewable(notice) && StackIndex(notice) > StackIndex(main.winId()); }));

    page.Close();
    CWebPageProcess::SetProgramForTest("");
}

}  // namespace
