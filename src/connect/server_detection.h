// The server detection and the connection test without a window: what the detection dialog
// (uDetectNX) asks of the network, so that the dialog only shows it.
//
// A detection asks each transport in turn (TCP/IP, named pipe, "COM") for the servers that
// answer within kDetectTimeoutMs, logs in to each with the current login and lists its
// databases; serverFound reports each server that has databases with the port it listens on, in
// that order, and a server without databases is not reported. TCP/IP asks the addresses of the
// program setting DiscoveryAddresses (on a loopback address this computer's servers on their own
// ports too, nx_winsock_transport.h) and adds "127.0.0.1" when a local server runs and no entry
// is this computer; the named pipe adds the local server (by this computer's name) when it found
// none. A server of this computer is reached through the port its window names; every other
// through the transport's port. Every failed discovery or login is reported by failed() and the
// detection goes on; a failure outside those is reported by transportFailed() and ends that
// transport's part only.
//
// startDetect() runs a detection on a thread of its own with client components of its own (the
// ports and TLS options of this object's transports, the setting and the login as they are at
// the call), so the caller's thread stays free: its signals arrive through the caller's event
// loop as the servers are found, and detectFinished() comes last. detect() is the same, waited
// for while the event loop turns (user input held back).
//
// testConnection() connects with a typed profile and login and tells whether it connected, how
// long that took and whether the database is on the server; verifyConnection() tells whether a
// typed server has the database, through the ports the transports hold (16000, or those of the
// last test). Both match the database name without regard to the case of the letters a to z;
// verifyConnection reports its failure by failed().
//
// The object owns its client components (transports, remote engine, session), independent of
// any other window's. The test and the verification wait for the network on a helper thread
// while the calling thread's event loop goes on turning (repaints and timers; user input is held
// back until the wait ends) and emit their signals while they run. Everything else, every signal
// included, is on the thread that uses the object (the main thread). Destroying the object
// during a detection stops it and waits for its current step (a discovery stops within 50 ms, a
// login takes its own time).
#pragma once

#include "platform/nx/nx_session.h"
#include "platform/nx/remote/nx_named_pipe_transport.h"
#include "platform/nx/remote/nx_registered_com_transport.h"
#include "platform/nx/remote/nx_remote_server_engine.h"
#include "platform/nx/remote/nx_winsock_transport.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace zeltor {

// How long one transport's discovery waits for answers.
inline constexpr int kDetectTimeoutMs = 5000;

// The local server's name in the caption of its window: the text after the first "[" up to two
// characters before the last "/"; empty when either is missing or nothing lies between.
QString LocalServerNameFromCaption(const QString& caption);

// True when a TCP/IP discovery entry is on this computer: its host (after the first "@", the
// whole entry without one; blanks and control characters trimmed) is "127.0.0.1" or, ignoring
// case, one of thisComputer's addresses.
bool IsLocalAddressEntry(const QString& entry, const QStringList& thisComputer);

// A typed port: an integer by the INI rules from 0 to 65535; nothing otherwise.
std::optional<int> DetectionPortFromText(const QString& text);

// The outcome of testConnection.
struct ConnectionTestResult
{
    bool connected = false;
    qint64 elapsedMs = 0;       // from the start of the test to the database list (connected)
    bool databaseFound = false; // connected, and the database is on the server
    QString error;              // why it did not connect
};

class ServerDetection : public QObject
{
    Q_OBJECT

public:
    explicit ServerDetection(QObject* parent = nullptr);
    // Deactivates the components (session, engine, transports).
    ~ServerDetection() override;

    // The client components.
    nx::TnxWinsockTransport nxWinsockTransport;
    nx::TnxNamedPipeTransport nxNamedPipeTransport;
    nx::TnxRegisteredCOMTransport nxRegisteredCOMTransport;
    nx::TnxRemoteServerEngine nxRemoteServerEngine;
    nx::TnxSession nxSession{&nxRemoteServerEngine};

    // Both ports 16000 and the TCP transport's TLS options from the program settings (run by
    // the constructor).
    void resetTransports();

    // Lists the servers of every transport with their databases (see above) and returns when
    // the detection has ended.
    void detect();
    // Starts a detection and returns; nothing when one runs already.
    void startDetect();
    // True from startDetect until detectFinished.
    bool detecting() const { return search_ != nullptr; }

    // Connects with the profile through port (both the TCP/IP and the named-pipe transport take
    // it, and keep it) and the login, emits loggedIn once the session is open and then asks for
    // the database list.
    ConnectionTestResult testConnection(const QString& server, const QString& database,
                                        int protocol, int port, const QString& userName,
                                        const QString& password);

    // Whether the server has the database, asked with the login; a failure is reported by
    // failed() and gives false.
    bool verifyConnection(const QString& server, const QString& database, int protocol,
                          const QString& userName, const QString& password);

    // Closes the session, the engine and the three transports, in this order.
    void deactivateAll();
    // The transport of a protocol ordinal; TCP/IP for a value outside 0..2.
    nx::TnxBaseTransport* transportFor(int protocol);

signals:
    // A server that answered with its databases; protocol: the transport's ordinal; port: the
    // port to reach it through.
    void serverFound(const QString& server, int protocol, int port, const QStringList& databases);
    // The detection has ended (after its last serverFound, failed and transportFailed).
    void detectFinished();
    // A discovery, a login or a verification that failed, with the failure's message.
    void failed(const QString& message);
    // A transport's part of the detection that failed outside its discovery and logins.
    void transportFailed(int protocol, const QString& message);
    // testConnection: the session is open; the database list is asked next.
    void loggedIn();

private:
    struct Search;
    // The detection's end, on this object's thread.
    void finishSearch();
    // Stops a running detection without its end being reported, and waits for its thread.
    void stopSearch();

    std::shared_ptr<Search> search_;
};

} // namespace zeltor
