/*
 * Builds whole messages out of one connection's frames. Feed passes a non-piece frame on at once,
 * with id 0, and otherwise appends the piece to the assembly of its kind and id until the last one
 * arrives. The count of bytes in memory is shared by the assemblies, so one that crosses the
 * threshold moves to a file even when it is small itself.
 */
#include "platform/nx/remote/nx_message_assembler.h"

namespace zeltor::nx {

TnxMessageAssembler::Result TnxMessageAssembler::Feed(const TnxFrameParse& p,
                                                      TnxWireMessage& message, QString* error)
{
    if (p.type != TnxFrameType::Piece) {
        message.type = p.type;
        message.id = 0;
        message.refused = false;
        message.refusedBytes = 0;
        message.body = TnxWireBody(p.payload.toByteArray());
        return Done;
    }
    if (!pieces_) {
        if (error)
            *error = QStringLiteral("a piece from a peer of protocol version 1");
        return Failed;
    }
    const auto key = std::make_pair(quint8(p.pieceKind), p.pieceId);
    auto it = assemblies_.find(key);
    if (it == assemblies_.end()) {
        if (assemblies_.size() >= MaxAssemblies) {
            if (error)
                *error =
                    QStringLiteral("more than %1 messages in pieces at once").arg(MaxAssemblies);
            return Failed;
        }
        it = assemblies_.emplace(key, Assembly{TnxWireBody(spoolThreshold_)}).first;
    }
    Assembly& a = it->second;
    // Taken out first, so that inMemory_ counts just the other assemblies in the threshold test
    // below: with 60 held by others, 30 here and a piece of 20 against a threshold of 100, the sum
    // is 110 and this body is spooled.
    inMemory_ -= memoryOf(a);
    // Counted back whatever way this ends (a failure drops the assembly with the connection).
    struct Recount
    {
        TnxMessageAssembler& self;
        const Assembly& a;
        bool live = true;
        ~Recount()
        {
            if (live)
                self.inMemory_ += memoryOf(a);
        }
    } recount{*this, a};
    a.bytes += p.payload.size();
    if (!a.refused && a.bytes > maxMessageBytes_) {
        a.refused = true;
        a.body = TnxWireBody(spoolThreshold_); // drops what was kept
    }
    // The threshold holds for all assemblies together: many messages arriving at once in
    // pieces do not add up in memory.
    if (!a.refused && !a.body.Spooled() &&
        inMemory_ + a.body.Size() + p.payload.size() > spoolThreshold_ && !a.body.Spool(error))
        return Failed;
    if (!a.refused && !a.body.Append(p.payload, error))
        return Failed;
    if (!p.pieceLast)
        return NeedMore;
    // The body is moved out and the entry erased below, so the destructor of recount must not read
    // it again.
    recount.live = false;
    message.type = p.pieceKind;
    message.id = p.pieceId;
    message.refused = a.refused;
    message.refusedBytes = a.refused ? a.bytes : 0;
    message.body = std::move(a.body);
    assemblies_.erase(it);
    return Done;
}

void TnxMessageAssembler::Clear()
{
    assemblies_.clear();
    inMemory_ = 0;
}

} // namespace zeltor::nx
