// The transport protocol of a connection profile: which client transport reaches the database
// server. A job stores it as its ordinal; the texts below are what the detection dialog's
// messages, its protocol list and the job editor's protocol list show.
//
// A profile's port goes to the TCP/IP and named-pipe transports; a port that is missing or not
// a number counts as kDefaultPort, and the transports take only its low 16 bits.
//
// Pure functions; safe from any thread.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace zeltor {

enum TnxProtocolType
{
    ptTCPIP = 0,
    ptNamedPipe = 1,
    ptCOM = 2,
};

inline constexpr TnxProtocolType kProtocolTypes[] = {ptTCPIP, ptNamedPipe, ptCOM};

// The protocol a stored ordinal names; nothing for a value outside 0..2 (the caller then keeps
// whichever transport it had).
std::optional<TnxProtocolType> ProtocolFromOrdinal(int ordinal);

// "TCP/IP", "NP", "COM": the short form used in detection messages.
QString ProtocolShortText(TnxProtocolType protocol);
// The item of the detection dialog's protocol list: "TCP/IP (Winsock)", ...
QString ProtocolDetectionItemText(TnxProtocolType protocol);
// The item of the job editor's protocol list: "TCP/IP", "NamedPipe", "COM".
QString ProtocolEditorItemText(TnxProtocolType protocol);

inline constexpr int kDefaultPort = 16000;

// A port as text (an edit field, a job file value): an integer by the INI rules (decimal, or
// hexadecimal after "0x"/"$"), kDefaultPort when empty or not a number.
int PortFromText(const QString& text);

// The port as the transports take it: its low 16 bits.
inline std::uint16_t TransportPort(int port)
{
    return static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFFu);
}

} // namespace zeltor
