/*
 * Shows the job table as a grid by joining a model, a delegate and a view. The model appends
 * computed status columns to the table's fields, the delegate paints states, results and flags as
 * pictures, and the view hides, orders and sizes the columns. One static column list drives
 * titles, tool tips, order and widths, and columns are found by key because their numbers depend
 * on the table. The current row is kept the same in table and view by signals in both directions,
 * and a comparison on each side ends the round trip.
 */
#include "src/app/job_grid.h"

#include "platform/os/clock.h"
#include "platform/os/locale_formats.h"
#include "src/core/backup_state.h"
#include "src/core/job_status.h"
#include "src/core/job_table.h"
#include "src/resources/pictures.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>

namespace zeltor {

namespace {

// The key is held by reference, so it must be bound to a string that outlives the list, as the
// board constants do; a temporary would dangle.
struct Column
{
    const QString& field; // or the board's key
    QString title;
    int width; // 0: fits its title and content
    QString toolTip = {};
};

// The grid's columns in their order, with titles and widths.
const std::vector<Column>& gridColumns()
{
    // Built once at the first call and never changed, so the pointers columnOf() returns stay
    // valid.
    static const std::vector<Column> columns = {
        {job::JeAktivni, QStringLiteral(" "), 25,
         QStringLiteral("Stav úlohy: zelené hodiny – aktivní, čeká na svůj čas; červené "
                        "znaménko – neaktivní; modré šipky – záloha právě probíhá; oranžové "
                        "pruhy – pozastavená")},
        {job::LastBackupResult, QStringLiteral(" "), 19,
         QStringLiteral("Výsledek poslední zálohy: zelený kruh – úspěšná, červený kruh – "
                        "skončila chybou, bez kruhu – ještě neproběhla")},
        {job::Name, QStringLiteral("Název zálohy"), 100},
        {job::BackTime, QStringLiteral("Čas "), 55},
        {job::Po, QStringLiteral("Po"), 25},
        {job::Ut, QStringLiteral("Út"), 25},
        {job::St, QStringLiteral("St"), 25},
        {job::Ct, QStringLiteral("Čt"), 25},
        {job::Pa, QStringLiteral("Pá"), 25},
        {job::So, QStringLiteral("So"), 25},
        {job::Ne, QStringLiteral("Ne"), 25},
        {job::BackupDir, QStringLiteral("Cílová složka"), 150},
        {job::Server, QStringLiteral("Server"), 100},
        {job::Database, QStringLiteral("Databáze"), 100},
        {job::Archiv, QStringLiteral("Archiv"), 0},
        {job::LastBackupTS, QStringLiteral("Poslední záloha"), 0},
        {board::Status, QStringLiteral("Stav"), 0,
         QStringLiteral("OK, Chyba (poslední záloha selhala), Probíhá, Neaktivní, Ještě "
                        "neproběhla")},
        {board::LastSuccess, QStringLiteral("Poslední úspěšná"), 0},
        {board::LastAttempt, QStringLiteral("Poslední pokus"), 0},
        {board::NextDue, QStringLiteral("Příští záloha"), 0},
    };
    return columns;
}

// A null result means the key is not in the list: the constructor then hides the column and
// headerData() gives it no title.
const Column* columnOf(const QString& field)
{
    for (const Column& c : gridColumns())
        if (c.field == field)
            return &c;
    return nullptr;
}

// displayText() and paint() both ask here, so a flag whose text is suppressed also gets its check
// mark drawn.
bool isCheckField(const QString& field)
{
    return field == job::Po || field == job::Ut || field == job::St || field == job::Ct ||
           field == job::Pa || field == job::So || field == job::Ne || field == job::Archiv;
}

// Left edge centring the picture in the cell, rounded towards zero.
int centredLeft(const QRect& cell, const QPixmap& picture)
{
    // A 16 pixel picture in a 25 pixel cell starts (25 - 16) / 2 = 4 pixels from the left edge.
    return cell.left() + (cell.width() - picture.width()) / 2;
}

} // namespace

TJobPictures TJobPictures::load()
{
    // The values must follow the declaration order of the members: they share one type, so a
    // swapped pair would compile and show the wrong picture.
    return {QPixmap(pictures::kActive), QPixmap(pictures::kStop), QPixmap(pictures::kCheck),
            QPixmap(pictures::kSuspend), QPixmap(pictures::kRun)};
}

// The board's columns, in their order after the fields.
const QString* const kBoardKeys[] = {&board::Status, &board::LastSuccess, &board::LastAttempt,
                                     &board::NextDue};
// Follows the array, so a new key adds a column by itself; boardData() then needs a branch for it,
// because its last return serves whatever key was not matched before.
constexpr int kBoardColumns = int(std::size(kBoardKeys));

int TJobGridModel::columnCount(const QModelIndex& parent) const
{
    // With 16 fields the grid has 16 + 4 = 20 columns; without fields the count stays 0, so the
    // board never stands alone.
    const int fields = fieldColumns();
    return parent.isValid() || fields == 0 ? fields : fields + kBoardColumns;
}

QString TJobGridModel::fieldNameOfColumn(int column) const
{
    // Board columns are sorted out before fieldOfColumn(), which knows only the columns of the
    // base class.
    if (column >= fieldColumns())
        return {};
    const int field = fieldOfColumn(column);
    return field < 0 || !table() ? QString() : table()->fields()[field].name;
}

QString TJobGridModel::keyOfColumn(int column) const
{
    const int fields = fieldColumns();
    // With 16 fields, column 17 gives kBoardKeys[1], the last success. A column past the board
    // falls through and ends as an empty string.
    if (column >= fields && column < fields + kBoardColumns)
        return *kBoardKeys[column - fields];
    return fieldNameOfColumn(column);
}

// The records are empty until the first call, so the board is computed without them up to then.
// Each call replaces the whole map.
void TJobGridModel::refreshBoard()
{
    records_ = LoadRunRecords();
    // An empty table has no last row to name in the range, so nothing is signalled.
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, fieldColumns()), index(rowCount() - 1, columnCount() - 1));
}

