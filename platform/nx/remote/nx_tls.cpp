/*
 * Runs TLS over an already connected socket with OpenSSL. A context holds the certificate or trust
 * settings; a channel built on it owns one SSL object, whose reads and writes pass through a
 * custom BIO to recv and send. The handshake advances through Handshake, Read or Write, and
 * failure turns OpenSSL's outcome into a TnxIoResult. One mutex per channel guards the SSL object
 * and the BIO state, so reading and writing threads take turns. nxStartClientTls combines these
 * steps for a client and checks chain and pin before it hands out the channel, while nxSniffTls
 * and nxTlsRequiredForRemote help a server decide whether a connection is to use TLS.
 */
#include "platform/nx/remote/nx_tls.h"

#include "platform/nx/remote/nx_socket.h"
#include "platform/os/errno_text.h"

#include <QFile>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace zeltor::nx {

namespace {

// The largest plaintext one TLS record can carry, so a chunk of this size goes out as a single
// record.
constexpr int TlsRecordBytes = 16 * 1024;
// The most one Read or Write moves while it holds the channel's lock, so that the other
// direction waits briefly.
constexpr qint64 MaxBytesPerCall = 1024 * 1024;

// OpenSSL's reason for the last failure on this thread (the queue is cleared).
QString sslReason()
{
    // The text is taken from the newest entry, and the whole queue is then emptied, because a
    // stale entry would distort what SSL_get_error reports for the next call on this thread.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0)
        return QStringLiteral("unknown TLS error");
    if (const char* reason = ERR_reason_error_string(e))
        return QString::fromUtf8(reason);
    char text[256] = {};
    ERR_error_string_n(e, text, sizeof(text));
    return QString::fromUtf8(text);
}

// A file OpenSSL is to read must be readable; QFile says why not in words people know.
bool readable(const QString& file, const QString& what, QString* error)
{
    QFile f(file);
    if (f.open(QIODevice::ReadOnly))
        return true;
    if (error)
        *error = QStringLiteral("cannot read the %1 %2: %3").arg(what, file, f.errorString());
    return false;
}

// Hashes the whole DER-encoded certificate, not just its key, so a renewed certificate has a new
// fingerprint even when the key stays. No certificate or a failed digest gives an empty array,
// which callers must tell apart from a 32-byte hash.
QByteArray sha256Of(X509* certificate)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), md, &len) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(md), int(len));
}

SSL_CTX* newContext(bool server)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Writes return after each record (a non-blocking caller continues from there) and may be
    // retried from another buffer holding the same bytes.
    // Records other than data (session tickets, key updates) are processed without returning
    // early, so WouldBlock always means the socket itself has nothing (an edge-triggered
    // event loop may rely on it).
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_AUTO_RETRY);
    // Reads take what the socket has (several records) instead of a record header and then
    // its body.
    SSL_CTX_set_read_ahead(ctx, 1);
    // Room for about four full records of 16 KiB per recv. Bytes read ahead stay inside OpenSSL,
    // where poll on the socket does not show them.
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    return ctx;
}

// The socket under a TLS channel, read and written by OpenSSL through a BIO of our own: sends
// never raise SIGPIPE, bytes the server already took to sniff are handed back first, and the
// first byte the peer sent is noted (to tell a peer that does not speak TLS).
struct SocketBioState
{
    int fd = -1;
    QByteArray prefix;
    qsizetype prefixPos = 0;
    bool gotAny = false;
    quint8 firstByte = 0;

    // Expects at least one byte in data. Only the first call has an effect; PeerSpokeTls judges
    // the peer by that byte.
    void note(const char* data)
    {
        if (!gotAny) {
            gotAny = true;
            firstByte = quint8(data[0]);
        }
    }
};

