#include "ui/menus.h"

#include <gtest/gtest.h>

#include <QAction>

#include <memory>
#include <set>
#include <vector>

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

class Recorder : public MenuCommandTarget {
public:
    void OnCommand(int id) override { commands.push_back(id); }
    std::vector<int> commands;
};

TEST(Menus, TheChosenItemReachesTheWindowAsItsCommand) {
    Recorder window;
    QPoint shownAt;
    int chosen = ID_EXIT;
    SetMenuTrackHookForTest([&](BCMenu& menu, const QPoint& at) {
        shownAt = at;
        return menu.ItemOf(chosen);
    });
    ShowTrayMenu(&window, nullptr, QPoint(40, 50), 0, true);
    EXPECT_EQ(shownAt, QPoint(40, 50));
    chosen = ID_BATCH_ADD_FROM_LINK;
    ShowAddProxyMenu(&window, nullptr, QPoint(1, 2));
    chosen = ID_SHOW_LOGS;
    ShowMainMenu(&window, nullptr, QPoint(3, 4), 3, true);
    // A greyed item does nothing.
    chosen = ID_SETTINGS;
    ShowMainMenu(&window, nullptr, QPoint(3, 4), 3, true);
    chosen = 0;
    ShowTrayMenu(&window, nullptr, QPoint(3, 4), 0, true);
    EXPECT_EQ(window.commands, (std::vector<int>{ID_EXIT, ID_BATCH_ADD_FROM_LINK, ID_SHOW_LOGS}));

    // Returned instead of sent.
    std::unique_ptr<BCMenu> menu(BuildMainMenu(0, true));
    chosen = ID_ROUTE_MANAGEMENT;
    EXPECT_EQ(TrackBCMenu(menu.get(), QPoint(), nullptr, &window, true), ID_ROUTE_MANAGEMENT);
    EXPECT_EQ(window.commands.size(), 3u);
    SetMenuTrackHookForTest(nullptr);
}

TEST(Menus, ImageListIsBuiltOnce) {
    ResetMenuImageListForTest();
    InitMenuImageList();
    InitMenuImageList();
    EXPECT_EQ(MenuImageListBuildsForTest(), 1);
    ResetMenuImageListForTest();
}

}  // namespace
