#include "ui/events_dialog.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QTableWidget>
#include <QVBoxLayout>

#include <string>

#include "foundation/language.h"
#include "foundation/text.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/group_combo.h"
#include "ui/list_mark.h"
#include "ui/skin_controls.h"

namespace {

QString Tr(const char* msgid) {
    return QString::fromUtf8(Gettext(msgid));
}

constexpr int kInitialEventType = kEventAfterDisconnect;
constexpr int kInitialActionType = kActionTerminateProcess;

}  // namespace

CDialogEventsMgr::CDialogEventsMgr(QWidget* parent) : CSkinDialog(parent) {
    SetWhiteBackground(this);

    group_ = MakeControl<QLabel>(this, kAddGroupId);
    eventLabel_ = MakeControl<QLabel>(this, kEventLabelId);
    event_ = MakeControl<CComboBoxRundiText>(this, kEventComboId);
    actionLabel_ = MakeControl<QLabel>(this, kActionLabelId);
    action_ = MakeControl<CComboBoxRundiText>(this, kActionComboId);
    paramLabel_ = MakeControl<QLabel>(this, kParamLabelId);
    param_ = MakeControl<CSkinEdit>(this, kParamEditId);
    add_ = MakeControl<CSkinButton>(this, kAddButtonId);
    list_ = new QTableWidget(0, 3, this);
    SetControlId(list_, kEventListId);
    delete_ = MakeControl<CSkinButton>(this, kDeleteButtonId);

    list_->setShowGrid(true);
    mark_ = new CListSelectionMark(list_);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setHighlightSections(false);
    list_->setFixedSize(520, 200);
    list_->viewport()->installEventFilter(this);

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

    connect(add_, &QPushButton::clicked, this, &CDialogEventsMgr::OnAdd);
    connect(delete_, &QPushButton::clicked, this, &CDialogEventsMgr::OnDelete);
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this] { OnNotifyIgnore(); });
    // Keys move the mark as clicks do.
    connect(mark_, &CListSelectionMark::moved, this, [this](int row) { delete_->setEnabled(row >= 0); });
}

CDialogEventsMgr::~CDialogEventsMgr() {
    // Before the list goes: emptying it would move the mark, and this window is half gone then.
    delete mark_;
}

void CDialogEventsMgr::OnInitDialog() {
    if (initialised_) return;
    initialised_ = true;
    setWindowTitle(Tr("Events management"));
    group_->setText(Tr("Add Events"));
    eventLabel_->setText(Tr("Event Type:"));
    actionLabel_->setText(Tr("Action Type:"));
    paramLabel_->setText(Tr("Action Param:"));
    delete_->setText(Tr("Delete"));
    add_->setText(Tr("Add"));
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
    RefreshList();
    delete_->setEnabled(false);
}

void CDialogEventsMgr::showEvent(QShowEvent* event) {
    OnInitDialog();
    CSkinDialog::showEvent(event);
}

int CDialogEventsMgr::SelectionMark() const {
    return mark_->Row();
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
    const EventItem* item = RowItem(mark_->Row());
    if (item == nullptr) return;
    CEventMgr* events = CEventMgr::GetInstance();
    events->Remove(EventItem(item->eventType, item->actionType, item->param));
    events->Save();
    RefreshList();
}

void CDialogEventsMgr::OnListClick(const QPoint& viewportPoint) {
    mark_->ClickAt(viewportPoint);
    delete_->setEnabled(!list_->selectedItems().isEmpty());
}

bool CDialogEventsMgr::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton) {
            // After the list has taken the click.
            const QPoint at = mouse->position().toPoint();
            QMetaObject::invokeMethod(
                this, [this, at] { OnListClick(at); }, Qt::QueuedConnection);
        }
    }
    return CSkinDialog::eventFilter(watched, event);
}
