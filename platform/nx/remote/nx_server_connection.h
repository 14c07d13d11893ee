// One connection of the server listener (TnxServerListener): its state from accept to release,
// private to the listener's files. The connection's framing both ways lives in
// nx_server_connection.cpp: reading and parsing frames (the hello, requests whole or in
// pieces), scheduling its requests on the workers one at a time, and framing what goes back
// (the hello reply, replies, server messages, heartbeats) as the socket takes it.
//
// Contract: a connection executes one request at a time, in arrival order; a few more
// wait behind it, and beyond them it is not read. One reply is in flight at
// a time; server messages from the engine (TnxServerOutbox) take turns with it frame by frame and
// keep their order. fd is -1 once the connection is closed; what it opened in the engine is
// released later, on a worker (TnxEngineDispatcher::ReleaseAll), when no request of it runs.
//
// Threads: the listener's I/O thread owns everything but the fields marked otherwise: the
// outbox is filled from any thread (the engine's message sink), the dispatcher is used by one
// worker at a time, and workerBusy/ended/released are shared under jobM.
#pragma once

#include "platform/nx/remote/nx_channel.h"
#include "platform/nx/remote/nx_engine_dispatcher.h"
#include "platform/nx/remote/nx_message_assembler.h"
#include "platform/nx/remote/nx_server_memory_budget.h"
#include "platform/nx/remote/nx_wire_connection.h"
#include "platform/nx/remote/nx_wire_frame.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zeltor::nx {

// Server-to-client messages of a connection, queued from any thread (the engine's message sink)
// and taken over by the I/O thread, so a plug-in that sends a message never waits for a slow
// client. A client that lets more than maxQueuedBytes pile up is disconnected.
struct TnxServerOutbox
{
    std::mutex m;
    std::deque<QByteArray> messages;
    qint64 queuedBytes = 0; // queued here or being written
    qint64 maxQueuedBytes = 0;
    qint64 maxFrameBytes = 0; // what the client accepts; larger messages are dropped
    bool closed = false;
    bool overflow = false;
    bool signalled = false;
    std::function<void()> notify; // tells the I/O thread (once until it took the messages)

    void push(QByteArray payload);
};

// A message to send: its parts in order (bytes, more bytes, then bytes read from a device), as
// one frame or cut into pieces. Frames are made one at a time as the socket takes them.
struct TnxServerOutMessage
{
    TnxFrameType kind = TnxFrameType::Reply;
    quint32 id = 0;
    QByteArray head, tail;
    std::unique_ptr<QIODevice> device;
    qint64 deviceBytes = 0;
    qint64 done = 0;        // message bytes framed so far
    qint64 outboxBytes = 0; // counted in the outbox until written
    bool isReply = false;
    bool framed = false; // its last frame is made

    qint64 total() const { return head.size() + tail.size() + deviceBytes; }
};

struct TnxServerConnection
{
    quint64 key = 0;
    int fd = -1;
    // Reads and writes go through the channel once the connection's kind is known (at
    // once, or after the first bytes of a TCP client when the server has TLS); it owns fd.
    std::unique_ptr<TnxChannel> channel;
    QByteArray sniffed;        // the first bytes read to tell TLS from plain
    bool plainRefused = false; // a plain client where TLS is required: refused at hello
    bool readWantsWrite = false, writeWantsRead = false; // TLS needs the other direction
    QString who;                                         // for the log
    QString peerKey; // TCP peer address for the per-peer limit; empty for local ones
    quint32 events = 0;
    bool helloDone = false;
    bool loggedIn = false;
    bool inputEnded = false;
    bool closeAfterFlush = false;
    bool pausedBudget = false;
    bool parsing = false;
    qint64 acceptedMs = 0, lastInMs = 0, lastOutMs = 0, lastBeatMs = 0;

    // Input: the bytes of an incomplete frame (released when a frame completes).
    QByteArray in;
    qint64 reservation = 0;              // a large frame's announced size granted from the budget
    TnxServerMemoryBudget::Share budget; // what the budget counts of this connection
    TnxMessageAssembler assembler;
    std::deque<TnxWireMessage> pending;
    qint64 requestMemory = 0; // in-memory bodies of pending and running requests
    bool executing = false;   // as the I/O thread sees it
    // A login waiting out its address's delay starts no earlier than this (0: none yet).
    qint64 loginNotBefore = 0;

    // Output.
    std::deque<std::unique_ptr<TnxServerOutMessage>> out;
    std::unique_ptr<TnxServerOutMessage> reply; // the reply in flight (one at a time)
    TnxServerOutMessage* current = nullptr;     // whose frame is being written
    bool heartbeatDue = false;
    QByteArray frameHeader, frameStorage;
    QByteArrayView frameBody;
    qsizetype frameSent = 0;
    bool frameActive = false;
    quint32 messageId = 0;
    bool replyTurn = false;
    qint64 pieceBytes = 0; // 0: pieces off
    qint64 replyLimit = 0;
    std::shared_ptr<TnxServerOutbox> outbox = std::make_shared<TnxServerOutbox>();

    // Used by workers, one at a time.
    std::unique_ptr<TnxEngineDispatcher> dispatcher;
    std::mutex jobM;
    bool workerBusy = false; // under jobM
    bool ended = false;      // under jobM: closed, to be released
    bool released = false;   // under jobM
};
using TnxServerConnectionPtr = std::shared_ptr<TnxServerConnection>;

} // namespace zeltor::nx
