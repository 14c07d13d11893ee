/*
 * Forwards engine calls as requests over one connection and turns the replies back into values or
 * errors. A Call takes the current connection, collects the arguments, registers a numbered slot
 * and sends; the connection's reader thread matches replies to slots by that number, hands pushed
 * messages to the session's sink and wakes the waiters. Several threads can thus have requests
 * under way at once. A lost connection is marked dead with a reason that waiting and later calls
 * raise. Only Open and SessionOpen connect anew. The engine's lock is held during a connect, so
 * interrupting works through a second lock.
 */
#include "platform/nx/remote/nx_remote_server_engine.h"

#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_socket.h"
#include "platform/nx/remote/nx_transport.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <QtEndian>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <zlib.h>

namespace zeltor::nx {

namespace {

// Client handles carry the connection's generation in their top 16 bits, so a handle of a lost
// connection is never taken for one of a later connection (whose server may have restarted
// and be handing out the same numbers again).
constexpr int GenerationShift = 48;
// The low 48 bits are the server's own number: server handle 5 on a connection of generation 2 is
// 0x0002000000000005 for the client.
constexpr quint64 ServerHandleMask = (quint64(1) << GenerationShift) - 1;

// The slot of one request under way, shared by the waiting call and the reader thread. Both touch
// it under Connection::m as long as it stands in the pending map; once the call has taken it out,
// the reader can no longer reach it.
struct Pending
{
    bool done = false;
    TnxWireBody body; // the reply as it arrived (in memory, or spooled when large)
};

// One connection with its reader thread. The fields down to target and serverName are set before
// the reader starts and not changed afterwards, so they are read without a lock; those below the
// mutex are read and written under it. Calls hold it by shared_ptr, so it outlives its replacement
// in the engine until the last of them ends.
struct Connection
{
    std::unique_ptr<TnxWireConnection> wire;
    quint16 generation = 0;
    quint16 version = 0; // the protocol version the server chose
    QString target, serverName;
    std::thread reader;

    std::mutex m;
    std::condition_variable cv;
    // Goes from false to true once and never back; a new connection is a new object.
    bool dead = false;
    int deadCode = 0;
    QString deadReason;
    qint64 lastActivity = 0;
    // Numbers the requests of this connection; the reply brings the number back in its first 4
    // bytes.
    quint32 nextId = 1;
    std::map<quint32, std::shared_ptr<Pending>> pending;
    std::map<TnxHandle, TnxSessionMessageSink> sinks; // by server session handle
    std::map<TnxHandle, int> cursorTimeouts;          // by server cursor handle

    ~Connection()
    {
        // The shutdown comes first because the reader may be blocked in ReadMessage, and the join
        // would then wait for a frame that may never come. The join also keeps the reader's plain
        // pointer to this object valid. The last reference must not be dropped on the reader
        // thread, since a thread cannot join itself.
        wire->Shutdown();
        if (reader.joinable())
            reader.join();
    }

    // Ends the connection for everyone. The first caller's code and reason stay: when a timeout
    // closes the wire and the reader then sees the loss, the timeout's text remains. Takes m,
    // which is not recursive, so the caller must not hold it.
    void kill(int code, const QString& reason)
    {
        {
            std::lock_guard l(m);
            if (!dead) {
                dead = true;
                deadCode = code;
                deadReason = reason;
            }
            // Waiters with requests under way wake, see dead and raise the reason instead of
            // waiting for their timeout.
            cv.notify_all();
        }
        wire->Shutdown();
    }

    void readLoop();
};

// Runs on the reader thread until the connection fails or a frame breaks the protocol; each way
// out goes through kill, so no waiter is left behind without a reason.
void Connection::readLoop()
{
    for (;;) {
        TnxWireMessage frame;
        QString why;
        // No request's time limit is kept here: RunBody watches the clock, and its kill shuts the
        // wire down, which ends this read.
        const auto status = wire->ReadMessage(-1, frame, &why);
        if (status != TnxWireConnection::Ok) {
            kill(status == TnxWireConnection::Error ? DBIERR_PROTOCOLERROR : DBIERR_CONNECTIONLOST,
                 status == TnxWireConnection::Error
                     ? QStringLiteral("%1: %2").arg(target, why)
                     : QStringLiteral("the connection to %1 was lost").arg(target));
            return;
        }
        if (frame.refused && frame.type == TnxFrameType::Reply) {
            // Its pieces were dropped; the call fails, the connection goes on.
            frame.body = TnxWireBody(nxMessageLimitReply(frame.id, "answer", frame.refusedBytes,
                                                         wire->MaxMessageBytes()));
        }
        // Held from here through the handling of the frame. The branches that call kill unlock
        // first, because kill takes the same mutex.
        std::unique_lock l(m);
        lastActivity = nxNowMs();
        switch (frame.type) {
        case TnxFrameType::Reply: {
            // A reply starts with the request id and the result code, 4 bytes each, so anything
            // below 8 bytes cannot be matched or judged.
            if (frame.body.Size() < 8) {
                l.unlock();
                kill(DBIERR_PROTOCOLERROR, QStringLiteral("%1: a malformed reply").arg(target));
                return;
            }
            const QByteArray idBytes = frame.body.Read(0, 4, nullptr);
            auto it = pending.find(qFromLittleEndian<quint32>(idBytes.constData()));
            if (it != pending.end()) { // else the caller gave up waiting
                it->second->done = true;
                it->second->body = std::move(frame.body);
            }
            // All calls wait on the one condition variable, so all are woken and each looks at its
            // own slot; waking just one could pick the wrong call.
            cv.notify_all();
            break;
        }
        // Carries nothing but the new lastActivity; the waiters are woken to move their deadlines
        // on.
        case TnxFrameType::Heartbeat:
            cv.notify_all();
            break;
        case TnxFrameType::Message: {
            if (frame.refused)
                break; // larger than this end takes: dropped
            TnxHandle session = 0;
            TnxDataMessage message;
            try {
                message = nxDecodeMessage(frame.body.Take(nullptr), session);
            } catch (const EnxDatabaseError& e) {
                l.unlock();
                kill(DBIERR_PROTOCOLERROR, QStringLiteral("%1: %2").arg(target, e.message()));
                return;
            }
            auto it = sinks.find(session);
            // Copied under the lock and called without it, so a sink may set or remove sinks
            // meanwhile. For the same reason a sink just removed by another thread can still get
            // the message in hand.
            const TnxSessionMessageSink sink = it == sinks.end() ? nullptr : it->second;
            l.unlock();
            if (sink) {
                try {
                    // Runs on the reader thread, which reads no reply until the sink returns. A
                    // sink must therefore not wait for a request on this same connection: the
                    // answer could not arrive and the request would time out.
                    sink(message);
                } catch (...) {
                    // A sink's failure is its own; the connection goes on.
                }
            }
            break;
        }
        default:
            l.unlock();
            kill(DBIERR_PROTOCOLERROR, QStringLiteral("%1 sent an unexpected frame of type %2")
                                           .arg(target)
                                           .arg(int(frame.type)));
            return;
        }
    }
}

} // namespace

// The engine's state. The settings and the connection are guarded by m. Where locks nest, m is the
// outer one: current takes Connection::m or interruptMutex while holding it, so code holding
// either of those must not go on to take m.
struct TnxRemoteServerEngine::Impl
{
    mutable std::mutex m;
    TnxBaseTransport* transport = nullptr;
    int timeout = DefaultTimeoutMs;
    qint64 maxFrameBytes = nxDefaultMaxFrameBytes;
    qint64 maxMessageBytes = nxDefaultMaxMessageBytes;
    bool active = false;
    quint16 generation = 0;
    std::shared_ptr<Connection> connection;

