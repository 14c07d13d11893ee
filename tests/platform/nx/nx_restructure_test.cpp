/*
 * Restructures a table named T from a reduced layout to a target dictionary and checks what
 * survives. The tests first store rows without indexes through createReduced, then run
 * restructure, and read the outcome back through records or a fresh table handle. The helpers open
 * T in local handles that end with the call, so no handle of theirs is still open when the
 * restructure starts. Refusals come in two forms: a lossy mapping raises an error, while a
 * duplicate key is reported in the returned status.
 */
#include "platform/nx/nx_errors.h"
#include "tests/support/nx_fixture.h"

#include <gtest/gtest.h>

namespace zeltor::nx::test {
namespace {

class NxRestructure : public NxTest
{
protected:
    // A copy without indexes (as a backup holds it) with three records.
    void createReduced(const QList<QVariantList>& records)
    {
        TnxDataDictionary reduced;
        reduced.AssignOnlyFields(ordersDictionary());
        reduced.AddAutoIncDescriptor(TnxAutoIncKind::nxaiStandard, 100);
        reduced.TablesDescriptor()[0].AddAutoIncDescriptor();
        db().CreateTable(false, QStringLiteral("T"), QString(), reduced);
        TnxTable t(&db());
        t.SetTableName(QStringLiteral("T"));
        t.Open();
        insertRecords(t, records);
        // Set after the inserts, so 777 is the last value stored; three records alone would not
        // lead to it, which makes it a recognisable marker after the restructure.
        t.SetAutoIncValue(777);
    }

    TnxTaskStatus restructure(const TnxDataDictionary& target)
    {
        // No data loss action is passed, and the lossy mappings test relies on the default
        // refusing them.
        return restructureTable(db(), QStringLiteral("T"), target);
    }

    QList<QVariantList> records()
    {
        TnxTable t(&db());
        t.SetTableName(QStringLiteral("T"));
        t.Open();
        return readAll(t);
    }
};

TEST_F(NxRestructure, RebuildsIndexesAndKeepsRecordsAndAutoInc)
{
    const QList<QVariantList> rows = {orderRecord(1, QStringLiteral("a"), 1),
                                      orderRecord(2, QStringLiteral("b"), 2, QByteArray(9, 'b')),
                                      orderRecord(3, QStringLiteral("c"), 3)};
    createReduced(rows);
    const TnxTaskStatus status = restructure(ordersDictionary());
    EXPECT_EQ(status.tsErrorCode, 0) << status.tsErrorMessage.toStdString();
    EXPECT_EQ(status.tsPercentDone, 100);
    EXPECT_EQ(records(), rows);
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("T"));
    t.Open();
    EXPECT_TRUE(t.Dictionary() == ordersDictionary());
    EXPECT_EQ(t.GetAutoIncValue(), 777u);
    // The unique index is real: a duplicate Id is refused and the batch leaves nothing behind.
    EXPECT_EQ(errorCodeOf([&] {
                  // Id 4 is new and only the second record repeats Id 2, so a count of 3 rather
                  // than 4 afterwards shows that the valid record was undone too.
                  insertRecords(t, {orderRecord(4, QStringLiteral("d"), 4),
                                    orderRecord(2, QStringLiteral("e"), 5)});
              }),
              DBIERR_KEYVIOLATION);
    EXPECT_EQ(t.RecordCount(), 3);
    t.Close();
    EXPECT_EQ(db().RestructureTable(QStringLiteral("T"), QString(), ordersDictionary(), nullptr),
              nullptr)
        << "nothing to do";
}

TEST_F(NxRestructure, WideningAFieldConvertsTheRecordSet)
{
    createReduced({orderRecord(1, QStringLiteral("a"), 1)});
    TnxDataDictionary wider = ordersDictionary();
    wider.FieldsDescriptor[1].Size = 200;
    wider.AddField(QStringLiteral("Extra"), TnxFieldType::nxtInt64);
    EXPECT_EQ(restructure(wider).tsErrorCode, 0);
    QVariantList expected = orderRecord(1, QStringLiteral("a"), 1);
    // The added field comes last and is null in records that existed before it.
    expected.append(QVariant());
    EXPECT_EQ(records(), QList<QVariantList>{expected});
}

TEST_F(NxRestructure, LossyMappingsAndDuplicateKeysAreRefusedAndChangeNothing)
{
    // Both records have Id 1, which is accepted here only because the reduced table has no unique
    // index.
    createReduced(
        {orderRecord(1, QStringLiteral("same"), 1), orderRecord(1, QStringLiteral("same"), 2)});
    const QByteArray before = zeltor::test::readFile(dir.filePath(QStringLiteral("T.nx1")));
    TnxDataDictionary missingField = ordersDictionary();
    missingField.FieldsDescriptor.removeAt(2);
    missingField.IndicesDescriptor.clear();
    TnxDataDictionary narrower = ordersDictionary();
    // The stored text "same" has four characters and would fit in 10, so the refusal follows from
    // the declared sizes, not the contents.
    narrower.FieldsDescriptor[1].Size = 10;
    TnxDataDictionary missingNested = ordersDictionary();
    missingNested.TablesDescriptor().clear();
    for (const TnxDataDictionary* d : {&missingField, &narrower, &missingNested})
        EXPECT_EQ(errorCodeOf([&] { restructure(*d); }), DBIERR_DATALOSS);
    EXPECT_EQ(zeltor::test::readFile(dir.filePath(QStringLiteral("T.nx1"))), before);

    // This mapping loses no field, so the work starts and fails on the second Id 1 while building
    // the unique index.
    EXPECT_EQ(restructure(ordersDictionary()).tsErrorCode, DBIERR_KEYVIOLATION);
    TnxTable t(&db());
    t.SetTableName(QStringLiteral("T"));
    t.Open();
    // The failed run leaves the old dictionary, still without indexes, and both records in place.
    EXPECT_TRUE(t.Dictionary().IndicesDescriptor.isEmpty());
    EXPECT_EQ(t.RecordCount(), 2);
}

} // namespace
} // namespace zeltor::nx::test
