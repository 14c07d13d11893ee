// TLS on the TCP transport: the channel's handshake and data both ways, the client's trust
// check through the transport, the server's first-byte decision and policy, and the contexts'
// file errors. Certificates are made at test time; traffic stays on loopback.
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_tls.h"
#include "platform/nx/remote/nx_winsock_transport.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "platform/nx/remote/nx_wire_protocol.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certificates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace zeltor::nx {
namespace {

using zeltor::test::TestCertificate;
using zeltor::test::TestTlsFiles;

// Drives TLS at three levels. Certificates makes a test's certificate files and loads server
// contexts from them, EchoServer plays the peer in a thread, and connectTcp goes through the real
// transport, so a refusal arrives as an exception and comes back as a null channel with its text.
// One test leaves out transport and thread and steps two channels over a socket pair. The
// remaining tests call the decision functions and the context and fingerprint functions with
// prepared input. An EchoServer serves a single connection, so tests that loop over cases make a
// new one for each.
struct Certificates
{
    // Must stay above files: members are initialised in the order they are declared, and the
    // certificates are written into this directory.
    zeltor::test::TempDir dir;
    TestTlsFiles files = zeltor::test::makeTestTlsFiles(dir.path());

    // A failure here is recorded but does not stop the test. The null context it then returns
    // would make an EchoServer a plain server, so read this message before the later ones.
    TnxTlsContextPtr serverContext(const TestCertificate& c) const
    {
        QString why;
        TnxTlsContextPtr context = nxTlsServerContext(c.certificateFile, c.keyFile, &why);
        EXPECT_TRUE(context) << why.toStdString();
        return context;
    }
};

// A server for one connection on a loopback address, in a thread. With a context it decides
// by the client's first bytes (peeked) as the server does and speaks TLS or plain; without one
// it is a server without TLS, reading frames from the first byte. It echoes every frame.
class EchoServer
{
public:
    // Port 0 lets the system choose a free port, which nxListenTcp stores in port_. The socket is
    // listening before the constructor returns, so a client can connect at once, even if the
    // thread has not reached accept yet.
    explicit EchoServer(TnxTlsContextPtr context,
                        const QString& address = QStringLiteral("127.0.0.1"))
        : context_(std::move(context))
    {
        QString why;
        listen_ = nxListenTcp(address, 0, &port_, &why);
        EXPECT_GE(listen_, 0) << why.toStdString();
        // Started last, since run() reads listen_ and context_ from the other thread without a
        // lock.
        thread_ = std::thread([this] { run(); });
    }
    // The join waits for run(), whose echo loop ends when a read or a send fails. The client's end
    // therefore has to go first: the tests declare their channel after the server, so it is
    // destroyed before it.
    ~EchoServer()
    {
        ::shutdown(listen_, SHUT_RDWR); // wakes the thread when no client came
        thread_.join();
        // Closed after the join, because the thread may still be using the descriptor, and a
        // number freed earlier could be given to another file.
        nxCloseFd(listen_);
    }
    quint16 port() const { return port_; }

private:
    void run()
    {
        // Waits without a limit for a client. The destructor's shutdown also ends this wait;
        // accept4 then fails and the thread returns.
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0)
            return;
        // Non-blocking, because the channels report WouldBlock instead of waiting in a system
        // call.
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::unique_ptr<TnxChannel> channel;
        // Without a context the decision is Plain from the start and nothing is peeked, so a TLS
        // client's first bytes reach the frame reader as if they were a frame.
        TnxSniff sniff = context_ ? TnxSniff::NeedMore : TnxSniff::Plain;
        while (sniff == TnxSniff::NeedMore) {
            char first[nxSniffBytes];
            pollfd in{fd, POLLIN, 0};
            // MSG_PEEK leaves the bytes in the socket, so the handshake or the frame reader still
            // sees the stream from its first byte. A time-out is turned into 0, which ends the
            // connection just as a close (0) or an error (-1) does.
            const ssize_t n =
                ::poll(&in, 1, 10000) > 0 ? ::recv(fd, first, sizeof(first), MSG_PEEK) : 0;
            // No channel has been given the socket yet, so it is closed by hand.
            if (n <= 0) {
                ::close(fd);
                return;
            }
            sniff = nxSniffTls(QByteArrayView(first, n));
        }
        QString why;
        if (sniff == TnxSniff::Tls) {
            channel = nxTlsServerChannel(context_, fd);
            // The handshake takes a point in time, not a duration, hence the current time plus 10
            // seconds. It is expected to fail in the cases where the client refuses the
            // certificate; the test then judges the client's message, and this thread just ends.
            if (!nxCompleteHandshake(*channel, nxNowMs() + 10000, &why))
                return;
        } else {
            channel = std::make_unique<TnxPlainChannel>(fd);
        }
        TnxWireConnection wire(std::move(channel), nxDefaultMaxFrameBytes);
        TnxWireFrame frame;
        // A frame is read whole before it is sent back with the same type and payload. The loop
        // ends on the first read that is not Ok or the first failed send, which is how a closed
        // client lets the thread finish.
        while (wire.ReadFrame(-1, frame, &why) == TnxWireConnection::Ok &&
               wire.SendFrame(frame.type, frame.payload, 10000, &why)) {
        }
    }

