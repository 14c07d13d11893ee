#include "platform/ui/message_box.h"

#include <gtest/gtest.h>

using namespace zeltor::ui;

namespace {

TEST(LoggingMessageBoxes, AnswersSafelyAndLogsOneLine)
{
    struct Case
    {
        BoxKind kind;
        Buttons buttons;
        QString text;
        Answer answer;
        QString line;
    };
    // With nobody to ask, the answer is the one that declines: No for Yes/No, Cancel when that is
    // offered, and Ok only where it is the sole button. A line break becomes one space, and "\r\n"
    // counts as a single break, so "a\r\nb" is logged as "a b".
    const Case cases[] = {
        {BoxKind::Plain, Buttons::Ok, QStringLiteral("Hotovo"), Answer::Ok,
         QStringLiteral("Plain: Hotovo")},
        {BoxKind::Warning, Buttons::Ok, QStringLiteral("a\r\nb"), Answer::Ok,
         QStringLiteral("Warning: a b")},
        {BoxKind::Error, Buttons::YesNo, QStringLiteral("x\ny\rz"), Answer::No,
         QStringLiteral("Error: x y z")},
        {BoxKind::Confirmation, Buttons::YesNoCancel,
         QStringLiteral("Opravdu chcete zrušit zálohu A?"), Answer::Cancel,
         QStringLiteral("Confirmation: Opravdu chcete zrušit zálohu A?")},
    };
    QStringList lines;
    LoggingMessageBoxes boxes([&](const QString& line) { lines << line; });
    for (const Case& c : cases) {
        lines.clear();
        EXPECT_EQ(boxes.show({c.kind, c.buttons, c.text, QString()}), c.answer);
        EXPECT_EQ(lines, QStringList{c.line});
    }
}

TEST(ScriptedMessageBoxes, AnswersFromTheQueueAndRecordsShorthands)
{
    ScriptedMessageBoxes boxes;
    ScopedMessageBoxes scope(&boxes);
    // Answers are used in the order queued, one for each box.
    boxes.nextAnswer(Answer::Yes);
    boxes.nextAnswer(Answer::Cancel);
    EXPECT_EQ(askYesNo(QStringLiteral("q1")), Answer::Yes);
    EXPECT_EQ(askYesNoCancel(QStringLiteral("q2")), Answer::Cancel);
    // Empty queue: questions get No, OK boxes Ok.
    EXPECT_EQ(askErrorYesNo(QStringLiteral("q3")), Answer::No);
    showMessage(QStringLiteral("m"));
    showWarning(QStringLiteral("w"));
    showError(QStringLiteral("e"));
    showInformation(QStringLiteral("i"));
    EXPECT_EQ(boxes.shownTexts(), (QStringList{"q1", "q2", "q3", "m", "w", "e", "i"}));
    const std::pair<BoxKind, Buttons> expected[] = {
        {BoxKind::Confirmation, Buttons::YesNo}, {BoxKind::Confirmation, Buttons::YesNoCancel},
        {BoxKind::Error, Buttons::YesNo},        {BoxKind::Plain, Buttons::Ok},
        {BoxKind::Warning, Buttons::Ok},         {BoxKind::Error, Buttons::Ok},
        {BoxKind::Information, Buttons::Ok}};
    // An assertion rather than an expectation, because the loop below indexes expected by the
    // number of boxes shown.
    ASSERT_EQ(boxes.shown().size(), std::size(expected));
    for (size_t i = 0; i < boxes.shown().size(); ++i) {
        EXPECT_EQ(boxes.shown()[i].kind, expected[i].first) << i;
        EXPECT_EQ(boxes.shown()[i].buttons, expected[i].second) << i;
    }
    boxes.nextAnswer(Answer::Yes);
    boxes.clear();
    EXPECT_TRUE(boxes.shown().empty());
    EXPECT_EQ(askYesNo(QStringLiteral("q")), Answer::No) << "clear() drops queued answers";
}

TEST(ScopedMessageBoxes, NestedScopesRestoreThePreviousBoxes)
{
    ScriptedMessageBoxes outer;
    ScriptedMessageBoxes inner;
    // Remembered before a scope opens, to compare with what is in place after both have closed.
    MessageBoxes* standard = &messageBoxes();
    {
        ScopedMessageBoxes a(&outer);
        {
            ScopedMessageBoxes b(&inner);
            showWarning(QStringLiteral("1"));
        }
        // The inner scope has ended, so this goes to outer again and not to the standard boxes.
        showWarning(QStringLiteral("2"));
        EXPECT_EQ(&messageBoxes(), &outer);
    }
    EXPECT_EQ(&messageBoxes(), standard);
    EXPECT_EQ(outer.shownTexts(), QStringList{"2"});
    EXPECT_EQ(inner.shownTexts(), QStringList{"1"});
    setMessageBoxes(&inner);
    EXPECT_EQ(&messageBoxes(), &inner);
    // A null pointer selects the standard boxes. Without this call the current pointer would still
    // refer to the local inner after the test ends.
    setMessageBoxes(nullptr);
    EXPECT_EQ(&messageBoxes(), standard);
    EXPECT_EQ(askYesNoCancel(QStringLiteral("unattended")), Answer::Cancel);
}

} // namespace
