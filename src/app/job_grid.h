// The job grid grdBackup: a table view over mmdBackup with the main window's columns, titles
// and widths, each job's state picture, a green or red disc for the last result, check marks
// for the weekdays and the archive flag, the time in the long time form and the last backup in
// the short date and long time form. After them the status board (src/core/job_status.h): the
// state word ("Stav"), the last success, the last attempt and the next due time, computed at
// os::clock()'s now whenever they are drawn; refreshBoard() reads the run records again and
// redraws them (the main window calls it when a run ends and once a minute). The titles of the
// picture columns explain the pictures in their tool tips. Clicking a title sorts the jobs by
// that column, ascending and without regard to case (the board's columns do not sort). The
// current row is marked by the row indicator only.
//
// Keys: Insert asks for a new job, Enter (and Return) for editing the current one, Delete for
// deleting it (the signals; the main window runs its commands). Column widths the user set, or
// that restoreColumnWidths() brought back, are kept when the grid fits its other columns.
//
// Main thread only.
#pragma once

#include "platform/ui/memory_table_model.h"
#include "src/core/run_history.h"

#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTableView>
#include <map>
#include <set>

namespace zeltor {

// The keys of the status board's columns (beside the field names of the others).
namespace board {
inline const QString Status = QStringLiteral("Status");
inline const QString LastSuccess = QStringLiteral("LastSuccess");
inline const QString LastAttempt = QStringLiteral("LastAttempt");
inline const QString NextDue = QStringLiteral("NextDue");
} // namespace board

// The pictures the grid draws (16 × 16 each).
struct TJobPictures
{
    QPixmap BitmapActive, BitmapStop, BitmapCheck, BitmapSuspend, BitmapRun;
    static TJobPictures load();
};

// mmdBackup as the grid shows it: titles by field, texts in the locale's forms, no check boxes
// (the delegate draws check marks), the time centred; the board's columns after the fields.
class TJobGridModel : public ui::MemoryTableModel
{
    Q_OBJECT
public:
    using ui::MemoryTableModel::MemoryTableModel;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    // Field name shown in a column; empty for the board's columns.
    QString fieldNameOfColumn(int column) const;
    // The field name or board key of a column.
    QString keyOfColumn(int column) const;
    // Reads the run records again and redraws the board's columns.
    void refreshBoard();

protected:
    QString displayText(int row, int field) const override;

private:
    int fieldColumns() const { return ui::MemoryTableModel::columnCount(); }
    QVariant boardData(int row, const QString& key, int role) const;
    std::map<QString, RunRecord> records_; // by job name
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
    // The column that shows a field (or a board key), -1 when the grid does not show it.
    int columnOfField(const QString& field) const;
    // The widths the user set ("<key>=<width>" separated by ";"; the others keep fitting their
    // content), and back; unknown keys and widths that make no sense are skipped.
    QByteArray saveColumnWidths() const;
    void restoreColumnWidths(const QByteArray& widths);

Q_SIGNALS:
    void addRequested();
    void editRequested();
    void deleteRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fitColumns();
    void followCurrentRow(int row);
    TJobGridModel* model_;
    // Columns whose width the user set (or that was restored): fitColumns leaves them.
    std::set<int> setByUser_;
    bool fitting_ = false;
};

} // namespace zeltor