// Serves the prefix before touching the socket and never mixes the two in one call. With a 6-byte
// prefix and requests of 5 bytes, the first call returns 5, the second 1, and the third reads from
// the socket. A short count is fine, as OpenSSL asks again for what it lacks.
int bioRead(BIO* bio, char* data, int len)
{
    auto* s = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0)
        return 0;
    if (s->prefixPos < s->prefix.size()) {
        const int n = int(qMin<qsizetype>(len, s->prefix.size() - s->prefixPos));
        std::memcpy(data, s->prefix.constData() + s->prefixPos, size_t(n));
        s->note(data);
        s->prefixPos += n;
        return n;
    }
    for (;;) {
        const ssize_t n = ::recv(s->fd, data, size_t(len), 0);
        if (n > 0) {
            s->note(data);
            return int(n);
        }
        // End of stream returns 0 with no retry flag and leaves errno alone. The callers zeroed
        // errno beforehand, so failure can recognise the close by it.
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // The retry flag is what makes SSL_get_error answer WANT_READ; without it an empty socket
        // would look like a broken connection.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

// Sends without blocking whatever the descriptor's mode, so a full socket buffer cannot hold up a
// thread that has the channel's lock. A partial count is returned as it is, and OpenSSL offers the
// remainder again.
int bioWrite(BIO* bio, const char* data, int len)
{
    auto* s = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(s->fd, data, size_t(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

// OpenSSL flushes the BIO after its handshake messages and needs a success there, though nothing
// is buffered here. Other commands get 0, meaning not supported.
long bioCtrl(BIO*, int cmd, long, void*)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write a BIO that is not marked as initialised.
int bioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

// Built once, on first use, and kept for the life of the process; the initialisation of a local
// static is thread-safe. No destroy callback is set, so freeing the BIO neither closes the socket
// nor frees its state.
BIO_METHOD* socketBioMethod()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zeltor nx socket");
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// The chain is verified unless a pin stands alone: a CA file with or without a pin gives true,
// neither of them gives true (the system's CAs), a pin without a CA file gives false.
bool chainChecked(const TnxTlsClientOptions& options)
{
    return !options.CaFile.isEmpty() || options.PinnedSha256.isEmpty();
}

} // namespace

// Skips colons and white space wherever they stand, so "AB:CD" and "ab cd" read alike. Exactly 64
// hexadecimal digits must remain, giving 32 bytes; otherwise the result is false and sha256 is
// left untouched.
bool nxParseSha256Fingerprint(const QString& text, QByteArray& sha256)
{
    QByteArray hex;
    for (QChar c : text) {
        if (c == u':' || c.isSpace())
            continue;
        const bool digit =
            (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!digit)
            return false;
        hex.append(char(c.unicode()));
    }
    if (hex.size() != 64)
        return false;
    sha256 = QByteArray::fromHex(hex);
    return true;
}

QString nxSha256FingerprintText(const QByteArray& sha256)
{
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

TnxTlsContext::~TnxTlsContext()
{
    SSL_CTX_free(ctx_);
}

TnxTlsContextPtr nxTlsServerContext(const QString& certificateFile, const QString& keyFile,
                                    QString* error)
{
    if (!readable(certificateFile, QStringLiteral("TLS certificate file"), error) ||
        !readable(keyFile, QStringLiteral("TLS key file"), error))
        return nullptr;
    ERR_clear_error();
    SSL_CTX* ctx = newContext(true);
    if (!ctx) {
        if (error)
            *error = QStringLiteral("cannot set up TLS: %1").arg(sslReason());
        return nullptr;
    }
    // From here the context owns ctx, so the error returns below free it through the destructor.
    TnxTlsContextPtr context(new TnxTlsContext(ctx, true));
    if (SSL_CTX_use_certificate_chain_file(ctx, QFile::encodeName(certificateFile).constData()) !=
        1) {
        if (error)
            *error = QStringLiteral("the TLS certificate file %1 holds no usable PEM certificate: "
                                    "%2")
                         .arg(certificateFile, sslReason());
        return nullptr;
    }
    // The certificate has to be loaded first: OpenSSL compares the key with it while loading,
    // which is how a mismatch shows up here and gets its own message.
    if (SSL_CTX_use_PrivateKey_file(ctx, QFile::encodeName(keyFile).constData(),
                                    SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            if (error)
                *error = QStringLiteral("the TLS key file %1 does not belong to the certificate "
                                        "in %2")
                             .arg(keyFile, certificateFile);
            return nullptr;
        }
        if (error)
            *error = QStringLiteral("the TLS key file %1 holds no usable PEM private key: %2")
                         .arg(keyFile, sslReason());
        return nullptr;
    }
    // A key of another type than the certificate's, such as an EC key beside an RSA certificate,
    // may load without complaint, so the pair is checked once more.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        if (error)
            *error = QStringLiteral("the TLS key file %1 does not belong to the certificate in "
                                    "%2: %3")
                         .arg(keyFile, certificateFile, sslReason());
        return nullptr;
    }
    context->certificateSha256_ = sha256Of(SSL_CTX_get0_certificate(ctx));
    return context;
}

TnxTlsContextPtr nxTlsClientContext(const TnxTlsClientOptions& options, QString* error)
{
    // The pin is compared as raw bytes, so it must be the 32 bytes of a parsed fingerprint, not
    // its text.
    if (!options.PinnedSha256.isEmpty() && options.PinnedSha256.size() != 32) {
        if (error)
            *error = QStringLiteral("the pinned certificate fingerprint is not a SHA-256 "
                                    "(64 hexadecimal digits)");
        return nullptr;
    }
    if (!options.CaFile.isEmpty() &&
        !readable(options.CaFile, QStringLiteral("TLS CA file"), error))
        return nullptr;
    ERR_clear_error();
    SSL_CTX* ctx = newContext(false);
    if (!ctx) {
        if (error)
            *error = QStringLiteral("cannot set up TLS: %1").arg(sslReason());
        return nullptr;
    }
    TnxTlsContextPtr context(new TnxTlsContext(ctx, false));
    context->options_ = options;
    if (!options.CaFile.isEmpty()) {
        if (SSL_CTX_load_verify_locations(ctx, QFile::encodeName(options.CaFile).constData(),
                                          nullptr) != 1) {
            if (error)
                *error = QStringLiteral("the TLS CA file %1 holds no usable PEM certificate: %2")
                             .arg(options.CaFile, sslReason());
            return nullptr;
        }
    } else if (options.PinnedSha256.isEmpty()) {
        // The system's CAs are used only when neither a CA file nor a pin is given; a CA file
        // replaces them instead of adding to them.
        SSL_CTX_set_default_verify_paths(ctx);
        ERR_clear_error();
    }
    // A pin alone is the whole trust: the chain is then not verified (a pinned certificate is
    // usually self-signed).
    SSL_CTX_set_verify(ctx, chainChecked(options) ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    return context;
}

struct TnxTlsChannel::Io : SocketBioState
{};

TnxTlsChannel::TnxTlsChannel(TnxTlsContextPtr context, int fd, QByteArrayView alreadyRead)
    : TnxChannel(fd), context_(std::move(context)), io_(std::make_unique<Io>())
{
    io_->fd = fd;
    // Copies the bytes, so the caller's buffer need not outlive the constructor.
    io_->prefix = alreadyRead.toByteArray();
    ssl_ = SSL_new(context_->Native());
    // A constructor cannot return an error, so a null ssl_ marks the failed set-up. Every method
    // that uses ssl_ tests for it, and Handshake, Read and Write report it.
    if (!ssl_)
        return;
    BIO* bio = BIO_new(socketBioMethod());
    if (!bio) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return;
    }
    // The pointer passes through void*, so it must be stored as exactly the type that the
    // callbacks cast it back to.
    BIO_set_data(bio, static_cast<SocketBioState*>(io_.get()));
    // Hands the BIO over to the SSL object. The same BIO serves both directions and is freed once,
    // by SSL_free.
    SSL_set_bio(ssl_, bio, bio);
}

TnxTlsChannel::~TnxTlsChannel()
{
    // Frees the BIO as well. The io_ member is destroyed after this body, so the BIO's state
    // outlives the BIO.
    SSL_free(ssl_);
}

std::unique_ptr<TnxTlsChannel> nxTlsServerChannel(const TnxTlsContextPtr& context, int fd,
                                                  QByteArrayView alreadyRead)
{
    std::unique_ptr<TnxTlsChannel> channel(new TnxTlsChannel(context, fd, alreadyRead));
    if (channel->ssl_)
        SSL_set_accept_state(channel->ssl_);
    return channel;
}

std::unique_ptr<TnxTlsChannel> nxTlsClientChannel(const TnxTlsContextPtr& context, int fd,
                                                  const QString& host)
{
    std::unique_ptr<TnxTlsChannel> channel(new TnxTlsChannel(context, fd, {}));
    SSL* ssl = channel->ssl_;
    if (!ssl)
        return channel;
    SSL_set_connect_state(ssl);
    QString name = host;
    // An IPv6 host may come in brackets; "[::1]" becomes "::1", which inet_pton and the
    // certificate check understand.
    if (name.startsWith(u'[') && name.endsWith(u']'))
        name = name.mid(1, name.size() - 2);
    const QByteArray latin = name.toUtf8();
    in6_addr probe{};
    const bool ip = ::inet_pton(AF_INET, latin.constData(), &probe) == 1 ||
                    ::inet_pton(AF_INET6, latin.constData(), &probe) == 1;
    // Server name indication carries DNS names only, so a numeric address is not sent.
    if (!ip && !latin.isEmpty())
        SSL_set_tlsext_host_name(ssl, latin.constData());
    // A valid chain only proves that some trusted CA signed the certificate; this ties it to the
    // host asked for. Addresses and names are matched against different certificate entries, hence
    // the two calls. With a pin alone the name does not matter.
    if (chainChecked(context->ClientOptions()) && !latin.isEmpty()) {
        if (ip)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), latin.constData());
        else
            SSL_set1_host(ssl, latin.constData());
    }
    return channel;
}

// Call it under the lock, right after the failed call and on the same thread: it depends on rc,
// errno and the thread's error queue, which other calls may change. Each case leaves the queue
// empty.
TnxIoResult TnxTlsChannel::failure(int rc, bool handshake)
{
    const int e = SSL_get_error(ssl_, rc);
    switch (e) {
    // TLS may need the opposite direction, so a Write can end up waiting for input. The result
    // therefore says which event to wait for, whatever method was called.
    case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        return TnxIoResult::blockedReading();
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        return TnxIoResult::blockedWriting();
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return TnxIoResult::closed();
    case SSL_ERROR_SYSCALL: {
        const int err = errno;
        ERR_clear_error();
        // An errno still 0 means that the peer ended the stream without an error code. A reset or
        // a broken pipe counts as closed too, so callers treat a vanished peer in one way.
        if (err == 0 || err == ECONNRESET || err == EPIPE)
            return TnxIoResult::closed();
        return TnxIoResult::failed(os::errnoText(err));
    }
    default:
        break;
    }
    const unsigned long last = ERR_peek_last_error();
    // Newer OpenSSL versions report an end of stream without close_notify as a protocol error; it
    // is mapped to closed, like the errno 0 case above.
    if (ERR_GET_LIB(last) == ERR_LIB_SSL &&
        ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return TnxIoResult::closed();
    }
    const QString reason = sslReason();
    return TnxIoResult::failed(handshake
                                   ? QStringLiteral("the TLS handshake failed: %1").arg(reason)
                                   : QStringLiteral("TLS: %1").arg(reason));
}

TnxIoResult TnxTlsChannel::Handshake()
{
    std::lock_guard lock(mutex_);
    if (!ssl_)
        return TnxIoResult::failed(QStringLiteral("cannot set up TLS"));
    // Makes further calls harmless once the handshake is complete.
    if (SSL_is_init_finished(ssl_))
        return TnxIoResult::done(0);
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1)
        return TnxIoResult::done(0);
    return failure(rc, true);
}

