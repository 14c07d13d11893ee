// The tables of a database with their content, for restore tests that check every table at
// once (a restore is all or nothing), and a comparison that names the table that differs.
#pragma once

#include "tests/support/nx_fixture.h"

#include <QMap>
#include <gtest/gtest.h>

namespace zeltor::test {

// Every table of `db`, system tables (and staging tables) included, with its content.
inline QMap<QString, nx::test::TableContent> tablesOf(nx::TnxDatabase& db)
{
    db.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
    QMap<QString, nx::test::TableContent> tables;
    for (const QString& name : db.GetTableNames())
        tables.insert(name, nx::test::contentOf(db, name));
    return tables;
}

// The same tables with the same content; a difference names the table.
inline void expectSameTables(const QMap<QString, nx::test::TableContent>& actual,
                             const QMap<QString, nx::test::TableContent>& expected)
{
    EXPECT_EQ(actual.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_TRUE(actual.value(it.key()) == it.value())
            << "table " << it.key().toStdString() << " differs";
}

} // namespace zeltor::test
