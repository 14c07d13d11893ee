// The job grid grdBackup: a table view over mmdBackup with the main window's columns, titles
// and widths, each job's state picture, a green or red disc for the last result, check marks
// for the weekdays and the archive flag, the time in the long time form and the last backup in
// the short date and long time form. Clicking a title sorts the jobs by that column, ascending
// and without regard to case. The current row is marked by the row indicator only.
//
// Main thread only.
#pragma once

#include "platform/ui/memory_table_model.h"

#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTableView>

namespace zeltor {

// The pictures the grid draws (16 × 16 each).
struct TJobPictures
{
    QPixmap BitmapActive, BitmapStop, BitmapCheck, BitmapSuspend, BitmapRun;
    static TJobPictures load();
};

// mmdBackup as the grid shows it: titles by field, texts in the locale's forms, no check boxes
// (the delegate draws check marks), the time centred.
class TJobGridModel : public ui::MemoryTableModel
{
    Q_OBJECT
public:
    using ui::MemoryTableModel::MemoryTableModel;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    // Field name shown in a column.
    QString fieldNameOfColumn(int column) const;

protected:
    QString displayText(int row, int field) const override;
};

// Draws the pictures, discs and check marks of the grid's picture columns.
class TJobGridDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    TJobGridDelegate(const TJobPictures& pictures, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    const TJobPictures& pictures_;
};

class TJobGrid : public QTableView
{
    Q_OBJECT
public:
    TJobGrid(ui::MemoryTable* table, const TJobPictures& pictures, QWidget* parent = nullptr);
    TJobGridModel* gridModel() const { return model_; }
    // The column that shows a field, -1 when the grid does not show it.
    int columnOfField(const QString& field) const;

private:
    void fitColumns();
    void followCurrentRow(int row);
    TJobGridModel* model_;
};

} // namespace zeltor