void TJobGridModel::sort(int column, Qt::SortOrder order)
{
    // Board columns have no field in the table to sort by, so such a request ends here and the row
    // order stays.
    if (column < fieldColumns())
        ui::MemoryTableModel::sort(column, order);
}

QVariant TJobGridModel::boardData(int row, const QString& key, int role) const
{
    if (!table() || row < 0 || row >= table()->rowCount())
        return {};
    // The whole row is computed anew for each role asked, with the time of the call, so a state
    // can change between two paints although the table did not.
    const JobBoardRow r = jobBoardRow(*table(), row, records_, os::clock().now());
    // Only the state word of a failed job is coloured. The delegate looks for this colour when it
    // removes the selected look.
    if (role == Qt::ForegroundRole && key == board::Status && r.status == JobStatus::Failed)
        return QColor(200, 0, 0);
    if (role != Qt::DisplayRole)
        return {};
    const auto time = [](const QDateTime& t) {
        // An invalid time, as for a job without a success so far, gives an empty cell.
        return t.isValid() ? os::formatDateTime(t) : QString();
    };
    if (key == board::Status)
        return jobStatusText(r.status);
    if (key == board::LastSuccess)
        return time(r.lastSuccess);
    if (key == board::LastAttempt)
        return time(r.lastAttempt);
    return time(r.nextDue);
}

QVariant TJobGridModel::data(const QModelIndex& index, int role) const
{
    // Board columns lie past what the base class counts, so they are answered before anything is
    // passed on to it.
    if (index.isValid() && index.column() >= fieldColumns())
        return boardData(index.row(), keyOfColumn(index.column()), role);
    if (role == Qt::CheckStateRole)
        return {}; // check marks are pictures
    if (role == Qt::TextAlignmentRole && fieldNameOfColumn(index.column()) == job::BackTime)
        return QVariant::fromValue(Qt::AlignCenter);
    return ui::MemoryTableModel::data(index, role);
}

