/*
 * Checks the about dialog against the values it has to show, and the program's pictures against
 * their expected sizes. The dialog tests start the shared application environment first, then
 * build the dialog and read its widgets directly. Link tests swap the global link opener for a
 * recorder, emit the label's signal by hand, and then look at two places: the recorded URLs and
 * the message boxes captured by the environment. No browser or mail client is therefore started.
 * The version-text and picture tests need neither the dialog nor the environment.
 */
#include "src/notify/fmAbout.h"
#include "src/resources/pictures.h"
#include "tests/support/app_environment.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <gtest/gtest.h>
#include <vector>
#include <zip.h>
#include <zlib.h>

namespace zeltor {
namespace {

using test::AppEnvironment;

// Installs a link opener that records what it was asked to open and answers `result`.
class RecordingOpener
{
public:
    // The opener installed here captures `this`, so the recorder must stay at the same address and
    // outlive the last link activation.
    explicit RecordingOpener(bool result)
    {
        // SetAboutUrlOpener hands back the opener it replaces, which is kept so that the
        // destructor can put it back.
        previous_ = SetAboutUrlOpener([this, result](const QUrl& url) {
            opened.push_back(url);
            return result;
        });
    }
    // Recorders may be nested: locals die in reverse order, so the inner one first reinstates the
    // outer one, which then reinstates the opener that was there before the test.
    ~RecordingOpener() { SetAboutUrlOpener(previous_); }

    std::vector<QUrl> opened;

private:
    UrlOpener previous_;
};

TEST(AboutBox, ShowsTitleCompanyLegalVersionAndLibraries)
{
    AppEnvironment env;
    TfrmAbout dialog;
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.lblTitle->text(), QStringLiteral("Zeltor – zálohování databáze"));
    EXPECT_FALSE(dialog.lblCompany->text().trimmed().isEmpty());
    EXPECT_FALSE(dialog.lblLegal->text().trimmed().isEmpty());
    EXPECT_EQ(dialog.lblVersion->text(), QStringLiteral("Verze " ZELTOR_VERSION));
    // The comparison above uses the same macro as the dialog and would pass with a malformed
    // version. This pattern demands three numbers, so "1.2" would fail.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Verze \\d+\\.\\d+\\.\\d+$"))
                    .match(dialog.lblVersion->text())
                    .hasMatch())
        << dialog.lblVersion->text();
    // zlibVersion() reports the library loaded at run time, which can differ from the version of
    // the header used for building.
    EXPECT_EQ(dialog.lblZlib->text(),
              QStringLiteral("Knihovna zlib: ") % QString::fromLatin1(zlibVersion()));
    EXPECT_EQ(dialog.lblLibzip->text(),
              QStringLiteral("Knihovna libzip: ") % QString::fromLatin1(zip_libzip_version()));
    EXPECT_TRUE(dialog.lblWeb->text().contains(kAboutWebUrl));
    EXPECT_TRUE(dialog.lblEmail->text().contains(QStringLiteral("podpora@zeltor.example.org")));
    ASSERT_FALSE(dialog.imgIcon->pixmap().isNull());
    EXPECT_EQ(dialog.imgIcon->pixmap().size(), QSize(48, 48));
    EXPECT_FALSE(dialog.windowIcon().isNull());
}

TEST(AboutBox, NoLabelIsClippedOffscreen)
{
    AppEnvironment env;
    TfrmAbout dialog;
    // Showing the dialog makes its layouts run. Before that the labels have no final geometry to
    // measure.
    dialog.show();
    const QPixmap shot = dialog.grab();
    ASSERT_FALSE(shot.isNull());
    const QRect inside = dialog.rect();
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        SCOPED_TRACE(label->objectName().toStdString());
        const QRect area(label->mapTo(&dialog, QPoint(0, 0)), label->size());
        EXPECT_TRUE(inside.contains(area));
        // A word-wrapped label needs more height the narrower it is, so its height is asked for at
        // the actual width. For other labels the size hint is enough.
        const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                      : label->sizeHint().height();
        EXPECT_GE(label->height(), needed);
        // Wrapped labels are left out because they may rightly be narrower than their hint and
        // continue on the next line.
        if (!label->wordWrap()) {
            EXPECT_GE(label->width(), label->sizeHint().width());
        }
    }
    EXPECT_TRUE(
        inside.contains(QRect(dialog.btnOk->mapTo(&dialog, QPoint(0, 0)), dialog.btnOk->size())));
}

