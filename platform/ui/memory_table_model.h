// A read-only Qt table model over a MemoryTable, for a grid: one row per stored row, one column
// per field that is not hidden (in field order), the field names as column titles. It follows
// the table's signals (rows inserted, removed and changed; reset, also after the table's bulk
// updates) and sorting a column sorts the table. Texts for DisplayRole come from displayText(),
// which a grid with its own formats overrides; Boolean fields show as check states.
//
// The model keeps its own row count between the table's signals, so views always see counts
// that match the notifications. The table is not owned; when it is destroyed the model empties.
//
// Thread-safety: the thread of the table and the views (the main thread).
#pragma once

#include "platform/ui/memory_table.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <vector>

namespace zeltor::ui {

class MemoryTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit MemoryTableModel(MemoryTable* table, QObject* parent = nullptr);

    MemoryTable* table() const { return table_; }
    // Field index shown in a column, -1 for a column out of range.
    int fieldOfColumn(int column) const;
    // Column that shows a field, -1 when the field is hidden or unknown.
    int columnOfField(int field) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

protected:
    // The text of one cell; the default gives texts and numbers as they stand, times as
    // HH:mm:ss, date-times as yyyy-MM-dd HH:mm:ss, and nothing for empty values and Booleans.
    virtual QString displayText(int row, int field) const;

private:
    void resetFromTable();

    QPointer<MemoryTable> table_;
    std::vector<int> columns_; // field index per column
    int rows_ = 0;
};

} // namespace zeltor::ui
