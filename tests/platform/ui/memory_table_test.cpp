/*
 * Exercises an in-memory table that works like a data set: one current row, and a pending copy of
 * it while an edit or insert is open. append(), insert() and edit() open that copy, setValue()
 * changes it, and post() stores it or cancel() drops it. Navigation posts an open edit first, so a
 * refused post also stops the move. Calculated fields come from a callback, and changes are
 * announced by signals that beginUpdate() and endUpdate() can merge into one reset. The fixture's
 * helpers add rows, list stored names and log the signals.
 */
#include "platform/ui/memory_table.h"

#include <gtest/gtest.h>
#include <stdexcept>

using zeltor::ui::FieldDef;
using zeltor::ui::FieldType;
using zeltor::ui::MemoryTable;

namespace {

// A small job-like table: a cut text key, an integer with a text calculated from it, and one
// field of each other type.
class MemoryTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tests below use these positions directly: Name is 0, Protocol 1 and calProtocol 2.
        // The number after the type is the text length limit, and the flag after it marks a
        // calculated field.
        table.setFields({{QStringLiteral("Name"), FieldType::Text, 5},
                         {QStringLiteral("Protocol"), FieldType::Integer},
                         {QStringLiteral("calProtocol"), FieldType::Text, 6, true},
                         {QStringLiteral("Active"), FieldType::Boolean},
                         {QStringLiteral("BackTime"), FieldType::Time},
                         {QStringLiteral("TS"), FieldType::DateTime},
                         {QStringLiteral("Ratio"), FieldType::Float}});
        table.setCalcCallback([](const MemoryTable& t, const MemoryTable::Row& row, int field) {
            if (t.fields()[field].name != QLatin1String("calProtocol"))
                return QVariant();
            // The value comes from the row passed in, which need not be the current one. Protocol
            // 1 gives "NP"; an empty Protocol or one outside 0 to 2, such as 7, gives an empty
            // text.
            const QVariant protocol = row[t.fieldIndex(QStringLiteral("Protocol"))];
            static const QStringList texts{QStringLiteral("TCP/IP"), QStringLiteral("NP"),
                                           QStringLiteral("COM")};
            const int p = protocol.toInt();
            return QVariant(protocol.isValid() && p >= 0 && p < 3 ? texts[p] : QString());
        });
        table.open();
    }

    void addRow(const QString& name, const QVariant& protocol = QVariant())
    {
        table.append();
        table.setValue(QStringLiteral("Name"), name);
        table.setValue(QStringLiteral("Protocol"), protocol);
        // ASSERT_TRUE leaves only this helper when it fails; the calling test runs on.
        ASSERT_TRUE(table.post());
    }

    QStringList names() const
    {
        QStringList result;
        // Reads stored rows by index, so an open edit does not show and the current row stays
        // where it is.
        for (int row = 0; row < table.rowCount(); ++row)
            result.append(table.valueAt(row, 0).toString());
        return result;
    }

    // Records the table's signals as "reset", "inserted:N", "current:N" ...
    void recordSignals()
    {
        QObject::connect(&table, &MemoryTable::reset, [this] { log << QStringLiteral("reset"); });
        // Builds one slot per signal. The returned lambda copies the label pointer, which stays
        // valid because the labels are string literals.
        const auto add = [this](const char* what) {
            return [this, what](int row) {
                log << QLatin1String(what) + QLatin1Char(':') + QString::number(row);
            };
        };
        QObject::connect(&table, &MemoryTable::rowChanged, add("changed"));
        QObject::connect(&table, &MemoryTable::rowInserted, add("inserted"));
        QObject::connect(&table, &MemoryTable::rowRemoved, add("removed"));
        QObject::connect(&table, &MemoryTable::currentChanged, add("current"));
    }

    MemoryTable table;
    QStringList log;
};

