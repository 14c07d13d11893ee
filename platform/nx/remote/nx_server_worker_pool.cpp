/*
 * Executes queued jobs on worker threads and passes the results back to the I/O thread. A worker
 * takes the oldest job and runJob either releases its connection or runs the request through the
 * connection's dispatcher, then queues the result in finished and wakes the I/O thread. If the
 * connection ended meanwhile, the result is dropped and the same worker releases it. The
 * connection's flags ended, workerBusy and released are touched here only under its jobM.
 */
#include "platform/nx/remote/nx_server_worker_pool.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/remote/nx_server_listener_impl.h"
#include "platform/nx/remote/nx_wire_protocol.h"

#include <QtEndian>

namespace zeltor::nx {

bool TnxServerWorkerPool::Start(int threads, Run run, const Log& log, QString* error)
{
    // Set before the first thread exists, because loop uses run_ and stop_ at once. Clearing stop_
    // lets the pool start again after a Stop.
    run_ = std::move(run);
    stop_ = false;
    const int n = qMax(1, threads);
    for (int i = 0; i < n; ++i) {
        try {
            threads_.emplace_back([this] { loop(); });
        } catch (const std::exception& e) {
            // One running worker is enough to drain the queue, so only a failure to start the
            // first is an error.
            if (threads_.empty()) {
                *error = QStringLiteral("cannot start a worker thread: %1")
                             .arg(QString::fromLocal8Bit(e.what()));
                return false;
            }
            if (log)
                log(QStringLiteral("warning: only %1 of %2 worker threads could be started: %3")
                        .arg(threads_.size())
                        .arg(n)
                        .arg(QString::fromLocal8Bit(e.what())));
            break;
        }
    }
    return true;
}

void TnxServerWorkerPool::Post(TnxServerJob job)
{
    {
        std::lock_guard l(m_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void TnxServerWorkerPool::Stop()
{
    {
        std::lock_guard l(m_);
        // Set under m_, so a worker that has just found its wait condition false cannot miss the
        // notification before it sleeps.
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

void TnxServerWorkerPool::loop()
{
    for (;;) {
        TnxServerJob job;
        {
            std::unique_lock l(m_);
            cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                return; // stopping, and every job (releases included) is done
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with m_ unlocked, so other workers can take jobs and Post does not wait for a long
        // request.
        run_(job);
    }
}

// Builds the reply as request id, error code (0 for success), then the results. Errors thrown by
// the dispatcher become replies under the same id, while failure is set when there is no id to
// answer to.
TnxServerExecution nxExecuteRequest(TnxEngineDispatcher& dispatcher, TnxWireMessage& message)
{
    TnxServerExecution r;
    QByteArray& reply = r.head;
    TnxByteWriter w(reply);
    QString why;
    // A plug-in request whose handler takes streams reads its bytes where they are (memory or
    // the assembly's temporary file) and answers from a device.
    constexpr qint64 StreamHead = 4 + 2 + 8 + 4 + 4;
    const QByteArray head = message.body.Read(0, StreamHead, nullptr);
    bool streamed = false;
    if (head.size() == StreamHead) {
        TnxWireReader h(head);
        h.u32();
        const quint16 op = h.u16();
        const TnxHandle session = h.u64();
        const quint32 msgId = h.u32();
        const quint32 n = h.u32();
        // The announced length must fit the body exactly: with n = 10 the body has to be 22 + 10 +
        // 4 = 36 bytes. Anything else goes down the ordinary path below.
        if (op == quint16(TnxWireOp::SessionProcessRequest) && dispatcher.StreamsRequest(msgId) &&
            StreamHead + qint64(n) + 4 == message.body.Size()) {
            streamed = true;
            r.id = qFromLittleEndian<quint32>(head.constData());
            w.u32(r.id);
            w.u32(0);
            try {
                const auto request = message.body.Device(StreamHead, n);
                const int result =
                    dispatcher.ExecuteStreamRequest(session, msgId, *request, r.device);
                if (result != 0 || (r.device && r.device->size() > 0xFFFFFFFF))
                    r.device.reset();
                r.deviceBytes = r.device ? r.device->size() : 0;
                nxPut(w, result);
                w.u32(quint32(r.deviceBytes));
            } catch (const EnxDatabaseError& e) {
                r.device.reset();
                r.deviceBytes = 0;
                // Keeps the 4 id bytes and drops the zero code with whatever followed it, so the
                // error code takes its place.
                reply.truncate(4);
                w.u32(quint32(e.ErrorCode()));
                w.str(e.message());
            } catch (const std::exception& e) {
                r.device.reset();
                r.deviceBytes = 0;
                reply.truncate(4);
                w.u32(quint32(DBIERR_SERVERINTERNAL));
                w.str(
                    QStringLiteral("the server failed: %1").arg(QString::fromLocal8Bit(e.what())));
            }
        }
    }
    if (!streamed) {
        QByteArray payload;
        try {
            payload = message.body.Take(&why);
        } catch (const std::bad_alloc&) {
            why = QStringLiteral("no memory for a request of %1 bytes").arg(message.body.Size());
        }
        // Without the 4-byte id and 2-byte operation no reply can be addressed, so the request
        // ends as a failure.
        if (payload.size() < 6) {
            r.failure = why;
            return r;
        }
        TnxWireReader args(payload);
        r.id = args.u32();
        const quint16 op = args.u16();
        w.u32(r.id);
        w.u32(0);
        try {
            dispatcher.Execute(op, args, w, &r.tail);
        } catch (const EnxDatabaseError& e) {
            // Only a protocol error marks the result fatal; other database errors are ordinary
            // replies.
            r.fatal = e.ErrorCode() == DBIERR_PROTOCOLERROR;
            // The dispatcher may have written part of its result before throwing, so both the tail
            // and the head beyond the id are discarded.
            r.tail.clear();
            reply.truncate(4);
            w.u32(quint32(e.ErrorCode()));
            w.str(e.message());
        } catch (const std::exception& e) {
            r.tail.clear();
            reply.truncate(4);
            w.u32(quint32(DBIERR_SERVERINTERNAL));
            w.str(QStringLiteral("the server failed: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    r.loggedIn = dispatcher.LoggedIn();
    return r;
}

// --- what a worker does with a job -----------------------------------------------------------

bool TnxServerListener::Impl::startWorkers(QString* error)
{
    return workers.Start(
        config.WorkerThreads, [this](TnxServerJob& job) { runJob(job); },
        [this](const QString& text) { log(text); }, error);
}

void TnxServerListener::Impl::runJob(TnxServerJob& job)
{
    TnxServerConnection& c = *job.c;
    if (job.release) {
        release(c);
        return;
    }
    bool ended;
    {
        std::lock_guard l(c.jobM);
        ended = c.ended; // closed while the request waited: nothing to answer
    }
    TnxServerExecution result;
    if (!ended) {
        try {
            result = nxExecuteRequest(*c.dispatcher, job.message);
        } catch (const std::exception& e) {
            result = TnxServerExecution();
            result.failure =
                QStringLiteral("the request failed: %1").arg(QString::fromLocal8Bit(e.what()));
        }
    }
    // Lets go of the request's memory or temporary file before the worker reports itself idle.
    job.message.body = TnxWireBody();
    {
        std::lock_guard l(c.jobM);
        // Clearing workerBusy and rereading ended under one lock means a close that takes jobM
        // falls wholly before or after this step. The second reading catches a connection that
        // ended while its request ran.
        c.workerBusy = false;
        ended = c.ended;
    }
    if (ended) {
        release(c);
        return;
    }
    {
        std::lock_guard l(doneM);
        finished.push_back(Finished{job.c, std::move(result)});
    }
    // Comes after the push, so the woken I/O thread finds the result in the list.
    wake();
}

void TnxServerListener::Impl::release(TnxServerConnection& c)
{
    {
        std::lock_guard l(c.jobM);
        if (c.released)
            return;
        // The first caller claims the release under the lock; a later one returns early, so the
        // connection is not released or counted down twice.
        c.released = true;
    }
    {
        std::lock_guard l(c.outbox->m);
        // The outbox is shut before ReleaseAll runs, and its notify callback is dropped under the
        // same lock.
        c.outbox->closed = true;
        c.outbox->messages.clear();
        c.outbox->notify = nullptr;
    }
    if (c.dispatcher) {
        try {
            c.dispatcher->ReleaseAll();
        } catch (const std::exception& e) {
            log(QStringLiteral("%1: releasing failed: %2")
                    .arg(c.who, QString::fromLocal8Bit(e.what())));
        }
        c.dispatcher.reset();
    }
    // Counted down last, even when ReleaseAll threw, so ConnectionCount still includes a
    // connection whose sessions are being released.
    --liveConnections;
}

} // namespace zeltor::nx
