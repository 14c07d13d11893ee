// The restore window offscreen: its layout and texts, what it shows when it opens (and keeps when
// shown again), a run from its Start button with scripted answers, "Hledat", and its progress
// bar's maximum.
#include "platform/os/locale_formats.h"
#include "platform/zip/zipper.h"
#include "src/run/fmRunRestore.h"
#include "tests/run/run_test_host.h"
#include "tests/support/app_environment.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// The host is a member while the windows are local to the tests, so it outlives each window that
// refers to it.
class RunRestoreFormTest : public ::testing::Test
{
protected:
    test::AppEnvironment env;
    test::RunTestHost host;
};

TEST_F(RunRestoreFormTest, LayoutAndWhatItShowsWhenOpened)
{
    // Held by pointer so that the test can destroy the window before its end and see the host's
    // count go down.
    auto form = std::make_unique<TfrmRunRestore>(host);
    EXPECT_EQ(host.restoreRuns, 1);
    // The values go into the run before show(), because the window copies them into its boxes when
    // it opens.
    form->Run().BServer = QStringLiteral("db.local");
    form->Run().BDatabase = QStringLiteral("Sklad");
    form->Run().BProtocol = ptCOM;
    form->Run().BPort = 16001;
    form->show();

    EXPECT_EQ(form->windowTitle(), QStringLiteral("Obnova"));
    EXPECT_EQ(form->size(), QSize(560, 640));
    EXPECT_EQ(form->grpRestore->title(), QStringLiteral("Obnovovaná záloha"));
    EXPECT_EQ(form->grpTarget->title(), QStringLiteral("Data obnovit do"));
    EXPECT_EQ(form->grpProgress->title(), QStringLiteral("Průběh obnovy"));
    EXPECT_EQ(form->grpDetail->title(), QStringLiteral("Detailní informace o průběhu obnovy"));
    EXPECT_EQ(form->rgpProtocol->title(), QStringLiteral("Protokol"));
    EXPECT_EQ(
        QStringList({form->rbtTCPIP->text(), form->rbtNamedPipe->text(), form->rbtCOM->text()}),
        QStringList(
            {QStringLiteral("TCP/IP"), QStringLiteral("NamedPipe"), QStringLiteral("COM")}));
    EXPECT_EQ(form->btnDetect->text(), QStringLiteral("Hledat"));
    EXPECT_EQ(form->btnStart->text(), QStringLiteral("Start"));
    EXPECT_EQ(form->btnStart->toolTip(), QStringLiteral("Start obnovy"));
    EXPECT_EQ(form->btnCancel->text(), QStringLiteral("Zpět"));
    EXPECT_EQ(RestoreFileFilter(), QStringLiteral("Komprimované soubory (*.zip)"));
    EXPECT_TRUE(form->mmoDetail->isReadOnly());
    const QString family = form->mmoDetail->font().family();
    // Either family passes, so the test does not depend on Courier New being present on the
    // machine.
    EXPECT_TRUE(family == QStringLiteral("Courier New") ||
                family == QFontDatabase::systemFont(QFontDatabase::FixedFont).family())
        << family.toStdString();

    // FormShow: the caller's values.
    EXPECT_EQ(form->edtServer->text(), QStringLiteral("db.local"));
    EXPECT_EQ(form->edtDatabase->text(), QStringLiteral("Sklad"));
    EXPECT_TRUE(form->rbtCOM->isChecked());
    EXPECT_EQ(form->edtPort->text(), QStringLiteral("16001"));
    EXPECT_TRUE(form->lblStatus->text().isEmpty());

    EXPECT_FALSE(form->grab().isNull());
    // Destroying the window takes back what its constructor added: the count goes from 1 to 0.
    form.reset();
    EXPECT_EQ(host.restoreRuns, 0);
}