TEST_F(MemoryTableTest, EditingCycle)
{
    table.append();
    EXPECT_EQ(table.state(), MemoryTable::State::Insert);
    // Field names are matched without regard to case: "name" reaches the field "Name".
    table.setValue(QStringLiteral("name"), QStringLiteral("alpha"));
    table.setValue(QStringLiteral("Protocol"), 1);
    EXPECT_EQ(table.rowCount(), 0) << "the new row is not stored before post";
    // While an insert is open, the named accessors read the pending row; calculated fields follow
    // it too, so Protocol 1 already reads as "NP".
    EXPECT_EQ(table.text(QStringLiteral("Name")), QStringLiteral("alpha"));
    EXPECT_EQ(table.text(QStringLiteral("calProtocol")), QStringLiteral("NP"));
    ASSERT_TRUE(table.post());
    EXPECT_EQ(table.state(), MemoryTable::State::Browse);
    EXPECT_EQ(table.currentRow(), 0);
    addRow(QStringLiteral("beta"));
    EXPECT_EQ(table.currentRow(), 1);

    // insert() goes before the current row.
    table.first();
    table.insert();
    table.setValue(QStringLiteral("Name"), QStringLiteral("zero"));
    ASSERT_TRUE(table.post());
    EXPECT_EQ(names(), (QStringList{"zero", "alpha", "beta"}));
    EXPECT_EQ(table.currentRow(), 0);

    // cancel() drops an edit and an insert; a cancelled insert restores the current row.
    table.setCurrentRow(1);
    table.edit();
    table.setValue(QStringLiteral("Name"), QStringLiteral("ALPHA"));
    table.cancel();
    EXPECT_EQ(table.text(QStringLiteral("Name")), QStringLiteral("alpha"));
    table.insert();
    table.cancel();
    EXPECT_EQ(table.currentRow(), 1);
    EXPECT_EQ(table.rowCount(), 3);

    table.edit();
    table.setValue(QStringLiteral("Protocol"), 2);
    // valueAt() still sees the stored Protocol 1, while the pending row holds 2; only post()
    // brings the two together.
    EXPECT_EQ(table.valueAt(1, 2).toString(), QStringLiteral("NP")) << "stored row unchanged";
    ASSERT_TRUE(table.post());
    EXPECT_EQ(table.text(QStringLiteral("calProtocol")), QStringLiteral("COM"));

    // Moving, or a second append, posts the open insert first.
    table.append();
    table.setValue(QStringLiteral("Name"), QStringLiteral("delta"));
    // first() stores "delta" at the end and only then moves to row 0.
    table.first();
    EXPECT_EQ(table.currentRow(), 0);
    table.append();
    table.setValue(QStringLiteral("Name"), QStringLiteral("e1"));
    table.append();
    table.setValue(QStringLiteral("Name"), QStringLiteral("e2"));
    ASSERT_TRUE(table.post());
    // append() adds at the end whatever the current row is: "e1" was begun at row 0 but follows
    // "delta".
    EXPECT_EQ(names(), (QStringList{"zero", "alpha", "beta", "delta", "e1", "e2"}));

    // edit() on an empty table inserts, as data sets do.
    MemoryTable empty;
    empty.setFields({{QStringLiteral("A"), FieldType::Integer}});
    empty.open();
    empty.edit();
    EXPECT_EQ(empty.state(), MemoryTable::State::Insert);
}

TEST_F(MemoryTableTest, MisuseThrows)
{
    addRow(QStringLiteral("a"));
    // addRow() has posted, so the table is back in Browse, where setValue() is not allowed.
    EXPECT_THROW(table.setValue(QStringLiteral("Name"), QStringLiteral("x")), std::logic_error);
    table.edit();
    // A calculated field cannot be written, even with an edit open.
    EXPECT_THROW(table.setValue(QStringLiteral("calProtocol"), QStringLiteral("x")),
                 std::logic_error);
    // std::invalid_argument derives from std::logic_error, so naming it here is the stricter
    // check: an unknown field must be told apart from a call in the wrong state.
    EXPECT_THROW(table.setValue(QStringLiteral("Nope"), 1), std::invalid_argument);
    EXPECT_THROW(table.value(QStringLiteral("Nope")), std::invalid_argument);
    // Closing with an edit open is allowed; afterwards the table counts no rows and refuses new
    // ones until it is opened again.
    table.close();
    EXPECT_THROW(table.append(), std::logic_error);
    EXPECT_FALSE(table.isActive());
    EXPECT_EQ(table.rowCount(), 0);
}

