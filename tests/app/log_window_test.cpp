// The log window (offscreen) over a log the run log's functions write: where it opens, how it
// follows the log, a missing and a long log, the search and the window's keys.
#include "src/app/log_window.h"
#include "tests/support/app_environment.h"
#include "tests/support/event_wait.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// Writes one complete session. It returns void because the ASSERT macros leave a function with a
// plain return; a failure therefore ends this helper, and the calling test goes on.
void writeLines(const QStringList& lines)
{
    ASSERT_TRUE(OpenLog());
    ASSERT_TRUE(WriteLogLines(lines));
    CloseLog();
}

QStringList numberedLines(int count)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines.append(QStringLiteral("řádek %1").arg(i));
    return lines;
}

// Takes the document's last block, so an empty line left at the end would come back as empty text
// and fail the checks.
QString lastLine(const TfrmLog& w)
{
    return w.memLog->document()->lastBlock().text();
}

// A search moves the text cursor to its hit, so the cursor's block tells which occurrence is
// current.
QString currentLine(const TfrmLog& w)
{
    return w.memLog->textCursor().block().text();
}

QScrollBar& bar(const TfrmLog& w)
{
    return *w.memLog->verticalScrollBar();
}

// The window's shortcut for the key, as if it was pressed.
void press(TfrmLog& w, const QKeySequence& key)
{
    // The shortcut is found by its key and its signal is emitted directly, so neither focus nor an
    // active window is needed.
    for (QShortcut* s : w.findChildren<QShortcut*>()) {
        if (s->key() == key) {
            emit s->activated();
            return;
        }
    }
    ADD_FAILURE() << "no shortcut " << key.toString().toStdString();
}

// Sends press and release to the widget itself. sendEvent() returns after they were handled, so
// the effect can be checked at once.
void sendKey(QWidget* to, int key, const QString& text = QString())
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(to, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(to, &up);
}

// Enters the text letter by letter, so the search as typed runs as it does for a user. The key
// code can be 0 because the line edit takes the character from the event's text.
void type(QLineEdit* edit, const QString& text)
{
    edit->clear();
    for (const QChar c : text)
        sendKey(edit, 0, QString(c));
}

// What the external viewer was asked to open.
QStringList launched;
// A plain function handed over by its address cannot capture anything, so the arguments go to a
// global. Returning true reports a started viewer although nothing is opened.
bool recordLaunch(const QString&, const QStringList& arguments)
{
    launched = arguments;
    return true;
}

class LogWindowTest : public ::testing::Test
{
protected:
    // A window from ShowLogWindow() outlives the test body and would be handed out again in the
    // next test. topLevelWidgets() returns a list of its own, so windows can be deleted during the
    // loop.
    void TearDown() override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<TfrmLog*>(w))
                delete w;
        SetViewerLauncherForTesting(nullptr);
    }

    test::AppEnvironment env;
};

TEST_F(LogWindowTest, OpensAtTheBottomAndFollowsTheLog)
{
    writeLines(numberedLines(300));
    TfrmLog* w = ShowLogWindow(nullptr);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Log programu"));
    EXPECT_TRUE(w->memLog->isReadOnly());
    EXPECT_TRUE(w->lblNote->isHidden());
    EXPECT_EQ(w->memLog->document()->firstBlock().text(),
              QStringLiteral("Soubor  ") + LogFileName());
    EXPECT_EQ(lastLine(*w), QStringLiteral("řádek 299"));
    QApplication::processEvents();
    // Without a range to scroll, value and maximum would both be 0 and the next check would prove
    // nothing.
    EXPECT_GT(bar(*w).maximum(), 0);
    EXPECT_EQ(bar(*w).value(), bar(*w).maximum());
    EXPECT_EQ(ShowLogWindow(nullptr), w) << "one window";

    // At the bottom, the window follows what is written.
    writeLines(numberedLines(40).replaceInStrings(QStringLiteral("řádek"), QStringLiteral("nový")));
    // The window picks up new text by itself some time after the write, so the test waits for the
    // last line.
    ASSERT_TRUE(test::waitUntil([&] { return lastLine(*w) == QStringLiteral("nový 39"); }));
    EXPECT_EQ(bar(*w).value(), bar(*w).maximum());

    // Scrolled up, it stays where the user is.
    bar(*w).setValue(10);
    writeLines({QStringLiteral("další")});
    ASSERT_TRUE(test::waitUntil([&] { return lastLine(*w) == QStringLiteral("další"); }));
    EXPECT_EQ(bar(*w).value(), 10);

    SetViewerLauncherForTesting(&recordLaunch);
    w->btnExternal->click();
    EXPECT_EQ(launched, QStringList{LogViewingCopyName(LogFileName())});

    const QPointer<TfrmLog> open = w;
    press(*w, QKeySequence(Qt::Key_Escape));
    // Ordinary event processing would not carry out a deferred delete here, so it is flushed
    // explicitly; otherwise the window would still exist at the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(open.isNull()) << "Escape closes the window";
    EXPECT_NE(ShowLogWindow(nullptr), nullptr);
}

