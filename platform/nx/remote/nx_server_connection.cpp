/*
 * Serves client connections on epoll events: ready bytes become frames, frames become requests for
 * the workers, and results go back out as frames. onEvent leads to onReadable, which picks a TLS
 * or plain channel from the first bytes and feeds processInput; handleFrame settles the hello
 * first, then queues whole requests, which startNext posts one at a time per connection. finish
 * turns a worker's result into the reply that flush writes, in turns with server messages from the
 * outbox. The outbox and the worker flags have their own mutexes; the other connection state is
 * used without a lock. Many steps can end in close, so callers test c.fd again before going on.
 */
#include "platform/nx/remote/nx_server_connection.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_server_listener_impl.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_tls.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace zeltor::nx {

namespace {

// A frame larger than this is received only with its announced size granted from the budget.
constexpr qint64 SmallFrame = 64 * 1024;
// Requests of one connection received and not yet executed; beyond them it is not read.
constexpr int MaxPendingRequests = 16;
// Bytes one connection writes in one turn, so a large reply does not hold up the others.
constexpr qint64 WriteTurnBytes = 4 * 1024 * 1024;

} // namespace

// Accepts a server message for the client; takeOutbox later moves it to the connection's output. A
// message is dropped once the outbox is closed, or when it and its frame header exceed
// maxFrameBytes, where 0 means no limit.
void TnxServerOutbox::push(QByteArray payload)
{
    std::lock_guard l(m);
    if (closed || (maxFrameBytes > 0 && payload.size() + nxFrameHeaderSize > maxFrameBytes))
        return;
    // An empty queue takes a message of any size the frame limit allows. With maxQueuedBytes at
    // 100 and 80 bytes queued, a message of 20 is still taken and one of 30 sets overflow.
    // queuedBytes falls only when flush has written a message whole, so it also counts messages
    // already moved to c.out.
    if (queuedBytes > 0 && queuedBytes + payload.size() > maxQueuedBytes) {
        overflow = true; // the client does not read; the I/O thread ends the connection
    } else {
        queuedBytes += payload.size();
        messages.push_back(std::move(payload));
    }
    // Under the lock: once the connection is released (notify cleared) nothing is told.
    if (!signalled && notify) {
        // One notify covers every message queued until takeOutbox clears the flag, which it does
        // under the same lock as it empties the queue; the next push then notifies again, so no
        // message is left unseen.
        signalled = true;
        notify();
    }
}

// --- reading: bytes in, frames out of them ---------------------------------------------------

void TnxServerListener::Impl::onEvent(TnxServerConnection& c, quint32 events)
{
    // A read may need the socket writable before it can go on, and a write may need it readable,
    // so each direction also reacts to the other's event while its flag is set. A hang-up or error
    // goes through the read, which finds the cause.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || (c.readWantsWrite && (events & EPOLLOUT)))
        onReadable(c);
    if (c.fd >= 0 && ((events & EPOLLOUT) || (c.writeWantsRead && (events & EPOLLIN))))
        flush(c);
    if (c.fd >= 0 && (events & (EPOLLHUP | EPOLLERR)) && !(c.events & EPOLLIN))
        close(c, {}); // gone while not being read
}

