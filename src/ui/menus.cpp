#include "ui/menus.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <memory>

#include "foundation/language.h"
#include "ui/artwork.h"

namespace {

constexpr int kConnecting = 1;
constexpr int kConnected = 3;
constexpr int kMenuBitmapId = 153;

std::unique_ptr<QList<QImage>> g_imageList;
bool g_imageListTried = false;
int g_imageListBuilds = 0;
int g_drawModeThemed = 0;
int g_drawModeClassic = 0;
QPointer<BCMenu> g_trayMenu;
// The window that held the keys when the tray's menu took them.
QPointer<QWindow> g_trayKeysHolder;

struct Item {
    const char* text;
    int command;
    int image;
    // Greyed while connected or connecting / while the window is not ready.
    bool busyGreys;
    bool notReadyGreys;
};

BCMenu* Build(std::initializer_list<Item> items, int state, bool ready) {
    BCMenu* menu = CreatePopupBCMenu();
    if (!menu) return nullptr;
    const bool busy = state == kConnected || state == kConnecting;
    for (const Item& item : items) {
        const bool grey = (item.busyGreys && busy) || (item.notReadyGreys && !ready);
        AppendBCMenuItem(menu, grey ? (kMenuGrayed | kMenuDisabled) : kMenuString, item.command, item.text,
                         MenuImageList(), item.image);
    }
    return menu;
}

}  // namespace

BCMenu::BCMenu(QWidget* parent) : QMenu(parent) {
}

QAction* BCMenu::ItemOf(int commandId) const {
    for (QAction* action : actions())
        if (CommandOf(action) == commandId) return action;
    return nullptr;
}

int BCMenu::CommandOf(const QAction* action) {
    return action ? action->data().toInt() : 0;
}

void BCMenu::SetDrawModes(int themed, int classic) {
    g_drawModeThemed = themed;
    g_drawModeClassic = classic;
}

int BCMenu::DrawMode() {
    return g_drawModeClassic;
}

void InitMenuImageList() {
    if (g_imageListTried) return;
    g_imageListTried = true;
    ++g_imageListBuilds;
    const QImage strip = LoadArtworkImage(ArtworkKind::kBitmap, kMenuBitmapId);
    if (strip.isNull()) return;
    g_imageList = std::make_unique<QList<QImage>>(SplitImageStrip(strip, 0xFFFFFFFF));
}

const QList<QImage>* MenuImageList() {
    return g_imageList.get();
}

int MenuImageListBuildsForTest() {
    return g_imageListBuilds;
}

void ResetMenuImageListForTest() {
    g_imageList.reset();
    g_imageListTried = false;
    g_imageListBuilds = 0;
}

void SetMenuDrawMode(int mode) {
    BCMenu::SetDrawModes(mode, mode);
}

BCMenu* CreatePopupBCMenu() {
    return new BCMenu();
}

void AppendBCMenuItem(BCMenu* menu, unsigned flags, int commandId, const char* utf8Text, const QList<QImage>* imageList,
                      int imageIndex) {
    if (!menu) return;
    QAction* action = menu->addAction(QString::fromUtf8(Gettext(utf8Text)));
    action->setData(commandId);
    action->setObjectName(QString::number(commandId));
    action->setEnabled(!(flags & (kMenuGrayed | kMenuDisabled)));
    if (imageList && imageIndex >= 0 && imageIndex < imageList->size())
        action->setIcon(QIcon(QPixmap::fromImage(imageList->at(imageIndex))));
}

int TrackBCMenu(BCMenu* menu, const QPoint& at, QWidget* mainWindow, MenuCommandTarget* target, bool returnCommand) {
    if (!menu) return 0;
    // So the menu goes when the user clicks elsewhere.
    if (mainWindow && mainWindow->isVisible()) mainWindow->activateWindow();
    QAction* chosen = menu->exec(at);
    if (chosen && !chosen->isEnabled()) chosen = nullptr;
    const int command = BCMenu::CommandOf(chosen);
    if (returnCommand) return command;
    if (command && target) target->OnCommand(command);
    return 0;
}

