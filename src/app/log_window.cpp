/*
 * Shows the end of a log file in a read-only text view, follows the file as it grows and searches
 * the text. File and folder notifications start a short timer whose timeout runs Refresh(); that
 * asks the follower what changed, updates the text and the note, and renews the watches. Searching
 * moves the text view's cursor, while highlight() separately marks the occurrences in the visible
 * part and so has to run again after text, scroll position, size or search change. ShowLogWindow()
 * reuses one window as long as it is open.
 */
#include "src/app/log_window.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTimer>

namespace zeltor {

namespace {

// More occurrences than this in the visible part are not highlighted.
constexpr int kMaxHighlights = 1000;

QString sizeText(qint64 bytes)
{
    // Counts in units of 1024 with one decimal: 1572864 bytes give 1.5 MB, written in the locale's
    // form.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

QTextEdit::ExtraSelection marked(const QTextCursor& cursor, const QColor& background)
{
    QTextEdit::ExtraSelection selection;
    selection.cursor = cursor;
    selection.format.setBackground(background);
    // The backgrounds are light, so the text is made black whatever colour the palette has.
    selection.format.setForeground(Qt::black);
    return selection;
}

} // namespace

TfrmLog::TfrmLog(const QString& path, QWidget* parent, qint64 tailBytes)
    : QWidget(parent, Qt::Window), follower_(path, tailBytes)
{
    setObjectName(QStringLiteral("frmLog"));
    // Closing destroys the window, so a pointer kept elsewhere must notice that, as the QPointer
    // in ShowLogWindow() does.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Log programu"));
    resize(900, 600);

    lblNote = new QLabel(this);
    lblNote->setObjectName(QStringLiteral("lblNote"));
    lblNote->setWordWrap(true);
    lblNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblNote->hide();

    auto* lblSearch = new QLabel(QStringLiteral("&Hledat:"), this);
    edtSearch = new QLineEdit(this);
    edtSearch->setObjectName(QStringLiteral("edtSearch"));
    edtSearch->setClearButtonEnabled(true);
    edtSearch->setPlaceholderText(QStringLiteral("Hledaný text (Ctrl+F)"));
    lblSearch->setBuddy(edtSearch);
    btnPrevious = new QPushButton(QStringLiteral("&Předchozí"), this);
    btnPrevious->setObjectName(QStringLiteral("btnPrevious"));
    btnPrevious->setToolTip(QStringLiteral("Shift+F3"));
    btnNext = new QPushButton(QStringLiteral("&Další"), this);
    btnNext->setObjectName(QStringLiteral("btnNext"));
    btnNext->setToolTip(QStringLiteral("Enter, F3"));
    lblFound = new QLabel(this);
    lblFound->setObjectName(QStringLiteral("lblFound"));
    for (QPushButton* b : {btnPrevious, btnNext})
        b->setAutoDefault(false);

    memLog = new QPlainTextEdit(this);
    memLog->setObjectName(QStringLiteral("memLog"));
    memLog->setReadOnly(true);
    memLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    memLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The detail lines pad their labels so that the colons line up.
    memLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    btnExternal = new QPushButton(QStringLiteral("Otevřít v &externím prohlížeči"), this);
    btnExternal->setObjectName(QStringLiteral("btnExternal"));
    btnClose = new QPushButton(QStringLiteral("&Zavřít"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    for (QPushButton* b : {btnExternal, btnClose})
        b->setAutoDefault(false);

    auto* searchRow = new QHBoxLayout;
    searchRow->addWidget(lblSearch);
    searchRow->addWidget(edtSearch, 1);
    searchRow->addWidget(btnPrevious);
    searchRow->addWidget(btnNext);
    searchRow->addWidget(lblFound, 1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(btnExternal);
    buttonRow->addStretch(1);
    buttonRow->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblNote);
    layout->addLayout(searchRow);
    layout->addWidget(memLog, 1);
    layout->addLayout(buttonRow);

    connect(edtSearch, &QLineEdit::textEdited, this, [this] {
        // As it is typed, the newest occurrence: the bottom of the log is what is read most.
        memLog->moveCursor(QTextCursor::End);
        // Starting from the end each time keeps a match that still fits when a letter is added; a
        // search from the current match would step over it.
        find(true);
    });
    connect(edtSearch, &QLineEdit::returnPressed, this, &TfrmLog::FindNext);
    connect(btnNext, &QPushButton::clicked, this, &TfrmLog::FindNext);
    connect(btnPrevious, &QPushButton::clicked, this, &TfrmLog::FindPrevious);
    connect(btnExternal, &QPushButton::clicked, this, [] { ShowLog(); });
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    // Scrolling brings in lines that have not been marked yet.
    connect(memLog->verticalScrollBar(), &QScrollBar::valueChanged, this, &TfrmLog::highlight);

    auto* focusSearch = new QShortcut(QKeySequence::Find, this);
    connect(focusSearch, &QShortcut::activated, this, [this] {
        edtSearch->setFocus(Qt::ShortcutFocusReason);
        edtSearch->selectAll();
    });
    auto* next = new QShortcut(QKeySequence(Qt::Key_F3), this);
    connect(next, &QShortcut::activated, this, &TfrmLog::FindNext);
    auto* previous = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), this);
    connect(previous, &QShortcut::activated, this, &TfrmLog::FindPrevious);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    // A run writes its block line by line; the changes are read together.
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setSingleShot(true);
    // Each notification starts the wait again: changes at 0, 30 and 60 ms lead to one read at 110
    // ms.
    refreshTimer_->setInterval(50);
    connect(refreshTimer_, &QTimer::timeout, this, &TfrmLog::Refresh);
    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::fileChanged, refreshTimer_, qOverload<>(&QTimer::start));
    connect(watcher_, &QFileSystemWatcher::directoryChanged, refreshTimer_,
            qOverload<>(&QTimer::start));

