// Certificates for TLS tests, made at test time with OpenSSL in a folder of the test (no key
// is ever committed): a CA, a server certificate for 127.0.0.1 signed by it, and another,
// self-signed certificate for 127.0.0.1. Keys are P-256, unencrypted PEM. Not thread-safe.
#pragma once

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
TestTlsFiles makeTestTlsFiles(const QString& folder);

} // namespace zeltor::test