    // What Interrupt reaches without taking m (which an Open holds while it connects): the wire
    // of a connection being opened and the current connection; and whether the engine is
    // interrupted (every Open fails until ClearInterrupt).
    std::mutex interruptMutex;
    TnxBaseTransport* connecting = nullptr; // the transport of a connect in progress
    TnxWireConnection* opening = nullptr;
    // Weak, so that the route for Interrupt does not keep a closed connection and its reader
    // alive.
    std::weak_ptr<Connection> live;
    bool interrupted = false;

    int defaultTimeout() const
    {
        std::lock_guard l(m);
        return timeout;
    }

    // The current connection; a new one when `connect` and there is none or it is dead.
    std::shared_ptr<Connection> current(bool connect);
    std::shared_ptr<Connection> open(TnxBaseTransport* transport, int timeoutMs, qint64 maxFrame,
                                     qint64 maxMessage, quint16 generation);
};

// Connects, greets the server and starts the reader; called with m held. An interrupt can come at
// any moment, so each stage checks the flag and publishes what Interrupt is to act on under one
// hold of interruptMutex: an earlier interrupt is seen by the check, a later one finds the
// published object.
std::shared_ptr<Connection> TnxRemoteServerEngine::Impl::open(TnxBaseTransport* t, int timeoutMs,
                                                              qint64 maxFrame, qint64 maxMessage,
                                                              quint16 gen)
{
    QString expected, target;
    // Throws while the engine is interrupted (under interruptMutex).
    const auto checkInterrupt = [&] {
        if (interrupted)
            nxRaise(DBIERR_CONNECTIONLOST,
                    QStringLiteral("the connection to %1 was interrupted").arg(target));
    };
    {
        std::lock_guard il(interruptMutex);
        checkInterrupt();
        // Cleared before the transport is published. The other way round, an interrupt arriving in
        // between would be wiped out and the connect would go on.
        t->ClearInterruptConnect();
        connecting = t;
    }
    // Withdraws the pointer however this function ends, by return or by exception, so that
    // Interrupt does not reach for a transport whose connect is over.
    const struct Connected
    {
        Impl& d;
        ~Connected()
        {
            std::lock_guard il(d.interruptMutex);
            d.connecting = nullptr;
        }
    } connected{*this};
    t->Open();
    std::unique_ptr<TnxChannel> channel = t->ConnectChannel(timeoutMs, expected, target);
    auto c = std::make_shared<Connection>();
    c->wire = std::make_unique<TnxWireConnection>(std::move(channel), maxFrame);
    c->wire->SetMaxMessageBytes(maxMessage);
    c->generation = gen;
    c->target = target;
    {
        // Connecting may have succeeded just as the interrupt came; the check catches that, and
        // from here on Interrupt can shut the wire down in the middle of the greeting.
        std::lock_guard il(interruptMutex);
        checkInterrupt();
        opening = c->wire.get();
    }
    // Destroyed before the local c, so the pointer is withdrawn while the wire still exists, also
    // when the greeting throws.
    const struct Opened
    {
        Impl& d;
        ~Opened()
        {
            std::lock_guard il(d.interruptMutex);
            d.opening = nullptr;
        }
    } opened{*this};
    TnxHello hello;
    hello.ExpectedServerName = expected;
    // The field has 32 bits: a limit of 5 GiB is announced as 4294967295 rather than cut to its
    // low bits, which would give 1 GiB.
    hello.MaxFrameBytes = quint32(qMin<qint64>(maxFrame, 0xFFFFFFFF));
    TnxHelloReply reply;
    try {
        reply = nxExchangeHello(*c->wire, hello, timeoutMs, target);
    } catch (const EnxDatabaseError&) {
        std::lock_guard il(interruptMutex);
        checkInterrupt(); // the greeting was cut: say why
        throw;
    }
    {
        // The last check before the connection counts as made; from here on Interrupt finds it
        // through live and kills it with a reason.
        std::lock_guard il(interruptMutex);
        checkInterrupt();
        live = c;
    }
    c->serverName = reply.ServerName;
    c->version = reply.Version;
    c->lastActivity = nxNowMs();
    // A plain pointer on purpose: a shared_ptr held by the thread would keep the count above zero,
    // and the destructor that stops the thread would not run while it reads.
    Connection* raw = c.get();
    // Started last, once the greeting's reply has been read and the fields are filled in; two
    // readers of one wire would take each other's frames.
    c->reader = std::thread([raw] { raw->readLoop(); });
    return c;
}

// Gives a Call its connection. Without connect a dead connection is still returned, so that
// RunBody raises the reason it died of; only a missing one is refused here. With connect a dead
// one is replaced.
std::shared_ptr<Connection> TnxRemoteServerEngine::Impl::current(bool connect)
{
    std::unique_lock l(m);
    std::shared_ptr<Connection> c = connection;
    bool usable = false;
    if (c) {
        std::lock_guard cl(c->m);
        usable = !c->dead;
    }
    if (usable || !connect) {
        if (!c)
            nxRaise(DBIERR_CONNECTIONLOST, QStringLiteral("the remote engine is not connected"));
        return c;
    }
    if (!transport)
        nxRaise(DBIERR_NOSERVERCONNECTION, QStringLiteral("the remote engine has no transport"));
    generation = quint16(generation + 1 == 0 ? 1 : generation + 1);
    std::shared_ptr<Connection> old = std::move(connection);
    l.unlock();
    old.reset(); // joins its reader outside the lock
    l.lock();
    // The lock is held while connecting, so calls and property reads on other threads wait for the
    // outcome. When open throws, connection stays empty and the next call with connect tries
    // again.
    connection = open(transport, timeout, maxFrameBytes, maxMessageBytes, generation);
    active = true;
    return connection;
}

// One request: arguments go in with <<, Run sends it and waits, the values come out with
// get() and handle().
class TnxRemoteServerEngine::Call
{
public:
    // Building a Call sends nothing; several methods build one just to look at the connection's
    // version. The timeout is read here, so a later SetTimeout does not change a request already
    // being put together.
    Call(Impl& d, TnxWireOp op, bool connect = false)
        : c_(d.current(connect)), timeout_(d.defaultTimeout()), w_(payload_)
    {
        w_.u32(0); // request id, filled in by Run
        w_.u16(quint16(op));
    }

