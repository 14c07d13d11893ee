/*
 * Serves a table's stored rows and visible fields to Qt views. The column map and the row count
 * are kept here and change only between begin and end notifications, while cell values are read
 * from the table at each call. A reset rebuilds both; the row signals only step the count. Sorting
 * is handed to the table, and nothing is reordered here.
 */
#include "platform/ui/memory_table_model.h"

namespace zeltor::ui {

MemoryTableModel::MemoryTableModel(MemoryTable* table, QObject* parent)
    : QAbstractTableModel(parent), table_(table)
{
    if (table) {
        connect(table, &MemoryTable::reset, this, &MemoryTableModel::resetFromTable);
        // The QPointer is already null when destroyed() arrives, so this reset finds no table and
        // leaves the model empty.
        connect(table, &QObject::destroyed, this, &MemoryTableModel::resetFromTable);
        connect(table, &MemoryTable::rowInserted, this, [this](int row) {
            // Qt expects the old count at begin and the new one at end: inserting into 5 rows,
            // rowCount() still gives 5 here and 6 by endInsertRows().
            beginInsertRows(QModelIndex(), row, row);
            ++rows_;
            endInsertRows();
        });
        connect(table, &MemoryTable::rowRemoved, this, [this](int row) {
            beginRemoveRows(QModelIndex(), row, row);
            --rows_;
            endRemoveRows();
        });
        connect(table, &MemoryTable::rowChanged, this, [this](int row) {
            // Without columns, columnCount() - 1 would be -1 and yield an invalid index.
            if (!columns_.empty())
                Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
        });
    }
    resetFromTable();
}

int MemoryTableModel::fieldOfColumn(int column) const
{
    return column >= 0 && column < columnCount() ? columns_[column] : -1;
}

int MemoryTableModel::columnOfField(int field) const
{
    // With field 1 of three hidden, columns_ is {0, 2}: field 2 is found at column 1, and field 1
    // gives -1.
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i] == field)
            return static_cast<int>(i);
    }
    return -1;
}

int MemoryTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : rows_;
}

int MemoryTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant MemoryTableModel::data(const QModelIndex& index, int role) const
{
    // Rejects invalid and out-of-range indexes, so columns_ can be subscripted below without
    // another check.
    if (!table_ || !checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const int field = columns_[index.column()];
    const bool boolean = table_->fields()[field].type == FieldType::Boolean;
    if (role == Qt::DisplayRole)
        return displayText(index.row(), field);
    // An empty Boolean converts to false and so shows as unchecked.
    if (role == Qt::CheckStateRole && boolean)
        return table_->valueAt(index.row(), field).toBool() ? Qt::Checked : Qt::Unchecked;
    return {};
}

QVariant MemoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || !table_)
        return QAbstractTableModel::headerData(section, orientation, role);
    const int field = fieldOfColumn(section);
    return field < 0 ? QVariant() : QVariant(table_->fields()[field].name);
}

void MemoryTableModel::sort(int column, Qt::SortOrder order)
{
    const int field = fieldOfColumn(column);
    // A column out of range, such as -1, maps to no field and leaves the order alone.
    if (table_ && field >= 0)
        table_->sortBy(table_->fields()[field].name, order == Qt::AscendingOrder);
}

QString MemoryTableModel::displayText(int row, int field) const
{
    const QVariant value = table_->valueAt(row, field);
    if (!value.isValid())
        return QString();
    switch (table_->fields()[field].type) {
    case FieldType::Boolean:
        return QString();
    case FieldType::Time:
        return value.toTime().toString(QStringLiteral("HH:mm:ss"));
    case FieldType::DateTime:
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case FieldType::Text:
    case FieldType::Integer:
    case FieldType::Float:
        break;
    }
    return value.toString();
}

void MemoryTableModel::resetFromTable()
{
    beginResetModel();
    columns_.clear();
    rows_ = 0;
    if (table_) {
        const auto& fields = table_->fields();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!fields[i].hidden)
                columns_.push_back(static_cast<int>(i));
        }
        rows_ = table_->rowCount();
    }
    endResetModel();
}

} // namespace zeltor::ui