void TnxServerListener::Impl::onReadable(TnxServerConnection& c)
{
    // c.events is the set asked of epoll, not the one just reported: a connection that
    // updateEvents stopped reading is left alone even if an event still arrives.
    if (c.inputEnded || !(c.events & EPOLLIN))
        return;
    // Small frames go on while the memory actually held is within the budget; a large one
    // only with its size granted (below).
    if (c.reservation == 0 && budget.Exhausted(c.budget)) {
        // The flag makes updateEvents drop EPOLLIN, so the unread bytes stay in the socket without
        // waking the loop again and again; the set is where resumePaused finds the connection.
        c.pausedBudget = true;
        paused.insert(&c);
        updateEvents(c);
        return;
    }
    if (!c.channel && !chooseChannel(c))
        return;
    // A TLS channel may hold decrypted bytes the socket no longer signals: read until it
    // would block, unless the connection stops being read meanwhile.
    for (int round = 0; round < 64 && c.fd >= 0 && (c.events & EPOLLIN) && !c.inputEnded; ++round) {
        c.readWantsWrite = false;
        const TnxIoResult r = c.channel->Read(scratch.data(), scratch.size());
        if (r.status == TnxIoResult::WouldBlock) {
            if (r.wantWrite) {
                c.readWantsWrite = true;
                updateEvents(c);
            }
            return;
        }
        if (r.status == TnxIoResult::Closed) {
            // The client may end its sending side and still wait for answers. The connection is
            // closed here only when nothing runs, waits or remains to be written; otherwise flush
            // closes it after the last answer.
            c.inputEnded = true;
            updateEvents(c);
            if (!c.executing && c.pending.empty() && !c.frameActive && c.out.empty() && !c.reply)
                close(c, {});
            return;
        }
        if (r.status == TnxIoResult::Error) {
            close(c, r.error);
            return;
        }
        // With no rest from earlier reads, frames are parsed straight from the shared scratch
        // buffer, and only an unfinished tail is copied to c.in.
        if (c.in.isEmpty()) {
            processInput(c, QByteArrayView(scratch.constData(), r.bytes));
        } else {
            c.in.append(scratch.constData(), r.bytes); // grows with the bytes that arrived
            processInput(c, c.in);
        }
        if (!c.channel || !c.channel->Secure())
            return; // level-triggered: the socket signals again while it holds bytes
    }
}

// Gathers up to nxSniffBytes in c.sniffed, over several calls if they come slowly, until TLS can
// be told from a plain hello. The bytes are taken off the socket, so they must be handed on: to
// the TLS channel, or into c.in. Returns false while undecided and when the connection was closed.
bool TnxServerListener::Impl::chooseChannel(TnxServerConnection& c)
{
    char first[nxSniffBytes];
    const ssize_t got = ::recv(c.fd, first, size_t(nxSniffBytes - c.sniffed.size()), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close(c, {});
        return false;
    }
    if (got < 0)
        return false;
    c.sniffed.append(first, got);
    const TnxSniff kind = nxSniffTls(c.sniffed);
    if (kind == TnxSniff::NeedMore)
        return false; // the bytes are kept; the hello time-out still runs
    if (kind == TnxSniff::Tls) {
        c.channel = nxTlsServerChannel(tls, c.fd, c.sniffed);
    } else {
        // Only noted here: hello() answers such a client with a code and a text, so it learns the
        // reason instead of seeing a bare disconnect.
        c.plainRefused = config.TlsOnly || nxTlsRequiredForRemote(true, c.fd);
        c.channel = std::make_unique<TnxPlainChannel>(c.fd);
        c.in = c.sniffed; // the start of the plain hello
    }
    c.sniffed = QByteArray();
    return true;
}

// Cuts whole frames out of the data, hands each to handleFrame and keeps the rest in c.in. The
// data may be a view of c.in itself, so that buffer must not be changed while the loop goes on.
void TnxServerListener::Impl::processInput(TnxServerConnection& c, QByteArrayView data)
{
    // handleFrame reaches startNext, which would otherwise parse the same buffer again from its
    // start; the flag keeps it from calling back in here.
    c.parsing = true;
    qsizetype used = 0;
    TnxFrameParse p;
    // Frames beyond the pending requests' limit wait in the buffer, parsed when requests drain.
    while (int(c.pending.size()) < MaxPendingRequests) {
        p = nxParseFrame(data.sliced(used), config.MaxFrameBytes);
        if (p.status == TnxFrameParse::Error) {
            c.parsing = false;
            close(c, p.error);
            return;
        }
        if (p.status == TnxFrameParse::Incomplete)
            break;
        used += qsizetype(p.frameSize);
        c.lastInMs = nxNowMs();
        // The grant was for the frame now complete. What is kept of it counts from here on through
        // the assembler or requestMemory.
        c.reservation = 0;
        // On false the connection is closed or, after a refused hello, takes no more input, so the
        // rest of the buffer no longer matters.
        if (!handleFrame(c, p) || c.fd < 0) {
            c.parsing = false;
            return;
        }
        // Reset so that, when the loop ends at the pending limit, the size test below does not
        // take the finished frame for one still to come.
        p = TnxFrameParse();
    }
    c.parsing = false;
    // Keeps the rest in a buffer of its size; a large frame's buffer goes with it.
    if (used > 0 || data.data() != c.in.constData())
        c.in = data.sliced(used).toByteArray();
    // An incomplete frame can already have announced its size. Up to 64 KiB it is received without
    // a grant; a frame of 1 MiB must have its whole size granted first, or reading stops until
    // resumePaused.
    if (p.frameSize > SmallFrame && c.reservation == 0 && !grant(c, p.frameSize)) {
        c.pausedBudget = true;
        paused.insert(&c);
    }
    recharge(c);
    updateEvents(c);
}

