// User messages: one facade for every modal box the program shows, so that
//  - the desktop program shows real boxes (QtMessageBoxes, in the widgets library),
//  - tests script the answers and read what was shown (ScriptedMessageBoxes),
//  - service mode never blocks on a box nobody sees (LoggingMessageBoxes: the text goes to a
//    log sink and the box takes the answer that goes on safely, see there).
//
// The process has one current implementation; callers use the free functions below.
// Thread-safety: boxes are shown from the main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace zeltor::ui {

enum class BoxKind
{
    Plain,       // a plain message with OK and no icon
    Warning,     // OK
    Error,       // OK
    Information, // OK
    Confirmation // Yes/No or Yes/No/Cancel
};

enum class Buttons
{
    Ok,
    YesNo,
    YesNoCancel
};

enum class Answer
{
    Ok,
    Yes,
    No,
    Cancel
};

struct BoxRequest
{
    BoxKind kind = BoxKind::Plain;
    Buttons buttons = Buttons::Ok;
    QString text;
    QString caption; // empty: the application's title
};

class MessageBoxes
{
public:
    virtual ~MessageBoxes() = default;
    virtual Answer show(const BoxRequest& request) = 0;
};

// Answers without asking anyone: OK for boxes with only OK; for questions, No (Yes/No) or
// Cancel (Yes/No/Cancel), so an unattended program never deletes, overwrites or gives up data
// because of a box nobody saw. Every box is passed to the sink as one line:
// "<kind>: <text>" (line breaks in the text become spaces).
class LoggingMessageBoxes final : public MessageBoxes
{
public:
    using Sink = std::function<void(const QString& line)>;
    explicit LoggingMessageBoxes(Sink sink) : sink_(std::move(sink)) {}
    Answer show(const BoxRequest& request) override;

private:
    Sink sink_;
};

// Tests: answers come from a queue ("next answer"); when it is empty a box with only OK gets
// Ok and a question gets No. Every box shown is recorded.
class ScriptedMessageBoxes final : public MessageBoxes
{
public:
    Answer show(const BoxRequest& request) override;

    void nextAnswer(Answer answer) { answers_.push_back(answer); }
    // Runs once while the next box is open, before it is answered: what the event loop may do
    // meanwhile (a timer, a scheduled run).
    void whileNextShown(std::function<void()> action) { whileShown_ = std::move(action); }
    const std::vector<BoxRequest>& shown() const { return shown_; }
    QStringList shownTexts() const;
    void clear();

private:
    std::vector<Answer> answers_;
    std::vector<BoxRequest> shown_;
    std::function<void()> whileShown_;
};

// The current implementation (a LoggingMessageBoxes that writes to stderr until one is set).
MessageBoxes& messageBoxes();
// Installs an implementation (not owned); nullptr restores the default.
void setMessageBoxes(MessageBoxes* boxes);

// Installs an implementation for a scope.
class ScopedMessageBoxes
{
public:
    explicit ScopedMessageBoxes(MessageBoxes* boxes);
    ~ScopedMessageBoxes();
    ScopedMessageBoxes(const ScopedMessageBoxes&) = delete;
    ScopedMessageBoxes& operator=(const ScopedMessageBoxes&) = delete;

private:
    MessageBoxes* previous_;
};

// The answer of a box that nobody answers (closed, or shown where nobody sees it): Ok for OK
// boxes, No for Yes/No and Cancel for Yes/No/Cancel, the answers that go on without losing data.
Answer unansweredAnswer(Buttons buttons);

// Shorthands over messageBoxes().
void showMessage(const QString& text); // Plain
void showWarning(const QString& text);
void showError(const QString& text);
void showInformation(const QString& text);
Answer askYesNo(const QString& text);
Answer askYesNoCancel(const QString& text);
// An error box with Yes and No buttons (the exit question when the job file cannot be saved).
Answer askErrorYesNo(const QString& text);

} // namespace zeltor::ui
