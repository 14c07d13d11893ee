/*
 * Builds the widgets that show a run and turns run-view calls into changes of them. The status
 * label carries plain status while a run works and a bold, coloured verdict afterwards. Only an
 * empty verdict restores the plain look, and it also blanks the label, so it has to come before
 * the next run's first status.
 */
#include "src/run/run_window_parts.h"

#include "platform/ui/form_building.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>

namespace zeltor {

namespace {

// "Courier New" where it is installed, else the system's fixed-pitch font.
QFont detailFont()
{
    const QString courier = QStringLiteral("Courier New");
    if (QFontDatabase::families().contains(courier)) {
        QFont font(courier, 8);
        font.setStyleHint(QFont::TypeWriter);
        return font;
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(8);
    return font;
}

} // namespace

TRunWindowParts::TRunWindowParts(const QString& progressTitle, const QString& detailTitle)
{
    grpProgress = ui::named(new QGroupBox(progressTitle), "grpProgress");
    lblStatus = ui::named(new QLabel(grpProgress), "lblStatus");
    barProgress = ui::named(new QProgressBar(grpProgress), "barProgress");
    barProgress->setRange(0, 100);
    barProgress->setValue(0);
    barProgress->setTextVisible(false);

    grpDetail = ui::named(new QGroupBox(detailTitle), "grpDetail");
    mmoDetail = ui::named(new QPlainTextEdit(grpDetail), "mmoDetail");
    mmoDetail->setReadOnly(true);
    // Long lines (an error's own text) wrap instead of running out of the list.
    mmoDetail->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    mmoDetail->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmoDetail->setFont(detailFont());

    lblSummary = ui::named(new QLabel(grpProgress), "lblSummary");
    btnAbort = ui::named(new QPushButton(QStringLiteral("Přerušit")), "btnAbort");
    btnAbort->setToolTip(QStringLiteral("Přerušit probíhající akci"));
    // In a dialog, an auto-default button could be pressed by Enter, which would stop the run.
    btnAbort->setAutoDefault(false);
    btnAbort->setVisible(false);
    // onAbort is looked up at each click, so the window may set it after construction; while it is
    // empty a click does nothing.
    QObject::connect(btnAbort, &QPushButton::clicked, btnAbort, [this] {
        if (onAbort)
            onAbort();
    });
}

void TRunWindowParts::StatusChanged(const QString& text)
{
    lblStatus->setText(text);
    // A verdict leaves its full text as the tooltip, which would not match the new status.
    lblStatus->setToolTip(QString());
}

void TRunWindowParts::ProgressChanged(int position, int maximum)
{
    // The range goes first because QProgressBar ignores a value outside its current range: at
    // 0..100, position 300 of 500 would be dropped.
    barProgress->setRange(0, qMax(maximum, 1));
    barProgress->setValue(position);
}

void TRunWindowParts::SummaryChanged(const QString& text)
{
    lblSummary->setText(text);
}

void TRunWindowParts::VerdictChanged(const QString& text, bool succeeded)
{
    // The bold font is set up before the text is shortened, since bold text is wider and has to be
    // measured as shown.
    QFont font = lblStatus->font();
    font.setBold(!text.isEmpty());
    lblStatus->setFont(font);
    lblStatus->setStyleSheet(text.isEmpty() ? QString()
                             : succeeded    ? QStringLiteral("color: #1a7f37;")
                                            : QStringLiteral("color: #c62828;"));
    // One line: what does not fit ends in "…", the whole verdict is the tooltip.
    lblStatus->setText(QFontMetrics(font).elidedText(text, Qt::ElideRight, lblStatus->width()));
    lblStatus->setToolTip(text);
    if (!text.isEmpty())
        lblSummary->clear();
}

void TRunWindowParts::CancelAvailable(bool available)
{
    btnAbort->setVisible(available);
    btnAbort->setEnabled(available);
}

void TRunWindowParts::DetailCleared()
{
    mmoDetail->clear();
}

void TRunWindowParts::DetailAdded(const QString& line)
{
    mmoDetail->appendPlainText(line);
    // Scrolls to the newest line even if the user had scrolled up.
    mmoDetail->verticalScrollBar()->setValue(mmoDetail->verticalScrollBar()->maximum());
}

} // namespace zeltor
