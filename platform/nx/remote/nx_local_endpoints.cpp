/*
 * Builds the names under which servers on this computer are announced, and finds those servers
 * again. Two lookups reach outside: one reads the kernel's table of Unix sockets, the other asks
 * the endpoint registry and parses each caption it returns. The caption writer and parser share
 * one text form, so a change to either needs the matching change in the other. No state is kept
 * between calls.
 */
#include "platform/nx/remote/nx_local_endpoints.h"

#include "platform/os/endpoint_registry.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

namespace zeltor::nx {

QByteArray nxPipeSocketPrefix(quint16 port)
{
    // The closing '-' keeps a search for port 1600 from also matching sockets of port 16001.
    return QByteArrayLiteral("zeltor-nx-pipe-") + QByteArray::number(port) + '-';
}

QByteArray nxPipeSocketName(const QString& serverName, quint16 port)
{
    // Case folding gives "Srv" and "SRV" one name. Half the digest, 16 bytes as 32 hex digits,
    // keeps the whole name within the 108 bytes Linux allows for a socket path.
    const QByteArray hash =
        QCryptographicHash::hash(serverName.toCaseFolded().toUtf8(), QCryptographicHash::Sha256);
    return nxPipeSocketPrefix(port) + hash.left(16).toHex();
}

QList<QByteArray> nxListeningAbstractSockets(const QByteArray& prefix)
{
    // Columns: Num RefCount Protocol Flags Type St Inode Path; flag 0x10000 = listening.
    QList<QByteArray> out;
    QFile f(QStringLiteral("/proc/net/unix"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // The kernel prints an abstract name's leading NUL as '@', so it is matched here and stripped
    // again below.
    const QByteArray wanted = '@' + prefix;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() < 8 || !cols.at(7).startsWith(wanted))
            continue;
        // Connections accepted by a listener show its name too but lack this flag; a field that is
        // not hex reads as 0 and is skipped.
        if ((cols.at(3).toUInt(nullptr, 16) & 0x10000) == 0)
            continue;
        const QByteArray name = cols.at(7).mid(1);
        if (!out.contains(name))
            out.append(name);
    }
    return out;
}

QString nxComRegistrationClass()
{
    return QStringLiteral("TnxRegisteredCOMServer");
}

QByteArray nxComSocketName(const QString& registrySocketPath)
{
    return QByteArrayLiteral("zeltor-nx-com-") + QFileInfo(registrySocketPath).fileName().toUtf8();
}

QString nxServerWindowClass()
{
    return QStringLiteral("TnxuiServerForm");
}

QString nxServerWindowCaption(const QString& name, const QString& tcpAddress, quint16 tcpPort)
{
    const QString where = tcpAddress.isEmpty()
                              ? QStringLiteral("local")
                              : QStringLiteral("TCP %1:%2").arg(tcpAddress).arg(tcpPort);
    return QStringLiteral("nxserver [%1 / %2]").arg(name, where);
}

std::optional<TnxLocalServer> nxParseServerWindowCaption(const QString& caption)
{
    const QString prefix = QStringLiteral("nxserver [");
    const QString separator = QStringLiteral(" / ");
    if (!caption.startsWith(prefix) || !caption.endsWith(QLatin1Char(']')))
        return std::nullopt;
    // The last separator counts, so "nxserver [A / B / local]" yields the name "A / B"; the test
    // below also covers -1 for no separator.
    const qsizetype split = caption.lastIndexOf(separator);
    if (split < prefix.size())
        return std::nullopt;
    TnxLocalServer server;
    server.Name = caption.mid(prefix.size(), split - prefix.size());
    const QString where = caption.mid(split + separator.size()).chopped(1);
    if (where == QLatin1String("local"))
        return server;
    if (!where.startsWith(QLatin1String("TCP ")))
        return std::nullopt;
    const QString endpoint = where.mid(4);
    // An IPv6 address has colons of its own: "::1:16000" splits at the last one into "::1" and
    // 16000. A missing colon or an empty address is rejected below.
    const qsizetype colon = endpoint.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = endpoint.mid(colon + 1).toUInt(&ok);
    if (colon <= 0 || !ok || port > 0xFFFF)
        return std::nullopt;
    server.TcpAddress = endpoint.left(colon);
    server.TcpPort = quint16(port);
    return server;
}

QList<TnxLocalServer> nxLocalServers()
{
    QList<TnxLocalServer> servers;
    for (const os::EndpointInfo& window : os::findEndpoints(nxServerWindowClass())) {
        if (const std::optional<TnxLocalServer> server = nxParseServerWindowCaption(window.caption))
            servers.append(*server);
    }
    return servers;
}

QString nxThisComputerName()
{
    return QSysInfo::machineHostName();
}

bool nxIsThisComputer(const QString& host)
{
    const QString h = host.trimmed();
    if (h.isEmpty() || h == QLatin1String(".") ||
        h.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        h.startsWith(QLatin1String("127.")) || h == QLatin1String("::1"))
        return true;
    const QString me = nxThisComputerName();
    return !me.isEmpty() && (h.compare(me, Qt::CaseInsensitive) == 0 ||
                             h.compare(me.left(15), Qt::CaseInsensitive) == 0);
}

void nxSplitServerName(const QString& serverName, QString& name, QString& host)
{
    // "a@b@c" gives name "a" and host "b@c"; "srv@" gives an empty host, which nxIsThisComputer
    // takes as this computer.
    const qsizetype at = serverName.indexOf(QLatin1Char('@'));
    name = at < 0 ? QString() : serverName.left(at).trimmed();
    host = (at < 0 ? serverName : serverName.mid(at + 1)).trimmed();
}

} // namespace zeltor::nx
