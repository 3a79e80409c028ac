#include "ui/list_mark.h"

#include <QItemSelectionModel>
#include <QPoint>
#include <QTableWidget>

CListSelectionMark::CListSelectionMark(QTableWidget* list) : QObject(list), list_(list) {
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    selection_ = list_->selectionModel();
    connect(selection_, &QItemSelectionModel::selectionChanged, this, &CListSelectionMark::Follow);
    connect(list_->model(), &QAbstractItemModel::modelReset, this, &CListSelectionMark::Follow);
    connect(list_->model(), &QAbstractItemModel::rowsRemoved, this, &CListSelectionMark::Follow);
}

void CListSelectionMark::Follow() {
    // The selected row, not the current one: focus alone makes a row current without showing
    // it selected.
    const QModelIndexList rows = selection_ ? selection_->selectedRows() : QModelIndexList();
    const int row = rows.isEmpty() ? -1 : rows.first().row();
    if (row == row_) return;
    row_ = row;
    emit moved(row_);
}

void CListSelectionMark::ClickAt(const QPoint& viewportPoint) {
    if (list_->rowAt(viewportPoint.y()) < 0) list_->clearSelection();
    Follow();
}
