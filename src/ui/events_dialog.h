// CDialogEventsMgr: lists, adds and deletes the events; every change is saved at once.  The rows
// hold copies of the events, never pointers into the list the connect worker fires from.
#pragma once

#include <vector>

#include "connect/events.h"
#include "ui/skin_dialog.h"

class CComboBoxRundiText;
class CListSelectionMark;
class CSkinButton;
class CSkinEdit;
class QLabel;
class QTableWidget;

class CDialogEventsMgr : public CSkinDialog {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 232;
    static constexpr int kEventComboId = 1190;
    static constexpr int kActionComboId = 1187;
    static constexpr int kParamEditId = 1114;
    static constexpr int kEventListId = 1193;
    static constexpr int kDeleteButtonId = 1058;
    static constexpr int kAddButtonId = 1192;
    static constexpr int kAddGroupId = 1188;
    static constexpr int kEventLabelId = 1189;
    static constexpr int kActionLabelId = 1186;
    static constexpr int kParamLabelId = 1191;

    explicit CDialogEventsMgr(QWidget* parent = nullptr);
    ~CDialogEventsMgr() override;

    // Texts, columns, combos, the list; once (showing the dialog does it when nobody did).
    void OnInitDialog();
    void RefreshList();
    void OnAdd();
    void OnDelete();
    // A click (left or right) at a point of the list's viewport.
    void OnListClick(const QPoint& viewportPoint);
    // A double click on the list: nothing.
    void OnNotifyIgnore() {}

    // The row holding the selection mark (the row shown selected); -1 for none.
    int SelectionMark() const;
    // The event a row shows, as it was when the list was filled.
    const EventItem* RowItem(int row) const;

    CComboBoxRundiText* eventCombo() const { return event_; }
    CComboBoxRundiText* actionCombo() const { return action_; }
    CSkinEdit* paramEdit() const { return param_; }
    QTableWidget* eventList() const { return list_; }
    CSkinButton* deleteButton() const { return delete_; }
    CSkinButton* addButton() const { return add_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Enter does not close the dialog.
    void accept() override {}

private:
    CComboBoxRundiText* event_;
    CComboBoxRundiText* action_;
    CSkinEdit* param_;
    QTableWidget* list_;
    CSkinButton* delete_;
    CSkinButton* add_;
    QLabel* group_;
    QLabel* eventLabel_;
    QLabel* actionLabel_;
    QLabel* paramLabel_;

    CListSelectionMark* mark_;

    bool initialised_ = false;
    // Row by row, copies of what the list shows.
    std::vector<EventItem> rows_;
};
