// TtsGrid: the grid of the main window's pages over a QTableWidget, with the
// operations the windows use. Rows and columns are numbered from 1, as the
// windows count them; row 0 and column 0 do not exist. Cells hold text or,
// where a column shows numbers such as ages, integer values.
#pragma once

#include <QTableWidget>
#include <QVariant>

class TtsGrid : public QTableWidget {
  Q_OBJECT
 public:
  // A grid of the given columns and no rows, read-only, selecting whole rows.
  TtsGrid(int iCols, QWidget* parent = nullptr);

  int Rows() const { return rowCount(); }
  void SetRows(int iRows);
  int Cols() const { return columnCount(); }

  // The cell's text ("" for an empty cell); out-of-range cells read as "".
  QString Cell(int iCol, int iRow) const;
  QVariant CellValue(int iCol, int iRow) const;
  void SetCell(int iCol, int iRow, const QString& text);
  void SetCellValue(int iCol, int iRow, const QVariant& value);
  // Empties every cell and keeps the rows.
  void ClearCells();

  void SetHeading(int iCol, const QString& heading);
  QString Heading(int iCol) const;
  void SetColVisible(int iCol, bool bVisible) { setColumnHidden(iCol - 1, !bVisible); }
  bool ColVisible(int iCol) const { return !isColumnHidden(iCol - 1); }
  void SetColWidth(int iCol, int iWidth) { setColumnWidth(iCol - 1, iWidth); }
  int ColWidth(int iCol) const { return columnWidth(iCol - 1); }

  // The selected row (0 when none) and the selection of one row.
  int SelectedRow() const;
  void SelectRow(int iRow);
  // Lets the user select several rows or a block of cells (the result
  // grids); the grid of variables keeps its single row.
  void AllowBlockSelection();
  // The selected cells as a table a spreadsheet or a statistics package
  // reads: a line of the column headings, then one line per selected row,
  // fields separated by tabs, cells as shown without surrounding blanks.
  // Rows and columns are those that hold a selected cell (hidden columns
  // left out); with nothing selected, the whole grid.
  QString SelectionText() const;
  // Puts SelectionText on the clipboard (Ctrl+C in the grid does too).
  void CopySelection() const;
  // The width the grid's client area offers its columns, and the width of the
  // row bar at its left (0 when the bar is hidden).
  int ClientWidth() const;
  int RowBarWidth() const;

 signals:
  // The selected row moved from iOldRow to iNewRow (0: none). Sent once the
  // selection itself has moved, so SelectedRow() already answers iNewRow.
  void RowChanged(int iOldRow, int iNewRow);
  void ColResized(int iCol);
  void Resized();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int m_iLastRow = 0;
};
