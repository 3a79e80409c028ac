// Moving the selection of a dialog's list as a user does: a click on a row, then keys; or keys
// alone once the list has the focus.  For the route and events dialogs' tests.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTableWidget>
#include <QTest>

#include <vector>

#include "ui_wait.h"

namespace uitest {

struct KeyMove {
    const char* name;
    int clicked;  // -1: no click, the list gets the focus as by Tab
    std::vector<Qt::Key> keys;
    int selected;  // the row shown selected afterwards, in a list of four rows
};

inline std::vector<KeyMove> KeyMovesInFourRows() {
    return {
        {"down twice", 0, {Qt::Key_Down, Qt::Key_Down}, 2},
        {"up", 3, {Qt::Key_Up}, 2},
        {"page up", 2, {Qt::Key_PageUp}, 0},
        {"page down", 1, {Qt::Key_PageDown}, 3},
        {"down, up, down", 1, {Qt::Key_Down, Qt::Key_Up, Qt::Key_Down}, 2},
        {"keys alone", -1, {Qt::Key_Down, Qt::Key_Down}, 2},
    };
}

inline QPoint ListRowPoint(const QTableWidget* list, int row) {
    return QPoint(10, list->rowViewportPosition(row) + list->rowHeight(row) / 2);
}

// A click on a row of the list; the dialog hears of it after the list.
inline void ClickListRow(QTableWidget* list, const QPoint& at, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(list->viewport(), button, {}, at);
    QCoreApplication::processEvents();
}

// Makes the move in the list of a shown dialog; the row shown selected is then the move's.
inline ::testing::AssertionResult MoveSelection(QWidget* dialog, QTableWidget* list, const KeyMove& move) {
    if (move.clicked >= 0) {
        ClickListRow(list, ListRowPoint(list, move.clicked));
    } else {
        dialog->activateWindow();
        list->setFocus(Qt::TabFocusReason);
        if (!WaitUntil([&] { return list->hasFocus(); })) return ::testing::AssertionFailure() << "no focus";
    }
    for (Qt::Key key : move.keys) QTest::keyClick(list, key);
    QCoreApplication::processEvents();
    const QList<QTableWidgetItem*> shown = list->selectedItems();
    if (shown.isEmpty()) return ::testing::AssertionFailure() << "nothing shown selected";
    if (shown.first()->row() != move.selected)
        return ::testing::AssertionFailure() << "row " << shown.first()->row() << " shown selected";
    return ::testing::AssertionSuccess();
}

}  // namespace uitest
