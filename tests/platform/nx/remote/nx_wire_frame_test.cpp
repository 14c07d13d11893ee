// The frame parser and the message decoders, without sockets.
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_wire_frame.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <gtest/gtest.h>

namespace zeltor::nx {
namespace {

// Feeds byte arrays to the frame parser and the decoders and checks both what they accept and what
// they refuse. Good input comes from the encoders; bad input is cut, extended or overwritten from
// it, or built with le32, which writes a little-endian length word that need not match the bytes
// after it. The parser reports damage as a status with a text, while the message decoders throw
// and the discovery readers return false. No state is shared between the tests.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

TEST(NxWireFrame, ParsesCompleteIncompleteAndBadFrames)
{
    // Eight bytes: a length word of 4 (the type and three payload bytes), the type, then abc. The
    // length does not count its own four bytes.
    const QByteArray hello = nxEncodeFrame(TnxFrameType::Request, "abc");
    struct Case
    {
        const char* what;
        QByteArray bytes;
        TnxFrameParse::Status status;
        // The whole frame with its length word: 0 until the four length bytes are there, then 4
        // plus the length, even for a frame that is refused. For 0xFFFFFFFF that is 4294967299,
        // which needs 64 bits; in 32 bits the sum would wrap to 3 and pass the limit.
        qint64 frameSize;
    } cases[] = {
        {"nothing yet", {}, TnxFrameParse::Incomplete, 0},
        {"part of the length", hello.left(3), TnxFrameParse::Incomplete, 0},
        {"length without type", hello.left(4), TnxFrameParse::Incomplete, 8},
        {"half the payload", hello.left(6), TnxFrameParse::Incomplete, 8},
        {"whole frame", hello, TnxFrameParse::Complete, 8},
        {"frame and the next one's start", hello + hello.left(2), TnxFrameParse::Complete, 8},
        {"empty payload", nxEncodeFrame(TnxFrameType::Heartbeat, {}), TnxFrameParse::Complete, 5},
        {"zero length", le32(0) + "x", TnxFrameParse::Error, 4},
        {"unknown type 0", le32(1) + QByteArray(1, '\0'), TnxFrameParse::Error, 5},
        {"unknown type 8", le32(1) + QByteArray(1, '\10'), TnxFrameParse::Error, 5},
        {"at the limit", le32(1020) + QByteArray(1, '\3'), TnxFrameParse::Incomplete, 1024},
        {"one over the limit", le32(1021), TnxFrameParse::Error, 1025},
        {"huge length", le32(0xFFFFFFFF), TnxFrameParse::Error, 4 + qint64(0xFFFFFFFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit covers the length word too: a length of 1020 makes 1024 bytes and is accepted,
        // while 1021 makes 1025 and is refused from the length alone, before the type arrives.
        const TnxFrameParse p = nxParseFrame(c.bytes, 1024);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.frameSize, c.frameSize);
        if (p.status == TnxFrameParse::Error) {
            EXPECT_FALSE(p.error.isEmpty());
        }
    }
    const TnxFrameParse p = nxParseFrame(hello, 1024);
    EXPECT_EQ(p.type, TnxFrameType::Request);
    EXPECT_EQ(p.payload, "abc");
}

TEST(NxWireFrame, ParsesPieces)
{
    // The four bytes of the id differ, so a wrong byte order or offset would show.
    const QByteArray piece = nxPieceHeader(TnxFrameType::Reply, 0x01020304, true, 3) + "abc";
    const QByteArray empty = nxPieceHeader(TnxFrameType::Message, 9, false, 0);
    // Damages one byte of a valid piece and leaves its length right. Byte 4 is the frame type, 5
    // the kind of message the piece belongs to, and 6 the flags.
    auto withByte = [&piece](int at, char value) {
        QByteArray b = piece;
        b[at] = value;
        return b;
    };
    // Errors are found as early as the bytes allow: a kind that cannot come in pieces is refused
    // with six bytes present, and a length of 6 is too short for a piece header even though the
    // frame is not complete. Waiting for the rest would hold the connection for a frame that is
    // refused anyway.
    struct Case
    {
        const char* what;
        QByteArray bytes;
        TnxFrameParse::Status status;
    } cases[] = {
        {"header only", piece.left(5), TnxFrameParse::Incomplete},
        {"part of the piece header", piece.left(8), TnxFrameParse::Incomplete},
        {"without its last byte", piece.left(piece.size() - 1), TnxFrameParse::Incomplete},
        {"whole piece", piece, TnxFrameParse::Complete},
        {"piece and the next one's start", piece + piece.left(6), TnxFrameParse::Complete},
        {"no message bytes", empty, TnxFrameParse::Complete},
        {"shorter than its header", le32(6) + QByteArray("\7\4\1\0\0", 5), TnxFrameParse::Error},
        {"a piece of a hello", withByte(5, '\1'), TnxFrameParse::Error},
        {"a piece of a heartbeat", withByte(5, '\6'), TnxFrameParse::Error},
        {"a piece of a piece", withByte(5, '\7'), TnxFrameParse::Error},
        {"unknown flags", withByte(6, '\3'), TnxFrameParse::Error},
        {"bad kind before the rest arrived", withByte(5, '\2').left(6), TnxFrameParse::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TnxFrameParse p = nxParseFrame(c.bytes, 1024);
        EXPECT_EQ(p.status, c.status);
        if (p.status == TnxFrameParse::Error) {
            EXPECT_FALSE(p.error.isEmpty());
        }
    }
    const TnxFrameParse p = nxParseFrame(piece, 1024);
    EXPECT_EQ(p.type, TnxFrameType::Piece);
    EXPECT_EQ(p.pieceKind, TnxFrameType::Reply);
    EXPECT_EQ(p.pieceId, 0x01020304u);
    EXPECT_TRUE(p.pieceLast);
    EXPECT_EQ(p.payload, "abc");
    // The frame size includes the piece header although the payload does not, so a reader can skip
    // exactly to the next frame.
    EXPECT_EQ(p.frameSize, piece.size());
    const TnxFrameParse e = nxParseFrame(empty, 1024);
    EXPECT_EQ(e.pieceKind, TnxFrameType::Message);
    EXPECT_FALSE(e.pieceLast);
    EXPECT_TRUE(e.payload.isEmpty());
}

TEST(NxWireFrame, MessagesRoundTripAndRefuseDamage)
{
    TnxHello h;
    // Has letters outside Latin-1, so an encoding with one byte per character would not bring the
    // name back.
    h.ExpectedServerName = QStringLiteral("Žluťoučký");
    h.MaxFrameBytes = 1234;
    const TnxHello back = nxDecodeHello(nxEncodeHello(h));
    EXPECT_EQ(back.ExpectedServerName, h.ExpectedServerName);
    EXPECT_EQ(back.MaxFrameBytes, 1234u);

    TnxDataMessage m;
    m.dmMsg = 5359;
    m.dmSessionID = 7;
    m.dmData = "payload";
    TnxHandle session = 0;
    const TnxDataMessage mb = nxDecodeMessage(nxEncodeMessage(42, m), session);
    // The handle given to the encoder (42) travels apart from the message's own dmSessionID (7);
    // the two must not be mixed up.
    EXPECT_EQ(session, 42u);
    EXPECT_EQ(mb.dmMsg, 5359u);
    EXPECT_EQ(mb.dmData, "payload");

    QString name;
    std::optional<quint16> port;
    EXPECT_TRUE(
        nxReadDiscoveryAnswer(nxDiscoveryAnswer(QStringLiteral("Main"), 38293), name, port));
    EXPECT_EQ(name, QStringLiteral("Main"));
    EXPECT_EQ(port, std::optional<quint16>(38293));
    EXPECT_TRUE(nxIsDiscoveryQuery(nxDiscoveryQuery()));
    EXPECT_FALSE(nxIsDiscoveryQuery(QByteArray(nxDiscoveryQuery() + "x")));

    const QByteArray good = nxEncodeHello(h);
    // One byte missing, one too many, and a wrong start: a hello has to fill its payload exactly.
    for (const QByteArray& bad :
         QList<QByteArray>{good.left(good.size() - 1), good + "x", "XXXX" + good.mid(4)}) {
        try {
            nxDecodeHello(bad);
            ADD_FAILURE() << "a damaged hello was accepted";
        } catch (const EnxDatabaseError& e) {
            EXPECT_EQ(e.ErrorCode(), DBIERR_PROTOCOLERROR);
        }
    }
    // A list that claims more strings than its bytes can hold is refused before allocating.
    QByteArray list;
    // Claims 1073741824 strings with no byte after the count.
    TnxByteWriter(list).u32(0x40000000);
    TnxWireReader r(list);
    EXPECT_THROW(nxGet<QStringList>(r), EnxDatabaseError);
}

// The discovery answer carries the server's TCP port only to a query that asks for it (version 5
// and later); an older query gets, byte for byte, the answer older clients read, and an answer
// without the port reads back without one.
TEST(NxWireFrame, DiscoveryAnswerCarriesThePortOnlyToQueriesThatAskForIt)
{
    // The older answer written out by hand, so that a change in the encoder cannot change the
    // expectation with it: the mark, version 4 and the name.
    QByteArray oldAnswer = QByteArrayLiteral("ZNXA");
    TnxByteWriter w(oldAnswer);
    w.u16(4);
    w.str(QStringLiteral("Main"));

    const struct
    {
        quint16 queryVersion;
        // Version 9 stands for a later client, which must still be answered as version 5 is.
        std::optional<quint16> port;
    } cases[] = {{1, std::nullopt}, {4, std::nullopt}, {5, 38293}, {9, 38293}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queryVersion);
        quint16 version = 0;
        ASSERT_TRUE(nxIsDiscoveryQuery(nxDiscoveryQuery(c.queryVersion), &version));
        EXPECT_EQ(version, c.queryVersion);
        const QByteArray answer = nxDiscoveryAnswer(QStringLiteral("Main"), 38293, version);
        if (!c.port) {
            EXPECT_EQ(answer, oldAnswer);
        }
        QString name;
        // Set beforehand to a value no case expects, so the reader has to clear it when the answer
        // has no port.
        std::optional<quint16> port = 1;
        ASSERT_TRUE(nxReadDiscoveryAnswer(answer, name, port));
        EXPECT_EQ(name, QStringLiteral("Main"));
        EXPECT_EQ(port, c.port);
    }
    QString name;
    std::optional<quint16> port;
    // A port takes two bytes, so a tail of one or three is neither an answer without a port nor
    // one with it, and is refused.
    EXPECT_FALSE(nxReadDiscoveryAnswer(QByteArray(oldAnswer + "x"), name, port));
    EXPECT_FALSE(nxReadDiscoveryAnswer(QByteArray(oldAnswer + "xyz"), name, port));
}

} // namespace
} // namespace zeltor::nx
