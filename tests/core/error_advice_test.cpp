// The advice for failure texts, on the texts the platform really writes: provoked where that is
// cheap (a free loopback port, a listener that never answers, a server refusing a login, an
// alias it does not have, TLS against a plain server and plain against a TLS-only one, a full
// disk under the engine and /dev/full), and built with the platform's own formats otherwise.
#include "platform/nx/remote/nx_tls.h"
#include "platform/os/errno_text.h"
#include "src/connect/connection.h"
#include "src/core/error_advice.h"
#include "tests/support/errors.h"
#include "tests/support/faulty_vfs.h"
#include "tests/support/nx_client_chain.h"
#include "tests/support/nx_fixture.h"
#include "tests/support/nxserver_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certificates.h"

#include <QFile>
#include <QTcpServer>
#include <cerrno>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

// The expected advice is spelled out here in full and compared with EXPECT_EQ, so a change of
// wording in the advice itself, even of one character, has to be repeated in these constants.
const QString kNotReachable =
    QStringLiteral("Server není dostupný: zkontrolujte adresu, port a zda server běží.");
// Kept apart from kTls below: this one is for a plain client turned away by a server that takes
// TLS only, while kTls is for a client that did ask for TLS but got no acceptable encrypted
// connection.
const QString kTlsOnly = QStringLiteral(
    "Server přijímá jen šifrovaná spojení (TLS): zapněte TLS v souboru nastavení programu "
    "(TlsRequire, TlsCaFile nebo TlsPinnedSha256).");
const QString kTls = QStringLiteral(
    "Šifrované spojení (TLS) se serverem se nepodařilo navázat: zkontrolujte nastavení TLS "
    "programu (certifikační autorita, otisk certifikátu) a certifikát serveru.");
const QString kLogin = QStringLiteral(
    "Server odmítl přihlášení: zkontrolujte uživatelské jméno a heslo uložené v úloze.");
const QString kNoDatabase =
    QStringLiteral("Databáze na serveru nebyla nalezena: zkontrolujte název databáze v úloze "
                   "(záleží na velikosti písmen) a aliasy na serveru.");
const QString kLost =
    QStringLiteral("Spojení se serverem se přerušilo nebo server přestal odpovídat: zkontrolujte "
                   "síť a server a akci opakujte.");
const QString kDiskFull =
    QStringLiteral("Na disku není dost místa: uvolněte místo na disku cílové nebo dočasné složky "
                   "(u obnovy i databáze) a akci opakujte.");
const QString kNotWritable =
    QStringLiteral("Do složky nelze zapisovat: zkontrolujte, zda cílová a dočasná složka existují "
                   "a zda do nich program smí zapisovat.");

// A loopback port nothing listens on (taken from the system, then let go).
quint16 freeLoopbackPort()
{
    // Listening without a port number lets the system pick a free one. The probe's destructor
    // closes it on return, so the number stays free only until some other program takes it;
    // callers use it at once.
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
    return probe.serverPort();
}

// What opening the chain's database throws.
QString openError(test::NxClientChain& client, const QString& alias)
{
    // The alias has to be set before Open, which is the call expected to throw. Callers prepare
    // login, timeout and TLS options on the chain beforehand, since the connection is made in
    // here.
    client.database.SetAliasName(alias);
    return test::errorOf([&] { client.database.Open(); });
}

// One failure text with the advice it must lead to; the tests gather these in a list and hand them
// to expectAdvice.
struct Case
{
    std::string what;
    // A null string means that nothing was thrown, whereas an empty one is a legitimate text to
    // ask advice for.
    QString raw;
    QString advice; // empty: no cause known
};

