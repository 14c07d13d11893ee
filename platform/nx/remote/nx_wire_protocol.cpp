/*
 * Converts hellos, session messages, message-limit refusals and discovery datagrams to and from
 * bytes, along with the basic values they are built from. Nothing in the bytes names a field, so
 * each encoder and its decoder must keep the same order and widths; change both together. Decoders
 * read through a TnxWireReader and report bad input with its fail. Those for whole messages finish
 * with expectEnd, so surplus bytes are an error too.
 */
#include "platform/nx/remote/nx_wire_protocol.h"

#include "platform/nx/nx_errors.h"

namespace zeltor::nx {

namespace {

const QByteArray HelloMagic = QByteArrayLiteral("ZNXW");
const QByteArray QueryMagic = QByteArrayLiteral("ZNXQ");
const QByteArray AnswerMagic = QByteArrayLiteral("ZNXA");

void expectMagic(TnxWireReader& r, const QByteArray& magic, const char* what)
{
    if (QByteArrayView(r.skip(quint64(magic.size())), magic.size()) != magic)
        r.fail(QStringLiteral("not a %1").arg(QLatin1String(what)));
}

void expectEnd(const TnxWireReader& r)
{
    if (!r.atEnd())
        r.fail(QStringLiteral("%1 bytes after the message").arg(r.remaining()));
}

} // namespace

void nxPut(TnxByteWriter& w, const QStringList& v)
{
    w.u32(quint32(v.size()));
    for (const QString& s : v)
        w.str(s);
}

// The order must match nxGet<TnxTaskStatus>.
void nxPut(TnxByteWriter& w, const TnxTaskStatus& v)
{
    nxPut(w, v.Completed);
    nxPut(w, v.tsPercentDone);
    nxPut(w, v.tsErrorCode);
    nxPut(w, v.tsErrorMessage);
}

template <>
bool nxGet<bool>(TnxWireReader& r)
{
    const quint8 b = r.u8();
    // Only 0 and 1 are accepted, so a misaligned read is more likely to be noticed than if every
    // nonzero byte meant true.
    if (b > 1)
        r.fail(QStringLiteral("a Boolean of %1").arg(b));
    return b == 1;
}
template <>
int nxGet<int>(TnxWireReader& r)
{
    // The cast restores the sign: 0xFFFFFFFF is read as -1.
    return int(r.u32());
}
template <>
quint32 nxGet<quint32>(TnxWireReader& r)
{
    return r.u32();
}
template <>
quint64 nxGet<quint64>(TnxWireReader& r)
{
    return r.u64();
}
template <>
qint64 nxGet<qint64>(TnxWireReader& r)
{
    return r.i64();
}
template <>
QString nxGet<QString>(TnxWireReader& r)
{
    // The bound is whatever is left in the payload. It is capped before the cast because
    // 4294967296 remaining bytes would otherwise become a bound of 0.
    return r.str(quint32(qMin<qsizetype>(r.remaining(), 0xFFFFFFFF)));
}
template <>
QByteArray nxGet<QByteArray>(TnxWireReader& r)
{
    const quint32 n = r.u32();
    // The constructor copies the bytes, so the result may outlive the payload.
    return QByteArray(r.skip(n), n);
}
template <>
QStringList nxGet<QStringList>(TnxWireReader& r)
{
    const quint32 n = r.u32();
    // Checked before reserve, so that a false count cannot ask for a huge allocation: with 40
    // bytes left, a count of 10 passes and 11 fails.
    if (n > quint64(r.remaining()) / 4) // every string takes at least its length word
        r.fail(QStringLiteral("a list of %1 strings in %2 bytes").arg(n).arg(r.remaining()));
    QStringList out;
    out.reserve(n);
    for (quint32 i = 0; i < n; ++i)
        out.append(nxGet<QString>(r));
    return out;
}
template <>
TnxTaskStatus nxGet<TnxTaskStatus>(TnxWireReader& r)
{
    TnxTaskStatus s;
    s.Completed = nxGet<bool>(r);
    s.tsPercentDone = nxGet<int>(r);
    s.tsErrorCode = nxGet<int>(r);
    s.tsErrorMessage = nxGet<QString>(r);
    return s;
}

QByteArray nxEncodeHello(const TnxHello& hello)
{
    // The writer adds its fields after the magic already in the array.
    QByteArray out = HelloMagic;
    TnxByteWriter w(out);
    w.u16(hello.MinVersion);
    w.u16(hello.MaxVersion);
    w.str(hello.ExpectedServerName);
    w.u32(hello.MaxFrameBytes);
    return out;
}

TnxHello nxDecodeHello(QByteArrayView payload)
{
    TnxWireReader r(payload);
    expectMagic(r, HelloMagic, "hello of this protocol");
    TnxHello h;
    h.MinVersion = r.u16();
    h.MaxVersion = r.u16();
    h.ExpectedServerName = r.str(1024);
    h.MaxFrameBytes = r.u32();
    expectEnd(r);
    return h;
}

QByteArray nxEncodeHelloReply(const TnxHelloReply& reply)
{
    QByteArray out = HelloMagic;
    TnxByteWriter w(out);
    w.u32(quint32(reply.Code));
    w.str(reply.Message);
    w.u16(reply.Version);
    w.str(reply.ServerName);
    w.u32(reply.MaxFrameBytes);
    return out;
}

TnxHelloReply nxDecodeHelloReply(QByteArrayView payload)
{
    TnxWireReader r(payload);
    // Hello and reply share one magic, so it does not tell them apart; the caller has to know from
    // the frame type which decoder to use.
    expectMagic(r, HelloMagic, "hello reply of this protocol");
    TnxHelloReply h;
    h.Code = int(r.u32());
    h.Message = r.str(4096);
    h.Version = r.u16();
    h.ServerName = r.str(1024);
    h.MaxFrameBytes = r.u32();
    expectEnd(r);
    return h;
}

// Builds only the payload, without a frame header: the id, the error code, then the text. The text
// says "at least", so bytes may be a count taken before the whole message was seen.
QByteArray nxMessageLimitReply(quint32 id, const char* what, qint64 bytes, qint64 limit)
{
    QByteArray reply;
    TnxByteWriter w(reply);
    w.u32(id);
    w.u32(quint32(DBIERR_FRAMETOOLARGE));
    w.str(QStringLiteral("the %1 of at least %2 bytes exceeds the message limit of %3 bytes")
              .arg(QLatin1String(what))
              .arg(bytes)
              .arg(limit));
    return reply;
}

QByteArray nxEncodeMessage(TnxHandle session, const TnxDataMessage& message)
{
    QByteArray out;
    TnxByteWriter w(out);
    w.u64(session);
    w.u32(message.dmMsg);
    w.u32(message.dmSessionID);
    w.u32(quint32(message.dmErrorCode));
    w.blob(message.dmData);
    return out;
}

TnxDataMessage nxDecodeMessage(QByteArrayView payload, TnxHandle& session)
{
    TnxWireReader r(payload);
    // Set before the other fields are read, so the caller's session has already changed if a later
    // field fails.
    session = r.u64();
    TnxDataMessage m;
    m.dmMsg = r.u32();
    m.dmSessionID = r.u32();
    m.dmErrorCode = int(r.u32());
    m.dmData = nxGet<QByteArray>(r);
    expectEnd(r);
    return m;
}

QByteArray nxDiscoveryQuery(quint16 version)
{
    QByteArray out = QueryMagic;
    TnxByteWriter(out).u16(version);
    return out;
}

bool nxIsDiscoveryQuery(QByteArrayView datagram, quint16* version)
{
    // A query is exactly 4 + 2 = 6 bytes. Checking the size first ensures that the version is
    // there to read; on false, *version is left untouched.
    if (datagram.size() != QueryMagic.size() + 2 || !datagram.startsWith(QueryMagic))
        return false;
    if (version)
        *version = TnxWireReader(datagram.sliced(QueryMagic.size())).u16();
    return true;
}

QByteArray nxDiscoveryAnswer(const QString& serverName, quint16 tcpPort, quint16 queryVersion)
{
    QByteArray out = AnswerMagic;
    TnxByteWriter w(out);
    // An asker below nxDiscoveryPortVersion gets nxWireVersion and no port; the others get the
    // port after the name.
    w.u16(queryVersion < nxDiscoveryPortVersion ? nxWireVersion : nxDiscoveryPortVersion);
    // Cuts at 255 UTF-16 units, not bytes.
    w.str(serverName.left(255));
    if (queryVersion >= nxDiscoveryPortVersion)
        w.u16(tcpPort);
    return out;
}

// Returns false instead of throwing when the datagram is no valid answer. serverName may already
// have been overwritten by then, so use the results only after true.
bool nxReadDiscoveryAnswer(QByteArrayView datagram, QString& serverName,
                           std::optional<quint16>& tcpPort)
{
    try {
        TnxWireReader r(datagram);
        expectMagic(r, AnswerMagic, "discovery answer");
        // The version is skipped: the bytes left after the name decide whether there is a port.
        // None leaves tcpPort empty, two are the port, and three fail in expectEnd with one byte
        // over.
        r.u16();
        serverName = r.str(1024);
        tcpPort.reset();
        if (r.remaining() > 0)
            tcpPort = r.u16();
        expectEnd(r);
        return true;
    } catch (const EnxDatabaseError&) {
        return false;
    }
}

} // namespace zeltor::nx
