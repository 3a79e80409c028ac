// CListEditDialog: what the route and events dialogs share.  Entry controls and Add above a
// report list whose selection mark Delete takes; every change is saved at once.  Clicks in the
// list are handled after the list has taken them, Enter does not close the dialog, and the
// dialog fills itself when first shown.
#pragma once

#include <QSize>

#include "ui/skin_dialog.h"

class CListSelectionMark;
class CSkinButton;
class QPoint;
class QTableWidget;

class CListEditDialog : public CSkinDialog {
    Q_OBJECT

public:
    ~CListEditDialog() override;

    // Texts, columns, entry controls, the list; once (showing the dialog does it when nobody did).
    void OnInitDialog();
    virtual void RefreshList() = 0;
    virtual void OnAdd() = 0;
    virtual void OnDelete() = 0;
    // A click (left or right) at a point of the list's viewport.
    void OnListClick(const QPoint& viewportPoint);
    // A double click on the list: nothing.
    void OnNotifyIgnore() {}

    // The row holding the selection mark (the row shown selected); -1 for none.
    int SelectionMark() const;

    CSkinButton* addButton() const { return add_; }
    CSkinButton* deleteButton() const { return delete_; }

protected:
    explicit CListEditDialog(QWidget* parent);

    // Add, the list and Delete, in that tab order, where the dialog's controls have come to them.
    void MakeListControls(int addId, int listId, int deleteId, int columns, QSize listSize);
    // The dialog's own part of OnInitDialog: title, texts, columns, the entry controls' choices.
    virtual void InitControls() = 0;
    // The mark moved to a row, or to none (-1): Delete is usable while a row is marked.
    virtual void OnMarkMoved(int row);

    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Enter does not close the dialog.
    void accept() override {}

    CSkinButton* add_ = nullptr;
    QTableWidget* list_ = nullptr;
    CSkinButton* delete_ = nullptr;
    CListSelectionMark* mark_ = nullptr;

private:
    bool initialised_ = false;
};