QVariant TJobGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && (role == Qt::DisplayRole || role == Qt::ToolTipRole)) {
        const Column* c = columnOf(keyOfColumn(section));
        if (!c || (role == Qt::ToolTipRole && c->toolTip.isEmpty()))
            return {};
        return role == Qt::DisplayRole ? c->title : c->toolTip;
    }
    // The mark is worked out from the table's current row at each call, so the view has to be told
    // when that row moves; TJobGrid does it with headerDataChanged.
    if (orientation == Qt::Vertical && role == Qt::DisplayRole) // the row indicator
        return table() && section == table()->currentRow() ? QStringLiteral("\u25B8") : QString();
    return ui::MemoryTableModel::headerData(section, orientation, role);
}

// Needs a table and a valid row and field: none of them is checked here.
QString TJobGridModel::displayText(int row, int field) const
{
    const QString& name = table()->fields()[field].name;
    const QVariant value = table()->valueAt(row, field);
    if (name == job::BackTime)
        return value.isNull() ? QString() : os::formatLongTime(value.toTime());
    if (name == job::LastBackupTS)
        return value.isNull() ? QString() : os::formatDateTime(value.toDateTime());
    // The delegate draws these values itself, so they have no text.
    if (name == job::JeAktivni || name == job::LastBackupResult || isCheckField(name))
        return {};
    return ui::MemoryTableModel::displayText(row, field);
}

// Keeps a reference to the pictures and no copy: the caller's TJobPictures must outlive the
// delegate, and so the grid that owns it.
TJobGridDelegate::TJobGridDelegate(const TJobPictures& pictures, QObject* parent)
    : QStyledItemDelegate(parent), pictures_(pictures)
{}

void TJobGridDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // A selected cell looks like any other: the row indicator marks the current job.
    if (option->state & QStyle::State_Selected) {
        option->state &= ~QStyle::State_Selected;
        // The base call has already put a colour supplied by the model into the palette, such as
        // the red of a failed state; black is set only where there is none.
        if (!index.data(Qt::ForegroundRole).isValid())
            option->palette.setColor(QPalette::Text, Qt::black);
    }
}

// Result, state and flag cells are painted completely in their own branches, which return before
// the standard painting at the end.
void TJobGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const
{
    const auto* model = qobject_cast<const TJobGridModel*>(index.model());
    if (!model || !model->table() || model->table()->isEmpty())
        return;
    const QString field = model->fieldNameOfColumn(index.column());
    const QRect cell = option.rect;
    const int row = index.row();
    const ui::MemoryTable& t = *model->table();
    // Reads the table directly, because the model gives these fields no text.
    auto valueOf = [&](const QString& name) { return t.valueAt(row, t.fieldIndex(name)); };

    if (field == job::LastBackupResult) {
        painter->fillRect(cell, option.palette.base());
        const int result = valueOf(job::LastBackupResult).toInt();
        // 1 is drawn green and 2 red; with another number the cell keeps just its background.
        if (result == 1 || result == 2) {
            // The same painter goes on to other cells, so pen, brush and antialiasing are put back
            // after the disc.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(result == 1 ? QColor(0, 128, 0) : QColor(255, 0, 0));
            painter->drawEllipse(cell.adjusted(1, 1, -1, -1));
            painter->restore();
        }
        return;
    }
    if (field == job::JeAktivni) {
        const QPixmap* picture = nullptr;
        // The column is keyed by JeAktivni, but its picture follows the State field. There is no
        // default branch: a number that matches no case leaves the pointer null.
        switch (TBackupState(valueOf(job::State).toInt())) {
        case TBackupState::bsNonActive:
            picture = &pictures_.BitmapStop;
            break;
        case TBackupState::bsActive:
            picture = &pictures_.BitmapActive;
            break;
        case TBackupState::bsRunning:
            picture = &pictures_.BitmapRun;
            break;
        case TBackupState::bsSuspend:
            picture = &pictures_.BitmapSuspend;
            break;
        }
        if (!picture)
            return; // an unknown state leaves the cell as it is
        painter->fillRect(cell, option.palette.base());
        const int top = cell.top() + (picture == &pictures_.BitmapStop ? 2 : 0);
        painter->drawPixmap(centredLeft(cell, *picture), top, *picture);
        return;
    }
    if (isCheckField(field)) {
        painter->fillRect(cell, option.palette.base());
        if (valueOf(field).toBool())
            painter->drawPixmap(centredLeft(cell, pictures_.BitmapCheck), cell.top(),
                                pictures_.BitmapCheck);
        return;
    }
    // The view has painted the row's selection under the cell: cover it, so the current row is
    // marked by the row indicator only.
    painter->fillRect(cell, option.palette.base());
    QStyledItemDelegate::paint(painter, option, index);
}

