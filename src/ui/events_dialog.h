// CDialogEventsMgr: lists, adds and deletes the events; every change is saved at once.  The rows
// hold copies of the events, never pointers into the list the connect worker fires from.
#pragma once

#include <vector>

#include "connect/events.h"
#include "ui/list_edit_dialog.h"

class CComboBoxRundiText;
class CSkinEdit;
class QLabel;

class CDialogEventsMgr : public CListEditDialog {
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

    void RefreshList() override;
    void OnAdd() override;
    void OnDelete() override;

    // The event a row shows, as it was when the list was filled.
    const EventItem* RowItem(int row) const;

    CComboBoxRundiText* eventCombo() const { return event_; }
    CComboBoxRundiText* actionCombo() const { return action_; }
    CSkinEdit* paramEdit() const { return param_; }
    QTableWidget* eventList() const { return list_; }

protected:
    // Title, texts, columns and the entry controls' choices.
    void InitControls() override;

private:
    CComboBoxRundiText* event_;
    CComboBoxRundiText* action_;
    CSkinEdit* param_;
    QLabel* group_;
    QLabel* eventLabel_;
    QLabel* actionLabel_;
    QLabel* paramLabel_;

    // Row by row, copies of what the list shows.
    std::vector<EventItem> rows_;
};