TnxIoResult TnxTlsChannel::Read(char* data, qint64 n)
{
    std::lock_guard lock(mutex_);
    if (!ssl_)
        return TnxIoResult::failed(QStringLiteral("cannot set up TLS"));
    // SSL_read_ex carries on an unfinished handshake by itself. The state is noted before the
    // call, so that a failure can be worded as one of the handshake.
    const bool handshake = !SSL_is_init_finished(ssl_);
    qint64 got = 0;
    n = qMin(n, MaxBytesPerCall);
    // Takes what has arrived (record after record) while the lock is held once.
    while (got < n) {
        ERR_clear_error();
        errno = 0;
        size_t r = 0;
        const int rc = SSL_read_ex(ssl_, data + got, size_t(n - got), &r);
        if (rc == 1) {
            got += qint64(r);
            continue;
        }
        // Bytes already copied must not be lost to a later failure. With n at 100000 and 40000
        // bytes arrived, the loop takes 16384, 16384 and 7232, then fails for lack of input; the
        // caller gets 40000 now and WouldBlock next time.
        if (got > 0) {
            ERR_clear_error(); // a failure shows again at the next call
            break;
        }
        return failure(rc, handshake);
    }
    return TnxIoResult::done(got);
}

TnxIoResult TnxTlsChannel::Write(const QByteArrayView* parts, int count)
{
    int i = 0;
    // Leading empty parts are skipped, and a call with nothing to send ends here, so SSL_write_ex
    // is not given an empty chunk.
    while (i < count && parts[i].isEmpty())
        ++i;
    if (i == count)
        return TnxIoResult::done(0);
    // A small first part (a frame header) goes out in one record with the start of the rest.
    // A retry after WouldBlock builds the same bytes again, as OpenSSL requires.
    char buffer[TlsRecordBytes];
    QByteArrayView chunk = parts[i];
    // A 12-byte header before a 100000-byte body fills the buffer with 12 + 16372 bytes. The
    // caller then continues at offset 16384, where the body is large enough to be sent without
    // this copy.
    if (chunk.size() < TlsRecordBytes && i + 1 < count) {
        qsizetype used = 0;
        for (int j = i; j < count && used < TlsRecordBytes; ++j) {
            const qsizetype n = qMin<qsizetype>(parts[j].size(), TlsRecordBytes - used);
            std::memcpy(buffer + used, parts[j].data(), size_t(n));
            used += n;
        }
        chunk = QByteArrayView(buffer, used);
    }
    std::lock_guard lock(mutex_);
    if (!ssl_)
        return TnxIoResult::failed(QStringLiteral("cannot set up TLS"));
    const bool handshake = !SSL_is_init_finished(ssl_);
    // Each successful SSL_write_ex sends one record; records follow while the socket takes
    // them. Whatever is not taken is offered again by the next call, from the same offset.
    qint64 done = 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t written = 0;
        const int rc = SSL_write_ex(ssl_, chunk.data(), size_t(chunk.size()), &written);
        // When earlier records went out, their count is the result and the failure waits for the
        // next call, so the caller knows exactly where to resume.
        if (rc != 1) {
            if (done > 0) {
                ERR_clear_error();
                return TnxIoResult::done(done);
            }
            return failure(rc, handshake);
        }
        done += qint64(written);
        // A gathered chunk ends the call, since the buffer holds nothing beyond it. A part sent
        // directly goes on record by record until it is used up or the limit per call is reached.
        if (chunk.data() == buffer || written == size_t(chunk.size()) || done >= MaxBytesPerCall)
            return TnxIoResult::done(done);
        chunk = chunk.sliced(qsizetype(written));
    }
}