TJobGrid::TJobGrid(ui::MemoryTable* table, const TJobPictures& pictures, QWidget* parent)
    : QTableView(parent), model_(new TJobGridModel(table, this))
{
    setObjectName(QStringLiteral("grdBackup"));
    // Also creates the selection model that the last connection of this constructor uses.
    setModel(model_);
    setItemDelegate(new TJobGridDelegate(pictures, this));
    setSelectionBehavior(SelectRows);
    setSelectionMode(SingleSelection);
    setEditTriggers(NoEditTriggers);
    setWordWrap(false);
    setCornerButtonEnabled(false);

    QHeaderView* top = horizontalHeader();
    top->setSectionsClickable(true);
    top->setHighlightSections(false);
    // Must stay at or below the narrowest listed width, 19, or that column would be widened.
    // restoreColumnWidths() takes it as its lower limit too.
    top->setMinimumSectionSize(16);
    top->setDefaultSectionSize(64);
    top->setFixedHeight(18);
    verticalHeader()->setDefaultSectionSize(18);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setFixedWidth(12);

    // Only the grid's columns, in their order, with their widths.
    for (int column = 0; column < model_->columnCount(); ++column)
        setColumnHidden(column, !columnOf(model_->keyOfColumn(column)));
    // Counts only the columns found, so a key the table lacks leaves no gap. moveSection() changes
    // the visual position alone; the logical numbers used elsewhere stay the same.
    int visual = 0;
    for (const Column& c : gridColumns()) {
        const int column = columnOfField(c.field);
        if (column < 0)
            continue;
        top->moveSection(top->visualIndex(column), visual++);
        if (c.width > 0)
            setColumnWidth(column, c.width);
    }
    top->setStretchLastSection(true);
    fitColumns();
    // The last column stretches with the window: its width is the window's, not the user's.
    const int stretched = columnOfField(gridColumns().back().field);
    // Connected after the loop above, whose setColumnWidth() calls run without fitting_ and would
    // otherwise be recorded as the user's widths.
    connect(top, &QHeaderView::sectionResized, this, [this, stretched](int column, int, int) {
        if (!fitting_ && column != stretched)
            setByUser_.insert(column);
    });

    connect(top, &QHeaderView::sectionClicked, this,
            [this](int column) { model_->sort(column, Qt::AscendingOrder); });
    // The indicator leaves one row and appears in another, so the whole row header is announced as
    // changed; for an empty table the range is 0 to 0.
    connect(table, &ui::MemoryTable::currentChanged, this, [this](int row) {
        Q_EMIT model_->headerDataChanged(Qt::Vertical, 0, std::max(0, model_->rowCount() - 1));
        followCurrentRow(row);
    });
    connect(table, &ui::MemoryTable::reset, this, [this, table] {
        fitColumns();
        followCurrentRow(table->currentRow());
    });
    // The way back from view to table. After a click on row 3 the table is set to 3, and
    // followCurrentRow(3) then finds the view already there. An invalid index, as left by
    // clearing, does not touch the table.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [table](const QModelIndex& current) {
                if (current.isValid() && current.row() != table->currentRow())
                    table->setCurrentRow(current.row());
            });
}

// Searches the model's logical columns, hidden ones included, so the result holds whatever the
// visual order is.
int TJobGrid::columnOfField(const QString& field) const
{
    for (int column = 0; column < model_->columnCount(); ++column)
        if (model_->keyOfColumn(column) == field)
            return column;
    return -1;
}

