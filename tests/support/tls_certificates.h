// Certificates for TLS tests, made at test time with OpenSSL in a folder of the test (no key
// is ever committed): a CA, a server certificate (for 127.0.0.1 unless told otherwise) signed
// by it, and another, self-signed certificate for 127.0.0.1. Keys are P-256, unencrypted PEM.
// Not thread-safe.
#pragma once

#include "platform/nx/remote/nx_tls.h"

#include <QByteArray>
#include <QString>

namespace zeltor::test {

struct TestCertificate
{
    QString certificateFile; // PEM
    QString keyFile;         // PEM
    QByteArray sha256;       // of the certificate (DER), what a client pins
};

struct TestTlsFiles
{
    QString caFile;             // the CA's certificate (PEM)
    TestCertificate server;     // signed by the CA, subject alternative name IP 127.0.0.1
    TestCertificate selfSigned; // self-signed, subject alternative name IP 127.0.0.1
};

// Writes the files into folder; fails the calling test (and returns empty names) on an error.
// serverAltNames: the server certificate's subject alternative names (OpenSSL's notation).
TestTlsFiles makeTestTlsFiles(const QString& folder, const char* serverAltNames = "IP:127.0.0.1");

// The switch that runs the client/server suites over TLS: ZELTOR_TEST_TLS=1 in the
// environment. Under it, the fixtures that start a server give it sharedTestTls()'s server
// certificate with TlsOnly on (so no plain client gets through, not even from loopback), and
// the clients they make trust its CA.
bool testTlsEnabled();
// One set of certificates per test process, made on first use in a temporary folder that lives
// until the process ends.
const TestTlsFiles& sharedTestTls();
// The client options of a test client: trusting the shared CA under the switch, none (plain
// TCP) otherwise. For TnxWinsockTransport::SetTlsOptions or the program's TlsCaFile setting.
nx::TnxTlsClientOptions testTlsClientOptions();

// The lines of nxserver.ini's [Server] section that give a server the shared certificate, TLS
// only, under the switch ("\r\n" after each); empty without it.
QString testTlsServerConfigLines();

// Gives a server listener configuration the shared certificate, TLS only, under the switch
// (leaves one that already names a certificate, and leaves everything without the switch).
template <class ListenerConfig>
void useTestTls(ListenerConfig& config)
{
    if (!testTlsEnabled() || !config.TlsCertificateFile.isEmpty())
        return;
    config.TlsCertificateFile = sharedTestTls().server.certificateFile;
    config.TlsKeyFile = sharedTestTls().server.keyFile;
    config.TlsOnly = true;
}

} // namespace zeltor::test
