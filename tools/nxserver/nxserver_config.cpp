/*
 * Builds the server's settings from built-in defaults, an INI file and the caller's overrides. The
 * first bad value ends loading with false and a message, leaving the settings partly filled, so
 * they may be used only after true. The order of steps counts: the configuration's folder is
 * settled first, the data folder is resolved against it, and the state file and alias folders are
 * resolved against the data folder. An empty path loads no file, and relative folders then start
 * from the current directory.
 */
#include "tools/nxserver/nxserver_config.h"

#include "platform/os/ini_file.h"

#include <QDir>
#include <QFileInfo>
#include <utility>

namespace zeltor::nxserver {

namespace {

const QString Server = QStringLiteral("Server");
const QString AliasesSection = QStringLiteral("Aliases");
const QString UsersSection = QStringLiteral("Users");

// A path that is already absolute ignores the base. From /srv/nx, "../data" becomes /srv/data.
QString absoluteFrom(const QString& base, const QString& path)
{
    return QDir::cleanPath(QDir(base).absoluteFilePath(QDir::fromNativeSeparators(path)));
}

// Returns false so that a caller can report and leave in one statement.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

// Accepts 0 to 65535 in decimal with spaces around it; "70000", "-1" and blank text give nothing.
std::optional<quint16> ParsePort(const QString& text)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok, 10);
    if (!ok || value > 65535)
        return std::nullopt;
    return quint16(value);
}