// Checks each case both through ErrorAdvice and through ErrorLines. The checks are EXPECTs, so one
// failing case does not hide the ones after it.
void expectAdvice(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + ": " + c.raw.toStdString());
        // Tests isNull and not isEmpty, because the case with QString("") is empty but not null
        // and must pass.
        EXPECT_FALSE(c.raw.isNull()) << "the failure was not provoked";
        EXPECT_EQ(ErrorAdvice(c.raw), c.advice);
        // With a known cause the advice comes first and the raw text second; otherwise the raw
        // text stands alone. "table not found: Orders" therefore gives a list of one, and an empty
        // text gives a list holding one empty string, not an empty list.
        const QStringList lines =
            c.advice.isEmpty() ? QStringList{c.raw} : QStringList{c.advice, c.raw};
        EXPECT_EQ(ErrorLines(c.raw), lines);
    }
}

// Provokes every failure first and checks the collected texts in one go at the end, so an ASSERT
// that stops the test early leaves the cases gathered so far unchecked.
TEST(ErrorAdvice, TheTransportsFailuresAsTheyHappen)
{
    std::vector<Case> cases;
    {
        test::NxClientChain client(freeLoopbackPort());
        cases.push_back(
            {"nothing listens", openError(client, QStringLiteral("Data")), kNotReachable});
    }
    {
        // Accepted by the system, never answered: the hello times out.
        QTcpServer silent;
        ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
        test::NxClientChain client(silent.serverPort());
        // The shortest timeout allowed keeps the wait brief. It must be set before the open, which
        // is where the time runs out.
        client.engine.SetTimeout(nx::TnxRemoteServerEngine::MinTimeoutMs);
        // A timeout while connecting counts as an unreachable server; kLost is for a request that
        // goes unanswered later.
        cases.push_back(
            {"never answers", openError(client, QStringLiteral("Data")), kNotReachable});
    }

    // This one plain server, with a single user, serves the next three cases.
    test::NxServerOptions options;
    options.users = {{QStringLiteral("anna"), QStringLiteral("heslo")}};
    test::NxServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.errorText();
    {
        test::NxClientChain client(server.port());
        client.session.SetUserName(QStringLiteral("anna"));
        client.session.SetPassword(QStringLiteral("jiné"));
        cases.push_back({"wrong password", openError(client, QStringLiteral("Data")), kLogin});
    }
    {
        // The login is correct here, so the failure comes from the alias and not from the
        // password.
        test::NxClientChain client(server.port());
        client.session.SetUserName(QStringLiteral("anna"));
        client.session.SetPassword(QStringLiteral("heslo"));
        cases.push_back({"unknown alias", openError(client, QStringLiteral("Chybi")), kNoDatabase});
    }
    {
        test::NxClientChain client(server.port());
        nx::TnxTlsClientOptions tls;
        tls.Require = true;
        client.transport.SetTlsOptions(tls);
        cases.push_back(
            {"TLS asked of a plain server", openError(client, QStringLiteral("Data")), kTls});
    }

    // Declared before the TLS server and so destroyed after it, which keeps the certificate and
    // key files in place while the server runs.
    test::TempDir dir;
    const test::TestTlsFiles files = test::makeTestTlsFiles(dir.path());
    test::NxServerOptions tlsOnly;
    tlsOnly.extraConfigLines = {QStringLiteral("TlsCertificate=") + files.server.certificateFile,
                                QStringLiteral("TlsKey=") + files.server.keyFile,
                                QStringLiteral("TlsOnly=1")};
    test::NxServerProcess tlsServer(tlsOnly);
    ASSERT_TRUE(tlsServer.start()) << tlsServer.errorText();
    {
        test::NxClientChain client(tlsServer.port());
        client.transport.SetTlsOptions({});
        cases.push_back(
            {"plain to a TLS-only server", openError(client, QStringLiteral("Data")), kTlsOnly});
    }
    {
        test::NxClientChain client(tlsServer.port());
        nx::TnxTlsClientOptions pinned;
        // The server presents the certificate from files.server, so pinning the hash of the
        // self-signed one is bound to mismatch.
        pinned.PinnedSha256 = files.selfSigned.sha256;
        client.transport.SetTlsOptions(pinned);
        cases.push_back(
            {"another certificate pinned", openError(client, QStringLiteral("Data")), kTls});
    }
    expectAdvice(cases);
}