TEST_F(LogWindowTest, SaysThatThereIsNoLogUntilItIsWritten)
{
    TfrmLog w(LogFileName());
    EXPECT_FALSE(w.lblNote->isHidden());
    EXPECT_TRUE(
        w.lblNote->text().startsWith(QStringLiteral("Log zatím neexistuje (") + LogFileName()));
    EXPECT_TRUE(w.memLog->document()->isEmpty());

    writeLines({QStringLiteral("první")});
    ASSERT_TRUE(test::waitUntil([&] { return lastLine(w) == QStringLiteral("první"); }));
    EXPECT_TRUE(w.lblNote->isHidden());
}

TEST_F(LogWindowTest, ALongLogShowsItsTailAndSaysSo)
{
    writeLines(numberedLines(500));
    // The third argument limits how much is shown. 500 lines of at least seven characters each are
    // well over 1000, so the beginning has to be left out.
    TfrmLog w(LogFileName(), nullptr, 1000);
    EXPECT_FALSE(w.lblNote->isHidden());
    EXPECT_TRUE(w.lblNote->text().contains(QStringLiteral("zobrazena je jen jeho poslední část")))
        << w.lblNote->text().toStdString();
    // The tail starts with a whole line: neither a line cut in the middle nor the "Soubor" heading
    // comes first.
    EXPECT_TRUE(w.memLog->document()->firstBlock().text().startsWith(QStringLiteral("řádek ")));
    EXPECT_EQ(lastLine(w), QStringLiteral("řádek 499"));
}

TEST_F(LogWindowTest, SearchGoesRoundTheOccurrences)
{
    QStringList lines = numberedLines(25); // all in view
    for (int i : {5, 15, 20})
        lines[i] = QStringLiteral("Chyba spojení %1").arg(i);
    writeLines(lines);
    TfrmLog* w = ShowLogWindow(nullptr);

    press(*w, QKeySequence::Find);
    EXPECT_EQ(w->focusWidget(), w->edtSearch);
    type(w->edtSearch, QStringLiteral("chyba"));
    EXPECT_EQ(currentLine(*w), QStringLiteral("Chyba spojení 20")) << "the newest as typed";
    EXPECT_EQ(w->memLog->extraSelections().size(), 3 + 1) << "all, and the current one";

    struct Step
    {
        const char* how;
        std::function<void()> act;
        int line;
    };
    // The search stands on 20 when the steps begin, and each step goes on from the one before:
    // Enter wraps round to 5, then come 15, 20 and again 5; backwards it wraps to 20, then 15. The
    // order of the rows therefore matters.
    const Step steps[] = {
        {"Enter", [&] { sendKey(w->edtSearch, Qt::Key_Return); }, 5},
        {"F3", [&] { press(*w, QKeySequence(Qt::Key_F3)); }, 15},
        {"Další", [&] { w->btnNext->click(); }, 20},
        {"F3 at the end", [&] { press(*w, QKeySequence(Qt::Key_F3)); }, 5},
        {"Shift+F3 at the start", [&] { press(*w, QKeySequence(Qt::SHIFT | Qt::Key_F3)); }, 20},
        {"Předchozí", [&] { w->btnPrevious->click(); }, 15},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(currentLine(*w), QStringLiteral("Chyba spojení %1").arg(s.line)) << s.how;
        EXPECT_TRUE(w->lblFound->text().isEmpty()) << s.how;
    }

    type(w->edtSearch, QStringLiteral("nic takového"));
    EXPECT_FALSE(w->FindNext());
    EXPECT_EQ(w->lblFound->text(), QStringLiteral("Text nebyl nalezen."));
    EXPECT_TRUE(w->memLog->extraSelections().isEmpty());
}

// In a long log, the occurrences around the current one are those highlighted.
TEST_F(LogWindowTest, SearchHighlightsWhatIsInView)
{
    writeLines(numberedLines(5000));
    TfrmLog* w = ShowLogWindow(nullptr);
    type(w->edtSearch, QStringLiteral("Řádek"));
    EXPECT_EQ(currentLine(*w), QStringLiteral("řádek 4999"));
    const QList<QTextEdit::ExtraSelection> marked = w->memLog->extraSelections();
    // The current hit can account for two selections, its own mark and the general one, so more
    // than two means that neighbours are marked too.
    ASSERT_GT(marked.size(), 2);
    QStringList lines;
    for (const QTextEdit::ExtraSelection& s : marked)
        lines.append(s.cursor.block().text());
    EXPECT_TRUE(lines.contains(QStringLiteral("řádek 4998"))) << lines.join(u',').toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("řádek 0")));
}

} // namespace
} // namespace zeltor
