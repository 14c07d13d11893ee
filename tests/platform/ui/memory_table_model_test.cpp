/*
 * Drives a Qt item model through the table it wraps and checks that cells, column mapping and
 * signals follow the table. Changes are made on the table, never on the model's cells; the model
 * turns them into row insertions, data changes or resets. Sorting goes the other way: the model
 * passes it to the table and is then reset by it.
 */
#include "platform/ui/memory_table_model.h"

#include <gtest/gtest.h>
#include <memory>

using zeltor::ui::FieldType;
using zeltor::ui::MemoryTable;
using zeltor::ui::MemoryTableModel;

namespace {

class MemoryTableModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The last flag hides THandle, so columns 0, 1 and 2 stand for fields 0, 2 and 3.
        table->setFields({{QStringLiteral("Name"), FieldType::Text, 10},
                          {QStringLiteral("THandle"), FieldType::Integer, 0, false, true},
                          {QStringLiteral("Po"), FieldType::Boolean},
                          {QStringLiteral("BackTime"), FieldType::Time}});
        table->open();
        add(QStringLiteral("b"), true, QTime(8, 5));
        add(QStringLiteral("a"), false, QTime(22, 30));
    }

    void add(const QString& name, bool monday, const QTime& time)
    {
        table->append();
        table->setValue(QStringLiteral("Name"), name);
        table->setValue(QStringLiteral("Po"), monday);
        table->setValue(QStringLiteral("BackTime"), time);
        ASSERT_TRUE(table->post());
    }

    QString cell(int row, int column) const
    {
        return model.data(model.index(row, column)).toString();
    }

    // Declared before the model, which takes the raw pointer while being constructed. The model is
    // therefore built over a table without fields and has to pick up the structure in SetUp. The
    // unique_ptr lets a test destroy the table while the model lives on.
    std::unique_ptr<MemoryTable> table = std::make_unique<MemoryTable>();
    MemoryTableModel model{table.get()};
};

TEST_F(MemoryTableModelTest, ShowsRowsAndVisibleFields)
{
    EXPECT_EQ(model.rowCount(), 2);
    ASSERT_EQ(model.columnCount(), 3) << "the hidden field is no column";
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Po"));
    EXPECT_EQ(model.fieldOfColumn(2), 3);
    EXPECT_EQ(model.columnOfField(1), -1);
    EXPECT_EQ(cell(0, 0), QStringLiteral("b"));
    EXPECT_EQ(cell(0, 2), QStringLiteral("08:05:00"));
    // A Boolean shows no text; its value is given as a check state instead.
    EXPECT_EQ(cell(0, 1), QString());
    EXPECT_EQ(model.data(model.index(0, 1), Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(model.data(model.index(1, 1), Qt::CheckStateRole).toInt(), Qt::Unchecked);
}

TEST_F(MemoryTableModelTest, FollowsTheTable)
{
    QList<std::pair<int, int>> inserted;
    QList<int> changed;
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) {
                         inserted << std::pair{first, last};
                         // Views read the model from inside this signal, so the new row must
                         // already be counted when it arrives.
                         EXPECT_EQ(model.rowCount(), 3);
                     });
    QObject::connect(
        &model, &QAbstractItemModel::dataChanged,
        [&](const QModelIndex& topLeft, const QModelIndex&) { changed << topLeft.row(); });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });

    add(QStringLiteral("c"), false, QTime(1, 0));
    EXPECT_EQ((inserted), (QList<std::pair<int, int>>{{2, 2}}));
    EXPECT_EQ(cell(2, 0), QStringLiteral("c"));

    table->first();
    table->edit();
    table->setValue(QStringLiteral("Name"), QStringLiteral("B2"));
    ASSERT_TRUE(table->post());
    EXPECT_EQ(changed, QList<int>{0});
    EXPECT_EQ(cell(0, 0), QStringLiteral("B2"));

    model.sort(0, Qt::AscendingOrder); // sorts the table, which resets the model
    // One reset in all: the insert and the edit above were reported by their own signals.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(cell(0, 0), QStringLiteral("a"));

    // Sorting kept "B2" as the current row, so that row goes, leaving "a" and "c".
    table->deleteCurrent();
    EXPECT_EQ(model.rowCount(), 2);

    // With the table destroyed the model must turn empty, not read through the old pointer.
    table.reset();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.columnCount(), 0);
}

} // namespace