TEST_F(MemoryTableTest, RefusedPostKeepsTheEditOpen)
{
    // The check returns an error text, and an empty one means the row may be stored. During post()
    // the accessors read the pending row, so t.text() sees the new name.
    table.setPostCheck([](const MemoryTable& t, const MemoryTable::Row&) {
        return t.text(QStringLiteral("Name")).isEmpty() ? QStringLiteral("Název chybí") : QString();
    });
    addRow(QStringLiteral("ok"));
    table.append();
    QString error;
    // An explicit post() reports a refusal through its return value and the error text. Moves that
    // post implicitly have no such channel and throw instead, as the two calls below show.
    EXPECT_FALSE(table.post(&error));
    EXPECT_EQ(error, QStringLiteral("Název chybí"));
    EXPECT_EQ(table.state(), MemoryTable::State::Insert);
    // An implicit post that is refused stops the move and keeps the insert.
    EXPECT_THROW(table.first(), std::runtime_error);
    EXPECT_THROW(table.append(), std::runtime_error);
    EXPECT_EQ(table.state(), MemoryTable::State::Insert);
    EXPECT_EQ(table.rowCount(), 1);
    table.setValue(QStringLiteral("Name"), QStringLiteral("two"));
    EXPECT_TRUE(table.post());
    EXPECT_EQ(names(), (QStringList{"ok", "two"}));

    table.edit();
    table.setValue(QStringLiteral("Name"), QString());
    // The same check guards edits of stored rows. The refused edit stays open until cancel()
    // brings "two" back.
    EXPECT_FALSE(table.post());
    EXPECT_EQ(table.state(), MemoryTable::State::Edit);
    table.cancel();
    EXPECT_EQ(table.text(QStringLiteral("Name")), QStringLiteral("two"));
}

// A row changed where it stands (a run recording its result) leaves the user's current row and
// an open edit alone, and obeys the post check.
TEST_F(MemoryTableTest, UpdateRowChangesAStoredRowWithoutMoving)
{
    addRow(QStringLiteral("a"), 0);
    addRow(QStringLiteral("b"), 1);
    addRow(QStringLiteral("c"), 2);
    table.setCurrentRow(0);
    table.edit();
    table.setValue(QStringLiteral("Name"), QStringLiteral("a2"));
    recordSignals();
    // Values pass through the same conversion as in setValue(): the text "1" becomes the integer
    // 1, which makes calProtocol "NP", and "longer" is cut to five characters.
    EXPECT_TRUE(table.updateRow(2, {{QStringLiteral("Protocol"), QStringLiteral("1")},
                                    {QStringLiteral("Name"), QStringLiteral("longer")}}));
    EXPECT_EQ(table.currentRow(), 0);
    EXPECT_EQ(table.state(), MemoryTable::State::Browse) << "the open edit is posted first";
    EXPECT_EQ(names(), (QStringList{"a2", "b", "longe"}));
    EXPECT_EQ(table.valueAt(2, table.fieldIndex(QStringLiteral("calProtocol"))).toString(),
              QStringLiteral("NP"));
    // Row 0 is reported first because its open edit is posted before row 2 changes. There is no
    // "current" entry, as the current row does not move.
    EXPECT_EQ(log, (QStringList{"changed:0", "changed:2"}));

    // This check must read the row it is given. updateRow() works on row 1 while row 0 is current,
    // so t.text() would return "a2" and let the empty name through.
    table.setPostCheck([](const MemoryTable& t, const MemoryTable::Row& row) {
        return row[t.fieldIndex(QStringLiteral("Name"))].toString().isEmpty()
                   ? QStringLiteral("Název chybí")
                   : QString();
    });
    QString error;
    EXPECT_FALSE(table.updateRow(1, {{QStringLiteral("Name"), QString()}}, &error));
    EXPECT_EQ(error, QStringLiteral("Název chybí"));
    // With three rows, index 3 is just past the end: the call returns false and changes nothing.
    EXPECT_FALSE(table.updateRow(3, {{QStringLiteral("Name"), QStringLiteral("x")}}));
    EXPECT_EQ(names(), (QStringList{"a2", "b", "longe"}));
    EXPECT_THROW(table.updateRow(0, {{QStringLiteral("calProtocol"), QStringLiteral("x")}}),
                 std::logic_error);
}

