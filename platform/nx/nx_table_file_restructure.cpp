// Restructuring a table: converting its records, value tables, indexes and dictionary to a new
// dictionary in one transaction. Part of TnxTableFile (nx_table_file.h).
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_sqlite_errors.h"
#include "platform/nx/nx_table_file.h"
#include "platform/nx/nx_table_file_statements.h"
#include "platform/nx/nx_table_format.h"

#include <sqlite3.h>

namespace zeltor::nx {

using namespace detail;

// Works by comparing the old layout in dict_ with target, so dict_ must stay unchanged until the
// commit. The order matters: indexes go first, records are copied while their old value tables
// still exist, leftovers are removed, and then indexes and the stored dictionary are written.
void TnxTableFile::Restructure(const TnxDataDictionary& target, TnxDataLossAction action,
                               const std::function<void(int)>& progress,
                               const std::function<void(const std::function<void()>&)>& underLock)
{
    // Losses are looked for before anything is written, so a refusal under dlaFail leaves the file
    // untouched. With other actions the conversion goes ahead.
    const QStringList losses = nxMappingLosses(dict_, target);
    if (action == TnxDataLossAction::dlaFail && !losses.isEmpty())
        Raise(DBIERR_DATALOSS, tableName(QString()), losses.join(QStringLiteral("; ")));
    checkReservedNames(target);
    // Kept statements refer to tables and columns that are about to change, and one still in
    // progress would block dropping a table.
    stmts_.clear();
    // Stands outside the try block: if no transaction could be started, there is none to roll
    // back.
    BeginWrite();
    try {
        // The columns of the checksums first, so that they move with their fields below.
        ensureCurrent();
        // Counts one step for each record set and index, plus one for the commit. Two record sets
        // with three indexes in all make 6 steps, so the work ends at 5 * 100 / 6 = 83 percent and
        // 100 is reported only after the commit.
        int steps = 1, done = 0;
        forEachRecordSet(target, [&](const TnxTableDescriptor& t, const QString&) {
            steps += 1 + int(t.IndicesDescriptor.size());
        });
        const auto step = [&] { progress(++done * 100 / steps); };
        {
            QStringList indexes;
            StmtGuard g;
            // The names are collected first and dropped afterwards, so the schema is not changed
            // while it is being read. With all of these indexes gone, the copying below has none
            // to maintain, and the target's are built anew at the end.
            g.s = prepare(QStringLiteral(
                "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx:%'"));
            while (sqlite3_step(g.s) == SQLITE_ROW)
                indexes.append(
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(g.s, 0))));
            for (const QString& x : indexes)
                exec(QStringLiteral("DROP INDEX ") + quoteId(x));
        }
        // Names, as the old dictionary has them, of the record sets that live on; the old ones not
        // listed here are dropped further down.
        QStringList kept;
        forEachRecordSet(target, [&](const TnxTableDescriptor& t, const QString& full) {
            // An empty name stands for the main table. The record set found may have a FullName()
            // that differs from full, so the old table names are taken from cur and the new ones
            // from full.
            const TnxTableDescriptor* cur = full.isEmpty() ? &dict_ : dict_.FindTable(full);
            const QString name = recordSetName(full);
            const QString values = valueTableName(full);
            // A record set that only the target has starts out empty.
            if (!cur) {
                exec(createRecordSetSql(t, name));
                if (hasBlobFields(t))
                    exec(createValueTableSql(values));
            } else {
                kept.append(cur->FullName());
                const QString curName = recordSetName(cur->FullName());
                // Number, order, names and column classes of the fields must all agree. Two
                // swapped fields already differ at i = 0 and cause a copy, while a type change
                // within one column class does not.
                bool same = cur->FieldsDescriptor.size() == t.FieldsDescriptor.size();
                for (qsizetype i = 0; same && i < t.FieldsDescriptor.size(); ++i)
                    same = cur->FieldsDescriptor[i].Name == t.FieldsDescriptor[i].Name &&
                           nxColumnClass(cur->FieldsDescriptor[i].FieldType) ==
                               nxColumnClass(t.FieldsDescriptor[i].FieldType);
                if (same && curName == name) {
                    // The columns stay as they are; only the dictionary changes.
                } else {
                    // The old table is still needed as the source and may have the same final
                    // name, so the new one is filled under a temporary name.
                    const QString tmp = name + QStringLiteral("#new");
                    exec(createRecordSetSql(t, tmp));
                    // Both lists grow together: the expression at each place in from fills the
                    // column at the same place in to. RecNo leads them, so records keep their
                    // numbers.
                    QString to = quoteId(RecNo), from = quoteId(RecNo);
                    for (const TnxFieldDescriptor& f : t.FieldsDescriptor) {
                        const int j = cur->FieldIndex(f.Name);
                        // A new field is left out of both lists and gets its column's default. An
                        // old field missing from the target is never visited here, and so is not
                        // copied.
                        if (j < 0)
                            continue;
                        const TnxFieldDescriptor& was = cur->FieldsDescriptor[j];
                        to += QLatin1Char(',') + quoteId(f.Name);
                        if (isBlobField(f) && isBlobField(was)) {
                            // A BLOB stays byte for byte what it was, and so its checksum
                            // holds; a reference to the value table stays one.
                            from += QLatin1Char(',') + quoteId(was.Name);
                            to += QLatin1Char(',') + quoteId(crcColumn(f.Name));
                            from += QLatin1Char(',') + quoteId(crcColumn(was.Name));
                        } else if (isBlobField(was)) {
                            // The value itself, wherever it is kept.
                            from += QStringLiteral(",CASE WHEN typeof(%1) = 'integer' THEN "
                                                   "(SELECT data FROM %2 WHERE id = %1) ELSE %1 "
                                                   "END")
                                        .arg(quoteId(was.Name),
                                             quoteId(valueTableName(cur->FullName())));
                        } else if (isBlobField(f)) {
                            // A BLOB column holds BLOBs: an integer would read as a reference.
                            from += QStringLiteral(",CAST(%1 AS BLOB)").arg(quoteId(was.Name));
                        } else {
                            from += QLatin1Char(',') + quoteId(was.Name);
                        }
                    }
                    // Copying in RecNo order adds the rows to the new table in ascending order.
                    exec(QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4 ORDER BY %5")
                             .arg(quoteId(tmp), to, from, quoteId(curName), quoteId(RecNo)));
                    // The old table can go only after the copy, and must go before the rename,
                    // which may need its name.
                    exec(QStringLiteral("DROP TABLE ") + quoteId(curName));
                    exec(QStringLiteral("ALTER TABLE %1 RENAME TO %2")
                             .arg(quoteId(tmp), quoteId(name)));
                }
                // The value table follows its record set; the one of a record set without
                // BLOB fields goes once its values have been copied out above.
                const QString curValues = valueTableName(cur->FullName());
                // With BLOB fields before and after, the table is renamed or, under an unchanged
                // name, left alone; with none on either side there is nothing to do. Dropping it
                // before the INSERT above would lose the values that are copied out of it.
                if (hasBlobFields(*cur) && !hasBlobFields(t))
                    exec(QStringLiteral("DROP TABLE ") + quoteId(curValues));
                else if (hasBlobFields(*cur) && curValues != values)
                    exec(QStringLiteral("ALTER TABLE %1 RENAME TO %2")
                             .arg(quoteId(curValues), quoteId(values)));
                else if (!hasBlobFields(*cur) && hasBlobFields(t))
                    exec(createValueTableSql(values));
                // The counter's row follows the new name before the insert below, which would
                // otherwise start a second row from the seed. Quotes are doubled because the names
                // stand in the SQL as literals.
                if (cur->FullName() != full)
                    exec(QStringLiteral("UPDATE nx_autoinc SET recset = '%1' WHERE recset = '%2'")
                             .arg(QString(full).replace(QLatin1Char('\''), QLatin1String("''")),
                                  cur->FullName().replace(QLatin1Char('\''), QLatin1String("''"))));
            }
            // A counter that already exists is kept: one that stands at 57 is not set back to a
            // seed of 1.
            if (t.AutoIncDescriptor)
                exec(QStringLiteral("INSERT OR IGNORE INTO nx_autoinc VALUES('%1', %2)")
                         .arg(QString(full).replace(QLatin1Char('\''), QLatin1String("''")))
                         .arg(t.AutoIncDescriptor->Seed));
            step();
        });
        // Goes through the old dictionary, which still tells whether a dropped record set had a
        // value table.
        forEachRecordSet(dict_, [&](const TnxTableDescriptor& t, const QString& full) {
            if (kept.contains(full))
                return;
            exec(QStringLiteral("DROP TABLE ") + quoteId(recordSetName(full)));
            if (hasBlobFields(t))
                exec(QStringLiteral("DROP TABLE ") + quoteId(valueTableName(full)));
        });
        // Values no record references any more (their field was dropped or changed class).
        forEachRecordSet(target, [&](const TnxTableDescriptor& t, const QString& full) {
            // The typeof() filter also keeps NULLs out of the list; a single NULL would make NOT
            // IN true for no row, and nothing would be deleted. With values 1, 2 and 3 and
            // references to 1 and 3, value 2 goes.
            QStringList refs;
            for (const TnxFieldDescriptor& f : t.FieldsDescriptor)
                if (isBlobField(f))
                    refs.append(QStringLiteral("SELECT %1 FROM %2 WHERE typeof(%1) = 'integer'")
                                    .arg(quoteId(f.Name), quoteId(recordSetName(full))));
            // Without BLOB fields there is no value table to clean.
            if (!refs.isEmpty())
                exec(QStringLiteral("DELETE FROM %1 WHERE id NOT IN (%2)")
                         .arg(quoteId(valueTableName(full)),
                              refs.join(QStringLiteral(" UNION ALL "))));
        });
        // Indexes are built over the finished tables, under their final names, since the copied
        // tables were dropped and renamed above.
        forEachRecordSet(target, [&](const TnxTableDescriptor& t, const QString& full) {
            for (const TnxIndexDescriptor& x : t.IndicesDescriptor) {
                exec(createIndexSql(t, full, x), full, indexDetail(x.Name));
                step();
            }
        });
        StmtGuard d;
        d.s = prepare(
            QStringLiteral("UPDATE nx_streams SET data = ?1, crc = ?2 WHERE name = 'DICT'"));
        const QByteArray bytes = target.WriteToStream();
        // SQLITE_STATIC makes SQLite use the buffer without copying it, so bytes must stay alive
        // and unchanged until the step has run.
        sqlite3_bind_blob(d.s, 1, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
        sqlite3_bind_int64(d.s, 2, checksumOf(bytes.constData(), bytes.size()));
        const int rc = sqlite3_step(d.s);
        if (rc != SQLITE_DONE)
            fail(rc, QString(), QStringLiteral("writing the dictionary"),
                 withStatement(QStringLiteral("writing the dictionary"), d.s));
        // Only the commit runs inside the caller's lock, not the long conversion. The callback has
        // to run the function it is given before it returns, because dict_ is replaced right
        // after.
        underLock([&] { Commit(); });
        // Replaced only after the commit, so a failure in an earlier step leaves dict_ describing
        // the file as it is after the rollback.
        dict_ = target;
        progress(100);
    } catch (...) {
        // Statements prepared since the start may refer to tables that the rollback undoes, so
        // they are dropped before it. The error itself goes on to the caller.
        stmts_.clear();
        Rollback();
        throw;
    }
}

} // namespace zeltor::nx
