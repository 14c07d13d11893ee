// This computer as other programs on the network name it: its computer name and its IPv4
// addresses. The computer name is the host name cut to at most 15 characters (the length older
// peers keep of it); the addresses are those of this computer's network interfaces, read from
// the system without asking a name server, so looking them up sends nothing over the network.
//
// Plain functions; any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor::os {

inline constexpr int kComputerNameLength = 15;

// The computer name of a host name: its first kComputerNameLength characters.
QString computerNameFromHostName(const QString& hostName);
// This computer's name; empty when the system gives no host name.
QString computerName();
// The IPv4 addresses of this computer's interfaces in dotted decimal form, loopback included,
// each once.
QStringList localIPv4Addresses();

} // namespace zeltor::os