TEST(AboutBox, LibraryVersionTextFallsBackToQuestionMarks)
{
    const struct
    {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"1.3.1", "1.3.1"},   {" 1.10.1\n", "1.10.1"}, {"1.2.13.1-motley", "1.2.13.1-motley"},
        {nullptr, "??.??"},   {"", "??.??"},           {"   ", "??.??"},
        {"unknown", "??.??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw ? c.raw : "(null)");
        EXPECT_EQ(libraryVersionText(c.raw), QString::fromLatin1(c.shown));
    }
}

TEST(AboutBox, WebLinkThatCannotBeOpenedShowsTheError)
{
    AppEnvironment env;
    RecordingOpener opener(false);
    TfrmAbout dialog;
    emit dialog.lblWeb->linkActivated(kAboutWebUrl);
    // An ASSERT, because the next line indexes the first entry and must not run on an empty list.
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0], QUrl(QStringLiteral("https://zeltor.example.org")));
    ASSERT_EQ(env.boxes.shown().size(), 1u);
    EXPECT_EQ(env.boxes.shown()[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(env.boxes.shown()[0].text, QStringLiteral("Nelze spustit internetovský prohlížeč !"));
}

TEST(AboutBox, LinksThatOpenShowNoBoxAndMailGoesToTheAddress)
{
    AppEnvironment env;
    RecordingOpener opener(true);
    TfrmAbout dialog;
    emit dialog.lblWeb->linkActivated(kAboutWebUrl);
    emit dialog.lblEmail->linkActivated(kAboutMailUrl);
    ASSERT_EQ(opener.opened.size(), 2u);
    EXPECT_EQ(opener.opened[1], QUrl(QStringLiteral("mailto:podpora@zeltor.example.org")));
    EXPECT_TRUE(env.boxes.shown().empty());

    // A mail link that fails has no message of its own.
    RecordingOpener failing(false);
    emit dialog.lblEmail->linkActivated(kAboutMailUrl);
    EXPECT_TRUE(env.boxes.shown().empty());
}

// The pictures come from the resource library through the forms' static library, the way the
// program links them.
TEST(ProgramPictures, EveryPictureLoadsAtItsSizeWithTransparency)
{
    struct Case
    {
        QString path;
        QSize size;
    };
    std::vector<Case> cases = {
        {pictures::kActive, {16, 16}},        {pictures::kStop, {16, 16}},
        {pictures::kRun, {16, 16}},           {pictures::kSuspend, {16, 16}},
        {pictures::kCheck, {16, 16}},         {pictures::kBarAdd, {20, 20}},
        {pictures::kBarDelete, {20, 20}},     {pictures::kBarEdit, {20, 20}},
        {pictures::kBarBackup, {20, 20}},     {pictures::kBarRestore, {20, 20}},
        {pictures::kTrayAbout, {16, 16}},     {pictures::kTrayOpen, {16, 16}},
        {pictures::kTrayQuit, {16, 16}},      {pictures::kEmblem, {125, 115}},
        {pictures::kProgramIcon48, {48, 48}},
    };
    // Paired by index with kProgramIconFiles, so that list has to run from the smallest icon to
    // the largest.
    const int iconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
    // Must stop the test on a mismatch: with a ninth file the loop below would read past the end
    // of iconSizes.
    ASSERT_EQ(pictures::kProgramIconFiles.size(), qsizetype(std::size(iconSizes)));
    for (qsizetype i = 0; i < pictures::kProgramIconFiles.size(); ++i)
        cases.push_back({pictures::kProgramIconFiles[i], {iconSizes[i], iconSizes[i]}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // QImage works without a GUI application object, unlike QPixmap, so this test needs no
        // AppEnvironment.
        const QImage image(c.path);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), c.size);
        // An alpha channel only says that the format can hold transparency. The pixel check proves
        // it is used, at the bottom left corner, for example (0, 114) in the 125 by 115 emblem.
        EXPECT_TRUE(image.hasAlphaChannel());
        EXPECT_EQ(image.pixelColor(0, image.height() - 1).alpha(), 0); // a transparent corner
    }
    EXPECT_TRUE(QFile::exists(pictures::kProgramIconSvg));
}

} // namespace
} // namespace zeltor