TEST(ErrorAdvice, StorageFailuresAsTheyHappen)
{
    std::vector<Case> cases;
    {
        // The engine on a disk that fills up.
        test::TempDir dir;
        nx::TnxServerEngine engine;
        nx::test::Client client(engine, dir.path());
        test::FaultyVfs vfs;
        // Armed only after the engine and client are set up, so that the fault strikes while the
        // table is created.
        vfs.arm(test::StorageFault::DiskFull, 1, true);
        cases.push_back({"engine, disk full", test::errorOf([&] {
                             nx::test::createTable(client.database, QStringLiteral("Orders"),
                                                   nx::test::ordersDictionary());
                         }),
                         kDiskFull});
    }
    {
        // On Linux every write to this device fails with "no space left", which gives a genuine
        // system error without filling a disk.
        QFile full(QStringLiteral("/dev/full"));
        // Unbuffered matters: with a buffer, QFile would accept the byte and report success, and
        // the error would only appear at a later flush.
        ASSERT_TRUE(full.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        EXPECT_EQ(full.write("x"), -1);
        cases.push_back(
            {"a file on a full disk", full.fileName() + ": " + full.errorString(), kDiskFull});
    }
    expectAdvice(cases);
}

// Texts that cannot be provoked cheaply here (the tests run as root, so no folder refuses them;
// no route and no network need a network), in the formats the platform writes them.
TEST(ErrorAdvice, TheOtherKnownTextsAndUnknownOnes)
{
    // The %1 at the end takes the system's error text, so both cases built from it differ only
    // after the last colon.
    const QString server =
        QStringLiteral("Cannot locate or connect to network server 192.0.2.10:16000: "
                       "cannot connect to 192.0.2.10:16000: %1");
    // Several texts share the opening "Cannot locate or connect to network server" yet need
    // different advice: the untrusted certificate expects kTls, the unknown host kNotReachable.
    // "settlsment" checks that the letters tls inside a word are not taken for a TLS failure. An
    // expected QString() also matches an empty result, as Qt compares null and empty strings as
    // equal.
    expectAdvice({
        {"no route", server.arg(os::errnoText(EHOSTUNREACH)), kNotReachable},
        {"connect timed out", server.arg(os::errnoText(ETIMEDOUT)), kNotReachable},
        {"unknown host",
         QStringLiteral("Cannot locate or connect to network server zeta:16000: cannot resolve "
                        "zeta: Name or service not known"),
         kNotReachable},
        {"untrusted certificate",
         QStringLiteral("Cannot locate or connect to network server 192.0.2.10:16000: the server's "
                        "certificate is not trusted: self-signed certificate"),
         kTls},
        {"alias check", DatabaseNotFoundMessage(QStringLiteral("Ucto")), kNoDatabase},
        {"request time-out",
         QStringLiteral("request timed out: 192.0.2.10:16000 did not answer within 10000 ms"),
         kLost},
        {"connection lost",
         QStringLiteral(
             "connection to the server lost: 192.0.2.10:16000: the connection is closed"),
         kLost},
        {"zip target folder", QStringLiteral("/zalohy/Ukazka.zip: ") + os::errnoText(EACCES),
         kNotWritable},
        {"read-only file system", QStringLiteral("/zalohy/Ukazka.zip: ") + os::errnoText(EROFS),
         kNotWritable},
        {"unpacking beyond the free space",
         QStringLiteral("/zalohy/a.zip: the archive unpacks to 900 bytes, but the file system of "
                        "/tmp/ID1 has only 100 bytes free and 50 bytes are kept free"),
         kDiskFull},
        {"not a known cause", QStringLiteral("table not found: Orders"), QString()},
        {"plain words with tls in them", QStringLiteral("settlsment"), QString()},
        {"empty", QString(""), QString()},
    });
}

} // namespace
} // namespace zeltor