// One window goes through three stages: the search fills the boxes, a missing file is refused, and
// a damaged file goes through a whole run that fails. The port found in the first stage is still
// in its box in the last one and must reach the run.
TEST_F(RunRestoreFormTest, StartRunsWithTheBoxesAndHledatFillsThem)
{
    int detections = 0;
    // The function stands in for the search for a server. It gets the boxes' values by reference
    // and overwrites them; returning true makes the window put them back into the boxes.
    TfrmRunRestore form(host, nullptr,
                        [&](QString& server, QString& database, int& protocol, int& port) {
                            ++detections;
                            // Shows that the search starts from what the user typed, not from the
                            // values of the run.
                            EXPECT_EQ(server, QStringLiteral("stary"));
                            server = QStringLiteral("127.0.0.1");
                            database = QStringLiteral("Data");
                            // Protocol 0 is the TCP/IP button, as the check after the click shows.
                            protocol = 0;
                            port = 16002;
                            return true;
                        });
    form.show();
    form.edtServer->setText(QStringLiteral("stary"));
    // Another protocol is chosen first, so that TCP/IP being checked afterwards can only come from
    // the search.
    form.rbtNamedPipe->setChecked(true);
    form.btnDetect->click();
    EXPECT_EQ(detections, 1);
    EXPECT_EQ(form.edtServer->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(form.edtDatabase->text(), QStringLiteral("Data"));
    EXPECT_TRUE(form.rbtTCPIP->isChecked());
    EXPECT_EQ(form.edtPort->text(), QStringLiteral("16002"));

    // A file that is not there is said at once: no question, no run.
    const QString missing = env.dir.filePath(QStringLiteral("chybi.zip"));
    form.edtRestore->setText(missing);
    form.btnStart->click();
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Nebyl nalezen soubor: ") + missing});
    EXPECT_TRUE(form.mmoDetail->toPlainText().isEmpty());
    env.boxes.clear();

    // A file that is no archive: the run reads the boxes, shows its lines and its verdict, and
    // afterwards the status bar is empty and Start is enabled again.
    const QString damaged = env.dir.filePath(QStringLiteral("poskozeny.zip"));
    {
        // The block closes the file at its end, so the bytes are on disk before the run opens it.
        QFile file(damaged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("no archive");
    }
    form.edtRestore->setText(damaged);
    // Both answers are queued in advance, since the click does not return between the questions.
    env.boxes.nextAnswer(ui::Answer::Yes);
    env.boxes.nextAnswer(ui::Answer::Yes);
    form.btnStart->click();
    // The box holds the text 16002 from the search; the run must have it as a number.
    EXPECT_EQ(form.Run().BPort, 16002);
    EXPECT_EQ(form.mmoDetail->toPlainText(), form.Run().Details().join(QLatin1Char('\n')));
    // The failure arrives as a detail line and a verdict; it does not leave the click as an
    // exception. The space at the end belongs to the text.
    EXPECT_TRUE(form.Run().Details().contains(
        QStringLiteral("Chyba při dekompresi dat : Fatal DLL Exception ")));
    EXPECT_TRUE(form.lblStatus->text().startsWith(QStringLiteral("Obnova skončila chybou")))
        << form.lblStatus->text().toStdString();
    EXPECT_FALSE(form.btnAbort->isVisible());
    EXPECT_EQ(host.statusTexts.last(), QString());
    EXPECT_TRUE(form.btnStart->isEnabled());
    EXPECT_TRUE(form.btnCancel->isEnabled());
    EXPECT_EQ(form.barProgress->value(), 0);
}

// Counts the show events a widget gets.
class ShowCounter : public QObject
{
public:
    int shows = 0;

protected:
    // Only counts: the base class returns false, so the event still reaches the widget and the
    // window reacts to it as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        return QObject::eventFilter(watched, event);
    }
};

// The job's values go into the boxes when the window first opens; a later show, after a minimise
// or a hide, keeps the target the user chose.
TEST_F(RunRestoreFormTest, ShowingAgainKeepsTheUsersTarget)
{
    TfrmRunRestore form(host);
    form.Run().BServer = QStringLiteral("Ucto@127.0.0.1");
    form.Run().BDatabase = QStringLiteral("Ucto");
    form.Run().BPort = 16000;
    form.Run().BProtocol = ptTCPIP;
    form.show();
    ASSERT_EQ(form.edtServer->text(), QStringLiteral("Ucto@127.0.0.1"));

    // Every value differs from the one in the run above, so a box filled from the run again would
    // be noticed. Protocol 1 is the NamedPipe button.
    const TRestoreFields chosen{env.dir.filePath(QStringLiteral("Ucto260305.ZIP")),
                                QStringLiteral("test@127.0.0.1"), QStringLiteral("UctoTest"),
                                QStringLiteral("16010"), 1};
    form.ShowFields(chosen);
    // A marker: the label is empty when the window first opens, so this text would be lost if that
    // step ran again.
    form.lblStatus->setText(QStringLiteral("hotovo"));

    ShowCounter counter;
    // Installed after the first show, so only the later ones are counted.
    form.installEventFilter(&counter);
    const struct
    {
        const char* what;
        std::function<void(QWidget&)> showAgain;
    } cases[] = {{"minimised and restored",
                  [](QWidget& w) {
                      // Events are processed after each change of state, so that the window goes
                      // through both changes and not just the last one.
                      w.setWindowState(Qt::WindowMinimized);
                      QCoreApplication::processEvents();
                      w.setWindowState(Qt::WindowNoState);
                      QCoreApplication::processEvents();
                  }},
                 {"hidden and shown", [](QWidget& w) {
                      w.hide();
                      w.show();
                  }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set to zero for each case, otherwise the show of the first case would satisfy the check
        // in the second.
        counter.shows = 0;
        c.showAgain(form);
        // Without a show event the checks below would pass without having tested anything, so the
        // test stops here.
        ASSERT_GE(counter.shows, 1) << "the window was not shown again";
        // Reads the boxes back in the same form in which ShowFields filled them, so they can be
        // compared field by field.
        const TRestoreFields now = *form.Fields();
        EXPECT_EQ(now.Restore, chosen.Restore);
        EXPECT_EQ(now.Server, chosen.Server);
        EXPECT_EQ(now.Database, chosen.Database);
        EXPECT_EQ(now.Port, chosen.Port);
        EXPECT_EQ(now.Protocol, chosen.Protocol);
        EXPECT_TRUE(form.rbtNamedPipe->isChecked());
        EXPECT_EQ(form.lblStatus->text(), QStringLiteral("hotovo"));
    }
    form.removeEventFilter(&counter);
}

// A progress maximum below 1 never reaches the bar as 0, which would make it a busy indicator
// that goes on moving after the run: the bar shows empty instead.
TEST_F(RunRestoreFormTest, AProgressMaximumBelowOneShowsAnEmptyBar)
{
    TfrmRunRestore form(host);
    form.show();
    // Pairs of the maximum passed in and the one the bar must have: 0 and -1 both become 1, while
    // 1 and 7 stay as they are.
    const struct
    {
        int maximum;
        int shown;
    } cases[] = {{0, 1}, {-1, 1}, {1, 1}, {7, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximum);
        // Called directly, without a run, so that values such as -1 can be tried too.
        form.ProgressChanged(0, c.maximum);
        EXPECT_EQ(form.barProgress->minimum(), 0);
        EXPECT_EQ(form.barProgress->maximum(), c.shown);
        EXPECT_EQ(form.barProgress->value(), 0);
    }

    // A damaged archive has no entries: after the run the bar is empty, not busy.
    const QString damaged = env.dir.filePath(QStringLiteral("poskozena.zip"));
    // 4096 equal bytes are not a zip archive, so the run fails when it unpacks them.
    ASSERT_TRUE(test::writeFile(damaged, QByteArray(4096, 'x')));
    form.edtRestore->setText(damaged);
    env.boxes.nextAnswer(ui::Answer::Yes);
    env.boxes.nextAnswer(ui::Answer::Yes);
    form.btnStart->click();
    EXPECT_TRUE(form.Run().Details().contains(
        QStringLiteral("Chyba při dekompresi dat : Fatal DLL Exception ")))
        << form.Run().Details().join(QLatin1Char('\n')).toStdString();
    // A QProgressBar is busy when its minimum and maximum are both 0; a maximum above the minimum
    // rules that out.
    EXPECT_GT(form.barProgress->maximum(), form.barProgress->minimum());
    // Not compared with 0 exactly, because a QProgressBar that has been reset has a value one
    // below its minimum, here -1.
    EXPECT_LE(form.barProgress->value(), 0);
}

// The job's archives are listed as the lister gives them (newest first) with date, size and
// tables; choosing one fills the file box and lists its tables, all ticked; only the ticked
// tables go to the run, and a Start with none ticked is refused.
TEST_F(RunRestoreFormTest, TheJobsArchivesAndTheTableTicks)
{
    // The archives are real zip files made here, because the window reads the table names out of
    // them; the lister passes only path, name, date and size.
    const QString folder = env.dir.makeDir(QStringLiteral("zalohy"));
    for (const char* table : {"Orders", "Customers"})
        ASSERT_TRUE(test::writeFile(env.dir.filePath(QString::fromLatin1(table) + ".nx1"), "x"));
    // Makes one archive and its list entry. The day comes from characters 8 and 9 of the name:
    // Ucto260305.ZIP gives 05, so 5 March 2026. This holds only for a prefix of four letters.
    const auto archive = [&](const QString& name, const QStringList& tables) {
        QStringList files;
        for (const QString& t : tables)
            files << env.dir.filePath(t + QStringLiteral(".nx1"));
        zip::Zipper zipper;
        zipper.setFileName(folder + QLatin1Char('/') + name);
        zipper.setFileSpecs(files);
        zipper.Add();
        return TRestoreArchive{zipper.fileName(), name, QDate(2026, 3, name.mid(8, 2).toInt()),
                               QFileInfo(zipper.fileName()).size()};
    };
    // Already in the order the window must keep, newest first; the rows below are checked by
    // position.
    const QList<TRestoreArchive> archives{
        archive(QStringLiteral("Ucto260305.ZIP"), {QStringLiteral("Orders")}),
        archive(QStringLiteral("Ucto260301.ZIP"),
                {QStringLiteral("Orders"), QStringLiteral("Customers")})};
    QStringList asked;
    // The search is left empty and the lister is given instead. It notes its arguments, so the
    // test can see what it was asked for.
    TfrmRunRestore form(host, nullptr, {}, [&](const QString& f, const QString& prefix) {
        asked << f << prefix;
        return archives;
    });
    // Folder and prefix must be set before show(), which is when the window asks the lister for
    // the archives.
    form.Run().BBackupDir = folder;
    form.Run().BPrefix = QStringLiteral("Ucto");
    form.Run().BServer = QStringLiteral("127.0.0.1");
    form.Run().BDatabase = QStringLiteral("Ucto");
    form.show();

    // Exactly one pair: the lister was asked once, with the job's folder and prefix.
    EXPECT_EQ(asked, QStringList({folder, QStringLiteral("Ucto")}));
    ASSERT_EQ(form.lvArchives->topLevelItemCount(), 2);
    const QTreeWidgetItem* newest = form.lvArchives->topLevelItem(0);
    EXPECT_EQ(newest->text(0), QStringLiteral("Ucto260305.ZIP"));
    EXPECT_EQ(newest->text(1), os::formatShortDate(QDate(2026, 3, 5)));
    // Only checked for being there, since the size of the zip file is not fixed by the test.
    EXPECT_FALSE(newest->text(2).isEmpty());
    EXPECT_EQ(newest->text(3), QStringLiteral("Orders"));
    // The names are sorted: Orders was packed first but is shown after Customers.
    EXPECT_EQ(form.lvArchives->topLevelItem(1)->text(3), QStringLiteral("Customers, Orders"));
    // Opening the window chooses no archive, so there are no tables to tick yet.
    EXPECT_EQ(form.lstTables->count(), 0);

    // Has the effect of the user choosing the older archive, the one with two tables.
    form.lvArchives->setCurrentItem(form.lvArchives->topLevelItem(1));
    EXPECT_EQ(form.edtRestore->text(), archives[1].Path);
    ASSERT_EQ(form.lstTables->count(), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(form.lstTables->item(i)->checkState(), Qt::Checked);

    // Customers unticked: the run restores Orders only (the question says so; answered No).
    form.lstTables->item(0)->setCheckState(Qt::Unchecked);
    // No is enough here: the ticked tables are handed to the run before the question, so they can
    // be checked without restoring anything.
    env.boxes.nextAnswer(ui::Answer::No);
    form.btnStart->click();
    EXPECT_EQ(form.Run().BTables, QStringList{QStringLiteral("Orders")});
    ASSERT_EQ(env.boxes.shownTexts().size(), 1);
    EXPECT_TRUE(env.boxes.shownTexts()[0].contains(QStringLiteral(" (tabulky: Orders) ?")))
        << env.boxes.shownTexts()[0].toStdString();
    // Cleared so that the last check sees only the refusal.
    env.boxes.clear();

    // Nothing ticked: refused before any question.
    form.lstTables->item(1)->setCheckState(Qt::Unchecked);
    // No answer is queued, as no question may come. Customers is still unticked from the step
    // before, so with Orders unticked too nothing is left to restore.
    form.btnStart->click();
    EXPECT_EQ(env.boxes.shownTexts(),
              QStringList{QStringLiteral("Není vybrána žádná tabulka k obnově.")});
}

} // namespace
} // namespace zeltor
