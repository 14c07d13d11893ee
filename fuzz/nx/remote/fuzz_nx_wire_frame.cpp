// Feeds arbitrary bytes to the frame parser as a stream (the first byte picks the size limit
// and how the rest is cut into arrivals), then decodes every complete frame's payload the way
// the two ends do. The parser must never read or point outside its input, must say the same
// thing however the bytes arrive, and decoders must accept or refuse with EnxDatabaseError.
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_wire_frame.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <cstdint>
#include <cstdlib>

using namespace zeltor::nx;

namespace {

void decode(const TnxFrameParse& p)
{
    try {
        switch (p.type) {
        case TnxFrameType::Hello:
            nxDecodeHello(p.payload);
            break;
        case TnxFrameType::HelloReply:
            nxDecodeHelloReply(p.payload);
            break;
        case TnxFrameType::Message: {
            TnxHandle session;
            nxDecodeMessage(p.payload, session);
            break;
        }
        case TnxFrameType::Request:
        case TnxFrameType::Reply: {
            TnxWireReader r(p.payload);
            r.u32();
            r.u16();
            nxGet<QStringList>(r);
            nxGet<TnxTaskStatus>(r);
            nxGet<QByteArray>(r);
            nxGet<bool>(r);
            break;
        }
        case TnxFrameType::Heartbeat:
        case TnxFrameType::Piece: // message bytes, decoded once assembled
            break;
        }
    } catch (const EnxDatabaseError&) {
    }
    QString name;
    std::optional<quint16> port;
    nxReadDiscoveryAnswer(p.payload, name, port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const qint64 limit = 16 + (data[0] & 0x0f) * 4096;
    const QByteArray all(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    // Bytes arrive in steps; whatever has arrived is parsed, complete frames are consumed.
    qsizetype start = 0;
    const qsizetype step = 1 + (data[0] >> 4) * 7;
    for (qsizetype arrived = 0; arrived < all.size();) {
        arrived = qMin(all.size(), arrived + step);
        for (;;) {
            const QByteArrayView view = QByteArrayView(all).sliced(start, arrived - start);
            const TnxFrameParse p = nxParseFrame(view, limit);
            const TnxFrameParse whole = nxParseFrame(QByteArrayView(all).sliced(start), limit);
            if (p.status == TnxFrameParse::Error) {
                if (whole.status != TnxFrameParse::Error || whole.frameSize != p.frameSize)
                    std::abort();
                return 0;
            }
            if (p.status == TnxFrameParse::Incomplete)
                break;
            const qsizetype header =
                nxFrameHeaderSize + (p.type == TnxFrameType::Piece ? nxPieceHeaderSize : 0);
            if (p.frameSize > limit || p.frameSize > view.size() ||
                p.payload.data() != view.data() + header ||
                p.payload.size() != p.frameSize - header ||
                whole.status != TnxFrameParse::Complete || whole.frameSize != p.frameSize)
                std::abort();
            decode(p);
            start += qsizetype(p.frameSize);
        }
    }
    return 0;
}
