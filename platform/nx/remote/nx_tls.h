// TLS for the TCP transport (OpenSSL): contexts, the TLS channel, the client's trust check and
// the server's decisions on an accepted connection.
//
// A connection is plain or TLS from its first byte on (docs/nx-wire.md, "TLS"): the client
// chooses, the server looks at the first bytes (nxSniffTls) and either wraps the socket in a TLS
// channel (nxTlsServerChannel) or reads plain frames. TLS 1.2 is the lowest version spoken.
//
// Client trust (TnxTlsClientOptions): with a CA file the server's chain must verify against it
// and name the host (DNS name or IP address); with a pinned SHA-256 the server's leaf
// certificate (DER) must have exactly that fingerprint; both may be given, then both must
// hold; with neither (Require alone) the chain must verify against the system's CA store. A
// client that asks for TLS never falls back to plain.
//
// Contexts are immutable once made and shared by any number of channels and threads.
#pragma once

#include "platform/nx/remote/nx_channel.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>

struct ssl_ctx_st;
struct ssl_st;
struct sockaddr;

namespace zeltor::nx {

struct TnxTlsClientOptions
{
    bool Require = false; // speak TLS (with the system's CA store unless CaFile or a pin is given)
    QString CaFile;       // PEM file of the certificates that may sign the server's chain
    QByteArray PinnedSha256; // 32 bytes: SHA-256 of the server's leaf certificate (DER)

    // TLS is spoken when any of the three asks for it.
    bool Enabled() const { return Require || !CaFile.isEmpty() || !PinnedSha256.isEmpty(); }
};

// A fingerprint as people write it: 64 hexadecimal digits, optionally in pairs separated by
// colons or blanks. False when the text is not that.
bool nxParseSha256Fingerprint(const QString& text, QByteArray& sha256);
// "AB:CD:..." (upper case, colons) of a 32-byte fingerprint.
QString nxSha256FingerprintText(const QByteArray& sha256);

class TnxTlsContext
{
public:
    ~TnxTlsContext();
    TnxTlsContext(const TnxTlsContext&) = delete;
    TnxTlsContext& operator=(const TnxTlsContext&) = delete;

    bool IsServer() const { return server_; }
    // Server: the SHA-256 of its leaf certificate (what clients pin).
    QByteArray CertificateSha256() const { return certificateSha256_; }
    // Client: the options it was made from.
    const TnxTlsClientOptions& ClientOptions() const { return options_; }
    ssl_ctx_st* Native() const { return ctx_; }

private:
    friend std::shared_ptr<TnxTlsContext> nxTlsServerContext(const QString&, const QString&,
                                                             QString*);
    friend std::shared_ptr<TnxTlsContext> nxTlsClientContext(const TnxTlsClientOptions&, QString*);
    TnxTlsContext(ssl_ctx_st* ctx, bool server) : ctx_(ctx), server_(server) {}

    ssl_ctx_st* ctx_;
    bool server_;
    QByteArray certificateSha256_;
    TnxTlsClientOptions options_;
};
using TnxTlsContextPtr = std::shared_ptr<TnxTlsContext>;

// The server's context from a PEM certificate file (the leaf first, then any intermediates)
// and a PEM private key file (unencrypted). Null with a reason naming the file and what is
// wrong with it.
TnxTlsContextPtr nxTlsServerContext(const QString& certificateFile, const QString& keyFile,
                                    QString* error);
// A client's context (the CA file is read now). Null with a reason (an unreadable CA file, a
// pin that is not 32 bytes).
TnxTlsContextPtr nxTlsClientContext(const TnxTlsClientOptions& options, QString* error);

// A TLS channel over a connected non-blocking socket. The handshake runs with the first Read,
// Write or Handshake call.
class TnxTlsChannel final : public TnxChannel
{
public:
    ~TnxTlsChannel() override;
    using TnxChannel::Write;

    bool Secure() const override { return true; }
    TnxIoResult Read(char* data, qint64 n) override;
    TnxIoResult Write(const QByteArrayView* parts, int count) override;
    TnxIoResult Handshake() override;
    void Shutdown() override;

    // After the handshake: the SHA-256 of the peer's leaf certificate (empty when it sent none).
    QByteArray PeerCertificateSha256() const;
    // The outcome of the chain verification (OpenSSL's text; empty when it passed).
    QString VerifyError() const;
    // Whether the first byte the peer sent began a TLS record (handshake or alert): false when
    // it sent nothing or something else, i.e. it does not speak TLS.
    bool PeerSpokeTls() const;

private:
    struct Io;
    friend std::unique_ptr<TnxTlsChannel> nxTlsServerChannel(const TnxTlsContextPtr&, int,
                                                             QByteArrayView);
    friend std::unique_ptr<TnxTlsChannel> nxTlsClientChannel(const TnxTlsContextPtr&, int,
                                                             const QString&);
    TnxTlsChannel(TnxTlsContextPtr context, int fd, QByteArrayView alreadyRead);
    // The status of a failed OpenSSL call (rc its return value); clears the error queue.
    TnxIoResult failure(int rc, bool handshake);

    TnxTlsContextPtr context_;
    std::unique_ptr<Io> io_;
    ssl_st* ssl_ = nullptr;
    mutable std::mutex mutex_;
};

// Server: a channel for an accepted socket whose first bytes said TLS. alreadyRead are bytes
// the server took from the socket to decide (empty when it only peeked); they are the start of
// the client's handshake. The channel owns fd from here on.
std::unique_ptr<TnxTlsChannel> nxTlsServerChannel(const TnxTlsContextPtr& context, int fd,
                                                  QByteArrayView alreadyRead = {});
// Client: a channel for a connected socket to host (a DNS name or an IP address: what the
// server's certificate must name when the chain is verified). It owns fd from here on.
std::unique_ptr<TnxTlsChannel> nxTlsClientChannel(const TnxTlsContextPtr& context, int fd,
                                                  const QString& host);

// Client: the whole start of TLS on a connected socket for a blocking caller: the context from
// the options, the handshake until deadline (nxNowMs() value) and the trust check. Null with a
// reason for people when it fails ("the server's certificate is not trusted: ...", "the server
// does not speak TLS, which this connection requires", ...); fd is closed then.
std::unique_ptr<TnxChannel> nxStartClientTls(int fd, const QString& host,
                                             const TnxTlsClientOptions& options, qint64 deadline,
                                             QString* error);

// What the first bytes a client sent on an accepted connection are: a TLS ClientHello record
// (0x16, major version 3, handshake type 1 at offset 5), a plain connection (any other first
// byte, or a hello frame: its magic "ZNXW" starts at offset 5), or too few bytes to tell.
// At most 6 bytes are looked at.
enum class TnxSniff
{
    Tls,
    Plain,
    NeedMore
};
TnxSniff nxSniffTls(QByteArrayView firstBytes);
inline constexpr qsizetype nxSniffBytes = 6;

// The server's policy when it has a certificate: plain connections only from loopback peers
// (127.0.0.0/8, ::1, an IPv4-mapped loopback address, a Unix domain socket); everyone else must
// speak TLS. Without a certificate nothing requires TLS. peer may be null (unknown: required).
bool nxTlsRequiredForRemote(bool serverHasCertificate, const sockaddr* peer);
// The same for the peer of a connected socket.
bool nxTlsRequiredForRemote(bool serverHasCertificate, int fd);

} // namespace zeltor::nx
