#include "ui/events_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <string>

#include "foundation/language.h"
#include "foundation/text.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/group_combo.h"
#include "ui/skin_controls.h"

namespace {

QString Tr(const char* msgid) {
    return QString::fromUtf8(Gettext(msgid));
}

constexpr int kInitialEventType = kEventAfterDisconnect;
constexpr int kInitialActionType = kActionTerminateProcess;

}  // namespace

CDialogEventsMgr::CDialogEventsMgr(QWidget* parent) : CListEditDialog(parent) {
    group_ = MakeControl<QLabel>(this, kAddGroupId);
    eventLabel_ = MakeControl<QLabel>(this, kEventLabelId);
    event_ = MakeControl<CComboBoxRundiText>(this, kEventComboId);
    actionLabel_ = MakeControl<QLabel>(this, kActionLabelId);
    action_ = MakeControl<CComboBoxRundiText>(this, kActionComboId);
    paramLabel_ = MakeControl<QLabel>(this, kParamLabelId);
    param_ = MakeControl<CSkinEdit>(this, kParamEditId);
    MakeListControls(kAddButtonId, kEventListId, kDeleteButtonId, 3, QSize(520, 200));

    auto* form = new QGridLayout;
    form->addWidget(group_, 0, 0, 1, 2);
    form->addWidget(eventLabel_, 1, 0);
    form->addWidget(event_, 1, 1);
    form->addWidget(actionLabel_, 2, 0);
    form->addWidget(action_, 2, 1);
    form->addWidget(paramLabel_, 3, 0);
    form->addWidget(param_, 3, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(add_);
    buttons->addWidget(delete_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(list_);
}

void CDialogEventsMgr::InitControls() {
    setWindowTitle(Tr("Events management"));
    group_->setText(Tr("Add Events"));
    eventLabel_->setText(Tr("Event Type:"));
    actionLabel_->setText(Tr("Action Type:"));
    paramLabel_->setText(Tr("Action Param:"));
    list_->setHorizontalHeaderLabels({Tr("Event Type"), Tr("Action Type"), Tr("Action Param")});
    list_->setColumnWidth(0, 120);
    list_->setColumnWidth(1, 150);
    list_->setColumnWidth(2, list_->contentsRect().width() - 290);
    // The rows' ids are their indexes, so the selection index is the id.
    for (const EventTableRow* row = GetEventTypeTable(); row->id != -1; ++row)
        event_->AddItem(QString::fromStdWString(GetEventTypeName(row->id)), nullptr);
    event_->setCurrentIndex(kInitialEventType);
    for (const EventTableRow* row = GetActionTypeTable(); row->id != -1; ++row)
        action_->AddItem(QString::fromStdWString(GetActionTypeName(row->id)), nullptr);
    action_->setCurrentIndex(kInitialActionType);
}

void CDialogEventsMgr::RefreshList() {
    list_->setRowCount(0);
    rows_ = CEventMgr::GetInstance()->GetItems();
    for (const EventItem& item : rows_) {
        const int row = list_->rowCount();
        list_->insertRow(row);
        list_->setItem(row, 0, new QTableWidgetItem(QString::fromStdWString(GetEventTypeName(item.eventType))));
        list_->setItem(row, 1, new QTableWidgetItem(QString::fromStdWString(GetActionTypeName(item.actionType))));
        list_->setItem(row, 2, new QTableWidgetItem(QString::fromStdWString(item.GetParam())));
    }
}

const EventItem* CDialogEventsMgr::RowItem(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<size_t>(row)];
}

void CDialogEventsMgr::OnAdd() {
    OnInitDialog();
    const int eventType = event_->currentIndex();
    const int actionType = action_->currentIndex();
    const std::wstring param = Utf8ToWide(TrimA(param_->text().toStdString(), " \t\r\n\v\f"));
    if (param.empty() || eventType < 0 || actionType < 0) return;
    CEventMgr* events = CEventMgr::GetInstance();
    events->Add(EventItem(eventType, actionType, param));
    events->Save();
    param_->clear();
    RefreshList();
}

void CDialogEventsMgr::OnDelete() {
    const EventItem* item = RowItem(SelectionMark());
    if (item == nullptr) return;
    CEventMgr* events = CEventMgr::GetInstance();
    events->Remove(EventItem(item->eventType, item->actionType, item->param));
    events->Save();
    RefreshList();
}