bool LoadServerConfig(const QString& path, const TnxServerOverrides& overrides,
                      TnxServerConfig& config, QString* error)
{
    // Starts from the defaults, so nothing survives from an earlier load into the same object.
    config = TnxServerConfig();
    os::IniFile ini;
    QString base = QDir::currentPath();
    if (!path.isEmpty()) {
        const QFileInfo fi(path);
        if (!fi.isFile())
            return fail(error, QStringLiteral("%1: no such configuration file").arg(path));
        QString readError;
        if (!ini.load(fi.absoluteFilePath(), &readError))
            return fail(error, readError);
        config.ConfigFile = fi.absoluteFilePath();
        base = fi.absolutePath();
    }

    config.ServerName = ini.readString(Server, QStringLiteral("Name"), config.ServerName).trimmed();
    if (config.ServerName.isEmpty())
        return fail(error, QStringLiteral("[Server] Name must not be empty"));
    config.TcpAddress =
        ini.readString(Server, QStringLiteral("TcpAddress"), config.TcpAddress).trimmed();
    // An absent key keeps the default, but one that is present must parse; a typing error is
    // reported rather than replaced by the default.
    if (ini.hasKey(Server, QStringLiteral("Port"))) {
        const QString text = ini.readString(Server, QStringLiteral("Port"));
        const std::optional<quint16> port = ParsePort(text);
        if (!port)
            return fail(error, QStringLiteral("[Server] Port is not a port number: %1").arg(text));
        config.TcpPort = *port;
    }
    config.TcpEnabled = ini.readBool(Server, QStringLiteral("Tcp"), config.TcpEnabled);
    config.NamedPipe = ini.readBool(Server, QStringLiteral("NamedPipe"), config.NamedPipe);
    config.RegisteredCOM =
        ini.readBool(Server, QStringLiteral("RegisteredCOM"), config.RegisteredCOM);
    config.Discovery = ini.readBool(Server, QStringLiteral("Discovery"), config.Discovery);
    config.MaxFrameBytes = ini.readInteger(Server, QStringLiteral("MaxFrameBytes"), 0);
    // An absent key yields -1, so this value, unlike the limits around it, is not refused for
    // being negative.
    config.IdleTimeoutMs = ini.readInteger(Server, QStringLiteral("IdleTimeoutMs"), -1);
    if (config.MaxFrameBytes < 0)
        return fail(error, QStringLiteral("[Server] MaxFrameBytes must not be negative"));
    // The pointers lead into config, so each round writes its field directly. Byte counts may be
    // decimal or hexadecimal: "$100000" and "0x100000" both give 1048576. Blank text gives 0 and
    // leaves ok true, while text that is no number or does not fit 64 bits clears it.
    for (auto [key, value] :
         {std::pair{QStringLiteral("MaxMessageBytes"), &config.MaxMessageBytes},
          std::pair{QStringLiteral("BufferBudgetBytes"), &config.BufferBudgetBytes}}) {
        const QString text = ini.readString(Server, key).trimmed();
        bool ok = true;
        if (text.startsWith(QLatin1Char('$')))
            *value = text.mid(1).toLongLong(&ok, 16);
        else if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            *value = text.mid(2).toLongLong(&ok, 16);
        else
            *value = text.isEmpty() ? 0 : text.toLongLong(&ok);
        if (!ok || *value < 0)
            return fail(error,
                        QStringLiteral("[Server] %1 is not a byte count: %2").arg(key, text));
    }
    // Limits of the listener; 0 (or absent) keeps its default.
    for (auto [key, value] :
         {std::pair{QStringLiteral("HelloTimeoutMs"), &config.HelloTimeoutMs},
          std::pair{QStringLiteral("WriteTimeoutMs"), &config.WriteTimeoutMs},
          std::pair{QStringLiteral("MaxConnections"), &config.MaxConnections},
          std::pair{QStringLiteral("MaxConnectionsPerPeer"), &config.MaxConnectionsPerPeer},
          std::pair{QStringLiteral("WorkerThreads"), &config.WorkerThreads}}) {
        *value = ini.readInteger(Server, key, 0);
        if (*value < 0)
            return fail(error, QStringLiteral("[Server] %1 must not be negative").arg(key));
    }

    // Here 0 does not stand for the default: an absent key keeps the built-in value, and an
    // explicit 0 is refused.
    config.MaxPasswordChecks =
        ini.readInteger(Server, QStringLiteral("MaxPasswordChecks"), config.MaxPasswordChecks);
    if (config.MaxPasswordChecks < 1)
        return fail(error, QStringLiteral("[Server] MaxPasswordChecks must be at least 1"));

    // Relative to the configuration's folder, as the data folder is.
    for (auto [key, value] : {std::pair{QStringLiteral("TlsCertificate"), &config.TlsCertificate},
                              std::pair{QStringLiteral("TlsKey"), &config.TlsKey}}) {
        // A blank name must stay empty: resolved against the base it would become a folder, and
        // the checks below would take it for a given file.
        const QString file = ini.readString(Server, key).trimmed();
        *value = file.isEmpty() ? QString() : absoluteFrom(base, file);
    }
    // True when exactly one of the two is set; both or neither is fine.
    if (config.TlsCertificate.isEmpty() != config.TlsKey.isEmpty())
        return fail(error, QStringLiteral("[Server] TlsCertificate and TlsKey go together"));
    config.TlsOnly = ini.readBool(Server, QStringLiteral("TlsOnly"), false);
    if (config.TlsOnly && config.TlsCertificate.isEmpty())
        return fail(error, QStringLiteral("[Server] TlsOnly needs TlsCertificate and TlsKey"));

    // An override is resolved like the file's own value, so a relative one starts from the
    // configuration's folder, not from the current directory when a file was given.
    const QString data = overrides.DataFolder.isEmpty()
                             ? ini.readString(Server, QStringLiteral("DataFolder")).trimmed()
                             : overrides.DataFolder;
    // With the configuration in /etc/nx and DataFolder "data", the data folder is /etc/nx/data,
    // the default state file /etc/nx/data/nxserver.state, and an alias folder "tables"
    // /etc/nx/data/tables.
    config.DataFolder = data.isEmpty() ? QDir::cleanPath(base) : absoluteFrom(base, data);
    const QString state = ini.readString(Server, QStringLiteral("StateFile")).trimmed();
    config.StateFile =
        absoluteFrom(config.DataFolder, state.isEmpty() ? QStringLiteral("nxserver.state") : state);
    // Applied after the file was read, so it wins, yet a malformed Port in the file is still an
    // error.
    if (overrides.TcpPort)
        config.TcpPort = *overrides.TcpPort;

    for (const QString& name : ini.keyNames(AliasesSection)) {
        const QString folder = ini.readString(AliasesSection, name).trimmed();
        if (folder.isEmpty())
            return fail(error, QStringLiteral("[Aliases] %1 has no folder").arg(name));
        config.Aliases.insert(name, absoluteFrom(config.DataFolder, folder));
    }
    for (const QString& name : ini.keyNames(UsersSection)) {
        const QString hash = ini.readString(UsersSection, name).trimmed();
        // The hash is only checked for being present; its format is not examined here.
        if (hash.isEmpty())
            return fail(error, QStringLiteral("[Users] %1 has no password hash").arg(name));
        config.Users.insert(name, hash);
    }
    return true;
}

} // namespace zeltor::nxserver