    template <typename T>
    Call& operator<<(const T& v)
    {
        // Arguments go out in the order they are written, with no names or tags added here, so the
        // order in each method below is part of the wire format.
        nxPut(w_, v);
        return *this;
    }
    // A handle argument: checked against this connection, sent as the server's number.
    Call& h(TnxHandle client)
    {
        // Raises before anything is sent if the handle belongs to another connection.
        w_.u64(server(client));
        return *this;
    }
    // A cursor argument: as h(), and the call waits as long as the cursor's Timeout.
    Call& cursor(TnxHandle client)
    {
        const TnxHandle s = server(client);
        std::lock_guard l(c_->m);
        auto it = c_->cursorTimeouts.find(s);
        // With two cursors in one call the later one that has a stored timeout decides; a cursor
        // without one leaves the timeout as it is.
        if (it != c_->cursorTimeouts.end())
            timeout_ = it->second;
        w_.u64(s);
        return *this;
    }
    TnxByteWriter& writer() { return w_; }
    Call& timeout(int ms)
    {
        // Zero or a negative value means no wish of its own: the timeout set so far stays.
        if (ms > 0)
            timeout_ = ms;
        return *this;
    }

    TnxHandle server(TnxHandle client) const
    {
        // The top 16 bits must match: 0x0002000000000005 on a connection of generation 3 is
        // refused, although the server may well have a handle 5 again.
        if (client >> GenerationShift != c_->generation)
            nxRaise(DBIERR_INVALIDHANDLE,
                    QStringLiteral("%1: its connection to the server was lost").arg(client));
        return client & ServerHandleMask;
    }
    TnxHandle client(TnxHandle server) const
    {
        // Zero stays zero, without the generation, so that callers can still test for no handle.
        if (server == 0)
            return 0;
        // A larger number would run into the generation bits and come back from server() as
        // another handle.
        if (server > ServerHandleMask)
            nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("a handle out of range"));
        return (quint64(c_->generation) << GenerationShift) | server;
    }
    Connection& connection() { return *c_; }
    // More request bytes after the arguments, sent without copying them first.
    Call& part(const TnxWirePart& p)
    {
        // Parts follow the whole payload on the wire, whenever they are added. An argument written
        // with << after a part therefore still lands before it.
        parts_.append(p);
        return *this;
    }
    // A byte array as the last argument, sent from where it is (it must outlive Run).
    Call& bytesArg(const QByteArray& bytes)
    {
        // The length goes into the payload and the bytes into a part, which together read like an
        // ordinary byte array. Anything written with << afterwards would come between the two.
        w_.u32(quint32(bytes.size()));
        return part({bytes});
    }

    Call& Run();
    // Sends the request and waits for its reply, which is left where it arrived (an error
    // reply is not raised).
    TnxWireBody RunBody();

    template <typename T>
    T get()
    {
        return nxGet<T>(*reader_);
    }
    TnxHandle handle() { return client(reader_->u64()); }
    // The last value, a byte array, handed out without copying it.
    QByteArray lastBytes()
    {
        // The count must cover exactly what is left; a value after the bytes, or a reply cut
        // short, is refused.
        const quint32 n = reader_->u32();
        if (n != reader_->remaining())
            nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("a reply of the wrong size"));
        // Drops all in front of the bytes: in a reply of 112 bytes with id, code, count and 100
        // bytes of data, the first 12 go.
        reply_.remove(0, reply_.size() - n);
        // The reader looks into reply_, which is given away next, so no further value can be taken
        // from this Call.
        reader_.reset();
        return std::move(reply_);
    }

private:
    std::shared_ptr<Connection> c_;
    int timeout_;
    // Must stay declared before w_, which is constructed on it and writes the request header in
    // the constructor's body.
    QByteArray payload_;
    TnxByteWriter w_;
    QList<TnxWirePart> parts_;
    QByteArray reply_;
    // A view into reply_, set by Run; get(), handle() and lastBytes() need it, so they come after
    // Run and not after RunBody.
    std::optional<TnxWireReader> reader_;
};

