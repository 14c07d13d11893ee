/*
 * Builds the tables the nx tests work on and reads them back in a form that can be compared.
 * Dictionaries and record lists go into createTable, which hands the records to insertRecords as
 * one batch; fillSampleDatabase combines these into a whole database with nested tables, a stream
 * and BLOBs. In the other direction contentOf opens a table and its nested ones in turn and
 * collects their records through readAll. Functions that take a TnxTable need it open already, and
 * those that take a database open and close their own tables.
 */
#include "tests/support/nx_fixture.h"

#include "platform/nx/nx_batch.h"

namespace zeltor::nx::test {

TnxDataDictionary ordersDictionary()
{
    TnxDataDictionary d;
    d.FilesDescriptor[0].BlockSize = TnxBlockSize::nxbs8k;
    d.Locale = QStringLiteral("cs_CZ");
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
    d.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 40);
    d.AddField(QStringLiteral("Amount"), TnxFieldType::nxtDouble);
    d.AddField(QStringLiteral("Photo"), TnxFieldType::nxtBlob);
    d.AddField(QStringLiteral("Note"), TnxFieldType::nxtBlobMemo);
    d.AddIndex(QStringLiteral("ById"), {QStringLiteral("Id")}, true);
    TnxIndexDescriptor& byName = d.AddIndex(QStringLiteral("ByName"), {QStringLiteral("Name")});
    byName.Segments[0].CaseInsensitive = true;
    byName.Segments[0].Descending = true;
    d.AddAutoIncDescriptor(TnxAutoIncKind::nxaiStandard, 100);
    // Lines hangs below the top-level table and Taxes below Lines, so their record sets are opened
    // as Orders:Lines and Orders:Lines:Taxes.
    TnxTableDescriptor& lines = d.AddTable(QStringLiteral("Lines"));
    lines.AddField(QStringLiteral("LineId"), TnxFieldType::nxtAutoInc);
    lines.AddField(QStringLiteral("Text"), TnxFieldType::nxtWideString, 20);
    lines.AddAutoIncDescriptor();
    TnxTableDescriptor& taxes = lines.AddTable(QStringLiteral("Taxes"));
    taxes.AddField(QStringLiteral("Rate"), TnxFieldType::nxtCurrency);
    return d;
}

QVariantList orderRecord(const QVariant& id, const QString& name, double amount,
                         const QByteArray& photo)
{
    // A null photo becomes a null field, while an empty but non-null one stays an empty value. The
    // values must keep the order of the dictionary's fields, as a record carries no names.
    return {id, name, amount, photo.isNull() ? QVariant() : QVariant(photo),
            QString(QStringLiteral("note of ") + name)};
}

void insertRecords(TnxTable& table, const QList<QVariantList>& records)
{
    QByteArray batch;
    TnxBatchWriter w(batch);
    for (const QVariantList& r : records)
        w.AddRecord(r);
    // The batch must be finished before the cursor gets it; records added later would not be part
    // of this insert.
    w.Finish(0);
    table.Cursor().RecordInsertBatch(batch);
}

void createTable(TnxDatabase& db, const QString& name, const TnxDataDictionary& dict,
                 const QList<QVariantList>& records)
{
    db.CreateTable(false, name, QString(), dict);
    // Without records the table is left created but never opened here, and no empty batch is sent.
    if (records.isEmpty())
        return;
    TnxTable t(&db);
    t.SetTableName(name);
    t.Open();
    insertRecords(t, records);
}

TnxDataDictionary docsDictionary()
{
    TnxDataDictionary d;
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtInt32);
    d.AddField(QStringLiteral("Content"), TnxFieldType::nxtBlob);
    d.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 20);
    return d;
}

QByteArray patternedBytes(qint64 size, char seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // Seven times the index repeats every 256 bytes, so the shifted index adds one per 4096 bytes
    // to tell the stretches apart. With seed 0, byte 1 is 7, byte 256 is 0 again and byte 4096 is
    // 1. The whole pattern repeats after 1 MiB.
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(seed + i * 7 + (i >> 12));
    return out;
}

TnxDataDictionary customersDictionary()
{
    TnxDataDictionary d;
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
    d.AddField(QStringLiteral("Name"), TnxFieldType::nxtString, 30);
    d.AddIndex(QStringLiteral("ByName"), {QStringLiteral("Name")}, true);
    d.AddAutoIncDescriptor();
    return d;
}

