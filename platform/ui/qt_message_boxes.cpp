/*
 * Shows a message box request as a QMessageBox and turns the clicked button back into an Answer.
 * The two helpers translate the request's kind and button set into Qt's values; show builds the
 * box from them, runs it and maps the result.
 */
#include "platform/ui/qt_message_boxes.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace zeltor::ui {

namespace {

QMessageBox::Icon iconFor(BoxKind kind)
{
    switch (kind) {
    case BoxKind::Plain:
        return QMessageBox::NoIcon;
    case BoxKind::Warning:
        return QMessageBox::Warning;
    case BoxKind::Error:
        return QMessageBox::Critical;
    case BoxKind::Information:
        return QMessageBox::Information;
    case BoxKind::Confirmation:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons buttonsFor(Buttons buttons)
{
    switch (buttons) {
    case Buttons::Ok:
        return QMessageBox::Ok;
    case Buttons::YesNo:
        return QMessageBox::Yes | QMessageBox::No;
    case Buttons::YesNoCancel:
        return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

} // namespace

Answer QtMessageBoxes::show(const BoxRequest& request)
{
    // The first caption that is not empty wins: the request's own, then defaultCaption_, then the
    // display name.
    const QString caption =
        !request.caption.isEmpty()  ? request.caption
        : defaultCaption_.isEmpty() ? QGuiApplication::applicationDisplayName()
                                    : defaultCaption_;
    QMessageBox box(iconFor(request.kind), caption, request.text, buttonsFor(request.buttons),
                    parent_);
    // Blocks the caller in a nested event loop, so other events of the program still run
    // meanwhile.
    box.exec();
    // Without a clicked button this is NoButton, which no case matches, so the request's button
    // set decides the answer.
    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok:
        return Answer::Ok;
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    case QMessageBox::Cancel:
        return Answer::Cancel;
    default:
        break;
    }
    return unansweredAnswer(request.buttons);
}

} // namespace zeltor::ui