// Carries out the exchange: registers a slot, sends, waits for the reader to fill it, and closes
// the connection if the server stays silent too long. Used once per Call, since the payload is
// emptied after sending.
TnxWireBody TnxRemoteServerEngine::Call::RunBody()
{
    Connection& c = *c_;
    const int timeout = qMax(timeout_, MinTimeoutMs);
    auto p = std::make_shared<Pending>();
    quint32 id;
    {
        std::lock_guard l(c.m);
        // Checked under the same lock that registers the slot: a connection dying later finds this
        // call waiting or about to look at dead, so it cannot sleep through the loss.
        if (c.dead)
            throw EnxDatabaseError(c.deadCode, c.deadReason);
        id = c.nextId++;
        // Registered before sending, because the reply can reach the reader before SendMessage has
        // returned here.
        c.pending[id] = p;
    }
    // Fills the 4 bytes the constructor left as zero at the start of the payload.
    std::memcpy(payload_.data(), &id, 4); // little-endian hosts only, as the whole format
    QString why;
    QList<TnxWirePart> parts{TnxWirePart{payload_}};
    parts.append(parts_);
    if (!c.wire->SendMessage(TnxFrameType::Request, id, parts, timeout, &why)) {
        // A failed send ends the connection for the other calls too. If the reader had already
        // noted a loss, that first reason stays and is the one raised below.
        c.kill(DBIERR_CONNECTIONLOST, QStringLiteral("%1: %2").arg(c.target, why));
        std::lock_guard l(c.m);
        c.pending.erase(id);
        throw EnxDatabaseError(c.deadCode, c.deadReason);
    }
    payload_.clear(); // sent: the request's bytes need not stay while the reply comes
    bool timedOut = false;
    {
        std::unique_lock l(c.m);
        // The connection may have been idle for long. Counting from lastActivity alone, a request
        // sent at 50000 after a last frame at 1000 would with a timeout of 15000 be late at once;
        // with sentAt it has until 65000, and a heartbeat at 60000 moves that to 75000.
        const qint64 sentAt = nxNowMs();
        while (!p->done && !c.dead) {
            // Every frame of the server is a sign of life, also the pieces of a long reply.
            const qint64 deadline =
                qMax(qMax(c.lastActivity, c.wire->LastFrameMs()), sentAt) + timeout;
            const qint64 now = nxNowMs();
            if (now >= deadline) {
                timedOut = true;
                break;
            }
            // Waits in slices of at most a second and then works the deadline out anew, since a
            // piece of a long reply moves LastFrameMs without a wake-up. With 2500 ms left and no
            // frame the slices are 1000, 1000 and 500.
            c.cv.wait_for(l, std::chrono::milliseconds(qMin<qint64>(deadline - now, 1000)));
        }
        // Done on every way out of the wait; a reply that comes after this finds no slot and is
        // dropped by the reader.
        c.pending.erase(id);
        // A reply that is there counts even if the connection died right after it; only a call
        // without one raises the loss.
        if (!p->done && !timedOut)
            throw EnxDatabaseError(c.deadCode, c.deadReason);
    }
    if (timedOut) {
        // Outside the block above, as kill takes m itself. Other calls waiting on this connection
        // fail with a lost connection, while this one reports the timeout.
        c.kill(DBIERR_CONNECTIONLOST,
               QStringLiteral("the connection to %1 was closed after a request timed out")
                   .arg(c.target));
        nxRaise(DBIERR_REQUESTTIMEOUT,
                QStringLiteral("%1 did not answer within %2 ms").arg(c.target).arg(timeout));
    }
    return std::move(p->body);
}

// RunBody plus decoding: takes the reply into memory, raises the server's error if there is one,
// and leaves the reader at the first result value.
TnxRemoteServerEngine::Call& TnxRemoteServerEngine::Call::Run()
{
    TnxWireBody body = RunBody();
    QString why;
    reply_ = body.Take(&why);
    // The reader thread lets no reply under 8 bytes through, so a short one here means that the
    // body could not be taken out; why says what went wrong.
    if (reply_.size() < 8)
        nxRaise(DBIERR_IOERROR, why);
    // Skips the id, which has served its purpose; the code comes next, 0 for success or else an
    // error code followed by its message.
    reader_.emplace(QByteArrayView(reply_).sliced(4));
    const int code = int(reader_->u32());
    if (code != 0)
        throw EnxDatabaseError(code, nxGet<QString>(*reader_));
    return *this;
}

TnxRemoteServerEngine::TnxRemoteServerEngine(TnxBaseTransport* transport)
    : d(std::make_unique<Impl>())
{
    // Kept as a plain pointer and never deleted here, so the transport has to outlive its use by
    // the engine. Nothing is connected yet.
    d->transport = transport;
}

TnxRemoteServerEngine::~TnxRemoteServerEngine()
{
    Close();
}

TnxBaseTransport* TnxRemoteServerEngine::Transport() const
{
    std::lock_guard l(d->m);
    return d->transport;
}

void TnxRemoteServerEngine::SetTransport(TnxBaseTransport* transport)
{
    std::lock_guard l(d->m);
    nxSetInactive(d->active, "Transport", d->transport, transport);
}

int TnxRemoteServerEngine::Timeout() const
{
    std::lock_guard l(d->m);
    return d->timeout;
}

void TnxRemoteServerEngine::SetTimeout(int milliseconds)
{
    std::lock_guard l(d->m);
    // Allowed while connected. It holds for calls built from now on, except on cursors that have a
    // timeout of their own, and for the next connect.
    d->timeout = milliseconds;
}

qint64 TnxRemoteServerEngine::MaxFrameBytes() const
{
    std::lock_guard l(d->m);
    return d->maxFrameBytes;
}

void TnxRemoteServerEngine::SetMaxFrameBytes(qint64 bytes)
{
    std::lock_guard l(d->m);
    nxSetInactive(d->active, "MaxFrameBytes", d->maxFrameBytes, bytes);
}

qint64 TnxRemoteServerEngine::MaxMessageBytes() const
{
    std::lock_guard l(d->m);
    return d->maxMessageBytes;
}

