// The three pop-up menus of the client (tray, add node, main), built on the fly with small images
// and deleted after use.  The chosen item reaches its window as a command id.
#pragma once

#include <QImage>
#include <QList>
#include <QMenu>
#include <QPoint>

class QWidget;

// Whoever carries out the commands (the main window).
class MenuCommandTarget {
public:
    virtual ~MenuCommandTarget() = default;
    virtual void OnCommand(int commandId) = 0;
};

enum MenuItemFlags : unsigned {
    kMenuString = 0x0,
    kMenuGrayed = 0x1,
    kMenuDisabled = 0x2,
};

enum MenuCommand : int {
    ID_EXIT = 3024,
    ID_SHOW_MAIN_WINDOW = 3026,
    ID_SETTINGS = 3030,
    ID_SHOW_LOGS = 3527,
    ID_ROUTE_MANAGEMENT = 3529,
    ID_ADD_SOCKS_PROXY = 3531,
    ID_ADD_SSR_PROXY = 3532,
    ID_BATCH_ADD_FROM_LINK = 3533,
    ID_EVENTS_MANAGEMENT = 3538,
};

// The owner-drawn menu of the platform: a QMenu whose items carry their command id.
class BCMenu : public QMenu {
    Q_OBJECT

public:
    explicit BCMenu(QWidget* parent = nullptr);
    // The item with that command id, null when none.
    QAction* ItemOf(int commandId) const;
    static int CommandOf(const QAction* action);
    // Both drawing styles (themed and classic); 1 is the flat style.
    static void SetDrawModes(int themed, int classic);
    static int DrawMode();
};

// The process-wide 16 x 16 image list from bitmap 153, white transparent; built on the first call.
void InitMenuImageList();
// Null before InitMenuImageList, or when the bitmap was missing.
const QList<QImage>* MenuImageList();
// How many times the list has been built.
int MenuImageListBuildsForTest();
void ResetMenuImageListForTest();

void SetMenuDrawMode(int mode);
BCMenu* CreatePopupBCMenu();
// An item with the UTF-8 text (through Gettext); an image index of -1 or no list: no image.
void AppendBCMenuItem(BCMenu* menu, unsigned flags, int commandId, const char* utf8Text, const QList<QImage>* imageList,
                      int imageIndex);
// Brings the main window to the front and shows the menu at the point; returns the chosen
// command with returnCommand, else hands it to the target and returns 0.
int TrackBCMenu(BCMenu* menu, const QPoint& at, QWidget* mainWindow, MenuCommandTarget* target, bool returnCommand);
// The same without waiting for the choice: the menu shows and this returns; a choice reaches the
// target later from the event loop, once the menu has closed, while the main window lives.  The
// menu deletes itself once closed (or with the main window).
void PopupBCMenu(BCMenu* menu, const QPoint& at, QWidget* mainWindow, MenuCommandTarget* target);

// connectionState: the application's (1 connecting, 3 connected); ready: the main window's flag.
BCMenu* BuildTrayMenu(int connectionState, bool ready);
BCMenu* BuildAddProxyMenu();
BCMenu* BuildMainMenu(int connectionState, bool ready);
// The three menus pop up without waiting (the tray host's click is answered at once).  The tray's
// one at a time: a second right click replaces the open menu.  The tray's menu is the tray's, not
// the main window's: it leaves the main window where it is and, where a window of the program
// had the keys, holds them itself until it closes, so it stays whatever the windows do meanwhile.
void ShowTrayMenu(MenuCommandTarget* target, QWidget* mainWindow, const QPoint& at, int connectionState, bool ready);
void ShowAddProxyMenu(MenuCommandTarget* target, QWidget* mainWindow, const QPoint& at);
void ShowMainMenu(MenuCommandTarget* target, QWidget* mainWindow, const QPoint& at, int connectionState, bool ready);
