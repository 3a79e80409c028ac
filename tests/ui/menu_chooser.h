// Chooses an item of the next menu that pops up, as a user does it with the keys: Down until the
// item is the active one, then Return.  An item the keys cannot reach (greyed) is not chosen: Esc
// closes the menu instead.  It looks from whatever event loop runs (a dialog's or a box's too).
#pragma once

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>

#include "ui/menus.h"

namespace uitest {

class MenuChooser {
public:
    explicit MenuChooser(int command) : command_(command) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
        timer_.start(1);
    }

    // A menu was seen and the keys were given.
    bool done() const { return !timer_.isActive(); }
    // The item was reached and Return pressed on it.
    bool chose() const { return chose_; }
    // The menu chosen from, null once it has been deleted.
    const QPointer<BCMenu>& menu() const { return menu_; }
    // Runs when the menu is seen on the screen, before any key.
    std::function<void(BCMenu&)> onShown;
    // Runs right after the keys, before the event loop has had its turn.
    std::function<void()> afterKeys;

private:
    void Look() {
        auto* menu = qobject_cast<BCMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible()) return;
        timer_.stop();
        menu_ = menu;
        if (onShown) onShown(*menu);
        QAction* item = menu->ItemOf(command_);
        for (qsizetype i = 0; i <= menu->actions().size() && menu->activeAction() != item; ++i)
            QTest::keyClick(menu, Qt::Key_Down);
        chose_ = item && menu->activeAction() == item;
        QTest::keyClick(menu, chose_ ? Qt::Key_Return : Qt::Key_Escape);
        if (afterKeys) afterKeys();
    }

    int command_;
    bool chose_ = false;
    QPointer<BCMenu> menu_;
    QTimer timer_;
};

}  // namespace uitest
