// Turns the frames of one connection into whole messages (docs/nx-wire.md): a frame other than a
// piece is a message of its own; the pieces of a message (version 2) are assembled under their
// kind and id, in memory up to a threshold that holds for all of the connection's assemblies
// together and beyond it in an unnamed temporary file, up to the message limit. An assembly
// that passes the limit is refused: its further pieces are dropped as they come, and it is
// returned refused after its last piece.
// Non-blocking: it never reads a socket; the caller feeds it the frames it parsed (blocking
// reader or event loop alike). One thread at a time.
#pragma once

#include "platform/nx/remote/nx_wire_connection.h"
#include "platform/nx/remote/nx_wire_frame.h"

#include <map>

namespace zeltor::nx {

class TnxMessageAssembler
{
public:
    enum Result
    {
        NeedMore, // the frame was a piece of a message not yet complete
        Done,     // `message` holds the next whole message
        Failed    // a piece without pieces enabled, too many assemblies at once, or a
                  // temporary file that cannot be written; see error
    };

    // The most messages in pieces one connection assembles at once.
    static constexpr size_t MaxAssemblies = 256;

    void SetPiecesEnabled(bool on) { pieces_ = on; }
    bool PiecesEnabled() const { return pieces_; }
    void SetMaxMessageBytes(qint64 bytes) { maxMessageBytes_ = bytes; }
    qint64 MaxMessageBytes() const { return maxMessageBytes_; }
    void SetSpoolThreshold(qint64 bytes) { spoolThreshold_ = bytes; }

    // Takes one complete frame (its views are copied before this returns).
    Result Feed(const TnxFrameParse& frame, TnxWireMessage& message, QString* error);
    // The bytes of unfinished assemblies held in memory (not in their temporary files).
    qint64 BytesInMemory() const { return inMemory_; }
    // Drops every unfinished assembly.
    void Clear();

private:
    struct Assembly
    {
        TnxWireBody body;
        bool refused = false;
        qint64 bytes = 0;
    };
    static qint64 memoryOf(const Assembly& a) { return a.body.Spooled() ? 0 : a.body.Size(); }

    bool pieces_ = false;
    qint64 maxMessageBytes_ = nxDefaultMaxMessageBytes;
    qint64 spoolThreshold_ = TnxWireBody::DefaultSpoolThreshold;
    qint64 inMemory_ = 0;
    std::map<std::pair<quint8, quint32>, Assembly> assemblies_;
};

} // namespace zeltor::nx
