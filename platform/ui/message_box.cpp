/*
 * Turns each shorthand call into a BoxRequest and passes it to the current implementation, whose
 * answer goes back to the caller. That implementation is the installed pointer or, when it is
 * null, a logging default built on first use. The pointer is process-wide, not owned and not
 * locked, so an installed object must outlive its installation.
 */
#include "platform/ui/message_box.h"

#include <QDebug>
#include <utility>

namespace zeltor::ui {

namespace {

QString kindName(BoxKind kind)
{
    switch (kind) {
    case BoxKind::Plain:
        return QStringLiteral("Plain");
    case BoxKind::Warning:
        return QStringLiteral("Warning");
    case BoxKind::Error:
        return QStringLiteral("Error");
    case BoxKind::Information:
        return QStringLiteral("Information");
    case BoxKind::Confirmation:
        return QStringLiteral("Confirmation");
    }
    // Reached only by a value outside the enumerators.
    return QString();
}

// One line per box, so that a text cannot forge further log lines.
QString oneLine(QString text)
{
    // Replaced as a pair first, so a Windows line break becomes one space; the loop alone would
    // make two.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (QChar& c : text) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return text;
}

MessageBoxes* installed = nullptr;

Answer showBox(BoxKind kind, Buttons buttons, const QString& text)
{
    BoxRequest request;
    request.kind = kind;
    request.buttons = buttons;
    request.text = text;
    return messageBoxes().show(request);
}

} // namespace

Answer LoggingMessageBoxes::show(const BoxRequest& request)
{
    // An empty sink is allowed: nothing is logged and the answer stays the same.
    if (sink_)
        sink_(kindName(request.kind) + QLatin1String(": ") + oneLine(request.text));
    return unansweredAnswer(request.buttons);
}

Answer ScriptedMessageBoxes::show(const BoxRequest& request)
{
    // Recorded before the action runs, so the action already finds this box in shown().
    shown_.push_back(request);
    // The exchange empties whileShown_ before the call, so a box shown by the action does not run
    // it again. Such a nested box also takes its answer first: with Yes, No queued, it gets Yes
    // and the outer box No.
    if (std::function<void()> action = std::exchange(whileShown_, nullptr))
        action();
    // A Yes/No/Cancel box gets No here, whereas unansweredAnswer() gives Cancel.
    if (answers_.empty())
        return request.buttons == Buttons::Ok ? Answer::Ok : Answer::No;
    const Answer answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
}

QStringList ScriptedMessageBoxes::shownTexts() const
{
    QStringList texts;
    for (const BoxRequest& request : shown_)
        texts.append(request.text);
    return texts;
}

void ScriptedMessageBoxes::clear()
{
    answers_.clear();
    shown_.clear();
}

Answer unansweredAnswer(Buttons buttons)
{
    switch (buttons) {
    case Buttons::Ok:
        return Answer::Ok;
    case Buttons::YesNo:
        return Answer::No;
    case Buttons::YesNoCancel:
        return Answer::Cancel;
    }
    return Answer::Cancel;
}

MessageBoxes& messageBoxes()
{
    // noquote() keeps qWarning() from putting the line in quotes and escaping its characters.
    static LoggingMessageBoxes standard([](const QString& line) { qWarning().noquote() << line; });
    return installed ? *installed : standard;
}

void setMessageBoxes(MessageBoxes* boxes)
{
    installed = boxes;
}

// The initialiser saves the old pointer before the body replaces it. Nested scopes must end in
// reverse order, or a destructor puts back the wrong implementation.
ScopedMessageBoxes::ScopedMessageBoxes(MessageBoxes* boxes) : previous_(installed)
{
    installed = boxes;
}

ScopedMessageBoxes::~ScopedMessageBoxes()
{
    installed = previous_;
}

void showMessage(const QString& text)
{
    showBox(BoxKind::Plain, Buttons::Ok, text);
}

void showWarning(const QString& text)
{
    showBox(BoxKind::Warning, Buttons::Ok, text);
}

void showError(const QString& text)
{
    showBox(BoxKind::Error, Buttons::Ok, text);
}

void showInformation(const QString& text)
{
    showBox(BoxKind::Information, Buttons::Ok, text);
}

Answer askYesNo(const QString& text)
{
    return showBox(BoxKind::Confirmation, Buttons::YesNo, text);
}

Answer askYesNoCancel(const QString& text)
{
    return showBox(BoxKind::Confirmation, Buttons::YesNoCancel, text);
}

Answer askErrorYesNo(const QString& text)
{
    return showBox(BoxKind::Error, Buttons::YesNo, text);
}

} // namespace zeltor::ui
