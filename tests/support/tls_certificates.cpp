/*
 * Makes keys and certificates with OpenSSL, writes them as PEM and hands their paths and SHA-256
 * digests to the tests. makeTestTlsFiles goes from keys to certificates to files and reports a
 * test failure at the first stage that goes wrong. sharedTestTls keeps one set per process and
 * names its folder in the environment, so a child process reads the same files. The server
 * configuration lines and the client options draw on that set only under the switch, so a plain
 * run makes no certificates through them.
 */
#include "tests/support/tls_certificates.h"

#include "tests/support/temp_dir.h"

#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zeltor::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A failed generation gives a null Key, which the caller has to test; the deleter is not run for
// null.
Key newKey()
{
    return Key(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Builds the extension from OpenSSL's text notation, such as "critical,CA:TRUE". X509_add_ext puts
// a copy into the certificate, at the end for position -1, so ext is freed here whether or not
// that worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, named commonName, signed by issuerKey as issuer (itself when null).
Cert newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                    bool ca, long serial, const char* altNames = "IP:127.0.0.1")
{
    Cert cert(X509_new(), X509_free);
    X509* c = cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // The start lies an hour back, so a slightly slow clock does not find the certificate not yet
    // valid; the end is 604800 seconds, or seven days, ahead.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the subject's own name is used, which together with signing by its own key
    // makes the certificate self-signed.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : c;
    bool ok = true;
    if (ca) {
        ok = addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // The end-entity branch: altNames lists the addresses and names a client may connect to,
        // and serverAuth limits the certificate to the server's side of TLS.
        ok = addExtension(c, signer, NID_basic_constraints, "CA:FALSE") &&
             addExtension(c, signer, NID_subject_alt_name, altNames) &&
             addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers the names, dates and extensions set above; a
    // later change would invalidate it. X509_sign returns the signature's size, so 0 is the
    // failure.
    if (!ok || X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return Cert(nullptr, X509_free);
    return cert;
}

// Writes the certificate when cert is given, otherwise the key, so a caller passes one of them and
// null for the other. The null cipher leaves the key unencrypted, and no passphrase is asked for.
bool writePem(const QString& path, X509* cert, EVP_PKEY* key)
{
    BIO* bio = BIO_new_file(QFile::encodeName(path).constData(), "w");
    if (!bio)
        return false;
    const bool ok =
        cert ? PEM_write_bio_X509(bio, cert) == 1
             : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    return ok;
}

// Hashes the DER form, so the digest does not depend on the PEM text around it. The buffer fits
// the largest digest; for SHA-256 len comes back as 32.
QByteArray sha256Of(X509* cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    return QByteArray(reinterpret_cast<const char*>(md), int(len));
}

} // namespace

TestTlsFiles makeTestTlsFiles(const QString& folder, const char* serverAltNames)
{
    TestTlsFiles files;
    const Key caKey = newKey(), serverKey = newKey(), otherKey = newKey();
    if (!caKey || !serverKey || !otherKey) {
        ADD_FAILURE() << "cannot make test keys";
        return {};
    }
    const Cert ca = newCertificate(caKey.get(), "zeltor test CA", nullptr, nullptr, true, 1);
    // The test of ca matters: newCertificate takes a null issuer to mean self-signed, so a failed
    // CA would otherwise give a server certificate that names itself as issuer.
    const Cert server = ca ? newCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(),
                                            false, 2, serverAltNames)
                           : Cert(nullptr, X509_free);
    // Signed with its own key, so a client that trusts only the CA above has no chain to it.
    const Cert other = newCertificate(otherKey.get(), "127.0.0.1", nullptr, nullptr, false, 3);
    if (!ca || !server || !other) {
        ADD_FAILURE() << "cannot make test certificates";
        return {};
    }
    files.caFile = folder + QStringLiteral("/ca.pem");
    files.server = {folder + QStringLiteral("/server.pem"), folder + QStringLiteral("/server.key"),
                    sha256Of(server.get())};
    files.selfSigned = {folder + QStringLiteral("/other.pem"),
                        folder + QStringLiteral("/other.key"), sha256Of(other.get())};
    if (!writePem(files.caFile, ca.get(), nullptr) ||
        !writePem(files.server.certificateFile, server.get(), nullptr) ||
        !writePem(files.server.keyFile, nullptr, serverKey.get()) ||
        !writePem(files.selfSigned.certificateFile, other.get(), nullptr) ||
        !writePem(files.selfSigned.keyFile, nullptr, otherKey.get())) {
        ADD_FAILURE() << "cannot write the test certificates into " << folder.toStdString();
        return {};
    }
    return files;
}

bool testTlsEnabled()
{
    // Read once per process; changing the variable after the first call has no effect.
    static const bool enabled = qEnvironmentVariable("ZELTOR_TEST_TLS") == QLatin1String("1");
    return enabled;
}

namespace {

// The files of a set made earlier (by the parent of this process) in folder; empty names when
// they are not all there.
TestTlsFiles readTestTlsFiles(const QString& folder)
{
    TestTlsFiles files;
    files.caFile = folder + QStringLiteral("/ca.pem");
    files.server = {
        folder + QStringLiteral("/server.pem"), folder + QStringLiteral("/server.key"), {}};
    files.selfSigned = {
        folder + QStringLiteral("/other.pem"), folder + QStringLiteral("/other.key"), {}};
    // The digests are computed again from the certificate files, since the environment passes on
    // only the folder. One missing or unreadable file discards the whole set, so the caller never
    // gets half of it.
    for (TestCertificate* c : {&files.server, &files.selfSigned}) {
        BIO* bio = BIO_new_file(QFile::encodeName(c->certificateFile).constData(), "r");
        X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        if (bio)
            BIO_free(bio);
        if (!cert || !QFile::exists(c->keyFile) || !QFile::exists(files.caFile)) {
            X509_free(cert);
            return {};
        }
        c->sha256 = sha256Of(cert);
        X509_free(cert);
    }
    return files;
}

} // namespace

const TestTlsFiles& sharedTestTls()
{
    // Made once, kept (with its folder) until the process ends: servers started by any test
    // may still read the files. Child processes a test starts (a client run in a process of
    // its own) find the folder in the environment and trust the same CA.
    static const char* const folderVariable = "ZELTOR_TEST_TLS_FOLDER";
    // Has to come before files, whose initialiser uses its path. It is created even when an
    // inherited folder is used in the end.
    static const TempDir dir;
    static const TestTlsFiles files = [] {
        const QString inherited = qEnvironmentVariable(folderVariable);
        if (!inherited.isEmpty()) {
            TestTlsFiles found = readTestTlsFiles(inherited);
            if (!found.caFile.isEmpty())
                return found;
        }
        // Reached without an inherited folder or with an incomplete one; the variable then points
        // to this process's own folder, for the children it starts from here on.
        qputenv(folderVariable, QFile::encodeName(dir.path()));
        // Servers of the tests listen on several loopback addresses.
        return makeTestTlsFiles(dir.path(),
                                "IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:::1,DNS:localhost");
    }();
    return files;
}

QString testTlsServerConfigLines()
{
    if (!testTlsEnabled())
        return {};
    // Both paths are filled in by one arg call, so a "%2" inside the first path is not mistaken
    // for the second place.
    return QStringLiteral("TlsCertificate=%1\r\nTlsKey=%2\r\nTlsOnly=1\r\n")
        .arg(sharedTestTls().server.certificateFile, sharedTestTls().server.keyFile);
}

nx::TnxTlsClientOptions testTlsClientOptions()
{
    nx::TnxTlsClientOptions options;
    if (testTlsEnabled())
        options.CaFile = sharedTestTls().caFile;
    return options;
}

} // namespace zeltor::test
