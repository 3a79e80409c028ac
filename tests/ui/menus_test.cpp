#include "ui/menus.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "menu_chooser.h"
#include "ui_wait.h"

namespace {

std::vector<int> Commands(const BCMenu& menu) {
    std::vector<int> out;
    for (const QAction* action : menu.actions()) out.push_back(BCMenu::CommandOf(action));
    return out;
}

std::set<int> Disabled(const BCMenu& menu) {
    std::set<int> out;
    for (const QAction* action : menu.actions())
        if (!action->isEnabled()) out.insert(BCMenu::CommandOf(action));
    return out;
}

TEST(Menus, GreyedItemsFollowTheConnectionAndTheReadyFlag) {
    struct Case {
        int state;  // 0 idle, 1 connecting, 2 disconnecting, 3 connected
        bool ready;
        std::set<int> trayDisabled;
        std::set<int> mainDisabled;
    };
    const Case cases[] = {
        {0, true, {}, {}},
        {0, false, {ID_SETTINGS, ID_EXIT}, {ID_SETTINGS, ID_ROUTE_MANAGEMENT, ID_EXIT}},
        {1, true, {ID_SETTINGS}, {ID_SETTINGS, ID_ROUTE_MANAGEMENT}},
        {2, true, {}, {}},
        {3, true, {ID_SETTINGS}, {ID_SETTINGS, ID_ROUTE_MANAGEMENT}},
        {3, false, {ID_SETTINGS, ID_EXIT}, {ID_SETTINGS, ID_ROUTE_MANAGEMENT, ID_EXIT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " ready " << c.ready);
        std::unique_ptr<BCMenu> tray(BuildTrayMenu(c.state, c.ready));
        EXPECT_EQ(Commands(*tray), (std::vector<int>{ID_SHOW_MAIN_WINDOW, ID_SETTINGS, ID_EVENTS_MANAGEMENT, ID_EXIT}));
        EXPECT_EQ(Disabled(*tray), c.trayDisabled);
        std::unique_ptr<BCMenu> main(BuildMainMenu(c.state, c.ready));
        EXPECT_EQ(Commands(*main),
                  (std::vector<int>{ID_SETTINGS, ID_ROUTE_MANAGEMENT, ID_EVENTS_MANAGEMENT, ID_SHOW_LOGS, ID_EXIT}));
        EXPECT_EQ(Disabled(*main), c.mainDisabled);
    }
    std::unique_ptr<BCMenu> add(BuildAddProxyMenu());
    EXPECT_EQ(Commands(*add), (std::vector<int>{ID_ADD_SOCKS_PROXY, ID_ADD_SSR_PROXY, ID_BATCH_ADD_FROM_LINK}));
    EXPECT_TRUE(Disabled(*add).empty());
    EXPECT_EQ(add->ItemOf(ID_ADD_SSR_PROXY)->text(), "Add SS/SSR proxy...");
}

// A window's command handler as the main window's: a command may run a dialog's own loop.  Each
// command records whether the menu it came from had finished its signal by then.
class Recorder : public MenuCommandTarget {
public:
    void OnCommand(int id) override {
        commands.push_back(id);
        inMenuSignal.push_back(menuSignalRunning);
        QDialog dialog;
        QTimer::singleShot(0, &dialog, &QDialog::reject);
        dialog.exec();
    }
    std::vector<int> commands;
    std::vector<bool> inMenuSignal;
    bool menuSignalRunning = false;
};

// Chooses the item with the keys in the menu that `show` pops up; waits until the menu is gone.
// The recorder learns when the menu's signal has run to its end (a slot of the test's connected
// after the menu's own).
void ChooseFrom(Recorder& window, int command, const std::function<void()>& show, QPoint* shownAt = nullptr) {
    uitest::MenuChooser chooser(command);
    chooser.onShown = [&](BCMenu& menu) {
        if (shownAt) *shownAt = menu.pos();
        QObject::connect(&menu, &QMenu::triggered, [&window] { window.menuSignalRunning = false; });
        window.menuSignalRunning = true;
    };
    show();
    EXPECT_TRUE(uitest::WaitUntil([&] { return chooser.done() && chooser.menu().isNull(); }))
        << "the menu was not shown, or not deleted once closed";
    window.menuSignalRunning = false;
}

// The chosen item reaches the window as its command once the menu is done, from the event loop: a
// command that runs a dialog's loop (which deletes the closed menu) never runs inside the menu's
// own signal.  A greyed item cannot be chosen; a menu closed with Esc sends nothing.
TEST(Menus, TheChosenItemReachesTheWindowOnceTheMenuIsDone) {
    Recorder window;
    QPoint shownAt;
    ChooseFrom(
        window, ID_EXIT, [&] { ShowTrayMenu(&window, nullptr, QPoint(40, 50), 0, true); }, &shownAt);
    EXPECT_EQ(shownAt, QPoint(40, 50));
    ChooseFrom(window, ID_SETTINGS, [&] { ShowTrayMenu(&window, nullptr, QPoint(3, 4), 0, true); });
    ChooseFrom(window, ID_BATCH_ADD_FROM_LINK, [&] { ShowAddProxyMenu(&window, nullptr, QPoint(1, 2)); });
    ChooseFrom(window, ID_SHOW_LOGS, [&] { ShowMainMenu(&window, nullptr, QPoint(3, 4), 3, true); });
    // Greyed while connected.
    ChooseFrom(window, ID_SETTINGS, [&] { ShowMainMenu(&window, nullptr, QPoint(3, 4), 3, true); });
    ChooseFrom(window, 0, [&] { ShowTrayMenu(&window, nullptr, QPoint(3, 4), 0, true); });
    EXPECT_EQ(window.commands, (std::vector<int>{ID_EXIT, ID_SETTINGS, ID_BATCH_ADD_FROM_LINK, ID_SHOW_LOGS}));
    EXPECT_EQ(window.inMenuSignal, std::vector<bool>(window.commands.size(), false));
}

// A choice whose main window goes before the event loop hands it on is dropped with the window.
TEST(Menus, AChoiceIsDroppedWithTheMainWindow) {
    Recorder target;
    auto mainWindow = std::make_unique<QWidget>();
    uitest::MenuChooser chooser(ID_SHOW_LOGS);
    chooser.afterKeys = [&] { mainWindow.reset(); };
    ShowMainMenu(&target, mainWindow.get(), QPoint(3, 4), 0, true);
    ASSERT_TRUE(uitest::WaitUntil([&] { return chooser.done() && chooser.menu().isNull(); }));
    EXPECT_TRUE(chooser.chose());
    EXPECT_EQ(mainWindow, nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(target.commands.empty());
}

// The chosen command returned instead of sent.
TEST(Menus, TrackReturnsTheChosenCommandWhenAsked) {
    Recorder window;
    std::unique_ptr<BCMenu> menu(BuildMainMenu(0, true));
    uitest::MenuChooser chooser(ID_ROUTE_MANAGEMENT);
    EXPECT_EQ(TrackBCMenu(menu.get(), QPoint(), nullptr, &window, true), ID_ROUTE_MANAGEMENT);
    EXPECT_TRUE(window.commands.empty());
    uitest::MenuChooser again(ID_EVENTS_MANAGEMENT);
    EXPECT_EQ(TrackBCMenu(menu.get(), QPoint(), nullptr, &window, false), 0);
    EXPECT_EQ(window.commands, std::vector<int>{ID_EVENTS_MANAGEMENT});
}

TEST(Menus, ImageListIsBuiltOnce) {
    ResetMenuImageListForTest();
    InitMenuImageList();
    InitMenuImageList();
    EXPECT_EQ(MenuImageListBuildsForTest(), 1);
    ResetMenuImageListForTest();
}

}  // namespace