// --- the memory budget -----------------------------------------------------------------------

bool TnxServerListener::Impl::grant(TnxServerConnection& c, qint64 frameSize)
{
    if (!budget.MayGrant(c.budget, frameSize))
        return false; // waits until others' frames are done
    // The reservation reaches the budget through recharge, so a caller must run that after a
    // grant, before another connection asks for one.
    c.reservation = frameSize;
    return true;
}

// Reports what the connection really holds and what it is charged for, which includes the granted
// but not yet received part of a frame. With 10 KB of a granted 1000 KB frame in c.in, 200 KB of
// requests and an empty assembler, held is 210 KB and charge 1200 KB. A closed connection reports
// zeros.
void TnxServerListener::Impl::recharge(TnxServerConnection& c)
{
    const qint64 held =
        c.fd < 0 ? 0 : c.in.capacity() + c.assembler.BytesInMemory() + c.requestMemory;
    const qint64 charge =
        c.fd < 0 ? 0 : qMax(held, c.reservation + c.assembler.BytesInMemory() + c.requestMemory);
    const qint64 reservation = c.fd < 0 ? 0 : c.reservation;
    if (budget.Update(c.budget, held, charge, reservation) && !paused.empty())
        resumePaused();
}

void TnxServerListener::Impl::resumePaused()
{
    // Works on a copy because recharge below can lead back here and change the set. A connection
    // whose grant is refused again goes back into the set and keeps waiting.
    std::vector<TnxServerConnection*> all(paused.begin(), paused.end());
    paused.clear();
    for (TnxServerConnection* c : all) {
        if (c->fd < 0 || !c->pausedBudget)
            continue;
        // The size is read anew from the buffered start of the frame; a connection not waiting for
        // a large frame goes on without a grant.
        const qint64 frame = nxParseFrame(c->in, config.MaxFrameBytes).frameSize;
        if (frame > SmallFrame && c->reservation == 0 && !grant(*c, frame)) {
            paused.insert(c);
            continue;
        }
        c->pausedBudget = false;
        recharge(*c);
        updateEvents(*c);
    }
}

// --- frames in: the hello, requests to the workers, their results ----------------------------

bool TnxServerListener::Impl::handleFrame(TnxServerConnection& c, const TnxFrameParse& p)
{
    // Nothing but a hello is taken first, since hello() sets the version, the limits and whether
    // the assembler accepts pieces.
    if (!c.helloDone)
        return hello(c, p);
    if (p.type == TnxFrameType::Heartbeat)
        return true; // the client is alive
    TnxWireMessage message;
    QString why;
    switch (c.assembler.Feed(p, message, &why)) {
    case TnxMessageAssembler::NeedMore:
        return true;
    case TnxMessageAssembler::Failed:
        close(c, why);
        return false;
    case TnxMessageAssembler::Done:
        break;
    }
    // A message the assembler refused passes without the size test: it is never run, and startNext
    // answers it with the limit error.
    if (message.type != TnxFrameType::Request || (!message.refused && message.body.Size() < 6)) {
        close(c, QStringLiteral("an unexpected frame of type %1").arg(int(message.type)));
        return false;
    }
    // Spooled bodies are left out because they do not sit in memory. The sum is not lowered when a
    // request moves to a worker, so its bytes stay charged until finish counts anew.
    if (!message.body.Spooled())
        c.requestMemory += message.body.Size();
    c.pending.push_back(std::move(message));
    busy.insert(&c);
    // The heartbeat clock starts when an idle connection gets work; a request that joins others
    // leaves it running.
    if (!c.executing && c.pending.size() == 1)
        c.lastBeatMs = nxNowMs();
    startNext(c);
    return c.fd >= 0;
}

