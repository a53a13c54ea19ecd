/*
 * Adapts QTableWidget to one-based column-then-row addressing: each accessor subtracts one before
 * it reaches Qt's zero-based items, and a write creates the item when the cell has none.
 * m_iLastRow tracks the selected row, so RowChanged is sent once per real move. Copying goes
 * through SelectionText, which turns the selected rows and columns into tab-separated text under a
 * heading line.
 */
#include "tsGrid.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <set>

TtsGrid::TtsGrid(int iCols, QWidget* parent) : QTableWidget(0, iCols, parent) {
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  verticalHeader()->setVisible(false);
  // The row height follows the font, with 6 pixels to spare.
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setSectionsMovable(false);
  horizontalHeader()->setHighlightSections(false);
  // A mouse click moves the current cell before the selection, so the change
  // is told from the selection: handlers read SelectedRow().
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    const int iRow = SelectedRow();
    if (iRow == m_iLastRow) return;
    const int iOld = m_iLastRow;
    m_iLastRow = iRow;
    emit RowChanged(iOld, iRow);
  });
  // Qt numbers sections from 0, so the signal carries the one-based column.
  connect(horizontalHeader(), &QHeaderView::sectionResized, this,
          [this](int iSection, int, int) { emit ColResized(iSection + 1); });
}

// A negative count is taken as 0.
void TtsGrid::SetRows(int iRows) { setRowCount(iRows < 0 ? 0 : iRows); }

QVariant TtsGrid::CellValue(int iCol, int iRow) const {
  // item gives null for an empty or out-of-range cell, which reads as an invalid QVariant whose
  // text is empty.
  const QTableWidgetItem* pItem = item(iRow - 1, iCol - 1);
  return pItem != nullptr ? pItem->data(Qt::DisplayRole) : QVariant();
}

QString TtsGrid::Cell(int iCol, int iRow) const { return CellValue(iCol, iRow).toString(); }

void TtsGrid::SetCellValue(int iCol, int iRow, const QVariant& value) {
  // A write outside the grid is dropped and never reaches setItem.
  if (iRow < 1 || iRow > rowCount() || iCol < 1 || iCol > columnCount()) return;
  QTableWidgetItem* pItem = item(iRow - 1, iCol - 1);
  if (pItem == nullptr) {
    pItem = new QTableWidgetItem();
    setItem(iRow - 1, iCol - 1, pItem);
  }
  pItem->setData(Qt::DisplayRole, value);
}

void TtsGrid::SetCell(int iCol, int iRow, const QString& text) { SetCellValue(iCol, iRow, QVariant(text)); }

void TtsGrid::ClearCells() { clearContents(); }

void TtsGrid::SetHeading(int iCol, const QString& heading) {
  QTableWidgetItem* pItem = horizontalHeaderItem(iCol - 1);
  if (pItem == nullptr) {
    pItem = new QTableWidgetItem();
    setHorizontalHeaderItem(iCol - 1, pItem);
  }
  pItem->setText(heading);
}

QString TtsGrid::Heading(int iCol) const {
  const QTableWidgetItem* pItem = horizontalHeaderItem(iCol - 1);
  return pItem != nullptr ? pItem->text() : QString();
}

int TtsGrid::SelectedRow() const {
  // selectedRows lists only the rows whose every column is selected. Under block selection a
  // partly selected row therefore counts as none, and when several rows are listed the first of
  // them is reported.
  const QModelIndexList rows = selectionModel() != nullptr ? selectionModel()->selectedRows() : QModelIndexList();
  if (!rows.isEmpty()) return rows.first().row() + 1;
  return 0;
}

void TtsGrid::SelectRow(int iRow) {
  if (iRow < 1 || iRow > rowCount()) {
    clearSelection();
    return;
  }
  // The current cell moves with the selection, so the arrow keys go on from this row.
  setCurrentCell(iRow - 1, 0);
  selectRow(iRow - 1);
}

int TtsGrid::ClientWidth() const { return viewport()->width() + RowBarWidth(); }

int TtsGrid::RowBarWidth() const { return verticalHeader()->isHidden() ? 0 : verticalHeader()->width(); }

void TtsGrid::resizeEvent(QResizeEvent* event) {
  QTableWidget::resizeEvent(event);
  emit Resized();
}

void TtsGrid::AllowBlockSelection() {
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
}

QString TtsGrid::SelectionText() const {
  // Sets sort their entries and drop repeats, so each row and column appears once, in grid order.
  // A ragged selection becomes the cross of its rows and columns: cells at row 1 column 2 and row
  // 3 column 4 give rows 1 and 3, each with columns 2 and 4.
  std::set<int> rows;
  std::set<int> cols;
  const QModelIndexList selected = selectionModel() != nullptr ? selectionModel()->selectedIndexes() : QModelIndexList();
  for (const QModelIndex& index : selected) {
    rows.insert(index.row());
    cols.insert(index.column());
  }
  if (rows.empty()) {
    for (int r = 0; r < rowCount(); ++r) rows.insert(r);
    for (int c = 0; c < columnCount(); ++c) cols.insert(c);
  }
  QStringList lines;
  QStringList fields;
  for (int c : cols) {
    if (!isColumnHidden(c)) fields << Heading(c + 1).trimmed();
  }
  lines << fields.join('\t');
  for (int r : rows) {
    fields.clear();
    for (int c : cols) {
      if (!isColumnHidden(c)) fields << Cell(c + 1, r + 1).trimmed();
    }
    lines << fields.join('\t');
  }
  // Every line ends in a newline, the last one too.
  return lines.join('\n') + '\n';
}

void TtsGrid::CopySelection() const { QApplication::clipboard()->setText(SelectionText()); }

void TtsGrid::keyPressEvent(QKeyEvent* event) {
  // The view's own copy takes the current cell alone, padding and all.
  if (event == QKeySequence::Copy) {
    CopySelection();
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}
