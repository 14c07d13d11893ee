// The restore window offscreen: its layout and texts, what it shows when it opens, a run from
// its Start button with scripted answers, and "Hledat".
#include "src/run/fmRunRestore.h"
#include "tests/run/run_test_host.h"
#include "tests/support/app_environment.h"

#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

class RunRestoreFormTest : public ::testing::Test
{
protected:
    test::AppEnvironment env;
    test::RunTestHost host;
};

TEST_F(RunRestoreFormTest, LayoutAndWhatItShowsWhenOpened)
{
    auto form = std::make_unique<TfrmRunRestore>(host);
    EXPECT_EQ(host.RestoreRun(), &form->Run());
    form->Run().BServer = QStringLiteral("db.local");
    form->Run().BDatabase = QStringLiteral("Sklad");
    form->Run().BProtocol = 2;
    form->Run().BPort = 16001;
    form->show();

    EXPECT_EQ(form->windowTitle(), QStringLiteral("Obnova"));
    EXPECT_EQ(form->size(), QSize(499, 402));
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
    form.reset();
    EXPECT_EQ(host.RestoreRun(), nullptr);
}

TEST_F(RunRestoreFormTest, StartRunsWithTheBoxesAndHledatFillsThem)
{
    int detections = 0;
    TfrmRunRestore form(host, nullptr,
                        [&](QString& server, QString& database, int& protocol, int& port) {
                            ++detections;
                            EXPECT_EQ(server, QStringLiteral("stary"));
                            server = QStringLiteral("127.0.0.1");
                            database = QStringLiteral("Data");
                            protocol = 0;
                            port = 16002;
                            return true;
                        });
    form.show();
    form.edtServer->setText(QStringLiteral("stary"));
    form.rbtNamedPipe->setChecked(true);
    form.btnDetect->click();
    EXPECT_EQ(detections, 1);
    EXPECT_EQ(form.edtServer->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(form.edtDatabase->text(), QStringLiteral("Data"));
    EXPECT_TRUE(form.rbtTCPIP->isChecked());
    EXPECT_EQ(form.edtPort->text(), QStringLiteral("16002"));

    // A file that is not there: the run reads the boxes, shows its lines, and afterwards the
    // status bar is empty and Start is enabled again.
    const QString missing = env.dir.filePath(QStringLiteral("chybi.zip"));
    form.edtRestore->setText(missing);
    env.boxes.nextAnswer(ui::Answer::Yes);
    env.boxes.nextAnswer(ui::Answer::Yes);
    form.btnStart->click();
    EXPECT_EQ(form.Run().BPort, 16002);
    EXPECT_EQ(form.mmoDetail->toPlainText(), form.Run().Details().join(QLatin1Char('\n')));
    EXPECT_TRUE(form.Run().Details().contains(QStringLiteral("Nebyl nalezen soubor: ") + missing));
    EXPECT_EQ(host.statusTexts.last(), QString());
    EXPECT_TRUE(form.btnStart->isEnabled());
    EXPECT_TRUE(form.btnCancel->isEnabled());
    EXPECT_EQ(form.barProgress->value(), 0);
}

} // namespace
} // namespace zeltor
