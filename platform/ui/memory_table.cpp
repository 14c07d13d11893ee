/*
 * Keeps typed rows in memory with one current row, changed through an edit buffer. open() leads
 * from Inactive to Browse; append(), insert() and edit() fill the buffer and leave rows_ alone
 * until post() stores it or cancel() drops it. Moving, sorting and locating post an open edit
 * first, and a refusal by postCheck_ leaves them as std::runtime_error. Written values pass
 * through convert(), so a row holds values of its fields' types or empty QVariants. Between
 * beginUpdate() and endUpdate() the signals are held back, and one reset stands for them.
 */
#include "platform/ui/memory_table.h"

#include <QDate>
#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace zeltor::ui {

namespace {

// Cuts a text to at most width UTF-16 units, never leaving half of a surrogate pair behind.
QString cutToWidth(QString text, int width)
{
    // A width of 0 or less means no limit.
    if (width <= 0 || text.size() <= width)
        return text;
    qsizetype cut = width;
    // With width 3 and a surrogate pair in units 2 and 3, the cut moves from 3 back to 2 and drops
    // the whole character.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    text.truncate(cut);
    return text;
}

bool isNumeric(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Gives an empty value when the input has no clear truth value: 2.5 and " TRUE " give true, "0"
// gives false, "yes" gives empty.
QVariant toBoolean(const QVariant& value)
{
    if (value.typeId() == QMetaType::Bool)
        return value;
    if (isNumeric(value))
        return value.toDouble() != 0.0;
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed();
        if (text == QLatin1String("1") ||
            text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        if (text == QLatin1String("0") ||
            text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return false;
    }
    return {};
}

QVariant toInteger(const QVariant& value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    // The number is read as 64 bits first, so 3000000000 is seen to be out of range and becomes
    // empty instead of wrapping to a negative int.
    if (!ok || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return {};
    return static_cast<int>(number);
}

QVariant toFloat(const QVariant& value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1.0 : 0.0;
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? QVariant(number) : QVariant();
}

QVariant toTime(const QVariant& value)
{
    QTime time;
    switch (value.typeId()) {
    case QMetaType::QTime:
        time = value.toTime();
        break;
    case QMetaType::QDateTime:
        time = value.toDateTime().time();
        break;
    case QMetaType::QString:
        time = QTime::fromString(value.toString().trimmed(), Qt::ISODateWithMs);
        break;
    default:
        break;
    }
    // An unsupported type and a text that does not parse both leave the time invalid, and both end
    // as an empty value.
    return time.isValid() ? QVariant(time) : QVariant();
}

QVariant toDateTime(const QVariant& value)
{
    QDateTime dateTime;
    switch (value.typeId()) {
    case QMetaType::QDateTime:
        dateTime = value.toDateTime();
        break;
    case QMetaType::QDate:
        // startOfDay() gives the first moment of that day in local time, which is not midnight
        // where a clock change skips midnight.
        dateTime = value.toDate().startOfDay();
        break;
    case QMetaType::QString:
        dateTime = QDateTime::fromString(value.toString().trimmed(), Qt::ISODateWithMs);
        break;
    default:
        break;
    }
    return dateTime.isValid() ? QVariant(dateTime) : QVariant();
}

template <typename T>
int threeWay(const T& a, const T& b)
{
    // Needs nothing but operator<, and cannot overflow as a plain a - b could: for 5 and 3 it
    // gives 1 - 0 = 1, for equal values 0.
    return (b < a) - (a < b);
}

// Order of sortBy(): texts without regard to case (an empty value is the empty text), any other
// type with empty values first.
int compareValues(FieldType type, const QVariant& a, const QVariant& b)
{
    // Text is handled ahead of the empty test, so an empty value and an empty string tie. In the
    // other types an empty value sorts below a stored 0 or false.
    if (type == FieldType::Text)
        return QString::compare(a.toString(), b.toString(), Qt::CaseInsensitive);
    if (!a.isValid() || !b.isValid())
        return threeWay(a.isValid(), b.isValid());
    switch (type) {
    case FieldType::Integer:
        return threeWay(a.toInt(), b.toInt());
    case FieldType::Boolean:
        return threeWay(a.toBool(), b.toBool());
    case FieldType::Time:
        return threeWay(a.toTime().msecsSinceStartOfDay(), b.toTime().msecsSinceStartOfDay());
    case FieldType::DateTime:
        return threeWay(a.toDateTime(), b.toDateTime());
    case FieldType::Float:
        return threeWay(a.toDouble(), b.toDouble());
    case FieldType::Text:
        break;
    }
    return 0;
}

} // namespace

MemoryTable::MemoryTable(QObject* parent) : QObject(parent) {}

MemoryTable::~MemoryTable() = default;

void MemoryTable::setFields(std::vector<FieldDef> fields)
{
    fields_ = std::move(fields);
    // Old rows are laid out by the old field indexes, so they are dropped; the table must be
    // opened again before use.
    resetRows(State::Inactive);
}

int MemoryTable::fieldIndex(const QString& name) const
{
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Also empties a table that is already open, and drops its open edit without the post check.
void MemoryTable::open()
{
    resetRows(State::Browse);
}

void MemoryTable::close()
{
    resetRows(State::Inactive);
}

int MemoryTable::rowCount() const
{
    return static_cast<int>(rows_.size());
}

void MemoryTable::setCurrentRow(int row)
{
    if (!isActive())
        return;
    // Posting comes before the move because it can add a row, and moveTo() clamps against the new
    // count: asking for row 99 of 3 rows lands on row 2.
    postOpenEdit();
    moveTo(row);
}

void MemoryTable::first()
{
    setCurrentRow(0);
}

void MemoryTable::last()
{
    setCurrentRow(rowCount() - 1);
}

void MemoryTable::next()
{
    if (!isActive())
        return;
    postOpenEdit();
    // On the last row the position stays and just eof_ is set, which lets a loop of next() calls
    // visit that row and then stop. An empty table takes this branch too, as -1 >= -1.
    if (current_ >= rowCount() - 1)
        eof_ = true;
    else
        moveTo(current_ + 1);
}

void MemoryTable::prior()
{
    if (!isActive())
        return;
    postOpenEdit();
    // On the first row this stays at row 0 but still clears eof_; for an empty table moveTo()
    // turns the 0 into -1.
    moveTo(std::max(current_ - 1, 0));
}

void MemoryTable::append()
{
    if (!isActive())
        throw std::logic_error("MemoryTable::append on a closed table");
    postOpenEdit();
    // Saved after the open edit was posted, so cancel() returns to a position that takes the
    // posted row into account.
    savedCurrent_ = current_;
    editRow_ = rowCount();
    // One past the last stored row until post() adds it; meanwhile value() reads the buffer, not
    // rows_.
    current_ = editRow_;
    buffer_.assign(fields_.size(), QVariant());
    state_ = State::Insert;
}

void MemoryTable::insert()
{
    if (!isActive())
        throw std::logic_error("MemoryTable::insert on a closed table");
    postOpenEdit();
    savedCurrent_ = current_;
    // The new row goes before the current one; an empty table has current_ at -1, which becomes 0.
    editRow_ = std::max(current_, 0);
    current_ = editRow_;
    buffer_.assign(fields_.size(), QVariant());
    state_ = State::Insert;
}

void MemoryTable::edit()
{
    if (!isActive())
        throw std::logic_error("MemoryTable::edit on a closed table");
    // A second edit() keeps the values typed so far rather than reloading the row.
    if (state_ == State::Edit)
        return;
    postOpenEdit();
    if (isEmpty()) {
        insert();
        return;
    }
    // Works on a copy, so cancel() has nothing to undo in rows_.
    buffer_ = rows_[current_];
    editRow_ = current_;
    state_ = State::Edit;
}

bool MemoryTable::post(QString* error)
{
    if (state_ != State::Insert && state_ != State::Edit)
        return true;
    if (postCheck_) {
        // The check runs while the edit is still open, so value() on the table it is given reads
        // the new values. A non-empty answer refuses them and leaves the buffer and state as they
        // are, for correction or cancel().
        const QString refusal = postCheck_(*this, buffer_);
        if (!refusal.isEmpty()) {
            if (error)
                *error = refusal;
            return false;
        }
    }
    const int row = editRow_;
    const State was = state_;
    if (was == State::Insert)
        rows_.insert(rows_.begin() + row, std::move(buffer_));
    else
        rows_[row] = std::move(buffer_);
    buffer_.clear();
    editRow_ = -1;
    current_ = row;
    eof_ = false;
    // The edit is closed before the signals go out, so a slot that reads the table or starts
    // another edit meets a finished row.
    state_ = State::Browse;
    if (updating_ == 0) {
        if (was == State::Insert) {
            Q_EMIT rowInserted(row);
            // Sent without comparing positions, because append() and insert() moved current_
            // without a signal. It follows rowInserted so that a listener knows of the row before
            // it is made current.
            Q_EMIT currentChanged(row);
        } else {
            Q_EMIT rowChanged(row);
        }
    }
    return true;
}

// Sends no signal, as rows_ was not touched; outside insert and edit it does nothing.
void MemoryTable::cancel()
{
    if (state_ == State::Insert)
        current_ = savedCurrent_;
    else if (state_ != State::Edit)
        return;
    buffer_.clear();
    editRow_ = -1;
    state_ = State::Browse;
}

void MemoryTable::deleteCurrent()
{
    // A row being inserted is not in rows_ yet, so deleting it means dropping the buffer; the
    // stored rows stay.
    if (state_ == State::Insert) {
        cancel();
        return;
    }
    cancel();
    if (!isActive() || isEmpty())
        return;
    const int row = current_;
    rows_.erase(rows_.begin() + row);
    // The index is kept, so the following row becomes current. Deleting row 2 of 3 leaves 2 rows,
    // so current_ becomes 1 and eof_ is set; deleting the sole row gives -1.
    if (row >= rowCount()) {
        current_ = rowCount() - 1;
        eof_ = true;
    } else {
        eof_ = false;
    }
    if (updating_ == 0) {
        Q_EMIT rowRemoved(row);
        Q_EMIT currentChanged(current_);
    }
}

QVariant MemoryTable::value(int field) const
{
    requireFieldIndex(field);
    // During insert and edit this is the buffer. With no current row the result is an empty value,
    // while a bad field index throws even then.
    const Row* row = currentValues();
    if (!row)
        return {};
    if (fields_[field].calculated)
        return calculated(*row, field);
    return (*row)[field];
}

QVariant MemoryTable::value(const QString& field) const
{
    return value(requireField(field));
}

QString MemoryTable::text(const QString& field) const
{
    return value(field).toString();
}

int MemoryTable::integer(const QString& field) const
{
    return value(field).toInt();
}

bool MemoryTable::boolean(const QString& field) const
{
    return value(field).toBool();
}

QTime MemoryTable::time(const QString& field) const
{
    const QVariant v = value(field);
    // An empty value reads as midnight, not as an invalid QTime; use value() to tell the two
    // apart.
    return v.isValid() ? v.toTime() : QTime(0, 0);
}

QDateTime MemoryTable::dateTime(const QString& field) const
{
    return value(field).toDateTime();
}

double MemoryTable::floatValue(const QString& field) const
{
    return value(field).toDouble();
}

void MemoryTable::setValue(const QString& field, const QVariant& value)
{
    setValue(requireField(field), value);
}

void MemoryTable::setValue(int field, const QVariant& value)
{
    requireFieldIndex(field);
    if (state_ != State::Insert && state_ != State::Edit)
        throw std::logic_error("MemoryTable::setValue outside insert and edit");
    if (fields_[field].calculated)
        throw std::logic_error("MemoryTable::setValue on a calculated field");
    // A value that does not fit the field's type empties the field without an error.
    buffer_[field] = convert(field, value);
}

bool MemoryTable::updateRow(int row, const std::vector<std::pair<QString, QVariant>>& values,
                            QString* error)
{
    if (!isActive())
        throw std::logic_error("MemoryTable::updateRow on a closed table");
    postOpenEdit();
    if (row < 0 || row >= rowCount()) {
        if (error)
            *error = QStringLiteral("no row %1").arg(row);
        return false;
    }
    // Changes are made on a copy, so an unknown field, a calculated field or a refusal leaves the
    // stored row whole. The current row does not move.
    Row changed = rows_[row];
    for (const auto& [name, value] : values) {
        const int field = requireField(name);
        if (fields_[field].calculated)
            throw std::logic_error("MemoryTable::updateRow on a calculated field");
        changed[field] = convert(field, value);
    }
    if (postCheck_) {
        const QString refusal = postCheck_(*this, changed);
        if (!refusal.isEmpty()) {
            if (error)
                *error = refusal;
            return false;
        }
    }
    rows_[row] = std::move(changed);
    if (updating_ == 0)
        Q_EMIT rowChanged(row);
    return true;
}

// Reads stored rows, so values of an open edit do not show here; an index out of range gives an
// empty value instead of throwing.
QVariant MemoryTable::valueAt(int row, int field) const
{
    if (row < 0 || row >= rowCount() || field < 0 || field >= static_cast<int>(fields_.size()))
        return {};
    if (fields_[field].calculated)
        return calculated(rows_[row], field);
    return rows_[row][field];
}

bool MemoryTable::locate(const QStringList& fieldNames, const QVariantList& values,
                         bool caseInsensitive)
{
    if (fieldNames.size() != values.size())
        throw std::invalid_argument("MemoryTable::locate: names and values differ in number");
    std::vector<int> indexes;
    std::vector<QVariant> wanted;
    bool possible = true;
    for (qsizetype i = 0; i < fieldNames.size(); ++i) {
        const int field = requireField(fieldNames[i]);
        indexes.push_back(field);
        if (fields_[field].type == FieldType::Text) {
            // The wanted text is not cut to the field's width, so a longer text does not match a
            // stored value that was cut.
            wanted.push_back(values[i].toString());
        } else {
            // A value that cannot be one of the field's values matches no row.
            wanted.push_back(convert(field, values[i]));
            // An empty wanted value is allowed and finds rows where the field is empty; "abc" for
            // an integer field also converts to empty, but must not find those rows.
            possible = possible && (wanted.back().isValid() || !values[i].isValid());
        }
    }
    if (!isActive())
        return false;
    postOpenEdit();
    if (!possible)
        return false;
    const Qt::CaseSensitivity cs = caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (int row = 0; row < rowCount(); ++row) {
        bool match = true;
        for (size_t k = 0; k < indexes.size() && match; ++k) {
            const QVariant stored = valueAt(row, indexes[k]);
            if (fields_[indexes[k]].type == FieldType::Text)
                match = stored.toString().compare(wanted[k].toString(), cs) == 0;
            else
                match = stored == wanted[k];
        }
        if (match) {
            moveTo(row);
            return true;
        }
    }
    return false;
}

void MemoryTable::sortBy(const QString& field, bool ascending)
{
    const int index = requireField(field);
    if (!isActive())
        return;
    postOpenEdit();
    std::vector<QVariant> keys(rows_.size());
    // Keys are taken once per row up front, so a calculated field is not worked out again at each
    // comparison.
    for (size_t i = 0; i < rows_.size(); ++i)
        keys[i] = valueAt(static_cast<int>(i), index);
    std::vector<int> order(rows_.size());
    std::iota(order.begin(), order.end(), 0);
    const FieldType type = fields_[index].type;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const int c = compareValues(type, keys[a], keys[b]);
        // Both directions use a strict comparison, so rows with equal keys keep their order in a
        // descending sort as well.
        return ascending ? c < 0 : c > 0;
    });
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    const int before = current_;
    for (size_t i = 0; i < order.size(); ++i) {
        sorted.push_back(std::move(rows_[order[i]]));
        // The current row is followed to its new place: with rows B, A and B current, order is {1,
        // 0} and current_ goes from 0 to 1.
        if (order[i] == before)
            current_ = static_cast<int>(i);
    }
    rows_ = std::move(sorted);
    notifyReset();
    notifyCurrent(before);
}

// Takes the stored rows, field definitions and calculation of the other table, not its open edit,
// position or post check. An open edit of this table is dropped without being posted.
void MemoryTable::copyFrom(const MemoryTable& other)
{
    if (&other == this)
        return;
    const int before = current_;
    fields_ = other.fields_;
    calc_ = other.calc_;
    rows_ = other.rows_;
    buffer_.clear();
    editRow_ = -1;
    state_ = other.isActive() ? State::Browse : State::Inactive;
    current_ = rows_.empty() ? -1 : 0;
    eof_ = rows_.empty();
    notifyReset();
    notifyCurrent(before);
}

void MemoryTable::beginUpdate()
{
    // Calls nest; the outermost one remembers the position, so endUpdate() can tell whether it
    // changed over the whole batch.
    if (updating_++ == 0)
        currentAtUpdate_ = current_;
}

void MemoryTable::endUpdate()
{
    // A call without a matching beginUpdate() is ignored, and inner calls just lower the count.
    if (updating_ == 0 || --updating_ > 0)
        return;
    Q_EMIT reset();
    if (current_ != currentAtUpdate_)
        Q_EMIT currentChanged(current_);
}

// Returns an empty value, not an error, for input the field's type cannot hold; callers that care
// must compare input and result, as locate() does.
QVariant MemoryTable::convert(int field, const QVariant& value) const
{
    if (!value.isValid())
        return {};
    const FieldDef& def = fields_[field];
    switch (def.type) {
    case FieldType::Text:
        if (!value.canConvert<QString>())
            return {};
        return cutToWidth(value.toString(), def.width);
    case FieldType::Integer:
        return toInteger(value);
    case FieldType::Boolean:
        return toBoolean(value);
    case FieldType::Time:
        return toTime(value);
    case FieldType::DateTime:
        return toDateTime(value);
    case FieldType::Float:
        return toFloat(value);
    }
    return {};
}

QVariant MemoryTable::calculated(const Row& row, int field) const
{
    // The callback's result is converted like a written value, so it obeys the field's type and
    // width. Without a callback the field is empty.
    return calc_ ? convert(field, calc_(*this, row, field)) : QVariant();
}

// The pointer leads into buffer_ or rows_ and must not be kept across a change to the table.
const MemoryTable::Row* MemoryTable::currentValues() const
{
    if (state_ == State::Insert || state_ == State::Edit)
        return &buffer_;
    if (current_ < 0 || current_ >= rowCount())
        return nullptr;
    return &rows_[current_];
}

int MemoryTable::requireField(const QString& name) const
{
    const int index = fieldIndex(name);
    if (index < 0)
        throw std::invalid_argument("MemoryTable: unknown field " + name.toStdString());
    return index;
}

void MemoryTable::requireFieldIndex(int field) const
{
    if (field < 0 || field >= static_cast<int>(fields_.size()))
        throw std::invalid_argument("MemoryTable: field index out of range");
}

// Posts an open insert or edit before the current row moves; a refusal stops the move.
void MemoryTable::postOpenEdit()
{
    QString error;
    // The refused edit stays open, and the exception stops the caller before its own change.
    if (!post(&error))
        throw std::runtime_error(error.toStdString());
}

void MemoryTable::moveTo(int row)
{
    const int before = current_;
    // Tested first because std::clamp needs a lower bound no greater than the upper one, and an
    // empty table would give 0 and -1.
    if (isEmpty()) {
        current_ = -1;
        eof_ = true;
    } else {
        current_ = std::clamp(row, 0, rowCount() - 1);
        eof_ = false;
    }
    notifyCurrent(before);
}

// Drops rows and any open edit and leaves the table in the given state (Inactive or Browse).
void MemoryTable::resetRows(State state)
{
    const int before = current_;
    rows_.clear();
    buffer_.clear();
    editRow_ = -1;
    savedCurrent_ = -1;
    current_ = -1;
    eof_ = true;
    state_ = state;
    // Signals come last, when the fields above agree with each other; reset goes before
    // currentChanged, as listeners must drop old rows first.
    notifyReset();
    notifyCurrent(before);
}

void MemoryTable::notifyReset()
{
    if (updating_ == 0)
        Q_EMIT reset();
}

void MemoryTable::notifyCurrent(int before)
{
    if (updating_ == 0 && current_ != before)
        Q_EMIT currentChanged(current_);
}

} // namespace zeltor::ui
