// CListSelectionMark: the selection mark of a report list (the route and events dialogs' lists):
// the row shown selected, however the selection got there (a click, the arrow keys, Page Up and
// Down, Home, End or code), so Delete always takes the row the user sees marked.  The list holds
// one selected row at a time.  A window that listens to the mark deletes it before its list.
#pragma once

#include <QItemSelectionModel>
#include <QObject>
#include <QPointer>

class QPoint;
class QTableWidget;

class CListSelectionMark : public QObject {
    Q_OBJECT

public:
    explicit CListSelectionMark(QTableWidget* list);

    // The marked row; -1 for none.
    int Row() const { return row_; }
    // A click at a point of the list's viewport, after the list has taken it: a click outside
    // any row clears the selection, and with it the mark.
    void ClickAt(const QPoint& viewportPoint);

signals:
    // The mark moved to another row, or to none (-1).
    void moved(int row);

private:
    void Follow();

    QTableWidget* list_;
    // Asked instead of the list: the list's model still sends news while the list is destroyed.
    QPointer<QItemSelectionModel> selection_;
    int row_ = -1;
};
