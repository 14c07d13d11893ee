// The connection fields' builder offscreen: the object names, texts, labels and keyboard order
// of both arrangements, and the protocol items as one choice.
#include "src/connect/connection_fields.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// The object names of the widgets the keyboard visits in window, from the first one after it.
QStringList tabOrder(QWidget* window)
{
    QStringList names;
    for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain()) {
        if (w->focusPolicy() & Qt::TabFocus)
            names.append(w->objectName());
    }
    return names;
}

// The label whose buddy is field; null without one.
QLabel* labelOf(const QWidget* window, const QWidget* field)
{
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->buddy() == field)
            return label;
    }
    return nullptr;
}

QStringList itemTexts(const TConnectionFields& f)
{
    return {f.rbtTCPIP->text(), f.rbtNamedPipe->text(), f.rbtCOM->text()};
}

void expectObjectNames(const TConnectionFields& f)
{
    const std::pair<QWidget*, const char*> named[] = {
        {f.edtServer, "edtServer"},       {f.edtDatabase, "edtDatabase"},
        {f.rgpProtocol, "rgpProtocol"},   {f.rbtTCPIP, "rbtTCPIP"},
        {f.rbtNamedPipe, "rbtNamedPipe"}, {f.rbtCOM, "rbtCOM"},
        {f.edtPort, "edtPort"},
    };
    for (const auto& [widget, name] : named) {
        ASSERT_NE(widget, nullptr) << name;
        EXPECT_EQ(widget->objectName(), QLatin1String(name));
    }
    for (QLineEdit* box : {f.edtServer, f.edtDatabase, f.edtPort})
        EXPECT_EQ(box->validator(), nullptr) << box->objectName().toStdString();
}

// A job's profile in both keyboard orders: the job editor's and the restore window's.
TEST(ConnectionFields, ProfileFieldsInTheirGroupWithEitherKeyboardOrder)
{
    const struct
    {
        TConnectionTabOrder order;
        QStringList keys;
    } cases[] = {
        {TConnectionTabOrder::ProtocolBeforePort,
         {"edtServer", "edtDatabase", "rbtTCPIP", "rbtNamedPipe", "rbtCOM", "edtPort",
          "btnDetect"}},
        {TConnectionTabOrder::PortBeforeProtocol,
         {"edtServer", "edtDatabase", "edtPort", "btnDetect", "rbtTCPIP", "rbtNamedPipe",
          "rbtCOM"}},
    };
    for (const auto& c : cases) {
        QGroupBox group;
        const TConnectionFields f = BuildProfileFields(&group, c.order);
        expectObjectNames(f);
        ASSERT_NE(f.btnDetect, nullptr);
        EXPECT_EQ(f.btnDetect->objectName(), QStringLiteral("btnDetect"));
        EXPECT_EQ(f.btnDetect->text(), QStringLiteral("Hledat"));
        EXPECT_EQ(f.rgpProtocol->title(), QStringLiteral("Protokol"));
        EXPECT_EQ(itemTexts(f), (QStringList{"TCP/IP", "NamedPipe", "COM"}));
        const std::pair<QWidget*, const char*> labels[] = {
            {f.edtServer, "Jméno serveru"},
            {f.edtDatabase, "Jméno databáze"},
            {f.edtPort, "TCP port"},
        };
        for (const auto& [field, text] : labels) {
            const QLabel* label = labelOf(&group, field);
            ASSERT_NE(label, nullptr) << text;
            EXPECT_EQ(label->text(), QString::fromUtf8(text));
        }
        EXPECT_EQ(tabOrder(&group), c.keys);
    }
}

// The detection dialog's page: its own texts, plain labels in reading order, the button it
// gives beside the port, and no "Hledat".
TEST(ConnectionFields, DetectionFieldsInTheirColumn)
{
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* test = new QPushButton(QStringLiteral("Test"));
    test->setObjectName(QStringLiteral("btnTest"));
    const TConnectionFields f = BuildDetectionFields(column, test);
    expectObjectNames(f);
    EXPECT_EQ(f.btnDetect, nullptr);
    EXPECT_EQ(test->parentWidget(), &page);
    EXPECT_EQ(f.rgpProtocol->title(), QStringLiteral("Komunikační protokol"));
    EXPECT_EQ(itemTexts(f),
              (QStringList{"TCP/IP (Winsock)", "NP (NamedPipe)", "COM (ComponentObjectModel)"}));
    QStringList labels;
    for (const QLabel* label : page.findChildren<QLabel*>())
        labels.append(label->text());
    EXPECT_EQ(labels, (QStringList{"Jméno serveru", "Databáze", "Port protokolu TCP/IP, NP"}));
    EXPECT_EQ(tabOrder(&page), (QStringList{"edtServer", "edtDatabase", "rbtTCPIP", "rbtNamedPipe",
                                            "rbtCOM", "edtPort", "btnTest"}));
}

// The protocol items are one choice whose index is the protocol ordinal; none is checked at
// first, and an ordinal outside 0..2 checks none.
TEST(ConnectionFields, ProtocolItemsAreOneChoiceByOrdinal)
{
    QGroupBox group;
    TConnectionFields f = BuildProfileFields(&group, TConnectionTabOrder::ProtocolBeforePort);
    EXPECT_EQ(f.protocolIndex(), -1);
    for (int protocol : {2, 0, 1}) {
        f.setProtocolIndex(protocol);
        EXPECT_EQ(f.protocolIndex(), protocol);
    }
    EXPECT_TRUE(f.rbtNamedPipe->isChecked());
    f.rbtCOM->click();
    EXPECT_EQ(f.protocolIndex(), 2);
    EXPECT_FALSE(f.rbtNamedPipe->isChecked());
    for (int outside : {3, -1}) {
        f.setProtocolIndex(1);
        f.setProtocolIndex(outside);
        EXPECT_EQ(f.protocolIndex(), -1) << outside;
    }
}

} // namespace
} // namespace zeltor