void TnxTlsChannel::Shutdown()
{
    {
        std::lock_guard lock(mutex_);
        // OpenSSL treats a shutdown during the handshake as an error, so close_notify is sent only
        // after it. The send does not block, and the peer's own close_notify is not awaited.
        if (ssl_ && SSL_is_init_finished(ssl_)) {
            SSL_shutdown(ssl_); // close_notify, as far as the socket takes it now
            ERR_clear_error();
        }
    }
    TnxChannel::Shutdown();
}

// Empty while the peer has shown no certificate, for instance before the handshake. The
// certificate is only borrowed from the SSL object, so it is hashed under the lock and not freed.
QByteArray TnxTlsChannel::PeerCertificateSha256() const
{
    std::lock_guard lock(mutex_);
    return ssl_ ? sha256Of(SSL_get0_peer_certificate(ssl_)) : QByteArray();
}

// OpenSSL records a verification result even when it does not enforce one. With a pin alone this
// can name a self-signed certificate that is accepted all the same, so callers ask chainChecked
// first.
QString TnxTlsChannel::VerifyError() const
{
    std::lock_guard lock(mutex_);
    if (!ssl_)
        return {};
    const long result = SSL_get_verify_result(ssl_);
    return result == X509_V_OK ? QString()
                               : QString::fromUtf8(X509_verify_cert_error_string(result));
}