QByteArray TJobGrid::saveColumnWidths() const
{
    QByteArray widths;
    for (const Column& c : gridColumns()) {
        // A listed key without a column gives -1, which is never in the set, so it is left out.
        // Two widths come out as "Status=120;NextDue=150".
        if (const int column = columnOfField(c.field); setByUser_.count(column) > 0) {
            if (!widths.isEmpty())
                widths += ';';
            widths += c.field.toUtf8() + '=' + QByteArray::number(columnWidth(column));
        }
    }
    return widths;
}

void TJobGrid::restoreColumnWidths(const QByteArray& widths)
{
    for (const QByteArray& item : widths.split(';')) {
        const qsizetype equals = item.indexOf('=');
        bool ok = false;
        const int width = item.mid(equals + 1).toInt(&ok);
        const int column = columnOfField(QString::fromUtf8(item.left(equals)));
        // An empty input splits into one empty item, which has no "=" and is skipped here.
        // "Status=120" passes, while "Status=10" is under the minimum of 16 and is ignored.
        if (equals <= 0 || !ok || column < 0 || width < horizontalHeader()->minimumSectionSize() ||
            width > 2000)
            continue;
        setColumnWidth(column, width);
        // Recorded here as well, because no resize signal comes when the column already has this
        // width.
        setByUser_.insert(column);
    }
}

void TJobGrid::keyPressEvent(QKeyEvent* event)
{
    // Enter on the number pad arrives with KeypadModifier, so that one is let through; with Shift
    // or Ctrl the keys keep the table view's own behaviour.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        switch (event->key()) {
        case Qt::Key_Insert:
            Q_EMIT addRequested();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            Q_EMIT editRequested();
            return;
        case Qt::Key_Delete:
            Q_EMIT deleteRequested();
            return;
        default:
            break;
        }
    }
    QTableView::keyPressEvent(event);
}

void TJobGrid::fitColumns()
{
    // The time column is at least as wide as the longest time in the font in use; the columns
    // without a width of their own fit their title and content. Widths the user set stay.
    fitting_ = true;
    const auto userSet = [this](int column) { return setByUser_.count(column) > 0; };
    const int time = columnOfField(job::BackTime);
    const int timeText =
        fontMetrics().horizontalAdvance(os::formatLongTime(QTime(23, 58, 58))) + 10;
    // A time of 61 pixels asks for 61 + 10 = 71, which wins over the listed 55; a time of 40
    // pixels leaves 55.
    if (!userSet(time))
        setColumnWidth(time, std::max(columnOf(job::BackTime)->width, timeText));
    // The date-time and state columns are as wide as their longest text, so a time or word that
    // comes later (a run's end, a minute's refresh) is never cut.
    const QString dateTime = os::formatDateTime(QDateTime(QDate(2026, 12, 28), QTime(23, 58, 58)));
    const QString word = jobStatusText(JobStatus::NeverRan);
    for (const Column& c : gridColumns()) {
        const int column = columnOfField(c.field);
        if (c.width != 0 || userSet(column))
            continue;
        resizeColumnToContents(column);
        const bool isDateTime = c.field == job::LastBackupTS || c.field == board::LastSuccess ||
                                c.field == board::LastAttempt || c.field == board::NextDue;
        if (isDateTime || c.field == board::Status) {
            const int text = fontMetrics().horizontalAdvance(isDateTime ? dateTime : word) + 10;
            // Content that needs 90 pixels and a longest text of 120 give max(90, 130) = 130.
            setColumnWidth(column, std::max(columnWidth(column), text));
        }
    }
    // The resizes above also emit sectionResized, and the flag keeps them out of setByUser_. A
    // return before this line would leave it set, and widths dragged later would not be recorded.
    fitting_ = false;
}

// Brings the view to the table's current row. A row outside the model, such as -1, clears the
// view's current index.
void TJobGrid::followCurrentRow(int row)
{
    if (row < 0 || row >= model_->rowCount()) {
        selectionModel()->clearCurrentIndex();
        return;
    }
    const int column = columnOfField(job::Name);
    const QModelIndex index = model_->index(row, column < 0 ? 0 : column);
    // When the view is already on the row, its current cell is left alone, so a click in another
    // column is not pulled back to the name.
    if (selectionModel()->currentIndex().row() != row)
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
}

} // namespace zeltor
