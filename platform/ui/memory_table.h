// An in-memory table: typed fields, rows in order, one current row, and the editing cycle of a
// data set (browse; insert or append, edit; post or cancel). It backs the job table and its
// copy, and a Qt item model on top of it shows it in a grid. QtCore only.
//
// Values are QVariants of the field's type; an empty value (null QVariant) reads as empty text,
// 0, false, the time 00:00:00 or an invalid date-time through the typed getters. Text fields have a
// width in characters; a longer text is cut to the width when it is stored. A calculated field is
// never stored: its value comes from a callback over the row.
//
// Editing: insert() and append() add a new row in the insert state and make it current; edit()
// puts the current row in the edit state; setValue() writes only in those states; post() stores
// the row (and may fail through the post check) and cancel() drops the change. A second
// insert/edit while one is open posts the open one first (as data sets do); edit() on the row
// already being edited changes nothing, and edit() on an empty table starts an insert. Every
// operation that moves the current row also posts an open insert or edit first. When such an
// implicit post is refused by the post check, the operation throws std::runtime_error with the
// check's text and the insert or edit stays open (nothing moves, nothing is overwritten).
// While inserting, the new row is not yet among the rows: rowCount() leaves it out and
// currentRow() is the position it will take when posted.
//
// Programming errors throw: unknown field names or indexes std::invalid_argument; inserting or
// editing a closed table, or setValue() outside the insert and edit states or on a calculated
// field, std::logic_error.
//
// Signals let a view follow the table; beginUpdate()/endUpdate() hold them back during bulk
// changes, after which one reset is announced.
//
// Not thread-safe: use it from one thread.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

namespace zeltor::ui {

enum class FieldType
{
    Text,     // QString, width = maximum characters
    Integer,  // int (32-bit)
    Boolean,  // bool
    Time,     // QTime (time of day)
    DateTime, // QDateTime
    Float     // double
};

struct FieldDef
{
    QString name;
    FieldType type = FieldType::Text;
    int width = 0;           // Text only; 0 = unlimited
    bool calculated = false; // value from the table's calc callback, never stored
    bool hidden = false;     // not shown as a column of a grid
};

class MemoryTable : public QObject
{
    Q_OBJECT
public:
    enum class State
    {
        Inactive,
        Browse,
        Insert,
        Edit
    };
    using Row = std::vector<QVariant>;
    using CalcCallback =
        std::function<QVariant(const MemoryTable& table, const Row& row, int fieldIndex)>;
    // Returns an error text to refuse a post, empty to accept.
    using PostCheck = std::function<QString(const MemoryTable& table, const Row& row)>;

    explicit MemoryTable(QObject* parent = nullptr);
    ~MemoryTable() override;

    // Structure. Changing it closes the table and drops all rows.
    void setFields(std::vector<FieldDef> fields);
    const std::vector<FieldDef>& fields() const { return fields_; }
    int fieldIndex(const QString& name) const; // case-insensitive; -1 when unknown
    void setCalcCallback(CalcCallback callback) { calc_ = std::move(callback); }
    void setPostCheck(PostCheck check) { postCheck_ = std::move(check); }

    // Open empties the rows. Close drops rows and any open edit.
    void open();
    void close();
    bool isActive() const { return state_ != State::Inactive; }
    State state() const { return state_; }

    int rowCount() const;
    // Current row index, -1 when the table is empty. Moving posts an open edit first.
    int currentRow() const { return current_; }
    bool isEmpty() const { return rowCount() == 0; }
    void setCurrentRow(int row); // clamped to the rows there are
    void first();
    void last();
    void next();
    void prior();
    // next() ran past the last row, deleteCurrent() removed the last row, or the table is empty.
    bool eof() const { return eof_; }

    // Editing (see the header comment). post() returns false and keeps the edit open when the
    // post check refuses; *error then holds its text.
    void append();
    void insert(); // before the current row
    void edit();
    bool post(QString* error = nullptr);
    void cancel();
    // The next row becomes current (or the new last one). An open insert is cancelled instead; an
    // open edit is dropped and its row deleted. Does nothing on an empty table.
    void deleteCurrent();

    // Values of the current row (the edit buffer while inserting or editing).
    QVariant value(int field) const;
    QVariant value(const QString& field) const;
    QString text(const QString& field) const;
    int integer(const QString& field) const;
    bool boolean(const QString& field) const;
    QTime time(const QString& field) const;
    QDateTime dateTime(const QString& field) const;
    double floatValue(const QString& field) const;
    // Only in the insert and edit states; converts to the field's type, cuts texts to the width
    // (never inside a surrogate pair). A value that does not convert is stored as empty: "12"
    // into an Integer field stores 12, "abc" or "1.5" stores empty. Booleans take bool, numbers
    // (non-zero is true) and the texts "1", "0", "true", "false"; times and date-times take
    // their own types and ISO 8601 texts.
    // Unknown names throw std::invalid_argument.
    void setValue(const QString& field, const QVariant& value);
    void setValue(int field, const QVariant& value);

    // Values of any stored row, without moving; null for a row or field out of range.
    QVariant valueAt(int row, int field) const;

    // Stores values (field name, value; converted as by setValue) into the stored row `row`
    // without moving the current row; an open insert or edit is posted first, as by a move. The
    // post check sees the changed row: when it refuses, the row stays as it was and the check's
    // text goes to `error`. False as well for a row out of range. Announces rowChanged.
    bool updateRow(int row, const std::vector<std::pair<QString, QVariant>>& values,
                   QString* error = nullptr);

    // First row (from the top) whose fields equal the values; texts compared exactly unless
    // caseInsensitive. Makes it current and returns true when found.
    bool locate(const QStringList& fieldNames, const QVariantList& values,
                bool caseInsensitive = false);

    // Stable sort on one field; texts without regard to case, empty values first. Keeps the
    // current row current.
    void sortBy(const QString& field, bool ascending = true);

    // Replaces structure, calc callback and rows with a copy of other's stored rows (an open
    // insert or edit of either table is not copied; this table's is dropped). The first row
    // becomes current. The post check stays this table's own.
    void copyFrom(const MemoryTable& other);

    // Bulk changes: signals are held back until the outermost endUpdate(), which emits reset().
    void beginUpdate();
    void endUpdate();
    bool isUpdating() const { return updating_ > 0; }

Q_SIGNALS:
    void reset();             // structure or many rows changed
    void rowChanged(int row); // a row's values changed (posted)
    void rowInserted(int row);
    void rowRemoved(int row);
    void currentChanged(int row);

private:
    QVariant convert(int field, const QVariant& value) const;
    QVariant calculated(const Row& row, int field) const;
    const Row* currentValues() const;
    int requireField(const QString& name) const;
    void requireFieldIndex(int field) const;
    void postOpenEdit();
    void moveTo(int row);
    void resetRows(State state);
    void notifyReset();
    void notifyCurrent(int before);

    std::vector<FieldDef> fields_;
    std::vector<Row> rows_;
    Row buffer_;
    State state_ = State::Inactive;
    int current_ = -1;
    int editRow_ = -1;      // row being edited, or the insert position
    int savedCurrent_ = -1; // current row before an insert, restored by cancel()
    int currentAtUpdate_ = -1;
    bool eof_ = true;
    int updating_ = 0;
    CalcCallback calc_;
    PostCheck postCheck_;
};

} // namespace zeltor::ui