// Runs inputs through setValue() and post(). A value that cannot be converted to the field's type
// is stored as empty; it neither throws nor makes the post fail.
TEST_F(MemoryTableTest, SetValueConvertsAndCuts)
{
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // one surrogate pair
    struct Case
    {
        const char* field;
        QVariant input;
        QVariant stored; // invalid: empty
    };
    // The limit of 5 counts UTF-16 units, and a surrogate pair is never split. "abcd" plus the
    // pair is 6 units, and cutting at 5 would leave half a pair, so all of it goes. "ab", the pair
    // and "cd" are also 6, but there the cut falls after "c" and the pair stays.
    const Case cases[] = {
        {"Name", QStringLiteral("abcdefg"), QStringLiteral("abcde")},
        {"Name", QString(QStringLiteral("abcd") + smile), QStringLiteral("abcd")},
        {"Name", QString(QStringLiteral("ab") + smile + QStringLiteral("cd")),
         QString(QStringLiteral("ab") + smile + QStringLiteral("c"))},
        {"Name", 42, QStringLiteral("42")},
        {"Name", QVariant(), QVariant()},
        {"Protocol", QStringLiteral("12"), 12},
        {"Protocol", QStringLiteral("abc"), QVariant()},
        {"Protocol", QStringLiteral("1.5"), QVariant()},
        {"Protocol", qlonglong(3000000000LL), QVariant()},
        {"Active", QStringLiteral("1"), true},
        {"Active", QStringLiteral("false"), false},
        {"Active", 2, true},
        {"Active", QStringLiteral("yes"), QVariant()},
        {"BackTime", QStringLiteral("22:30:00"), QTime(22, 30)},
        {"BackTime", QStringLiteral("25:00:00"), QVariant()},
        {"TS", QDate(2015, 10, 6), QDateTime(QDate(2015, 10, 6), QTime(0, 0))},
        {"TS", QStringLiteral("2015-10-06T22:30:00"), QDateTime(QDate(2015, 10, 6), QTime(22, 30))},
        {"Ratio", QStringLiteral("0.5"), 0.5},
        {"Ratio", QStringLiteral("x"), QVariant()},
    };
    for (const Case& c : cases) {
        const QString field = QLatin1String(c.field);
        table.append();
        table.setValue(field, c.input);
        ASSERT_TRUE(table.post());
        const QVariant stored = table.value(field);
        // Validity is compared first, so that an empty result cannot be mistaken for a default
        // such as 0 or false.
        EXPECT_EQ(stored.isValid(), c.stored.isValid())
            << c.field << " " << c.input.toString().toStdString();
        if (c.stored.isValid()) {
            EXPECT_EQ(stored, c.stored) << c.field << " " << c.input.toString().toStdString();
        }
    }
}

TEST_F(MemoryTableTest, EmptyValuesReadAsTypedDefaults)
{
    addRow(QString());
    table.edit();
    table.setValue(QStringLiteral("Name"), QVariant());
    ASSERT_TRUE(table.post());
    // value() keeps "empty" visible as an invalid QVariant, whereas the typed accessors below
    // replace it with a default.
    EXPECT_FALSE(table.value(QStringLiteral("Protocol")).isValid());
    EXPECT_EQ(table.text(QStringLiteral("Name")), QString());
    EXPECT_EQ(table.integer(QStringLiteral("Protocol")), 0);
    EXPECT_FALSE(table.boolean(QStringLiteral("Active")));
    // An empty time reads as midnight, a valid QTime, but an empty date and time stays invalid.
    EXPECT_EQ(table.time(QStringLiteral("BackTime")), QTime(0, 0));
    EXPECT_FALSE(table.dateTime(QStringLiteral("TS")).isValid());
    EXPECT_EQ(table.floatValue(QStringLiteral("Ratio")), 0.0);
    EXPECT_EQ(table.text(QStringLiteral("calProtocol")), QString());
}

TEST_F(MemoryTableTest, CalculatedFieldFollowsItsSource)
{
    // 7 lies outside the three known protocols and gives an empty text rather than an index past
    // the list.
    for (int p : {0, 1, 2, 7})
        addRow(QStringLiteral("j") + QString::number(p), p);
    const int calc = table.fieldIndex(QStringLiteral("CALPROTOCOL"));
    ASSERT_EQ(calc, 2);
    EXPECT_EQ(table.valueAt(0, calc).toString(), QStringLiteral("TCP/IP"));
    EXPECT_EQ(table.valueAt(1, calc).toString(), QStringLiteral("NP"));
    EXPECT_EQ(table.valueAt(2, calc).toString(), QStringLiteral("COM"));
    EXPECT_EQ(table.valueAt(3, calc).toString(), QString());
    // Only rows 0 to 3 exist; reading past them gives an invalid QVariant.
    EXPECT_FALSE(table.valueAt(4, calc).isValid());
}

