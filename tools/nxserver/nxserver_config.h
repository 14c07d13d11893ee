// The database server's configuration: what one INI file (plus command-line overrides for the
// port and the data folder) says about the server's name, its endpoints, its aliases and its
// users. The file's layout is described in docs/nxserver.md; examples/nxserver.ini is a sample.
//
// Folders in the result are absolute: alias folders given relative are taken from the data
// folder, which itself defaults to the config file's folder (the current folder without a file).
// Loading checks the values (a port outside 0..65535, an alias without a folder, a user without a
// password hash are errors) but not whether folders exist; the server reports those at start.
//
// Plain values; one thread at a time.
#pragma once

#include <QMap>
#include <QString>
#include <optional>

namespace zeltor::nxserver {

struct TnxServerConfig
{
    QString ConfigFile; // absolute path of the file read; empty when none was given
    QString ServerName = QStringLiteral("nxserver");
    QString TcpAddress = QStringLiteral("127.0.0.1");
    quint16 TcpPort = 16000; // 0: any free port (the server prints the one it got)
    bool TcpEnabled = true;
    bool NamedPipe = true;
    bool RegisteredCOM = true;
    bool Discovery = true;
    QString DataFolder; // base of relative alias folders; holds the state file by default
    QString StateFile;  // the messaging plug-in's persistent state
    QMap<QString, QString> Aliases; // name -> absolute folder
    QMap<QString, QString> Users;   // name -> password hash (crypto_pwhash_str form)
    qint64 MaxFrameBytes = 0;       // 0: the listener's default
    qint64 MaxMessageBytes = 0;     // 0: the listener's default
    int IdleTimeoutMs = -1;         // -1: the listener's default
    int MaxPasswordChecks = 2;      // password checks at once (each takes the hash's memory)
    int HelloTimeoutMs = 0;         // 0: the listener's default (also below)
    int WriteTimeoutMs = 0;
    int MaxConnections = 0;
    int MaxConnectionsPerPeer = 0;
    int WorkerThreads = 0;
    qint64 BufferBudgetBytes = 0;
    // TLS on the TCP endpoint: absolute PEM files (both or neither), and whether plain clients
    // are refused from loopback too.
    QString TlsCertificate, TlsKey;
    bool TlsOnly = false;
};

// What the command line may override.
struct TnxServerOverrides
{
    std::optional<quint16> TcpPort;
    QString DataFolder; // empty: no override
};

// Reads the configuration. A missing `path` (empty) gives the defaults; a file that is given but
// missing or unreadable is an error. False with *error set when the file cannot be read or a
// value is invalid.
bool LoadServerConfig(const QString& path, const TnxServerOverrides& overrides,
                      TnxServerConfig& config, QString* error);

// Parses a port number 0..65535; nothing for anything else.
std::optional<quint16> ParsePort(const QString& text);

} // namespace zeltor::nxserver
