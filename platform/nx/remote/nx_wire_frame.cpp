#include "platform/nx/remote/nx_wire_frame.h"

#include <QtEndian>

namespace zeltor::nx {

TnxFrameParse nxParseFrame(QByteArrayView data, qint64 maxFrameBytes)
{
    TnxFrameParse r;
    if (data.size() < 4)
        return r;
    const quint32 length = qFromLittleEndian<quint32>(data.data());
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
    if (type < quint8(TnxFrameType::Hello) || type > quint8(TnxFrameType::Heartbeat)) {
        r.status = TnxFrameParse::Error;
        r.error = QStringLiteral("a frame of unknown type %1").arg(type);
        return r;
    }
    r.type = TnxFrameType(type);
    if (data.size() < r.frameSize)
        return r;
    r.status = TnxFrameParse::Complete;
    r.payload = data.sliced(nxFrameHeaderSize, r.frameSize - nxFrameHeaderSize);
    return r;
}

QByteArray nxFrameHeader(TnxFrameType type, qint64 payloadSize)
{
    QByteArray h(nxFrameHeaderSize, Qt::Uninitialized);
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

} // namespace zeltor::nx