void TnxRemoteServerEngine::SetMaxMessageBytes(qint64 bytes)
{
    std::lock_guard l(d->m);
    nxSetInactive(d->active, "MaxMessageBytes", d->maxMessageBytes, bytes);
}

bool TnxRemoteServerEngine::Active() const
{
    std::lock_guard l(d->m);
    // Tells whether the engine was opened, not whether the connection lives: after a loss it stays
    // true until Close.
    return d->active;
}

void TnxRemoteServerEngine::Open()
{
    d->current(true);
}

void TnxRemoteServerEngine::Close()
{
    std::shared_ptr<Connection> old;
    {
        std::lock_guard l(d->m);
        // Moved to a local that is destroyed after the lock is released, because the destructor
        // may wait for the reader. Calls under way hold the connection too, and it then ends with
        // the last of them.
        old = std::move(d->connection);
        d->active = false;
    }
}

// Can be called from any thread and does not take m, which a connect may hold for its whole
// timeout. Fails requests that are waiting and makes further attempts to connect fail until
// ClearInterrupt.
void TnxRemoteServerEngine::Interrupt()
{
    std::shared_ptr<Connection> c;
    {
        std::lock_guard il(d->interruptMutex);
        d->interrupted = true;
        c = d->live.lock();
        // Both pointers can be set at once, since the transport stays published through the
        // greeting.
        if (d->connecting)
            d->connecting->InterruptConnect();
        if (d->opening)
            d->opening->Shutdown();
    }
    // Done after interruptMutex is released, so that this lock is not held while kill takes the
    // connection's own mutex and shuts the wire down.
    if (c)
        c->kill(DBIERR_CONNECTIONLOST,
                QStringLiteral("the connection to %1 was interrupted").arg(c->target));
}

void TnxRemoteServerEngine::ClearInterrupt()
{
    std::lock_guard il(d->interruptMutex);
    // Only lets new connects through again; a connection that was killed stays dead, and the next
    // Open or SessionOpen replaces it.
    d->interrupted = false;
}

QString TnxRemoteServerEngine::ServerName() const
{
    std::lock_guard l(d->m);
    // The name the server gave in its greeting, also when that connection has died since; empty
    // when there is none.
    return d->connection ? d->connection->serverName : QString();
}

using Op = TnxWireOp;

TnxHandle TnxRemoteServerEngine::SessionOpen(const QString& userName, const QString& password)
{
    // The one request that may connect. The others need a handle from an existing connection, so a
    // new one would be of no use to them.
    return (Call(*d, Op::SessionOpen, true) << userName << password).Run().handle();
}

void TnxRemoteServerEngine::SessionClose(TnxHandle session)
{
    Call c(*d, Op::SessionClose);
    c.h(session);
    {
        std::lock_guard l(c.connection().m);
        // Removed before the request goes out: messages that come in during the close are dropped,
        // and the sink is gone even if the request then fails.
        c.connection().sinks.erase(c.server(session));
    }
    c.Run();
}

QStringList TnxRemoteServerEngine::SessionGetAliasNames(TnxHandle session)
{
    // The temporary Call lives to the end of the full expression, so the value is decoded into the
    // result before the reply is freed.
    return Call(*d, Op::SessionGetAliasNames).h(session).Run().get<QStringList>();
}

QString TnxRemoteServerEngine::SessionGetAliasPath(TnxHandle session, const QString& alias)
{
    // The parentheses are needed because a member call binds tighter than <<: without them Run
    // would be called on alias.
    return (Call(*d, Op::SessionGetAliasPath).h(session) << alias).Run().get<QString>();
}

void TnxRemoteServerEngine::SessionPasswordAdd(TnxHandle session, const QString& password)
{
    (Call(*d, Op::SessionPasswordAdd).h(session) << password).Run();
}

void TnxRemoteServerEngine::SessionCloseInactiveTables(TnxHandle session)
{
    Call(*d, Op::SessionCloseInactiveTables).h(session).Run();
}

void TnxRemoteServerEngine::SessionCloseInactiveFolders(TnxHandle session)
{
    Call(*d, Op::SessionCloseInactiveFolders).h(session).Run();
}

TnxHandle TnxRemoteServerEngine::DatabaseOpen(TnxHandle session, const QString& aliasName,
                                              const QString& aliasPath, bool exclusive)
{
    return (Call(*d, Op::DatabaseOpen).h(session) << aliasName << aliasPath << exclusive)
        .Run()
        .handle();
}

void TnxRemoteServerEngine::DatabaseClose(TnxHandle database)
{
    Call(*d, Op::DatabaseClose).h(database).Run();
}

void TnxRemoteServerEngine::DatabaseStartTransaction(TnxHandle database, bool snapshot)
{
    (Call(*d, Op::DatabaseStartTransaction).h(database) << snapshot).Run();
}

void TnxRemoteServerEngine::DatabaseStartTransactionWith(TnxHandle database,
                                                         const QStringList& tables)
{
    (Call(*d, Op::DatabaseStartTransactionWith).h(database) << tables).Run();
}

void TnxRemoteServerEngine::DatabaseCommit(TnxHandle database)
{
    Call(*d, Op::DatabaseCommit).h(database).Run();
}

void TnxRemoteServerEngine::DatabaseRollback(TnxHandle database)
{
    Call(*d, Op::DatabaseRollback).h(database).Run();
}

bool TnxRemoteServerEngine::DatabaseInTransaction(TnxHandle database)
{
    return Call(*d, Op::DatabaseInTransaction).h(database).Run().get<bool>();
}

QStringList TnxRemoteServerEngine::DatabaseGetTableNames(TnxHandle database)
{
    return Call(*d, Op::DatabaseGetTableNames).h(database).Run().get<QStringList>();
}

bool TnxRemoteServerEngine::DatabaseTableExists(TnxHandle database, const QString& table)
{
    return (Call(*d, Op::DatabaseTableExists).h(database) << table).Run().get<bool>();
}

void TnxRemoteServerEngine::DatabaseCreateTable(TnxHandle database, bool overwrite,
                                                const QString& table, const QString& password,
                                                const QByteArray& dictionary)
{
    (Call(*d, Op::DatabaseCreateTable).h(database) << overwrite << table << password << dictionary)
        .Run();
}