    // Comes last because it writes to the note and the text and uses the watcher.
    Refresh();
}

TfrmLog::~TfrmLog() = default;

void TfrmLog::watch()
{
    const QString file = follower_.path();
    const QString folder = QFileInfo(file).absolutePath();
    // A file can be watched only once it exists, so the folder is watched to notice a log that is
    // created later.
    if (!watcher_->directories().contains(folder) && QFileInfo(folder).isDir())
        watcher_->addPath(folder);
    // A log that was deleted and written anew is a new file: watched again.
    if (QFileInfo::exists(file)) {
        watcher_->removePath(file);
        watcher_->addPath(file);
    }
}

void TfrmLog::setNote(const QString& text)
{
    lblNote->setText(text);
    // A hidden label takes no room in the layout, so the log gets its space.
    lblNote->setVisible(!text.isEmpty());
}

void TfrmLog::scrollToBottom()
{
    QScrollBar* bar = memLog->verticalScrollBar();
    bar->setValue(bar->maximum());
    // Moving the cursor to the end of a long unwrapped line can scroll sideways; this shows the
    // line beginnings again.
    memLog->horizontalScrollBar()->setValue(0);
}

// Applies one read to the window. A missing log clears the text, while a failed read keeps what is
// shown and changes only the note.
void TfrmLog::Refresh()
{
    const TLogFollower::TUpdate update = follower_.read();
    switch (update.kind) {
    case TLogFollower::TUpdate::Unchanged:
        break;
    case TLogFollower::TUpdate::Missing:
        memLog->clear();
        tailNote_.clear();
        setNote(QStringLiteral("Log zatím neexistuje (%1). Zobrazí se zde, jakmile do něj "
                               "program něco zapíše.")
                    .arg(follower_.path()));
        highlight();
        break;
    case TLogFollower::TUpdate::Failed:
        setNote(QStringLiteral("Log nelze přečíst (%1): %2").arg(follower_.path(), update.error));
        break;
    case TLogFollower::TUpdate::Reloaded:
        memLog->setPlainText(update.text);
        // Kept apart from the label, so that the next append can bring it back after an error note
        // took its place. For a 5 MB file with 4 MB left out it names 5 MB and 1 MB.
        tailNote_ =
            update.leftOut == 0
                ? QString()
                : QStringLiteral("Log je dlouhý (%1), zobrazena je jen jeho poslední část (%2). "
                                 "Celý log otevře tlačítko „Otevřít v externím prohlížeči“.")
                      .arg(sizeText(update.fileSize), sizeText(update.fileSize - update.leftOut));
        setNote(tailNote_);
        // The cursor goes to the end too, so that a backward search begins with the newest line.
        memLog->moveCursor(QTextCursor::End);
        scrollToBottom();
        highlight();
        break;
    case TLogFollower::TUpdate::Appended: {
        QScrollBar* bar = memLog->verticalScrollBar();
        // Must be read before the insertion, which raises the maximum. A reader who has scrolled
        // up is not pulled down.
        const bool atBottom = bar->value() >= bar->maximum();
        // A cursor of its own: inserting through the view's cursor would replace the text the user
        // has selected.
        QTextCursor end(memLog->document());
        end.movePosition(QTextCursor::End);
        // The new text starts its own line; in an empty document the line break would only leave a
        // blank first line.
        end.insertText(memLog->document()->isEmpty() ? update.text
                                                     : QLatin1Char('\n') + update.text);
        if (atBottom)
            bar->setValue(bar->maximum());
        setNote(tailNote_);
        highlight();
        break;
    }
    }
    // Runs after each outcome, even an unchanged log, because the file may have been replaced
    // since the last watch.
    watch();
}

void TfrmLog::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only the first showing scrolls down; when the window is shown again, the user's place is
    // kept.
    if (!shownOnce_) {
        // The scroll range is known once the text area has its size.
        shownOnce_ = true;
        scrollToBottom();
        QTimer::singleShot(0, this, &TfrmLog::scrollToBottom);
    }
}