// Settles version and limits from the first frame. A refusal for version, plain connection or
// server name still goes out as a HelloReply with its code before the connection ends; a wrong
// frame type or an undecodable hello closes at once without an answer.
bool TnxServerListener::Impl::hello(TnxServerConnection& c, const TnxFrameParse& p)
{
    if (p.type != TnxFrameType::Hello) {
        close(c, QStringLiteral("no hello"));
        return false;
    }
    TnxHelloReply reply;
    reply.ServerName = config.ServerName;
    reply.MaxFrameBytes = quint32(qMin<qint64>(config.MaxFrameBytes, 0xFFFFFFFF));
    qint64 clientMax = 0;
    try {
        const TnxHello h = nxDecodeHello(p.payload.toByteArray());
        clientMax = h.MaxFrameBytes;
        // The highest version both ends speak. If the client speaks 2 to 5 and the server's own
        // limit comes to 4, the result is 4; a client whose minimum is 5 is refused, since 4 is
        // below it.
        reply.Version = qMin(h.MaxVersion, qMin(config.MaxVersion, nxWireVersion));
        if (reply.Version < qMax(h.MinVersion, nxWireMinVersion)) {
            reply.Code = DBIERR_PROTOCOLERROR;
            reply.Message = QStringLiteral("no common protocol version (the client speaks %1 to "
                                           "%2, the server %3 to %4)")
                                .arg(h.MinVersion)
                                .arg(h.MaxVersion)
                                .arg(nxWireMinVersion)
                                .arg(nxWireVersion);
        } else if (c.plainRefused) {
            reply.Code = DBIERR_NOSERVERCONNECTION;
            reply.Message = config.TlsOnly
                                ? QStringLiteral("this server takes TLS connections only")
                                : QStringLiteral("this server takes TLS connections only, except "
                                                 "from its own machine");
        } else if (!h.ExpectedServerName.isEmpty() &&
                   h.ExpectedServerName.compare(config.ServerName, Qt::CaseInsensitive) != 0) {
            reply.Code = DBIERR_SERVERNAMEMISMATCH;
            reply.Message =
                QStringLiteral("server name mismatch: this server is \"%1\", not \"%2\"")
                    .arg(config.ServerName, h.ExpectedServerName);
        }
    } catch (const EnxDatabaseError& e) {
        close(c, e.message());
        return false;
    }
    c.helloDone = true;
    auto m = std::make_unique<TnxServerOutMessage>();
    m->kind = TnxFrameType::HelloReply;
    m->head = nxEncodeHelloReply(reply);
    c.out.push_back(std::move(m));
    if (reply.Code != 0) {
        log(QStringLiteral("%1: %2; connection closed").arg(c.who, reply.Message));
        // Together these stop reading and let flush close the connection once the refusal is
        // written, not before.
        c.closeAfterFlush = true;
        c.inputEnded = true;
        flush(c);
        return false;
    }
    c.dispatcher->SetVersion(reply.Version);
    const qint64 frameLimit =
        qMin(config.MaxFrameBytes, clientMax > 0 ? clientMax : config.MaxFrameBytes);
    if (reply.Version >= nxWirePiecesVersion) {
        // A client limit of 65536 gives 16384 less the two headers, then held between 4096 and
        // nxPieceBytes. For older versions pieceBytes stays unset, and a pieceBytes of 0 means
        // that messages go out whole.
        const qint64 quarter = (clientMax > 0 ? clientMax : config.MaxFrameBytes) / 4;
        c.pieceBytes =
            qBound<qint64>(4096, quarter - nxFrameHeaderSize - nxPieceHeaderSize, nxPieceBytes);
        c.assembler.SetPiecesEnabled(true);
    }
    // With pieces a reply may be as large as a whole message; without them it must fit one frame
    // that both ends accept. finish applies this limit to replies and push to server messages,
    // hence the copy in the outbox.
    c.replyLimit = c.pieceBytes > 0 ? config.MaxMessageBytes : frameLimit;
    {
        std::lock_guard l(c.outbox->m);
        c.outbox->maxFrameBytes = c.replyLimit;
    }
    flush(c);
    return c.fd >= 0;
}