bool TnxTlsChannel::PeerSpokeTls() const
{
    std::lock_guard lock(mutex_);
    // A TLS peer's first record is a handshake (0x16) or an alert (0x15).
    return io_->gotAny && (io_->firstByte == 0x16 || io_->firstByte == 0x15);
}

std::unique_ptr<TnxChannel> nxStartClientTls(int fd, const QString& host,
                                             const TnxTlsClientOptions& options, qint64 deadline,
                                             QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    const TnxTlsContextPtr context = nxTlsClientContext(options, error);
    if (!context) {
        // Until a channel exists the descriptor has no other holder, so this path closes it; later
        // failures leave it to the channel.
        nxCloseFd(fd);
        return nullptr;
    }
    std::unique_ptr<TnxTlsChannel> channel = nxTlsClientChannel(context, fd, host);
    const QString notTls =
        QStringLiteral("the server does not speak TLS, which this connection requires");
    for (;;) {
        const TnxIoResult r = channel->Handshake();
        if (r.status == TnxIoResult::Ok)
            break;
        if (r.status == TnxIoResult::WouldBlock) {
            if (nxWaitChannel(*channel, r, deadline))
                continue;
            if (!channel->PeerSpokeTls())
                return fail(
                    QStringLiteral("the server did not answer the TLS handshake in time; ") +
                    notTls + QStringLiteral(" (is it a server without TLS?)"));
            return fail(QStringLiteral("the TLS handshake did not finish in time"));
        }
        // The order of these tests picks the most telling message. A plain-text answer such as
        // "HTTP" starts with 0x48 and is reported as no TLS, as is a close before any byte. A
        // rejected certificate comes next, because OpenSSL's own reason would be less specific.
        if (!channel->PeerSpokeTls())
            return fail(notTls);
        if (chainChecked(options) && !channel->VerifyError().isEmpty())
            return fail(QStringLiteral("the server's certificate is not trusted: %1")
                            .arg(channel->VerifyError()));
        if (r.status == TnxIoResult::Closed)
            return fail(QStringLiteral("the server closed the connection during the TLS "
                                       "handshake"));
        return fail(r.error);
    }
    if (chainChecked(options) && !channel->VerifyError().isEmpty())
        return fail(QStringLiteral("the server's certificate is not trusted: %1")
                        .arg(channel->VerifyError()));
    // When a CA file is given as well, chain and pin must both pass. The sizes are compared first
    // because CRYPTO_memcmp reads the same count from both sides; a missing certificate gives size
    // 0 and fails there.
    if (!options.PinnedSha256.isEmpty()) {
        const QByteArray actual = channel->PeerCertificateSha256();
        if (actual.size() != options.PinnedSha256.size() ||
            CRYPTO_memcmp(actual.constData(), options.PinnedSha256.constData(),
                          size_t(actual.size())) != 0)
            return fail(QStringLiteral("the server's certificate does not match the pinned "
                                       "fingerprint (the server's is %1)")
                            .arg(nxSha256FingerprintText(actual)));
    }
    return channel;
}

