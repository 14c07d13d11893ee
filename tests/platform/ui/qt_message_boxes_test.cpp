/*
 * Checks how QtMessageBoxes turns a request into a QMessageBox and the user's reaction into an
 * Answer. A BoxAnswerer stands in for the user: it is armed first, its zero-delay timer fires in
 * the event loop that runs while show() waits, and it copies the box's looks before it clicks or
 * closes the box. So the order is arm, show, compare. The display name and the translator belong
 * to the whole application, and the tests that set them put them back.
 */
#include "platform/ui/qt_message_boxes.h"
#include "platform/ui/qt_translations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>
#include <gtest/gtest.h>

using namespace zeltor::ui;

namespace {

// Answers the box that show() opens: clicks a standard button, or closes the box when the
// button is NoButton. Records what the box looked like.
struct BoxAnswerer
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QStringList buttonTexts; // without the "&" of their shortcuts

    void arm(QMessageBox::StandardButton click)
    {
        // The lambda keeps `this` and runs only once an event loop turns, so the answerer has to
        // outlive the show() call that follows.
        QTimer::singleShot(0, [this, click] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (!box || !box->isVisible())
                    continue;
                icon = box->icon();
                title = box->windowTitle();
                text = box->text();
                buttons = box->standardButtons();
                for (QAbstractButton* button : box->buttons())
                    buttonTexts.append(button->text().remove(QLatin1Char('&')));
                // Closing without a button still gives an answer: the cases expect Ok from a box
                // with only Ok, and Cancel from one with Yes, No and Cancel.
                if (click == QMessageBox::NoButton)
                    box->close();
                else
                    box->button(click)->click();
                return;
            }
            ADD_FAILURE() << "no message box shown";
        });
    }
};

TEST(QtMessageBoxes, IconsButtonsAndAnswers)
{
    struct Case
    {
        BoxKind kind;
        Buttons buttons;
        QMessageBox::StandardButton click;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons shown;
        Answer answer;
    };
    const auto yesNo = QMessageBox::Yes | QMessageBox::No;
    const Case cases[] = {
        {BoxKind::Plain, Buttons::Ok, QMessageBox::Ok, QMessageBox::NoIcon, QMessageBox::Ok,
         Answer::Ok},
        {BoxKind::Warning, Buttons::Ok, QMessageBox::NoButton, QMessageBox::Warning,
         QMessageBox::Ok, Answer::Ok},
        {BoxKind::Error, Buttons::YesNo, QMessageBox::Yes, QMessageBox::Critical, yesNo,
         Answer::Yes},
        {BoxKind::Information, Buttons::Ok, QMessageBox::Ok, QMessageBox::Information,
         QMessageBox::Ok, Answer::Ok},
        {BoxKind::Confirmation, Buttons::YesNo, QMessageBox::No, QMessageBox::Question, yesNo,
         Answer::No},
        {BoxKind::Confirmation, Buttons::YesNoCancel, QMessageBox::NoButton, QMessageBox::Question,
         yesNo | QMessageBox::Cancel, Answer::Cancel},
    };
    QtMessageBoxes boxes;
    for (const Case& c : cases) {
        BoxAnswerer answerer;
        answerer.arm(c.click);
        EXPECT_EQ(
            boxes.show({c.kind, c.buttons, QStringLiteral("Zpráva"), QStringLiteral("Titul")}),
            c.answer);
        EXPECT_EQ(answerer.icon, c.icon);
        EXPECT_EQ(answerer.buttons, c.shown);
        EXPECT_EQ(answerer.text, QStringLiteral("Zpráva"));
        EXPECT_EQ(answerer.title, QStringLiteral("Titul"));
    }

    const QString before = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Zeltor"));
    BoxAnswerer answerer;
    answerer.arm(QMessageBox::Ok);
    // An empty title makes the box show the application's display name instead.
    boxes.show({BoxKind::Plain, Buttons::Ok, QStringLiteral("x"), QString()});
    EXPECT_EQ(answerer.title, QStringLiteral("Zeltor"));
    QGuiApplication::setApplicationDisplayName(before);
}

TEST(QtMessageBoxes, StandardButtonsReadCzechWithQtsTranslations)
{
    QTranslator* translator = installQtTranslations();
    ASSERT_NE(translator, nullptr) << "Qt's Czech catalogue is not installed";
    QtMessageBoxes boxes;
    BoxAnswerer answerer;
    answerer.arm(QMessageBox::Cancel);
    boxes.show({BoxKind::Confirmation, Buttons::YesNoCancel, QStringLiteral("Uložit?"), {}});
    // The button texts were copied while the box was open, so the translator can go before the
    // comparison and does not reach other tests, even if the comparison fails.
    QCoreApplication::removeTranslator(translator);
    delete translator;
    // The order of the buttons depends on the platform's style, so only the set of texts is
    // compared.
    answerer.buttonTexts.sort();
    EXPECT_EQ(answerer.buttonTexts,
              (QStringList{QStringLiteral("Ano"), QStringLiteral("Ne"), QStringLiteral("Zrušit")}));
}

} // namespace
