// Frames of the wire protocol (docs/nx-wire.md): a 32-bit little-endian length of what follows,
// one type byte, then the payload. The parser is a pure function over received bytes: it says
// whether they begin with a complete frame, need more bytes, or cannot be a frame (with the
// frame's declared size when it is known), so it is tested and fuzzed without sockets.
// Plain functions; safe from any thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace zeltor::nx {

enum class TnxFrameType : quint8
{
    Hello = 1,      // client -> server, first frame
    HelloReply = 2, // server -> client, answer to the hello
    Request = 3,    // client -> server: request id, operation, arguments
    Reply = 4,      // server -> client: request id, result, values
    Message = 5,    // server -> client: a message for one of the client's sessions
    Heartbeat = 6,  // server -> client: a request is still being worked on;
                    // client -> server: the client is alive (no payload)
    Piece = 7,      // either way (version 2): a part of a large Request, Reply or Message
};

constexpr qsizetype nxFrameHeaderSize = 5; // length word and type byte
constexpr qint64 nxDefaultMaxFrameBytes = 64 * 1024 * 1024;
// A piece's own header after the frame header: kind byte, flags byte, message id.
constexpr qsizetype nxPieceHeaderSize = 6;
constexpr quint8 nxPieceLast = 0x01;

struct TnxFrameParse
{
    enum Status
    {
        Complete,
        Incomplete,
        Error
    };
    Status status = Incomplete;
    // Whole frame in bytes (header included) when the length word has arrived, else 0.
    qint64 frameSize = 0;
    TnxFrameType type = TnxFrameType::Hello;
    QByteArrayView payload; // points into the parsed bytes (Complete only); for a piece, the
                            // message bytes after the piece header
    QString error;          // Error only
    // Piece frames only (Complete): the kind of message the piece belongs to (Request, Reply or
    // Message), its id and whether it is the message's last piece.
    TnxFrameType pieceKind = TnxFrameType::Request;
    quint32 pieceId = 0;
    bool pieceLast = false;
};

// Looks at the start of `data`. A frame larger than maxFrameBytes (header included), an empty
// frame, an unknown type, or a piece whose header is short, of another kind than Request,
// Reply or Message, or with unknown flags is an error.
TnxFrameParse nxParseFrame(QByteArrayView data, qint64 maxFrameBytes);

// The header of a frame of the given type whose payload has payloadSize bytes.
QByteArray nxFrameHeader(TnxFrameType type, qint64 payloadSize);
// A whole frame.
QByteArray nxEncodeFrame(TnxFrameType type, QByteArrayView payload);
// The frame header and piece header of a piece carrying `bytes` message bytes.
QByteArray nxPieceHeader(TnxFrameType kind, quint32 id, bool last, qint64 bytes);

} // namespace zeltor::nx
