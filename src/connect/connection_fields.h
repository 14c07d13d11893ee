// The connection fields of a window: the server, database and port boxes, the protocol items
// and the button beside the port. The job editor and the restore window show them as a job's
// profile (with "Hledat"), the detection dialog's "Přímé zadání" page with its own texts (and
// its "Test" beside the port). One builder makes them for all three, so that they cannot drift
// apart: every control gets the object name the windows' code and tests know (edtServer,
// edtDatabase, rgpProtocol, rbtTCPIP, rbtNamedPipe, rbtCOM, edtPort, btnDetect), its window's
// labels and the keyboard order its window has. The boxes carry no validator: what is typed is
// checked where it is used (the editor's OK, the detection's port check, PortFromText).
//
// The protocol items sit in an exclusive button group whose ids are the protocol ordinals; the
// builder checks none of them.
//
// Main (GUI) thread only.
#pragma once

#include <QString>

class QBoxLayout;
class QButtonGroup;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace zeltor {

struct TConnectionFields
{
    QLineEdit* edtServer = nullptr;
    QLineEdit* edtDatabase = nullptr;
    QGroupBox* rgpProtocol = nullptr; // item index = protocol ordinal
    QRadioButton* rbtTCPIP = nullptr;
    QRadioButton* rbtNamedPipe = nullptr;
    QRadioButton* rbtCOM = nullptr;
    QLineEdit* edtPort = nullptr;
    QPushButton* btnDetect = nullptr; // the profile's "Hledat"; none on the detection page
    QButtonGroup* protocolButtons = nullptr;

    // The checked item's protocol ordinal, -1 when none is checked.
    int protocolIndex() const;
    // Checks the item of a protocol ordinal; a value outside 0..2 checks none.
    void setProtocolIndex(int index);
};

// The order the keyboard walks the fields of a job's profile in (server and database first).
enum class TConnectionTabOrder
{
    ProtocolBeforePort, // the protocol items, then the port and "Hledat" (the job editor)
    PortBeforeProtocol, // the port and "Hledat", then the protocol items (the restore window)
};

// A job's profile in group: a grid with "Jméno serveru", "Jméno databáze" and "TCP port" (labels
// bound to their boxes) on the left, "Hledat" after the port, and beside them the "Protokol"
// items "TCP/IP", "NamedPipe", "COM".
TConnectionFields BuildProfileFields(QGroupBox* group, TConnectionTabOrder order);

// The detection dialog's direct entry appended to column (a layout already set on its page):
// "Jméno serveru", the server box, "Databáze", the database box, the "Komunikační protokol"
// items (the detection's item texts), "Port protokolu TCP/IP, NP" and the port box with
// besidePort after it, in this order, which is also the keyboard's.
TConnectionFields BuildDetectionFields(QBoxLayout* column, QPushButton* besidePort);

// The error text of a typed port that is no port from 0 to 65535, as the detection's port check
// and the job editor's show it.
QString BadPortText();

// Points a window's control members of the same names (edtServer, edtDatabase, rgpProtocol,
// rbtTCPIP, rbtNamedPipe, rbtCOM, edtPort) at the fields.
template <typename Window>
void AssignConnectionFields(Window& window, const TConnectionFields& fields)
{
    window.edtServer = fields.edtServer;
    window.edtDatabase = fields.edtDatabase;
    window.rgpProtocol = fields.rgpProtocol;
    window.rbtTCPIP = fields.rbtTCPIP;
    window.rbtNamedPipe = fields.rbtNamedPipe;
    window.rbtCOM = fields.rbtCOM;
    window.edtPort = fields.edtPort;
}

} // namespace zeltor