void fillSampleDatabase(TnxDatabase& db, bool systemTable)
{
    QList<QVariantList> orders;
    // Records 0, 50, 100, 150, 200 and 250 get a photo, each filled with one letter: record 50
    // with 'y', as 50 % 26 is 24. The others pass a null array and so have a null Photo. The null
    // Id lets the engine number the records.
    for (int i = 0; i < 300; ++i)
        orders.append(
            orderRecord(QVariant(), QStringLiteral("zákazník %1").arg(i), i * 1.25,
                        i % 50 == 0 ? QByteArray(65536, char('a' + i % 26)) : QByteArray()));
    createTable(db, QStringLiteral("Orders"), ordersDictionary(), orders);
    TnxTable t(&db);
    t.SetTableName(QStringLiteral("Orders"));
    t.Open();
    // The explicit length of 24 keeps the zero byte and the text behind it; without it the array
    // would end at the zero.
    t.WriteStream(QStringLiteral("Layout"), QByteArray("layout bytes \0 with zero", 24));
    t.SetAutoIncValue(1000);
    t.Close();
    // One table object serves all the record sets, so it is closed before each change of name.
    t.SetTableName(QStringLiteral("Orders:Lines"));
    t.Open();
    insertRecords(t,
                  {{QVariant(), QStringLiteral("první řádek")}, {QVariant(), QStringLiteral("x")}});
    t.Close();
    t.SetTableName(QStringLiteral("Orders:Lines:Taxes"));
    t.Open();
    insertRecords(t, {{21}, {QVariant()}});
    t.Close();
    createTable(db, QStringLiteral("Customers"), customersDictionary(),
                {{QVariant(), QStringLiteral("Alfa")}, {QVariant(), QStringLiteral("Beta")}});
    if (!systemTable)
        return;
    // The option is set just around the creation of the system table.
    db.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    createTable(db, QStringLiteral("$SQL$Views"), customersDictionary(),
                {{QVariant(), QStringLiteral("v")}});
    db.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QString());
}

TableContent contentOf(TnxDatabase& db, const QString& name, bool withIndexes)
{
    TableContent c;
    TnxTable t(&db);
    t.SetTableName(name);
    t.Open();
    // Names are compared without case and stored in upper case, so two copies that differ only in
    // the case of a stream name compare equal.
    for (const QString& s : t.GetStreamList())
        if (s.compare(QStringLiteral("DICT"), Qt::CaseInsensitive) != 0 &&
            s.compare(QStringLiteral("nxBackupOrgDict"), Qt::CaseInsensitive) != 0)
            c.streams.insert(s.toUpper(), t.ReadStream(s));
    if (withIndexes)
        c.indexes = t.Dictionary().IndicesDescriptor;
    // The list is taken while the table is open, since the nested names come from its dictionary.
    // For the sample Orders it holds Orders, Orders:Lines and Orders:Lines:Taxes.
    QStringList sets{name};
    for (const QString& nested : t.Dictionary().AllTableFullNames())
        sets.append(name + QLatin1Char(':') + nested);
    t.Close();
    for (const QString& set : sets) {
        t.SetTableName(set);
        t.Open();
        c.recordSets.append(readAll(t));
        // Sets without a descriptor add nothing, so positions here need not match those in
        // recordSets: the sample Orders gives three record sets but two values, as Taxes has no
        // auto-increment.
        if (t.TableDescriptor().AutoIncDescriptor)
            c.autoInc.append(t.GetAutoIncValue());
        t.Close();
    }
    return c;
}

TnxTaskStatus restructureTable(TnxDatabase& db, const QString& table,
                               const TnxDataDictionary& target, TnxDataLossAction action)
{
    TnxTableMapperDescriptor mapper;
    mapper.MapAllTablesAndFieldsByName(action);
    const std::unique_ptr<TnxAbstractTaskInfo> task =
        db.RestructureTable(table, QString(), target, &mapper);
    TnxTaskStatus status;
    // With no task there is nothing to wait for, and the caller gets a default-constructed status.
    if (!task)
        return status;
    // Polls without a pause, at least once, and returns the status of the poll that reported
    // completion. The mapper stays alive throughout, as it is a local of this function.
    bool completed = false;
    do
        task->GetStatus(completed, status);
    while (!completed);
    return status;
}

QList<QVariantList> readAll(TnxTable& table, quint32 cutoff, bool blobs)
{
    QList<QVariantList> out;
    table.Cursor().SetToBegin();
    for (;;) {
        QByteArray batch;
        table.Cursor().RecordGetBatch(cutoff, blobs ? quint32(gboBlobs) : 0u, batch);
        const TnxBatchReader reader(batch, nullptr);
        // Records are taken before the status is looked at, because the batch that reports the end
        // of the table can still carry the last ones.
        for (quint32 i = 0; i < reader.Count(); ++i)
            out.append(reader.Record(i));
        if (reader.Status() == quint32(DBIERR_ENDOFTABLE))
            return out;
        // A batch that does not end the table must succeed and bring at least one record,
        // otherwise the reading would make no progress.
        EXPECT_EQ(reader.Status(), 0u);
        EXPECT_GT(reader.Count(), 0u);
    }
}

Client::Client(TnxServerEngine& engine, const QString& folder)
    : session(&engine), database(&session)
{
    // The path must be set before the open, so a constructed Client already has its database open;
    // an error in opening leaves the constructor as an exception.
    database.SetAliasPath(folder);
    database.Open();
}

} // namespace zeltor::nx::test