void TnxRemoteServerEngine::DatabaseDeleteTable(TnxHandle database, const QString& table,
                                                const QString& password)
{
    (Call(*d, Op::DatabaseDeleteTable).h(database) << table << password).Run();
}

void TnxRemoteServerEngine::DatabaseRenameTable(TnxHandle database, const QString& table,
                                                const QString& newName, bool overwrite,
                                                const QString& password)
{
    (Call(*d, Op::DatabaseRenameTable).h(database) << table << newName << overwrite << password)
        .Run();
}

void TnxRemoteServerEngine::DatabaseReplaceTables(TnxHandle database, const QStringList& tables,
                                                  const QStringList& newNames,
                                                  const QStringList& passwords)
{
    // This Call serves only to read the version; without Run it is dropped unsent.
    if (Call(*d, Op::DatabaseReplaceTables).connection().version < nxWireReplaceTablesVersion) {
        // An older server: one rename after another.
        TnxAbstractServerEngine::DatabaseReplaceTables(database, tables, newNames, passwords);
        return;
    }
    (Call(*d, Op::DatabaseReplaceTables).h(database) << tables << newNames << passwords).Run();
}

TnxHandle TnxRemoteServerEngine::DatabaseRestructureTable(TnxHandle database, const QString& table,
                                                          const QString& password,
                                                          const QByteArray& dictionary,
                                                          const QByteArray& mapper)
{
    return (Call(*d, Op::DatabaseRestructureTable).h(database)
            << table << password << dictionary << mapper)
        .Run()
        .handle();
}

void TnxRemoteServerEngine::DatabaseOptionSet(TnxHandle database, const QString& option,
                                              const QString& value)
{
    (Call(*d, Op::DatabaseOptionSet).h(database) << option << value).Run();
}

TnxHandle TnxRemoteServerEngine::CursorOpen(TnxHandle database, const QString& table,
                                            const QString& password, QByteArray& dictionary)
{
    Call c(*d, Op::CursorOpen);
    (c.h(database) << table << password).Run();
    // The values come out in the order the server wrote them, the handle first and then the
    // dictionary; swapping the two lines would misread both. On an error Run throws and the
    // caller's dictionary is left untouched.
    const TnxHandle cursor = c.handle();
    dictionary = c.get<QByteArray>();
    return cursor;
}

void TnxRemoteServerEngine::CursorClose(TnxHandle cursor)
{
    Call c(*d, Op::CursorClose);
    // Looks the timeout up before the entry is erased, so the close still waits as long as this
    // cursor asks for. Without the erase, a later cursor given the same number would inherit the
    // setting.
    c.cursor(cursor);
    {
        std::lock_guard l(c.connection().m);
        c.connection().cursorTimeouts.erase(c.server(cursor));
    }
    c.Run();
}

void TnxRemoteServerEngine::CursorSetTimeout(TnxHandle cursor, int milliseconds)
{
    Call c(*d, Op::CursorSetTimeout);
    // This request itself still waits by the old timeout. The new one is stored only after the
    // server has accepted it, so both ends agree when it fails.
    c.cursor(cursor) << milliseconds;
    c.Run();
    std::lock_guard l(c.connection().m);
    c.connection().cursorTimeouts[c.server(cursor)] = milliseconds;
}

void TnxRemoteServerEngine::CursorSetThreadPriority(TnxHandle cursor, int priority)
{
    (Call(*d, Op::CursorSetThreadPriority).cursor(cursor) << priority).Run();
}

void TnxRemoteServerEngine::CursorSetToBegin(TnxHandle cursor)
{
    Call(*d, Op::CursorSetToBegin).cursor(cursor).Run();
}

qint64 TnxRemoteServerEngine::CursorRecordCount(TnxHandle cursor)
{
    return Call(*d, Op::CursorRecordCount).cursor(cursor).Run().get<qint64>();
}

namespace {

// Whether a batch holds a value of `tag` whose size is over the piece threshold.
bool holdsLarge(const TnxBatchReader& reader, TnxBatchTag tag)
{
    std::vector<TnxBatchValue> values;
    for (quint32 r = 0; r < reader.Count(); ++r) {
        reader.Values(r, values);
        // The tag decides how size matters: a value already in pieces counts at any size, a whole
        // one only above the threshold and not at exactly the threshold.
        for (const TnxBatchValue& v : values)
            if (v.Tag == tag &&
                (tag == TnxBatchTag::BlobPieces || quint64(v.Size) > nxBlobPiecesThreshold))
                return true;
    }
    return false;
}

quint32 crcOf(const char* data, quint64 size)
{
    // The _z form of the function takes a size_t length, so a value beyond 32 bits is covered in
    // one call.
    return quint32(crc32_z(0L, reinterpret_cast<const Bytef*>(data), size_t(size)));
}

} // namespace

// A caller that asks for whole values gets whole values, whichever way they travelled. One that
// asks for pieces itself, or for no BLOBs, gets the batch as the server sent it.
QByteArray TnxRemoteServerEngine::CursorRecordGetBatch(TnxHandle cursor, quint32 cutoffBytes,
                                                       quint32 options, quint32 maxRecords,
                                                       bool forward)
{
    // Whole values asked of a server that reads them in pieces come in pieces and are joined
    // here: the server then never holds a large value (nor a batch of them) in memory.
    const bool join =
        (options & gboBlobs) && !(options & gboBlobPieces) &&
        Call(*d, Op::CursorRecordGetBatch).connection().version >= nxWirePiecesVersion;
    QByteArray batch =
        (Call(*d, Op::CursorRecordGetBatch).cursor(cursor)
         << cutoffBytes << (join ? options | gboBlobPieces : options) << maxRecords << forward)
            .Run()
            .lastBytes();
    if (!join)
        return batch;
    // With no value in pieces there is nothing to fetch, and the batch goes back without being
    // rewritten.
    if (!holdsLarge(TnxBatchReader(batch, nullptr), TnxBatchTag::BlobPieces))
        return batch;
    // Fetches the missing bytes with further requests on the same cursor, which must still be
    // open. An error in one of them leaves through here, and no half-joined batch is returned.
    return nxJoinBlobPieces(batch, [&](qint64 rowId, int field, quint64 offset, quint32 length) {
        return CursorReadBlobPiece(cursor, rowId, field, offset, length);
    });
}

