// The TCP transport. ServerName is "name@host" (the server must call itself `name`, compared
// without regard to letter case) or a bare host; Port is taken as 16 bits (the low 16 bits of
// whatever number is given). Discovery sends one UDP query to Port at each of
// DiscoveryAddresses (default: 127.0.0.1 only; a broadcast address there reaches a LAN only
// when someone configures it), to a loopback address also one to the TCP port of each server
// this computer lists there (nx_local_endpoints.h), and reports every answer with the port the
// server listens on (docs/nx-wire.md, "Discovery"); GetServerNames lists them as "name@address".
// TlsOptions (default: none, plain TCP) make it speak TLS from the first byte on, with the
// server's certificate checked as they say (nx_tls.h); a server that does not speak TLS or is
// not trusted fails the connect, never falling back to plain.
// Threads: as TnxBaseTransport.
#pragma once

#include "platform/nx/remote/nx_tls.h"
#include "platform/nx/remote/nx_transport.h"

#include <atomic>

namespace zeltor::nx {

// A server that answered a discovery: its name, the address it answered from and the TCP port it
// listens on.
struct TnxDiscoveredServer
{
    QString Name;
    QString Address;
    quint16 Port = 0;

    bool operator==(const TnxDiscoveredServer&) const = default;
};

class TnxWinsockTransport : public TnxBaseTransport
{
public:
    quint16 Port() const { return port_; }
    void SetPort(int port);
    QStringList DiscoveryAddresses() const { return discovery_; }
    void SetDiscoveryAddresses(const QStringList& addresses) { discovery_ = addresses; }

    TnxTlsClientOptions TlsOptions() const { return tls_; }
    void SetTlsOptions(const TnxTlsClientOptions& options);

    void GetServerNames(QStringList& list, int timeoutMs) override;
    // The servers that answer within timeoutMs, in the order they answered, each once. The wait
    // ends early once every address and port asked has answered or refused the query, or once
    // *stop (when given) turns true, which is looked at every 50 ms. Safe from any thread once
    // configured.
    QList<TnxDiscoveredServer> DiscoverServers(int timeoutMs,
                                               const std::atomic<bool>* stop = nullptr) const;
    int ConnectSocket(int timeoutMs, QString& expectedName, QString& target) override;
    std::unique_ptr<TnxChannel> ConnectChannel(int timeoutMs, QString& expectedName,
                                               QString& target) override;

private:
    TnxTlsClientOptions tls_;
    quint16 port_ = DefaultPort;
    QStringList discovery_{QStringLiteral("127.0.0.1")};
};

} // namespace zeltor::nx