    TnxTlsContextPtr context_;
    int listen_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
};

// Connects through the TCP transport; the channel, or null with the refusal's message.
std::unique_ptr<TnxChannel> connectTcp(const QString& host, quint16 port,
                                       const TnxTlsClientOptions& options, QString* refusal,
                                       int timeoutMs = 10000)
{
    // The transport is gone when this function returns, so the tests rely on the channel working
    // without it.
    TnxWinsockTransport transport;
    transport.SetServerName(host);
    transport.SetPort(port);
    transport.SetTlsOptions(options);
    QString expected, target;
    try {
        return transport.ConnectChannel(timeoutMs, expected, target);
    } catch (const EnxDatabaseError& e) {
        // Refusals share this one error code, and just the message tells the causes apart. That is
        // why the callers compare texts.
        EXPECT_EQ(e.ErrorCode(), DBIERR_NOSERVERCONNECTION);
        *refusal = e.message();
        return nullptr;
    }
}

// Bytes that show a lost or shifted stretch of data: they start 00, DD, BB (7919 >> 3 is 989, or
// 0x3DD, of which the low byte is kept) and repeat after 2048 bytes, so a shift by less than that
// changes the content.
QByteArray pattern(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char((i * 7919) >> 3);
    return bytes;
}

// Shows which settings are enough for trust. A pin alone turns TLS on even with the first option
// false, and it accepts a self-signed certificate that no CA vouches for; a CA file and a pin
// together also work when both match.
TEST(NxTls, FramesTravelBothWaysWithATrustedServer)
{
    Certificates certs;
    struct Case
    {
        const char* what;
        // A reference into certs.files, so certs has to outlive the cases.
        const TestCertificate& server;
        TnxTlsClientOptions options;
    } cases[] = {
        {"CA file", certs.files.server, {true, certs.files.caFile, {}}},
        {"pin of a self-signed certificate",
         certs.files.selfSigned,
         {false, {}, certs.files.selfSigned.sha256}},
        {"CA file and pin",
         certs.files.server,
         {true, certs.files.caFile, certs.files.server.sha256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EchoServer server(certs.serverContext(c.server));
        QString refusal;
        std::unique_ptr<TnxChannel> channel =
            connectTcp(QStringLiteral("127.0.0.1"), server.port(), c.options, &refusal);
        ASSERT_TRUE(channel) << refusal.toStdString();
        TnxWireConnection wire(std::move(channel), nxDefaultMaxFrameBytes);
        // The echo server would serve a plain connection just as well, so without this check the
        // cases could pass with no TLS at all.
        EXPECT_TRUE(wire.Secure());
        // A small frame, and one of many TLS records that fills the socket buffers both ways.
        for (const QByteArray& payload : {QByteArray("ping"), pattern(3 * 1024 * 1024 + 17)}) {
            QString why;
            // A TLS record holds at most 16384 bytes of data, so the large payload of 3145745
            // bytes needs at least 193 of them. The whole frame is sent before reading starts,
            // which works because the server does not answer until it has read the frame
            // completely.
            ASSERT_TRUE(wire.SendFrame(TnxFrameType::Request, payload, 10000, &why))
                << why.toStdString();
            TnxWireFrame echo;
            ASSERT_EQ(wire.ReadFrame(10000, echo, &why), TnxWireConnection::Ok)
                << why.toStdString();
            EXPECT_EQ(echo.type, TnxFrameType::Request);
            EXPECT_TRUE(echo.payload == payload) << echo.payload.size();
        }
    }
}

TEST(NxTls, ClientRefusesAServerItCannotTrustOrThatIsPlain)
{
    Certificates certs;
    const QString notTls =
        QStringLiteral("the server does not speak TLS, which this connection requires");
    struct Case
    {
        const char* what;
        const TestCertificate* server; // null: a server without TLS
        QString address;
        TnxTlsClientOptions options;
        // Matched as a part of the refusal, so a case may give just the beginning of the reason.
        QString message;
    } cases[] = {
        {"self-signed server, CA file",
         &certs.files.selfSigned,
         QStringLiteral("127.0.0.1"),
         {true, certs.files.caFile, {}},
         QStringLiteral("the server's certificate is not trusted: self-signed certificate")},
        {"CA-signed server, system CA store",
         &certs.files.server,
         QStringLiteral("127.0.0.1"),
         {true, {}, {}},
         QStringLiteral("the server's certificate is not trusted: unable to get local issuer")},
        {"certificate for another address",
         &certs.files.server,
         QStringLiteral("127.0.0.2"),
         {true, certs.files.caFile, {}},
         QStringLiteral("the server's certificate is not trusted: IP address mismatch")},
        {"wrong pin",
         &certs.files.server,
         QStringLiteral("127.0.0.1"),
         {false, {}, certs.files.selfSigned.sha256},
         QStringLiteral("the server's certificate does not match the pinned fingerprint")},
        {"right pin, untrusted chain with a CA file",
         &certs.files.selfSigned,
         QStringLiteral("127.0.0.1"),
         {false, certs.files.caFile, certs.files.selfSigned.sha256},
         QStringLiteral("the server's certificate is not trusted")},
        {"plain server, Require", nullptr, QStringLiteral("127.0.0.1"), {true, {}, {}}, notTls},
        {"plain server, pin",
         nullptr,
         QStringLiteral("127.0.0.1"),
         {false, {}, certs.files.server.sha256},
         notTls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A server without TLS takes the start of the ClientHello for a little-endian frame
        // length. The bytes 16 03 01 00, for example, read as 0x00010316, a frame of 66326 bytes
        // that will not come.
        EchoServer server(c.server ? certs.serverContext(*c.server) : nullptr, c.address);
        QString refusal;
        // A server without TLS may also wait for the rest of a "frame": the short time-out
        // then ends the handshake, with the same message.
        EXPECT_FALSE(connectTcp(c.address, server.port(), c.options, &refusal, 3000));
        // If the connection were accepted by mistake, refusal would still be empty and this check
        // would fail as well.
        EXPECT_TRUE(refusal.contains(c.message)) << refusal.toStdString();
    }
}

// Both ends in one thread, driven step by step as an event loop drives them; the server took
// the first bytes from the socket to decide and hands them to its channel.
TEST(NxTls, ChannelsRunTheHandshakeAndDataWithoutBlocking)
{
    Certificates certs;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    QString why;
    const TnxTlsContextPtr clientContext =
        nxTlsClientContext({true, certs.files.caFile, certs.files.server.sha256}, &why);
    ASSERT_TRUE(clientContext) << why.toStdString();
    const std::unique_ptr<TnxTlsChannel> client =
        nxTlsClientChannel(clientContext, fds[0], QStringLiteral("127.0.0.1"));

    // The first call sends the ClientHello and then lacks an answer. It has to come before the
    // recv below, which would otherwise find the non-blocking socket empty.
    EXPECT_EQ(client->Handshake().status, TnxIoResult::WouldBlock);
    char first[nxSniffBytes];
    // Taken out of the socket, not peeked as in EchoServer. The server channel must therefore be
    // given these bytes, or its handshake would start in the middle of a record.
    ASSERT_EQ(::recv(fds[1], first, sizeof(first), 0), nxSniffBytes);
    ASSERT_EQ(nxSniffTls(QByteArrayView(first, nxSniffBytes)), TnxSniff::Tls);
    const std::unique_ptr<TnxTlsChannel> server = nxTlsServerChannel(
        certs.serverContext(certs.files.server), fds[1], QByteArrayView(first, nxSniffBytes));

    bool clientDone = false, serverDone = false;
    // The limit of 100 rounds turns a handshake that stalls into a failed assertion instead of an
    // endless loop. The server goes first because the client's first flight is already waiting for
    // it.
    for (int step = 0; step < 100 && !(clientDone && serverDone); ++step) {
        for (auto [channel, done] :
             {std::pair{server.get(), &serverDone}, {client.get(), &clientDone}}) {
            // One side can finish a round before the other and is then called again; it has to
            // answer Ok once more, since done is overwritten each time.
            const TnxIoResult r = channel->Handshake();
            ASSERT_TRUE(r.status == TnxIoResult::Ok || r.status == TnxIoResult::WouldBlock)
                << r.error.toStdString();
            *done = r.status == TnxIoResult::Ok;
        }
    }
    ASSERT_TRUE(clientDone && serverDone);
    EXPECT_EQ(client->PeerCertificateSha256(), certs.files.server.sha256);
    EXPECT_EQ(client->VerifyError(), QString());
    EXPECT_TRUE(client->PeerSpokeTls());

    // Reading before anything was sent would block, reading to the socket.
    char buffer[64];
    const TnxIoResult nothing = server->Read(buffer, sizeof(buffer));
    EXPECT_EQ(nothing.status, TnxIoResult::WouldBlock);
    // Tells an event loop which readiness to wait for before it tries again.
    EXPECT_TRUE(nothing.wantRead);

    const QByteArrayView parts[] = {"head|", "body"};
    const TnxIoResult sent = client->Write(parts, 2);
    ASSERT_EQ(sent.status, TnxIoResult::Ok) << sent.error.toStdString();
    // The 5 bytes of the first part and the 4 of the second. The single Read below returns them
    // joined, so the reader does not see where one part ended.
    EXPECT_EQ(sent.bytes, 9);
    const TnxIoResult got = server->Read(buffer, sizeof(buffer));
    ASSERT_EQ(got.status, TnxIoResult::Ok) << got.error.toStdString();
    EXPECT_EQ(QByteArrayView(buffer, got.bytes), "head|body");

    ASSERT_EQ(server->Write(QByteArrayView("pong")).status, TnxIoResult::Ok);
    const TnxIoResult back = client->Read(buffer, sizeof(buffer));
    ASSERT_EQ(back.status, TnxIoResult::Ok) << back.error.toStdString();
    EXPECT_EQ(QByteArrayView(buffer, back.bytes), "pong");

    server->Shutdown();
    // The server channel still exists here, so the end comes from its Shutdown and not from its
    // destruction, and it is reported as Closed, not as an error.
    EXPECT_EQ(client->Read(buffer, sizeof(buffer)).status, TnxIoResult::Closed);
}

// The frame's length word is 17 plus nameBytes, as each 'n' adds one byte, so the name's length
// chooses the first bytes on the wire. 5 gives 22, or 0x16, the type of a TLS handshake record;
// 773 gives 790, or 0x0316, sent low byte first as 16 03.
QByteArray helloFrame(int nameBytes)
{
    TnxHello hello;
    hello.ExpectedServerName = QString(nameBytes, u'n');
    return nxEncodeFrame(TnxFrameType::Hello, nxEncodeHello(hello));
}

TEST(NxTls, FirstBytesTellTlsFromPlain)
{
    // A client's real first flight.
    Certificates certs;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    QString why;
    const std::unique_ptr<TnxTlsChannel> client = nxTlsClientChannel(
        nxTlsClientContext({true, {}, {}}, &why), fds[0], QStringLiteral("127.0.0.1"));
    // The result does not matter here: the call is made for the ClientHello it writes to the
    // socket.
    client->Handshake();
    QByteArray clientHello(4096, '\0');
    // A failed recv returns -1, which becomes an empty array; the size check at the end of the
    // test then reports it.
    clientHello.resize(qMax<ssize_t>(0, ::recv(fds[1], clientHello.data(), 4096, 0)));
    ::close(fds[1]);

    // Hello frames whose length words begin as a TLS record does.
    const QByteArray hello5 = helloFrame(5), hello773 = helloFrame(773);
    // If the hello's encoding changes its size, these two checks fail, rather than the look-alike
    // cases quietly testing something else.
    ASSERT_EQ(quint8(hello5[0]), 0x16);
    ASSERT_EQ(hello773.left(2), QByteArray::fromHex("1603"));

    // TLS is decided at the sixth byte: record type 16, two bytes of version, two of length, then
    // handshake type 01 for a ClientHello. NeedMore is the answer while the bytes so far could
    // still become that, and Plain comes as soon as one cannot fit: 16 02 is settled after two
    // bytes, and a short hello frame, starting with 0x11, after one.
    struct Case
    {
        const char* what;
        QByteArray bytes;
        TnxSniff expected;
    } cases[] = {
        {"nothing", {}, TnxSniff::NeedMore},
        {"a client's ClientHello", clientHello, TnxSniff::Tls},
        {"its first byte", clientHello.left(1), TnxSniff::NeedMore},
        {"its first five bytes", clientHello.left(5), TnxSniff::NeedMore},
        {"its first six bytes", clientHello.left(6), TnxSniff::Tls},
        {"ClientHello of TLS 1.2", QByteArray::fromHex("160303003001"), TnxSniff::Tls},
        {"hello frame", helloFrame(0), TnxSniff::Plain},
        {"hello frame's first byte", helloFrame(0).left(1), TnxSniff::Plain},
        {"hello frame with first byte 0x16", hello5, TnxSniff::Plain},
        {"hello frame starting 16 03", hello773, TnxSniff::Plain},
        {"16 and not version 3", QByteArray::fromHex("1602"), TnxSniff::Plain},
        {"TLS alert record", QByteArray::fromHex("150303000202"), TnxSniff::Plain},
        {"handshake record of another type", QByteArray::fromHex("160303003002"), TnxSniff::Plain},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nxSniffTls(c.bytes), c.expected) << c.what;
    // A server may wait for nxSniffBytes before it decides, so a real client's first flight must
    // be at least that long.
    EXPECT_GE(clientHello.size(), nxSniffBytes);
}

TEST(NxTls, PlainOnlyFromLoopbackWhenTheServerHasACertificate)
{
    // Zeroed first, so the port and the unused part of the storage are 0; the family is what tells
    // the function how to read the rest.
    auto v4 = [](const char* text) {
        sockaddr_storage ss{};
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &in->sin_addr);
        return ss;
    };
    auto v6 = [](const char* text) {
        sockaddr_storage ss{};
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &in6->sin6_addr);
        return ss;
    };
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    struct Case
    {
        const char* what;
        bool certificate;
        sockaddr_storage peer;
        bool required;
    } cases[] = {
        {"no certificate, remote", false, v4("192.0.2.7"), false},
        {"127.0.0.1", true, v4("127.0.0.1"), false},
        {"127.8.9.10", true, v4("127.8.9.10"), false},
        {"::1", true, v6("::1"), false},
        {"::ffff:127.0.0.1", true, v6("::ffff:127.0.0.1"), false},
        {"Unix domain socket", true, local, false},
        {"192.0.2.7", true, v4("192.0.2.7"), true},
        {"128.0.0.1", true, v4("128.0.0.1"), true},
        {"::ffff:192.0.2.7", true, v6("::ffff:192.0.2.7"), true},
        {"2001:db8::1", true, v6("2001:db8::1"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nxTlsRequiredForRemote(c.certificate, reinterpret_cast<const sockaddr*>(&c.peer)),
                  c.required)
            << c.what;
    // An unknown peer is treated as a remote one, so a missing address does not open the way to
    // plain connections.
    EXPECT_TRUE(nxTlsRequiredForRemote(true, static_cast<const sockaddr*>(nullptr)));
}

// A context that cannot be made comes back null, with a message an administrator can act on. For a
// key that does not match, it names both files, since either may be the wrong one.
TEST(NxTls, ContextsNameTheFileAndWhatIsWrong)
{
    Certificates certs;
    const TestTlsFiles& f = certs.files;
    const QString garbage = certs.dir.writeFile(QStringLiteral("garbage.pem"), "not PEM\n");
    const QString missing = certs.dir.filePath(QStringLiteral("missing.pem"));
    struct Case
    {
        const char* what;
        QString certificate, key; // a server context; empty certificate: a client context
        TnxTlsClientOptions client;
        // Parts that must each occur in the message; the wording around them is free.
        QStringList message;
    } cases[] = {
        {"missing certificate", missing, f.server.keyFile, {}, {missing, "No such file"}},
        {"missing key", f.server.certificateFile, missing, {}, {missing, "No such file"}},
        {"certificate not PEM", garbage, f.server.keyFile, {}, {garbage, "no usable PEM"}},
        {"key not PEM", f.server.certificateFile, garbage, {}, {garbage, "no usable PEM"}},
        {"key of another certificate",
         f.server.certificateFile,
         f.selfSigned.keyFile,
         {},
         {f.selfSigned.keyFile, "does not belong", f.server.certificateFile}},
        {"missing CA file", {}, {}, {true, missing, {}}, {missing, "No such file"}},
        {"CA file not PEM", {}, {}, {true, garbage, {}}, {garbage, "no usable PEM"}},
        {"short pin", {}, {}, {false, {}, QByteArray(31, 'x')}, {"not a SHA-256"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString why;
        const TnxTlsContextPtr context = c.certificate.isEmpty()
                                             ? nxTlsClientContext(c.client, &why)
                                             : nxTlsServerContext(c.certificate, c.key, &why);
        EXPECT_FALSE(context);
        for (const QString& part : c.message)
            EXPECT_TRUE(why.contains(part)) << why.toStdString();
    }
    // The same files without a fault do load, so the failures above come from what each case
    // changed. The context also gives the fingerprint of its own certificate, the value a client
    // would pin.
    const TnxTlsContextPtr good = certs.serverContext(f.server);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->CertificateSha256(), f.server.sha256);
}

TEST(NxTls, FingerprintsAreReadAsPeopleWriteThem)
{
    const QByteArray sha =
        QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    // The parser is fed the formatter's own output, so the two are tested as a pair: 64 hex digits
    // and 31 colons, 95 characters.
    const QString colons = nxSha256FingerprintText(sha);
    EXPECT_TRUE(colons.startsWith(QStringLiteral("00:11:22")));
    // Separators and letter case are free, but there must be exactly 64 hex digits: dropping the
    // last character leaves 63, an added 0 makes 65, and g is not a hex digit.
    struct Case
    {
        QString text;
        bool valid;
    } cases[] = {
        {colons, true},
        {colons.toLower().remove(u':'), true},
        {QStringLiteral(" ") + QString(colons).replace(u':', u' '), true},
        {colons.left(colons.size() - 1), false},
        {colons + QStringLiteral("0"), false},
        {QString(colons).replace(0, 1, u'g'), false},
        {QString(), false},
    };
    for (const Case& c : cases) {
        QByteArray parsed;
        EXPECT_EQ(nxParseSha256Fingerprint(c.text, parsed), c.valid) << c.text.toStdString();
        // What the parser leaves in its output after a refusal is not checked, so callers should
        // go by the returned value.
        if (c.valid) {
            EXPECT_EQ(parsed, sha) << c.text.toStdString();
        }
    }
}

} // namespace
} // namespace zeltor::nx