// Runs a connection's requests strictly one after another: the next is posted only when the
// previous one has finished and its reply is fully written. It is therefore called after a new
// request, after finish and from flush when a reply has gone out.
void TnxServerListener::Impl::startNext(TnxServerConnection& c)
{
    // These bytes already left the socket, so no read event would bring them up again; they are
    // parsed as soon as there is room below the pending limit.
    if (!c.parsing && !c.closeAfterFlush && !c.in.isEmpty() &&
        int(c.pending.size()) < MaxPendingRequests) {
        processInput(c, c.in); // frames that waited in the buffer
        if (c.fd < 0)
            return;
    }
    while (c.fd >= 0 && !c.executing && !c.reply && !c.pending.empty() && !c.closeAfterFlush) {
        TnxWireMessage& front = c.pending.front();
        if (front.refused) {
            // The pieces were read and dropped; the client learns why and goes on.
            QByteArray reply = nxMessageLimitReply(front.id, "request", front.refusedBytes,
                                                   config.MaxMessageBytes);
            // Copied because pop_front destroys the message that front refers to. queueReply then
            // writes at once and may close the connection, which the loop condition checks.
            const quint32 id = front.id;
            c.pending.pop_front();
            queueReply(c, id, std::move(reply));
            continue;
        }
        if (logins.MustWait(front, c.peerKey, c.loginNotBefore))
            break; // a login waits out its address's delay, holding no worker
        TnxServerJob job{nullptr, std::move(front), false};
        c.pending.pop_front();
        {
            // Set before the job is posted and under the lock that close takes, so close sees the
            // worker's claim and does not post a release job beside it.
            std::lock_guard l(c.jobM);
            c.workerBusy = true;
        }
        c.executing = true;
        // The job shares ownership with the connections map, so the object outlives its map entry
        // if close runs while the worker is busy.
        job.c = connections.at(c.key);
        workers.Post(std::move(job));
    }
    if (!c.executing && c.pending.empty())
        busy.erase(&c);
    updateEvents(c);
}

void TnxServerListener::Impl::finish(TnxServerConnection& c, TnxServerExecution& r)
{
    c.executing = false;
    // Counted anew from what still waits, which takes out the finished request's bytes; the
    // recharge after it may let paused connections read again.
    c.requestMemory = 0;
    for (const TnxWireMessage& m : c.pending)
        c.requestMemory += m.body.Spooled() ? 0 : m.body.Size();
    recharge(c);
    if (r.loggedIn)
        c.loggedIn = true;
    if (!r.failure.isNull()) {
        close(c, r.failure);
        return;
    }
    // An answer too large for the client becomes an error reply: the first 4 bytes of the head
    // stay, and the code and text follow them. deviceBytes must go with the device, since
    // queueReply passes it on as the size to send.
    if (r.head.size() + r.deviceBytes + r.tail.size() + nxFrameHeaderSize > c.replyLimit) {
        r.device.reset();
        r.deviceBytes = 0;
        r.tail.clear();
        r.head.truncate(4);
        TnxByteWriter w(r.head);
        w.u32(quint32(DBIERR_FRAMETOOLARGE));
        w.str(c.pieceBytes > 0 ? QStringLiteral("the answer exceeds the message limit of %1 bytes")
                                     .arg(c.replyLimit)
                               : QStringLiteral("the answer exceeds the frame limit of %1 bytes")
                                     .arg(c.replyLimit));
    }
    queueReply(c, r.id, std::move(r.head), std::move(r.tail), std::move(r.device), r.deviceBytes);
    if (r.fatal && c.fd >= 0) {
        log(QStringLiteral("%1: a malformed request; connection closed").arg(c.who));
        // The reply queued above still goes out; flush closes the connection when nothing is left
        // to write.
        c.closeAfterFlush = true;
        c.inputEnded = true;
        c.pending.clear();
        flush(c);
        return;
    }
    if (c.fd >= 0)
        startNext(c);
}