namespace {

// PopupBCMenu; `foreground`: the main window is brought to the front first.
void Popup(BCMenu* menu, const QPoint& at, QWidget* mainWindow, MenuCommandTarget* target, bool foreground) {
    if (!menu) return;
    if (foreground && mainWindow && mainWindow->isVisible()) mainWindow->activateWindow();
    // The command runs once the menu is done with its signal, from the event loop: a command that
    // opens a dialog runs the dialog's loop, which would delete the closed menu under its own feet.
    const QPointer<QWidget> window(mainWindow);
    const bool owned = mainWindow != nullptr;
    QObject::connect(menu, &QMenu::triggered, menu, [target, window, owned](QAction* chosen) {
        const int command = chosen && chosen->isEnabled() ? BCMenu::CommandOf(chosen) : 0;
        if (!command || !target) return;
        QObject* context = owned ? static_cast<QObject*>(window.data()) : QCoreApplication::instance();
        // Dropped when the main window has gone meanwhile.
        if (context)
            QMetaObject::invokeMethod(
                context, [target, command] { target->OnCommand(command); }, Qt::QueuedConnection);
    });
    QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    if (mainWindow) {
        QPointer<BCMenu> guard(menu);
        QObject::connect(mainWindow, &QObject::destroyed, menu, [guard] { delete guard.data(); });
    }
    menu->popup(at);
}

// While it is open the tray's menu holds the keys itself where a window of the program held them:
// a window that goes away meanwhile (the main window hiding itself at "Connected", a dialog
// ending) then leaves the program in the foreground, and the program closes every open menu
// when it leaves the foreground.  Closed, the menu hands the keys back to that window when it is
// still shown.
void HoldKeysWhileOpen(BCMenu* menu) {
    if (!g_trayKeysHolder) return;
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] {
        // A menu that replaced this one keeps them.
        if (g_trayMenu != menu) return;
        QWindow* holder = g_trayKeysHolder;
        if (holder && holder->isVisible() && holder->isExposed()) holder->requestActivate();
    });
    // The program already counts the open menu as its active window, so the X server is asked
    // directly; the menu is mapped by now (no window manager stands between).
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (xcb_connection_t* connection = x11 ? x11->connection() : nullptr) {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(menu->winId()),
                            XCB_CURRENT_TIME);
        xcb_flush(connection);
    }
}

}  // namespace

void PopupBCMenu(BCMenu* menu, const QPoint& at, QWidget* mainWindow, MenuCommandTarget* target) {
    Popup(menu, at, mainWindow, target, true);
}

BCMenu* BuildTrayMenu(int state, bool ready) {
    return Build({{"Show main window...", ID_SHOW_MAIN_WINDOW, 2, false, false},
                  {"Settings...", ID_SETTINGS, 0, true, true},
                  {"Events management...", ID_EVENTS_MANAGEMENT, -1, false, false},
                  {"Exit", ID_EXIT, 4, false, true}},
                 state, ready);
}

BCMenu* BuildAddProxyMenu() {
    return Build({{"Add SOCKS Proxy...", ID_ADD_SOCKS_PROXY, -1, false, false},
                  {"Add SS/SSR proxy...", ID_ADD_SSR_PROXY, -1, false, false},
                  {"Batch Add SS/SSR proxy from link...", ID_BATCH_ADD_FROM_LINK, -1, false, false}},
                 0, true);
}

BCMenu* BuildMainMenu(int state, bool ready) {
    return Build({{"Settings...", ID_SETTINGS, 0, true, true},
                  {"Additional route management...", ID_ROUTE_MANAGEMENT, 5, true, true},
                  {"Events management...", ID_EVENTS_MANAGEMENT, -1, false, false},
                  {"Show logs...", ID_SHOW_LOGS, 3, false, false},
                  {"Exit", ID_EXIT, 4, false, true}},
                 state, ready);
}

void ShowTrayMenu(MenuCommandTarget* target, QWidget* mainWindow, const QPoint& at, int state, bool ready) {
    const QPointer<BCMenu> open = g_trayMenu;
    BCMenu* menu = BuildTrayMenu(state, ready);
    // An open menu hands the keys it holds on to the one that replaces it.
    if (!open || !open->isVisible()) g_trayKeysHolder = QGuiApplication::focusWindow();
    g_trayMenu = menu;
    if (open) open->close();
    if (!menu) return;
    // The tray's menu is the tray's: the main window stays where it is, whatever it does while
    // the menu is open.
    Popup(menu, at, mainWindow, target, false);
    HoldKeysWhileOpen(menu);
}

void ShowAddProxyMenu(MenuCommandTarget* target, QWidget* mainWindow, const QPoint& at) {
    PopupBCMenu(BuildAddProxyMenu(), at, mainWindow, target);
}

void ShowMainMenu(MenuCommandTarget* target, QWidget* mainWindow, const QPoint& at, int state, bool ready) {
    PopupBCMenu(BuildMainMenu(state, ready), at, mainWindow, target);
}
