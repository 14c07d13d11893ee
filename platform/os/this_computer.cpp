/*
 * Turns what Qt reports about the host into a short name and a list of addresses; nothing is
 * cached here, so each call asks again.
 */
#include "platform/os/this_computer.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>

namespace zeltor::os {

QString computerNameFromHostName(const QString& hostName)
{
    return hostName.left(kComputerNameLength);
}

QString computerName()
{
    return computerNameFromHostName(QHostInfo::localHostName());
}

QStringList localIPv4Addresses()
{
    QStringList out;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        const QString text = address.toString();
        // Two interfaces may carry the same address.
        if (!out.contains(text))
            out.append(text);
    }
    return out;
}

} // namespace zeltor::os