TEST_F(MemoryTableTest, Locate)
{
    addRow(QStringLiteral("Alpha"), 0);
    addRow(QStringLiteral("beta"), 1);
    addRow(QStringLiteral("Beta"), 2);
    addRow(QStringLiteral("gamma"), 1);
    struct Case
    {
        QStringList fields;
        QVariantList values;
        bool caseInsensitive;
        int row; // -1: not found
    };
    // The first match from the top wins: "BETA" without regard to case finds "beta" in row 1, and
    // adding Protocol 2 moves the match to "Beta" in row 2. Search values are converted to the
    // field's type, so the text "1" finds the integer 1, while "x" finds nothing. Calculated
    // fields can be searched too.
    const Case cases[] = {
        {{"Name"}, {"beta"}, false, 1},       {{"Name"}, {"BETA"}, false, -1},
        {{"Name"}, {"BETA"}, true, 1},        {{"Name", "Protocol"}, {"BETA", 2}, true, 2},
        {{"Protocol"}, {"1"}, false, 1},      {{"Protocol"}, {"x"}, false, -1},
        {{"calProtocol"}, {"COM"}, false, 2},
    };
    for (const Case& c : cases) {
        // Starting on the last row shows that the search covers the whole table, and gives row 3
        // as the place to stay when nothing is found.
        table.last();
        EXPECT_EQ(table.locate(c.fields, c.values, c.caseInsensitive), c.row >= 0)
            << c.fields.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(table.currentRow(), c.row >= 0 ? c.row : 3) << "not found keeps the current row";
    }
    // There must be one value for each field.
    EXPECT_THROW(table.locate({QStringLiteral("Name")}, {}), std::invalid_argument);
}

TEST_F(MemoryTableTest, SortIsStableCaseInsensitiveAndKeepsTheCurrentRow)
{
    // Original order b, A, a, (empty), B, c.
    addRow(QStringLiteral("b"), 5);
    addRow(QStringLiteral("A"), 4);
    addRow(QStringLiteral("a"), 3);
    addRow(QString(), QVariant());
    addRow(QStringLiteral("B"), 2);
    addRow(QStringLiteral("c"), 1);
    struct Case
    {
        const char* field;
        bool ascending;
        QStringList order;
    };
    // The cases build on one another, since each sort starts from the order the last one left.
    // Descending keeps "b" before "B" and "A" before "a": equal keys hold their order and are not
    // reversed. An empty Protocol sorts before the numbers.
    const Case cases[] = {
        {"Name", true, {"", "A", "a", "b", "B", "c"}},
        {"Name", false, {"c", "b", "B", "A", "a", ""}},
        {"Protocol", true, {"", "c", "B", "a", "A", "b"}},
        // From the previous order; the empty texts keep it: "", a, A, b; then COM, NP.
        {"calProtocol", true, {"", "a", "A", "b", "B", "c"}},
    };
    for (const Case& c : cases) {
        // locate() is case-sensitive by default, so this picks "B" and not "b". The checks below
        // follow that row to its new index.
        ASSERT_TRUE(table.locate({QStringLiteral("Name")}, {QStringLiteral("B")}));
        table.sortBy(QLatin1String(c.field), c.ascending);
        EXPECT_EQ(names(), c.order) << c.field << c.ascending;
        EXPECT_EQ(table.text(QStringLiteral("Name")), QStringLiteral("B"));
        EXPECT_EQ(table.currentRow(), c.order.indexOf(QStringLiteral("B")));
    }

    // Enough equal keys that an unstable sort would show (small ranges sort stably anyway).
    table.open();
    for (int i = 0; i < 40; ++i)
        addRow(i % 2 ? QStringLiteral("x") : QStringLiteral("X"), i);
    // "x" and "X" compare equal, so even a descending sort must leave all 40 rows in place, as the
    // Protocol numbers 0 to 39 show.
    table.sortBy(QStringLiteral("Name"), false);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(table.valueAt(i, 1).toInt(), i);
}

TEST_F(MemoryTableTest, CopyFromTakesStructureAndStoredRows)
{
    addRow(QStringLiteral("one"), 0);
    addRow(QStringLiteral("two"), 2);
    table.append(); // an open insert is not copied
    table.setValue(QStringLiteral("Name"), QStringLiteral("open"));

    MemoryTable copy;
    // The target gets its own fields and an open insert to show that copyFrom() replaces both and
    // ends in Browse on the first row.
    copy.setFields({{QStringLiteral("Other"), FieldType::Integer}});
    copy.open();
    copy.append();
    copy.copyFrom(table);
    EXPECT_EQ(copy.state(), MemoryTable::State::Browse);
    EXPECT_EQ(copy.fields().size(), table.fields().size());
    ASSERT_EQ(copy.rowCount(), 2);
    EXPECT_EQ(copy.currentRow(), 0);
    EXPECT_EQ(copy.valueAt(1, 2).toString(), QStringLiteral("COM")) << "calc callback copied";

    // Cancel comes first: first() would otherwise post the open insert, and deleteCurrent() would
    // only drop it.
    table.cancel();
    table.first();
    table.deleteCurrent();
    EXPECT_EQ(copy.rowCount(), 2) << "the copy is independent";
    EXPECT_EQ(copy.text(QStringLiteral("Name")), QStringLiteral("one"));
}