void TnxRemoteServerEngine::CursorRecordInsertBatch(TnxHandle cursor, const QByteArray& batch)
{
    // Large whole values go to a server that stages them as values in pieces: it then never
    // holds one in memory. The batch sent references them; its other values stay as they are.
    if (Call(*d, Op::CursorRecordInsertBatch).connection().version >= nxWireStagingVersion) {
        // Looks into the caller's batch, which therefore has to stay unchanged until the insert is
        // over; the piece source below reads from it too.
        const TnxBatchReader reader(batch, nullptr);
        if (holdsLarge(reader, TnxBatchTag::Blob)) {
            QByteArray referencing;
            TnxBatchWriter w(referencing);
            std::vector<TnxBatchValue> values;
            for (quint32 r = 0; r < reader.Count(); ++r) {
                reader.Values(r, values);
                w.BeginRecord(int(values.size()));
                for (const TnxBatchValue& v : values) {
                    // The record's index stands in as the row id, so that the source below can
                    // find the value again: the large value in field 2 of record 7 is referenced
                    // as row 7, field 2.
                    if (v.Tag == TnxBatchTag::Blob && quint64(v.Size) > nxBlobPiecesThreshold)
                        w.AddBlobPieces(v.Size, crcOf(v.Data, v.Size), qint64(r));
                    else
                        w.AddValue(v);
                }
                w.EndRecord();
            }
            w.Finish(reader.Status());
            // Stages the values and then calls this method again with the referencing batch. That
            // one holds no large whole value any more, so the second round goes straight to the
            // plain request at the end.
            CursorRecordInsertBatchPieces(
                cursor, referencing,
                [&reader](qint64 record, int field, quint64 offset, quint32 length) {
                    std::vector<TnxBatchValue> values;
                    reader.Values(quint32(record), values);
                    const TnxBatchValue& v = values[std::size_t(field)];
                    // A copy of just this piece, so that at most a piece is duplicated at a time
                    // and not the whole value.
                    return QByteArray(v.Data + offset, qsizetype(length));
                });
            return;
        }
    }
    Call(*d, Op::CursorRecordInsertBatch).cursor(cursor).bytesArg(batch).Run();
}

quint64 TnxRemoteServerEngine::CursorGetAutoIncValue(TnxHandle cursor)
{
    return Call(*d, Op::CursorGetAutoIncValue).cursor(cursor).Run().get<quint64>();
}

void TnxRemoteServerEngine::CursorSetAutoIncValue(TnxHandle cursor, quint64 value)
{
    (Call(*d, Op::CursorSetAutoIncValue).cursor(cursor) << value).Run();
}

QStringList TnxRemoteServerEngine::CursorGetStreamList(TnxHandle cursor)
{
    return Call(*d, Op::CursorGetStreamList).cursor(cursor).Run().get<QStringList>();
}

QByteArray TnxRemoteServerEngine::CursorReadStream(TnxHandle cursor, const QString& name)
{
    return (Call(*d, Op::CursorReadStream).cursor(cursor) << name).Run().lastBytes();
}

void TnxRemoteServerEngine::CursorWriteStream(TnxHandle cursor, const QString& name,
                                              const QByteArray& data)
{
    (Call(*d, Op::CursorWriteStream).cursor(cursor) << name).bytesArg(data).Run();
}

QByteArray TnxRemoteServerEngine::CursorReadBlobPiece(TnxHandle cursor, qint64 rowId, int field,
                                                      quint64 offset, quint32 maxBytes)
{
    return (Call(*d, Op::CursorReadBlobPiece).cursor(cursor)
            << rowId << field << offset << maxBytes)
        .Run()
        .lastBytes();
}

void TnxRemoteServerEngine::StageBlobPiece(TnxHandle cursor, qint64 rowId, int field, quint64 total,
                                           quint64 offset, const QByteArray& bytes)
{
    (Call(*d, Op::StageBlobPiece).cursor(cursor) << rowId << field << total << offset)
        .bytesArg(bytes)
        .Run();
}

void TnxRemoteServerEngine::CursorRecordInsertBatchPieces(TnxHandle cursor, const QByteArray& batch,
                                                          const TnxBlobPieceSource& source)
{
    // Tested before staging, because a server below this version is not sent StageBlobPiece
    // requests at all.
    if (Call(*d, Op::StageBlobPiece).connection().version < nxWireStagingVersion) {
        // An older server: the values travel whole in the batch.
        TnxAbstractServerEngine::CursorRecordInsertBatchPieces(cursor, batch, source);
        return;
    }
    if (source) {
        // Each value in pieces goes to the server's stage piece by piece, once.
        const TnxBatchReader reader(batch, nullptr);
        // Keyed by row id and field position: if two records refer to row 7, field 2, its pieces
        // are sent the first time and skipped the second.
        std::set<std::pair<qint64, int>> staged;
        std::vector<TnxBatchValue> values;
        for (quint32 r = 0; r < reader.Count(); ++r) {
            reader.Values(r, values);
            for (int i = 0; i < int(values.size()); ++i) {
                const TnxBatchValue& v = values[std::size_t(i)];
                if (v.Tag != TnxBatchTag::BlobPieces || !staged.insert({v.RowId, i}).second)
                    continue;
                quint64 offset = 0;
                // Runs at least once, so an empty value is staged too, by one empty piece for
                // which the source is not asked. A value 10 bytes over nxBlobPieceMaxBytes takes
                // two rounds, the second with n equal to 10.
                do {
                    const quint32 n =
                        quint32(qMin<quint64>(v.PiecesSize - offset, nxBlobPieceMaxBytes));
                    const QByteArray piece = n ? source(v.RowId, i, offset, n) : QByteArray();
                    // The offset moves on by n, so a piece of another length would leave a gap or
                    // an overlap in the staged value. The exception also keeps the batch from
                    // being sent.
                    if (quint32(piece.size()) != n)
                        nxRaise(DBIERR_IOERROR,
                                QStringLiteral("a BLOB piece of %1 bytes instead of %2")
                                    .arg(piece.size())
                                    .arg(n));
                    StageBlobPiece(cursor, v.RowId, i, v.PiecesSize, offset, piece);
                    offset += n;
                } while (offset < v.PiecesSize);
            }
        }
    }
    // Without a source the server refuses a value in pieces, as the embedded engine does.
    CursorRecordInsertBatch(cursor, batch);
}