// --- writing: replies, server messages and heartbeats framed ---------------------------------

void TnxServerListener::Impl::queueReply(TnxServerConnection& c, quint32 id, QByteArray head,
                                         QByteArray tail, std::unique_ptr<QIODevice> device,
                                         qint64 deviceBytes)
{
    auto m = std::make_unique<TnxServerOutMessage>();
    m->kind = TnxFrameType::Reply;
    m->id = id;
    m->head = std::move(head);
    m->tail = std::move(tail);
    m->device = std::move(device);
    m->deviceBytes = deviceBytes;
    m->isReply = true;
    // There is a single slot for a reply. It is free here because startNext neither posts nor
    // refuses a request while a reply is unsent.
    c.reply = std::move(m);
    flush(c);
}

// The queue is swapped out under the lock and turned into messages outside it, so threads in push
// are held up only briefly.
void TnxServerListener::Impl::takeOutbox(TnxServerConnection& c)
{
    std::deque<QByteArray> messages;
    bool overflow;
    {
        std::lock_guard l(c.outbox->m);
        messages.swap(c.outbox->messages);
        overflow = c.outbox->overflow;
        c.outbox->signalled = false;
    }
    if (overflow) {
        close(c, QStringLiteral("the client does not take its messages"));
        return;
    }
    for (QByteArray& payload : messages) {
        auto m = std::make_unique<TnxServerOutMessage>();
        m->kind = TnxFrameType::Message;
        m->id = ++c.messageId;
        // Noted before the payload is moved away; flush subtracts this same number from
        // queuedBytes once the message is written.
        m->outboxBytes = payload.size();
        m->head = std::move(payload);
        c.out.push_back(std::move(m));
    }
    flush(c);
}

// Makes the next frame to write: a due heartbeat, else the next frame of a message. The reply
// in flight and the server messages take turns frame by frame, so a large reply does not hold
// up the messages; messages keep their order among themselves.
bool TnxServerListener::Impl::nextOutFrame(TnxServerConnection& c)
{
    c.frameSent = 0;
    c.frameStorage.clear();
    if (c.heartbeatDue) {
        c.heartbeatDue = false;
        // A heartbeat belongs to no message. With current cleared, flush does not take the end of
        // this frame for the end of a reply or server message.
        c.current = nullptr;
        c.frameHeader = nxFrameHeader(TnxFrameType::Heartbeat, 0);
        c.frameBody = {};
        c.frameActive = true;
        return true;
    }
    if (c.out.empty() && !c.reply)
        return false;
    // The turn matters only while both kinds wait. A reply of three pieces and two one-frame
    // messages go out as reply, message, reply, message, reply when the reply has the first turn.
    c.replyTurn = !c.replyTurn;
    TnxServerOutMessage& m = c.out.empty() || (c.reply && c.replyTurn) ? *c.reply : *c.out.front();
    c.current = &m;
    const qint64 total = m.total();
    // A device may give fewer bytes than asked for, so it is read until n are there. An end or
    // error before that closes the connection, because the announced size can no longer be met.
    auto readDevice = [&c, &m](qint64 n) {
        c.frameStorage.resize(n);
        qint64 got = 0;
        while (got < n) {
            const qint64 r = m.device->read(c.frameStorage.data() + got, n - got);
            if (r <= 0)
                return false;
            got += r;
        }
        return true;
    };
    // The hello reply goes whole, since the client learns only from it which version, and so
    // whether pieces, are in use.
    const bool pieces = c.pieceBytes > 0 && m.kind != TnxFrameType::HelloReply &&
                        total + nxFrameHeaderSize > c.pieceBytes;
    if (!pieces) {
        if (m.tail.isEmpty() && !m.device) {
            c.frameBody = m.head;
        } else {
            c.frameStorage = m.head + m.tail;
            if (m.device) {
                // readDevice overwrites frameStorage from its start, so head and tail are set
                // aside and put in front afterwards; the device's bytes come last in the message.
                QByteArray own = std::move(c.frameStorage);
                if (!readDevice(m.deviceBytes)) {
                    close(c, QStringLiteral("a local file gave fewer bytes than announced"));
                    return false;
                }
                c.frameStorage.prepend(own);
            }
            c.frameBody = c.frameStorage;
        }
        c.frameHeader = nxFrameHeader(m.kind, total);
        m.done = total;
        m.framed = true;
    } else {
        // Each part is cut into pieces of its own; the last piece of the last part says so.
        const qint64 h = m.head.size(), t = m.tail.size();
        // With pieceBytes 4096, a head of 10 bytes, no tail and a device of 10000, the pieces are
        // 10, 4096, 4096 and 1808 bytes, and done reaches the total of 10010 with the fourth,
        // which is marked as last. Head and tail pieces are views, so the message must stay
        // unchanged until the frame is written.
        qint64 n;
        if (m.done < h) {
            n = qMin(c.pieceBytes, h - m.done);
            c.frameBody = QByteArrayView(m.head).sliced(m.done, n);
        } else if (m.done < h + t) {
            n = qMin(c.pieceBytes, h + t - m.done);
            c.frameBody = QByteArrayView(m.tail).sliced(m.done - h, n);
        } else {
            n = qMin(c.pieceBytes, total - m.done);
            if (!readDevice(n)) {
                close(c, QStringLiteral("a local file gave fewer bytes than announced"));
                return false;
            }
            c.frameBody = c.frameStorage;
        }
        m.done += n;
        c.frameHeader = nxPieceHeader(m.kind, m.id, m.done == total, n);
        m.framed = m.done == total;
    }
    c.frameActive = true;
    return true;
}