TEST_F(MemoryTableTest, NavigationAndDelete)
{
    // An empty table is at its end at once, so the usual first/eof/next loop runs zero times.
    EXPECT_TRUE(table.eof());
    EXPECT_EQ(table.currentRow(), -1);
    table.deleteCurrent(); // nothing to delete
    table.next();
    EXPECT_TRUE(table.eof());
    EXPECT_EQ(table.rowCount(), 0);

    for (const char* name : {"a", "b", "c", "d"})
        addRow(QLatin1String(name));
    QStringList visited;
    for (table.first(); !table.eof(); table.next())
        visited << table.text(QStringLiteral("Name"));
    EXPECT_EQ(visited, (QStringList{"a", "b", "c", "d"}));
    // Stepping past the last row sets eof() but leaves that row current; there is no position
    // beyond it.
    EXPECT_EQ(table.currentRow(), 3);

    // An index past the end is clamped to the last row, and the jump clears eof().
    table.setCurrentRow(99);
    EXPECT_EQ(table.currentRow(), 3);
    EXPECT_FALSE(table.eof());
    table.deleteCurrent(); // the last row: the new last one becomes current
    EXPECT_EQ(table.text(QStringLiteral("Name")), QStringLiteral("c"));
    // Deleting the last row sets eof(), though "c" is now current, so a loop that deletes as it
    // goes can end.
    EXPECT_TRUE(table.eof());
    table.first();
    table.deleteCurrent(); // the next row becomes current
    EXPECT_EQ(table.text(QStringLiteral("Name")), QStringLiteral("b"));
    EXPECT_FALSE(table.eof());
    table.edit(); // delete drops an open edit with its row
    table.setValue(QStringLiteral("Name"), QStringLiteral("x"));
    table.deleteCurrent();
    EXPECT_EQ(names(), QStringList{"c"});
    table.append(); // delete of an open insert only cancels it
    table.deleteCurrent();
    EXPECT_EQ(names(), QStringList{"c"});
    table.deleteCurrent();
    EXPECT_TRUE(table.isEmpty());
    EXPECT_EQ(table.currentRow(), -1);
}

TEST_F(MemoryTableTest, SignalsFollowChangesAndAreHeldBackDuringUpdates)
{
    recordSignals();
    addRow(QStringLiteral("a"));
    table.edit();
    table.setValue(QStringLiteral("Protocol"), 1);
    ASSERT_TRUE(table.post());
    addRow(QStringLiteral("b"));
    table.first();
    table.deleteCurrent();
    // Storing a new row reports the insertion before the move to it. The final "current:0" repeats
    // the number because row 0 now holds "b" instead of the deleted "a".
    EXPECT_EQ(log, (QStringList{"inserted:0", "current:0", "changed:0", "inserted:1", "current:1",
                                "current:0", "removed:0", "current:0"}));

    log.clear();
    table.beginUpdate();
    // Updates nest: the first endUpdate() lowers the depth from 2 to 1 and must still send
    // nothing.
    table.beginUpdate();
    addRow(QStringLiteral("c"));
    table.sortBy(QStringLiteral("Name"));
    table.endUpdate();
    EXPECT_TRUE(log.isEmpty());
    EXPECT_TRUE(table.isUpdating());
    addRow(QStringLiteral("d"));
    table.endUpdate();
    // The inserts and the sort shrink to one reset, followed by the final position: "d" is row 2
    // after "b" and "c".
    EXPECT_EQ(log, (QStringList{"reset", "current:2"}));
    table.endUpdate(); // unmatched: ignored
    EXPECT_FALSE(table.isUpdating());

    log.clear();
    // Opening again empties the table, so the position reported after the reset is -1.
    table.open();
    EXPECT_EQ(log, (QStringList{"reset", "current:-1"}));
}

} // namespace