// Recognises a ClientHello: handshake type 0x16, major version 0x03, two bytes of length after the
// minor version, then message type 0x01. So 16 03 01 02 00 01 is Tls, a lone 16 needs more, and
// "G" or 16 01 is Plain at once, without waiting for bytes that may not come.
TnxSniff nxSniffTls(QByteArrayView firstBytes)
{
    if (firstBytes.isEmpty())
        return TnxSniff::NeedMore;
    if (quint8(firstBytes[0]) != 0x16)
        return TnxSniff::Plain;
    if (firstBytes.size() >= 2 && quint8(firstBytes[1]) != 0x03)
        return TnxSniff::Plain;
    if (firstBytes.size() < nxSniffBytes)
        return TnxSniff::NeedMore;
    // Index 5 relies on nxSniffBytes being at least 6.
    return quint8(firstBytes[5]) == 0x01 ? TnxSniff::Tls : TnxSniff::Plain;
}

bool nxTlsRequiredForRemote(bool serverHasCertificate, const sockaddr* peer)
{
    if (!serverHasCertificate)
        return false;
    if (!peer)
        return true;
    switch (peer->sa_family) {
    case AF_UNIX:
        return false;
    case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
        return (ntohl(in->sin_addr.s_addr) >> 24) != 127;
    }
    case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return false;
        // A dual-stack socket shows IPv4 peers as ::ffff:a.b.c.d, with the IPv4 address in bytes
        // 12 to 15, so byte 12 is tested for 127.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return in6->sin6_addr.s6_addr[12] != 127;
        return true;
    }
    default:
        return true;
    }
}

bool nxTlsRequiredForRemote(bool serverHasCertificate, int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // A peer that cannot be determined is passed on as null and so treated as remote.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return nxTlsRequiredForRemote(serverHasCertificate, nullptr);
    return nxTlsRequiredForRemote(serverHasCertificate, reinterpret_cast<const sockaddr*>(&ss));
}

} // namespace zeltor::nx