// Writes until the socket would block, nothing is left or the turn's share is used. Progress
// within a frame is kept in the connection, so the next call goes on in the middle of it.
void TnxServerListener::Impl::flush(TnxServerConnection& c)
{
    if (c.fd < 0)
        return;
    qint64 written = 0;
    for (;;) {
        if (!c.frameActive) {
            // A message is done when its last frame went out.
            if (c.current && c.current->framed) {
                std::unique_ptr<TnxServerOutMessage> m;
                if (c.current == c.reply.get()) {
                    // Moved out so that c.reply is empty when startNext runs below; otherwise the
                    // next request would not be posted.
                    m = std::move(c.reply);
                } else {
                    m = std::move(c.out.front()); // messages go out in order
                    c.out.pop_front();
                }
                c.current = nullptr;
                if (m->outboxBytes > 0) {
                    std::lock_guard l(c.outbox->m);
                    c.outbox->queuedBytes -= m->outboxBytes;
                }
                if (m->isReply) {
                    // This can come back into flush through queueReply, and can close the
                    // connection. The state of the frame lives in c, so this loop simply goes on
                    // from wherever the inner call stopped.
                    startNext(c);
                    if (c.fd < 0)
                        return;
                }
                continue;
            }
            // The share is tested between frames, so a frame once begun may run past it. What
            // remains keeps EPOLLOUT asked for, and the next event continues the writing.
            if (written >= WriteTurnBytes || !nextOutFrame(c))
                break;
        }
        const qsizetype hs = c.frameHeader.size(), total = hs + c.frameBody.size();
        QByteArrayView parts[2];
        int count = 0;
        if (c.frameSent < hs)
            parts[count++] = QByteArrayView(c.frameHeader).sliced(c.frameSent);
        // With a header of 12 bytes and a body of 100, frameSent 5 gives the header's last 7 bytes
        // and the whole body; frameSent 50 gives only the body from offset 38.
        const qsizetype bodyOffset = qMax<qsizetype>(0, c.frameSent - hs);
        if (c.frameBody.size() > bodyOffset)
            parts[count++] = c.frameBody.sliced(bodyOffset);
        qint64 sent = 0;
        if (count > 0) {
            c.writeWantsRead = false;
            const TnxIoResult r = c.channel->Write(parts, count);
            if (r.status == TnxIoResult::WouldBlock) {
                // A write held up by a needed read makes updateEvents ask for EPOLLIN even if
                // requests are not being read at the moment.
                c.writeWantsRead = r.wantRead;
                break;
            }
            if (r.status != TnxIoResult::Ok) {
                close(c, r.status == TnxIoResult::Error ? r.error : QString());
                return;
            }
            sent = r.bytes;
        }
        c.frameSent += sent;
        written += sent;
        c.lastOutMs = nxNowMs();
        if (c.frameSent == total) {
            c.frameActive = false;
            c.frameStorage.clear();
            c.frameBody = {};
        }
    }
    if (!c.frameActive && c.out.empty() && !c.reply && c.closeAfterFlush) {
        close(c, {});
        return;
    }
    // The other half of the test in onReadable: the client had ended its sending side, and its
    // last answer is now out.
    if (!c.frameActive && c.out.empty() && !c.reply && c.inputEnded && !c.executing &&
        c.pending.empty()) {
        close(c, {});
        return;
    }
    updateEvents(c);
}