void TnxRemoteServerEngine::CursorCopyRecords(TnxHandle target, TnxHandle source, bool copyBlobs,
                                              quint64 maxTransBytes)
{
    (Call(*d, Op::CursorCopyRecords).cursor(target).cursor(source) << copyBlobs << maxTransBytes)
        .Run();
}

TnxTaskStatus TnxRemoteServerEngine::TaskGetStatus(TnxHandle task)
{
    return Call(*d, Op::TaskGetStatus).h(task).Run().get<TnxTaskStatus>();
}

void TnxRemoteServerEngine::TaskFree(TnxHandle task)
{
    Call(*d, Op::TaskFree).h(task).Run();
}

// Reports database errors by its return value instead of throwing: the error code of a failed
// call, or else the result from the server. The timeout goes to the server as an argument and also
// limits the wait here, unless it is zero or negative.
int TnxRemoteServerEngine::SessionProcessRequest(TnxHandle session, quint32 msgId,
                                                 const QByteArray& request, QByteArray* reply,
                                                 int timeoutMs)
{
    try {
        Call c(*d, Op::SessionProcessRequest);
        (c.h(session) << msgId << request << timeoutMs).timeout(timeoutMs).Run();
        const int result = c.get<int>();
        QByteArray bytes = c.get<QByteArray>();
        // The caller's buffer is written only on result 0 and otherwise keeps what it held.
        if (result == 0 && reply)
            *reply = std::move(bytes);
        return result;
    } catch (const EnxDatabaseError& e) {
        return e.ErrorCode();
    }
}

// Sends the same request as SessionProcessRequest, but with the bytes taken from head, body and
// tail in turn and the answer copied to a device. The layout must match that method's: session,
// msgId, byte count, bytes, timeout.
int TnxRemoteServerEngine::SessionProcessStreamRequest(TnxHandle session, quint32 msgId,
                                                       QByteArrayView head, QIODevice* body,
                                                       qint64 bodyBytes, QByteArrayView tail,
                                                       QIODevice* reply, int timeoutMs)
{
    try {
        const qint64 total = head.size() + (body ? bodyBytes : 0) + tail.size();
        // The byte count on the wire has 32 bits, so 4294967295 is the largest request; one byte
        // more is refused before a Call is built.
        if (total > 0xFFFFFFFF)
            return DBIERR_INVALIDPARAMETER;
        Call c(*d, Op::SessionProcessRequest);
        c.h(session) << msgId;
        nxPut(c.writer(), quint32(total));
        QByteArray timeoutBytes;
        // The timeout follows the request bytes on the wire, and those travel as parts, so it has
        // to be a part as well; written with << it would come before them.
        TnxByteWriter(timeoutBytes).u32(quint32(timeoutMs));
        // The parts refer to the caller's buffers and device and to timeoutBytes, which all have
        // to last until RunBody returns.
        c.part({head}).part({{}, body, body ? bodyBytes : 0}).part({tail}).part({timeoutBytes});
        c.timeout(timeoutMs);
        const TnxWireBody answer = c.RunBody();
        // id, code, then the plug-in's result and the reply's byte count, or a message.
        QString why;
        // Sixteen bytes when the plug-in ran: id, code, result and byte count, 4 each. An error
        // reply may be shorter, so 8 are enough until the code is known.
        const QByteArray top = answer.Read(0, 16, &why);
        if (top.size() < 8)
            nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("a malformed reply"));
        // Only the code is passed on; the message that follows it in an error reply is not read.
        const int code = qFromLittleEndian<qint32>(top.constData() + 4);
        if (code != 0)
            return code;
        if (top.size() < 16)
            nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("a malformed reply"));
        const int result = qFromLittleEndian<qint32>(top.constData() + 8);
        const qint64 n = qFromLittleEndian<quint32>(top.constData() + 12);
        // The bytes must fill the reply exactly: a count of 1000 needs a reply of 1016 bytes.
        if (16 + n != answer.Size())
            nxRaise(DBIERR_PROTOCOLERROR, QStringLiteral("a reply of the wrong size"));
        if (result != 0 || !reply)
            return result;
        const auto bytes = answer.Device(16, n);
        QByteArray chunk;
        for (qint64 done = 0; done < n;) {
            // At most 1 MiB is taken at a time, so a spooled answer does not come into memory as a
            // whole: 2.5 MiB takes at least three reads.
            chunk = bytes->read(qMin<qint64>(n - done, 1024 * 1024));
            if (chunk.isEmpty())
                return DBIERR_IOERROR;
            // A short write counts as failure. What was written before it stays in the caller's
            // device, so on an error the device may hold part of the answer.
            if (reply->write(chunk) != chunk.size())
                return DBIERR_IOERROR;
            done += chunk.size();
        }
        return result;
    } catch (const EnxDatabaseError& e) {
        return e.ErrorCode();
    }
}

void TnxRemoteServerEngine::SessionSetMessageSink(TnxHandle session, TnxSessionMessageSink sink)
{
    Call c(*d, Op::SessionOpen); // only for the handle check; nothing is sent
    // Keyed by the server's number because that is what message frames carry. The entry lives in
    // the connection, so after a reconnect the new session needs its sink set again.
    const TnxHandle s = c.server(session);
    std::lock_guard l(c.connection().m);
    if (sink)
        c.connection().sinks[s] = std::move(sink);
    else
        c.connection().sinks.erase(s);
}

} // namespace zeltor::nx
