#include "src/app/job_grid.h"

#include "platform/os/locale_formats.h"
#include "src/core/backup_state.h"
#include "src/core/job_table.h"
#include "src/resources/pictures.h"

#include <QHeaderView>
#include <QPainter>

namespace zeltor {

namespace {

struct Column
{
    const QString& field;
    QString title;
    int width; // 0: the grid's default
};

// The grid's columns in their order, with titles and widths.
const std::vector<Column>& gridColumns()
{
    static const std::vector<Column> columns = {
        {job::JeAktivni, QStringLiteral(" "), 25},
        {job::LastBackupResult, QStringLiteral(" "), 19},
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
    };
    return columns;
}

const Column* columnOf(const QString& field)
{
    for (const Column& c : gridColumns())
        if (c.field == field)
            return &c;
    return nullptr;
}

bool isCheckField(const QString& field)
{
    return field == job::Po || field == job::Ut || field == job::St || field == job::Ct ||
           field == job::Pa || field == job::So || field == job::Ne || field == job::Archiv;
}

// Left edge centring the picture in the cell, rounded towards zero.
int centredLeft(const QRect& cell, const QPixmap& picture)
{
    return cell.left() + (cell.width() - picture.width()) / 2;
}

} // namespace

TJobPictures TJobPictures::load()
{
    return {QPixmap(pictures::kActive), QPixmap(pictures::kStop), QPixmap(pictures::kCheck),
            QPixmap(pictures::kSuspend), QPixmap(pictures::kRun)};
}

QString TJobGridModel::fieldNameOfColumn(int column) const
{
    const int field = fieldOfColumn(column);
    return field < 0 || !table() ? QString() : table()->fields()[field].name;
}

QVariant TJobGridModel::data(const QModelIndex& index, int role) const
{
    if (role == Qt::CheckStateRole)
        return {}; // check marks are pictures
    if (role == Qt::TextAlignmentRole && fieldNameOfColumn(index.column()) == job::BackTime)
        return QVariant::fromValue(Qt::AlignCenter);
    return ui::MemoryTableModel::data(index, role);
}

QVariant TJobGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        const Column* c = columnOf(fieldNameOfColumn(section));
        return c ? QVariant(c->title) : QVariant();
    }
    if (orientation == Qt::Vertical && role == Qt::DisplayRole) // the row indicator
        return table() && section == table()->currentRow() ? QStringLiteral("\u25B8") : QString();
    return ui::MemoryTableModel::headerData(section, orientation, role);
}

QString TJobGridModel::displayText(int row, int field) const
{
    const QString& name = table()->fields()[field].name;
    const QVariant value = table()->valueAt(row, field);
    if (name == job::BackTime)
        return value.isNull() ? QString() : os::formatLongTime(value.toTime());
    if (name == job::LastBackupTS)
        return value.isNull() ? QString() : os::formatDateTime(value.toDateTime());
    if (name == job::JeAktivni || name == job::LastBackupResult || isCheckField(name))
        return {};
    return ui::MemoryTableModel::displayText(row, field);
}

TJobGridDelegate::TJobGridDelegate(const TJobPictures& pictures, QObject* parent)
    : QStyledItemDelegate(parent), pictures_(pictures)
{}

void TJobGridDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // A selected cell looks like any other: the row indicator marks the current job.
    if (option->state & QStyle::State_Selected) {
        option->state &= ~QStyle::State_Selected;
        option->palette.setColor(QPalette::Text, Qt::black);
    }
}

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
    auto valueOf = [&](const QString& name) { return t.valueAt(row, t.fieldIndex(name)); };

    if (field == job::LastBackupResult) {
        painter->fillRect(cell, option.palette.base());
        const int result = valueOf(job::LastBackupResult).toInt();
        if (result == 1 || result == 2) {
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
    top->setMinimumSectionSize(16);
    top->setDefaultSectionSize(64);
    top->setFixedHeight(18);
    verticalHeader()->setDefaultSectionSize(18);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setFixedWidth(12);

    // Only the grid's columns, in their order, with their widths.
    for (int column = 0; column < model_->columnCount(); ++column)
        setColumnHidden(column, !columnOf(model_->fieldNameOfColumn(column)));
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

    connect(top, &QHeaderView::sectionClicked, this,
            [this](int column) { model_->sort(column, Qt::AscendingOrder); });
    connect(table, &ui::MemoryTable::currentChanged, this, [this](int row) {
        Q_EMIT model_->headerDataChanged(Qt::Vertical, 0, std::max(0, model_->rowCount() - 1));
        followCurrentRow(row);
    });
    connect(table, &ui::MemoryTable::reset, this, [this, table] {
        fitColumns();
        followCurrentRow(table->currentRow());
    });
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [table](const QModelIndex& current) {
                if (current.isValid() && current.row() != table->currentRow())
                    table->setCurrentRow(current.row());
            });
}

int TJobGrid::columnOfField(const QString& field) const
{
    for (int column = 0; column < model_->columnCount(); ++column)
        if (model_->fieldNameOfColumn(column) == field)
            return column;
    return -1;
}

void TJobGrid::fitColumns()
{
    // The time column is at least as wide as the longest time in the font in use; the columns
    // without a width of their own fit their title and content.
    const int time = columnOfField(job::BackTime);
    const int timeText =
        fontMetrics().horizontalAdvance(os::formatLongTime(QTime(23, 58, 58))) + 10;
    setColumnWidth(time, std::max(columnOf(job::BackTime)->width, timeText));
    for (const Column& c : gridColumns())
        if (c.width == 0)
            resizeColumnToContents(columnOfField(c.field));
}

void TJobGrid::followCurrentRow(int row)
{
    if (row < 0 || row >= model_->rowCount()) {
        selectionModel()->clearCurrentIndex();
        return;
    }
    const int column = columnOfField(job::Name);
    const QModelIndex index = model_->index(row, column < 0 ? 0 : column);
    if (selectionModel()->currentIndex().row() != row)
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
}

} // namespace zeltor
