#include "platform/nx/remote/nx_local_endpoints.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

namespace zeltor::nx {

QByteArray nxPipeSocketPrefix(quint16 port)
{
    return QByteArrayLiteral("zeltor-nx-pipe-") + QByteArray::number(port) + '-';
}

QByteArray nxPipeSocketName(const QString& serverName, quint16 port)
{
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
    const QByteArray wanted = '@' + prefix;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() < 8 || !cols.at(7).startsWith(wanted))
            continue;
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
    const qsizetype at = serverName.indexOf(QLatin1Char('@'));
    name = at < 0 ? QString() : serverName.left(at).trimmed();
    host = (at < 0 ? serverName : serverName.mid(at + 1)).trimmed();
}

} // namespace zeltor::nx
