#include "ui/list_edit_dialog.h"

#include <QEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTableWidget>

#include "foundation/language.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/list_mark.h"
#include "ui/skin_controls.h"

CListEditDialog::CListEditDialog(QWidget* parent) : CSkinDialog(parent) {
    SetWhiteBackground(this);
}

CListEditDialog::~CListEditDialog() {
    // Before the list goes: emptying it would move the mark, and this window is half gone then.
    delete mark_;
}

void CListEditDialog::MakeListControls(int addId, int listId, int deleteId, int columns, QSize listSize) {
    add_ = MakeControl<CSkinButton>(this, addId);
    list_ = new QTableWidget(0, columns, this);
    SetControlId(list_, listId);
    delete_ = MakeControl<CSkinButton>(this, deleteId);

    list_->setShowGrid(true);
    mark_ = new CListSelectionMark(list_);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setHighlightSections(false);
    list_->setFixedSize(listSize);
    list_->viewport()->installEventFilter(this);

    connect(add_, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(delete_, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this] { OnNotifyIgnore(); });
    // Keys move the mark as clicks do.
    connect(mark_, &CListSelectionMark::moved, this, [this](int row) { OnMarkMoved(row); });
}

void CListEditDialog::OnInitDialog() {
    if (initialised_) return;
    initialised_ = true;
    add_->setText(QString::fromUtf8(Gettext("Add")));
    delete_->setText(QString::fromUtf8(Gettext("Delete")));
    InitControls();
    // Nothing is marked yet.
    delete_->setEnabled(false);
    RefreshList();
}

void CListEditDialog::OnMarkMoved(int row) {
    delete_->setEnabled(row >= 0);
}

void CListEditDialog::showEvent(QShowEvent* event) {
    OnInitDialog();
    CSkinDialog::showEvent(event);
}

int CListEditDialog::SelectionMark() const {
    return mark_->Row();
}

void CListEditDialog::OnListClick(const QPoint& viewportPoint) {
    mark_->ClickAt(viewportPoint);
    delete_->setEnabled(mark_->Row() >= 0);
}

bool CListEditDialog::eventFilter(QObject* watched, QEvent* event) {
    if (list_ && watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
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
