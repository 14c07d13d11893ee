/*
 * Turns received bytes into frames and builds the headers of frames to send. The parser checks
 * each header field as soon as its bytes are there, so a bad frame is refused before its body
 * arrives; after an incomplete result the caller tries again from the same start with more bytes.
 * The builders write the same layout, the other two starting from nxFrameHeader. No state is kept
 * between calls.
 */
#include "platform/nx/remote/nx_wire_frame.h"

#include <QtEndian>

namespace zeltor::nx {

TnxFrameParse nxParseFrame(QByteArrayView data, qint64 maxFrameBytes)
{
    TnxFrameParse r;
    if (data.size() < 4)
        return r;
    const quint32 length = qFromLittleEndian<quint32>(data.data());
    // Widened before adding: a length of 0xFFFFFFFF gives 4294967299 here, where 32-bit arithmetic
    // would wrap to 3 and pass the limit check.
    r.frameSize = 4 + qint64(length);
    if (length == 0) {
        r.status = TnxFrameParse::Error;
        r.error = QStringLiteral("an empty frame");
        return r;
    }
    if (r.frameSize > maxFrameBytes) {
        r.status = TnxFrameParse::Error;
        r.error = QStringLiteral("a frame of %1 bytes exceeds the limit of %2 bytes")
                      .arg(r.frameSize)
                      .arg(maxFrameBytes);
        return r;
    }
    if (data.size() < nxFrameHeaderSize)
        return r;
    const quint8 type = quint8(data[4]);
    if (type < quint8(TnxFrameType::Hello) || type > quint8(TnxFrameType::Piece)) {
        r.status = TnxFrameParse::Error;
        r.error = QStringLiteral("a frame of unknown type %1").arg(type);
        return r;
    }
    r.type = TnxFrameType(type);
    qsizetype start = nxFrameHeaderSize;
    if (r.type == TnxFrameType::Piece) {
        // The smallest piece is 5 + 6 = 11 bytes, which carries no message bytes and is accepted.
        if (r.frameSize < nxFrameHeaderSize + nxPieceHeaderSize) {
            r.status = TnxFrameParse::Error;
            r.error =
                QStringLiteral("a piece of %1 bytes is shorter than its header").arg(r.frameSize);
            return r;
        }
        if (data.size() > nxFrameHeaderSize) {
            const quint8 kind = quint8(data[nxFrameHeaderSize]);
            if (kind != quint8(TnxFrameType::Request) && kind != quint8(TnxFrameType::Reply) &&
                kind != quint8(TnxFrameType::Message)) {
                r.status = TnxFrameParse::Error;
                r.error = QStringLiteral("a piece of a message of type %1").arg(kind);
                return r;
            }
            r.pieceKind = TnxFrameType(kind);
        }
        if (data.size() > nxFrameHeaderSize + 1) {
            const quint8 flags = quint8(data[nxFrameHeaderSize + 1]);
            // Any bit other than nxPieceLast is refused, so flags of 2 and 3 both fail.
            if (flags & ~nxPieceLast) {
                r.status = TnxFrameParse::Error;
                r.error = QStringLiteral("a piece with unknown flags %1").arg(flags);
                return r;
            }
            r.pieceLast = flags & nxPieceLast;
        }
        start += nxPieceHeaderSize;
    }
    // Still Incomplete, but frameSize is set, so the caller can tell how many bytes are needed.
    if (data.size() < r.frameSize)
        return r;
    r.status = TnxFrameParse::Complete;
    if (r.type == TnxFrameType::Piece)
        r.pieceId = qFromLittleEndian<quint32>(data.data() + nxFrameHeaderSize + 2);
    // Bytes of a following frame are left out: a request with length 10 has frameSize 14 and a
    // payload of 14 - 5 = 9 bytes.
    r.payload = data.sliced(start, r.frameSize - start);
    return r;
}

QByteArray nxFrameHeader(TnxFrameType type, qint64 payloadSize)
{
    QByteArray h(nxFrameHeaderSize, Qt::Uninitialized);
    // The length word counts the type byte too, so 9 payload bytes give 10.
    qToLittleEndian<quint32>(quint32(payloadSize + 1), h.data());
    h[4] = char(type);
    return h;
}

QByteArray nxEncodeFrame(TnxFrameType type, QByteArrayView payload)
{
    QByteArray f = nxFrameHeader(type, payload.size());
    f.append(payload);
    return f;
}

QByteArray nxPieceHeader(TnxFrameType kind, quint32 id, bool last, qint64 bytes)
{
    // To the frame header the piece header is payload: 100 message bytes give a length of 1 + 6 +
    // 100 = 107. Only the 11 header bytes are returned; the message bytes must follow them.
    QByteArray h = nxFrameHeader(TnxFrameType::Piece, nxPieceHeaderSize + bytes);
    h.resize(nxFrameHeaderSize + nxPieceHeaderSize);
    h[nxFrameHeaderSize] = char(kind);
    h[nxFrameHeaderSize + 1] = char(last ? nxPieceLast : 0);
    qToLittleEndian<quint32>(id, h.data() + nxFrameHeaderSize + 2);
    return h;
}

} // namespace zeltor::nx