// Derives what to ask of epoll from the connection's state alone, so it must run after a change to
// that state. Reading resumes this way when pending requests drain or the budget frees up.
void TnxServerListener::Impl::updateEvents(TnxServerConnection& c)
{
    if (c.fd < 0)
        return;
    const bool writing = c.frameActive || !c.out.empty() || c.reply || c.heartbeatDue;
    if (writing && !(c.events & EPOLLOUT))
        c.lastOutMs = nxNowMs(); // the write time-out counts from here
    const bool reading = !c.inputEnded && !c.pausedBudget && !c.closeAfterFlush &&
                         int(c.pending.size()) < MaxPendingRequests;
    const quint32 events = (reading || c.writeWantsRead ? quint32(EPOLLIN) : 0u) |
                           (writing || c.readWantsWrite ? quint32(EPOLLOUT) : 0u);
    if (events == c.events)
        return;
    epoll_event ev{};
    ev.events = events;
    // Events carry the key into connections, not a pointer, which could dangle once close has
    // dropped the connection.
    ev.data.u64 = c.key;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
}

// --- closing ---------------------------------------------------------------------------------

void TnxServerListener::Impl::close(TnxServerConnection& c, const QString& reason)
{
    // A second close does nothing, so nested steps may close without asking whether another one
    // already did.
    if (c.fd < 0)
        return;
    if (!reason.isEmpty())
        log(QStringLiteral("%1: %2; connection closed").arg(c.who, reason));
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.channel) {
        c.channel->Shutdown();
        c.channel.reset(); // closes the descriptor
        c.fd = -1;
    } else {
        ::shutdown(c.fd, SHUT_RDWR);
        nxCloseFd(c.fd);
    }
    if (!c.peerKey.isEmpty()) {
        auto it = perPeer.find(c.peerKey);
        if (it != perPeer.end() && --it->second <= 0)
            perPeer.erase(it);
    }
    {
        std::lock_guard l(c.outbox->m);
        // From here on push drops its messages; threads that still hold the outbox may go on
        // calling it.
        c.outbox->closed = true;
        c.outbox->messages.clear();
    }
    c.pending.clear();
    c.out.clear();
    c.reply.reset();
    // current pointed into out or reply, both just emptied.
    c.current = nullptr;
    c.frameActive = false;
    c.in = QByteArray();
    c.assembler.Clear();
    c.reservation = 0;
    busy.erase(&c);
    paused.erase(&c);
    c.requestMemory = 0;
    // Keeps the object alive while its map entry goes, since c is still used below and the map may
    // have held the last reference.
    TnxServerConnectionPtr self = connections.at(c.key);
    connections.erase(c.key);
    // Runs after the buffers are emptied and the connection has left paused, so the memory goes
    // back to the budget and others may resume, but not this one.
    recharge(c);
    bool releaseNow;
    {
        std::lock_guard l(c.jobM);
        // Set under the same lock as workerBusy is read, so a release job is posted from here only
        // when no worker has the connection.
        c.ended = true;
        releaseNow = !c.workerBusy;
    }
    if (releaseNow) {
        // Released on a worker: freeing tasks and sessions may wait.
        TnxServerJob job;
        job.c = self;
        job.release = true;
        workers.Post(std::move(job));
    }
}

} // namespace zeltor::nx