void TfrmLog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Once the text area has its new size.
    QTimer::singleShot(0, this, &TfrmLog::highlight);
}

bool TfrmLog::FindNext()
{
    return find(false);
}

bool TfrmLog::FindPrevious()
{
    return find(true);
}

// Selects the next match from the cursor, going round once at the end of the text. Upper and lower
// case count as equal, since no flag asks otherwise.
bool TfrmLog::find(bool backward)
{
    const QString text = edtSearch->text();
    bool found = false;
    if (!text.isEmpty()) {
        const QTextDocument::FindFlags flags =
            backward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
        found = memLog->find(text, flags);
        if (!found) {
            // Round from the other end.
            const QTextCursor before = memLog->textCursor();
            memLog->moveCursor(backward ? QTextCursor::End : QTextCursor::Start);
            found = memLog->find(text, flags);
            if (!found)
                memLog->setTextCursor(before);
        }
    }
    // An empty search is no failure: it clears the message, though the method still returns false.
    lblFound->setText(found || text.isEmpty() ? QString() : QStringLiteral("Text nebyl nalezen."));
    // Called directly, since a match that is already in view causes no scrolling and so no signal.
    highlight();
    return found;
}

void TfrmLog::highlight()
{
    // Only what can be seen: a long log may hold the text many thousand times.
    QList<QTextEdit::ExtraSelection> selections;
    const QString text = edtSearch->text();
    if (!text.isEmpty()) {
        QTextDocument* document = memLog->document();
        const QTextBlock last =
            memLog->cursorForPosition(QPoint(0, memLog->viewport()->height())).block();
        // One past the last visible line, its line break included: a line at position 500 with 20
        // characters has length 21 and ends at 521.
        const int end = last.position() + last.length();
        QTextCursor at(document);
        at.setPosition(memLog->cursorForPosition(QPoint(0, 0)).block().position());
        while (selections.size() < kMaxHighlights) {
            // Goes on behind the previous match, so matches do not overlap: "aa" is marked twice
            // in "aaaa".
            at = document->find(text, at);
            // A null cursor means no further match and has to be tested before its position is
            // used.
            if (at.isNull() || at.selectionStart() >= end)
                break;
            selections.append(marked(at, QColor(0xff, 0xf0, 0x80)));
        }
        // Added last so that its orange covers the yellow of the same match. The comparison
        // ignores case as the search does.
        const QTextCursor current = memLog->textCursor();
        if (current.hasSelection() &&
            current.selectedText().compare(text, Qt::CaseInsensitive) == 0)
            selections.append(marked(current, QColor(0xff, 0xa0, 0x30)));
    }
    // Replaces the earlier marks as a whole, so an empty search text removes them.
    memLog->setExtraSelections(selections);
}

TfrmLog* ShowLogWindow(QWidget* parent)
{
    // Becomes null when the closed window is deleted, so the next call creates a new one; path and
    // parent of later calls are used only then.
    static QPointer<TfrmLog> window;
    if (!window)
        window = new TfrmLog(LogFileName(), parent);
    // Clears the minimized flag alone, so a maximized window comes back maximized.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace zeltor
