/*
 * Builds the server, database, protocol and port controls for two window layouts out of one common
 * set of widgets. Both builders take the set from createFields, place it in their own layout and
 * chain the keyboard order last. The returned struct holds plain pointers: the widgets belong to
 * the Qt parents that the layouts give them, so a copy of the struct is valid only as long as its
 * window. The button group's ids tie the radio buttons to protocol numbers, which is all that
 * reading and setting the protocol relies on.
 */
#include "src/connect/connection_fields.h"

#include "platform/ui/form_building.h"
#include "src/connect/nxProtocolType.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <initializer_list>

namespace zeltor {

namespace {

// The margins of the profile windows' groups: tighter than the style's default, so that the
// groups fit the windows' fixed client areas.
void compact(QLayout* layout)
{
    layout->setContentsMargins(8, 4, 8, 6);
    layout->setSpacing(4);
}

// The keyboard walks the widgets in this order.
void chainTabOrder(std::initializer_list<QWidget*> widgets)
{
    QWidget* previous = nullptr;
    for (QWidget* next : widgets) {
        // The first widget has no predecessor; for {a, b, c} the calls are (a, b) and (b, c).
        if (previous)
            QWidget::setTabOrder(previous, next);
        previous = next;
    }
}

// The boxes and the protocol group with its items (texts from itemText), none checked.
TConnectionFields createFields(const QString& protocolTitle,
                               QString (*itemText)(TnxProtocolType protocol))
{
    // The widgets start without a parent. Each one must be put into a layout by the builder, or it
    // would neither appear in the window nor be freed with it.
    TConnectionFields f;
    f.edtServer = ui::named(new QLineEdit, "edtServer");
    f.edtDatabase = ui::named(new QLineEdit, "edtDatabase");
    f.rgpProtocol = ui::named(new QGroupBox(protocolTitle), "rgpProtocol");
    f.rbtTCPIP = ui::named(new QRadioButton(itemText(ptTCPIP)), "rbtTCPIP");
    f.rbtNamedPipe = ui::named(new QRadioButton(itemText(ptNamedPipe)), "rbtNamedPipe");
    f.rbtCOM = ui::named(new QRadioButton(itemText(ptCOM)), "rbtCOM");
    // The button group is a child of the group box and goes with it. The ids are passed explicitly
    // because QButtonGroup would otherwise hand out negative ones, and protocolIndex could not
    // return them as ordinals.
    f.protocolButtons = new QButtonGroup(f.rgpProtocol);
    f.protocolButtons->addButton(f.rbtTCPIP, ptTCPIP);
    f.protocolButtons->addButton(f.rbtNamedPipe, ptNamedPipe);
    f.protocolButtons->addButton(f.rbtCOM, ptCOM);
    f.edtPort = ui::named(new QLineEdit, "edtPort");
    return f;
}

// The protocol items one below the other in their group.
QVBoxLayout* stackProtocolItems(const TConnectionFields& f)
{
    auto* layout = new QVBoxLayout(f.rgpProtocol);
    layout->addWidget(f.rbtTCPIP);
    layout->addWidget(f.rbtNamedPipe);
    layout->addWidget(f.rbtCOM);
    return layout;
}

} // namespace

QString BadPortText()
{
    return QStringLiteral("Neplatná hodnata portu TCP/IP, NP. Platný rozsah je 0 .. 65535.");
}

int TConnectionFields::protocolIndex() const
{
    return protocolButtons->checkedId();
}

void TConnectionFields::setProtocolIndex(int index)
{
    // An index without a button, such as 7, gives null here and falls through to the clearing
    // below, after which protocolIndex returns -1.
    if (QAbstractButton* button = protocolButtons->button(index)) {
        button->setChecked(true);
        return;
    }
    // An exclusive group refuses to uncheck its last checked button.
    protocolButtons->setExclusive(false);
    for (QAbstractButton* button : protocolButtons->buttons())
        button->setChecked(false);
    // Exclusivity must come back, or later clicks could leave several protocols checked at once.
    protocolButtons->setExclusive(true);
}

TConnectionFields BuildProfileFields(QGroupBox* group, TConnectionTabOrder order)
{
    TConnectionFields f = createFields(QStringLiteral("Protokol"), &ProtocolEditorItemText);
    {
        QVBoxLayout* layout = stackProtocolItems(f);
        compact(layout);
        // Replaces the spacing that compact has just set and keeps its margins, so this has to
        // come after it.
        layout->setSpacing(0);
    }
    f.btnDetect = ui::named(new QPushButton(QStringLiteral("Hledat")), "btnDetect");
    {
        // The three text fields on the left, the protocol items beside them, "Hledat" after the
        // port.
        auto* layout = new QGridLayout(group);
        compact(layout);
        layout->addWidget(ui::labelFor(QStringLiteral("Jméno serveru"), f.edtServer), 0, 0);
        layout->addWidget(f.edtServer, 0, 1);
        layout->addWidget(ui::labelFor(QStringLiteral("Jméno databáze"), f.edtDatabase), 1, 0);
        layout->addWidget(f.edtDatabase, 1, 1);
        layout->addWidget(ui::labelFor(QStringLiteral("TCP port"), f.edtPort), 2, 0);
        auto* port = new QHBoxLayout;
        port->addWidget(f.edtPort, 1);
        port->addWidget(f.btnDetect);
        layout->addLayout(port, 2, 1);
        // Column 2, from row 0 over three rows: the protocol group stands beside all three text
        // fields.
        layout->addWidget(f.rgpProtocol, 0, 2, 3, 1);
        layout->setColumnStretch(1, 1);
    }
    // Chained only after the layouts have taken the widgets: setTabOrder works on widgets of the
    // same window, and until then each one is a window of its own.
    if (order == TConnectionTabOrder::ProtocolBeforePort)
        chainTabOrder({f.edtServer, f.edtDatabase, f.rbtTCPIP, f.rbtNamedPipe, f.rbtCOM, f.edtPort,
                       f.btnDetect});
    else
        chainTabOrder({f.edtServer, f.edtDatabase, f.edtPort, f.btnDetect, f.rbtTCPIP,
                       f.rbtNamedPipe, f.rbtCOM});
    return f;
}

TConnectionFields BuildDetectionFields(QBoxLayout* column, QPushButton* besidePort)
{
    TConnectionFields f =
        createFields(QStringLiteral("Komunikační protokol"), &ProtocolDetectionItemText);
    // The default margins and spacing stay here; compact serves only the profile layout. btnDetect
    // also stays null in this variant, so callers must not use it.
    stackProtocolItems(f);
    column->addWidget(new QLabel(QStringLiteral("Jméno serveru")));
    column->addWidget(f.edtServer);
    column->addWidget(new QLabel(QStringLiteral("Databáze")));
    column->addWidget(f.edtDatabase);
    column->addWidget(f.rgpProtocol);
    column->addWidget(new QLabel(QStringLiteral("Port protokolu TCP/IP, NP")));
    auto* row = new QHBoxLayout;
    row->addWidget(f.edtPort);
    // The caller's button becomes a child of the page once the row joins the column. Its click
    // handling stays with the caller.
    row->addWidget(besidePort);
    column->addLayout(row);
    chainTabOrder(
        {f.edtServer, f.edtDatabase, f.rbtTCPIP, f.rbtNamedPipe, f.rbtCOM, f.edtPort, besidePort});
    return f;
}

} // namespace zeltor
