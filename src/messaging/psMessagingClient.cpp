/*
 * Packs calls into fixed-layout binary requests for the attached session, and moves messages that
 * arrive on other threads to the thread owning the plug-in. Requests go through request(), except
 * that file transfers use the engine's stream interface when streamRequests() finds one. In the
 * other direction, bpchProcess pushes a copy of a message into an Inbox shared by command handler
 * and plug-in, the push posts a drain to the owner, and the drain offers each message to the
 * registered handlers. The Inbox mutex guards both the queue and the owner pointer, which the
 * plug-in's destructor clears so that later pushes are refused.
 */
#include "src/messaging/psMessagingClient.h"

#include "platform/os/codepage.h"
#include "platform/os/error.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSaveFile>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

namespace zeltor {

namespace {

constexpr int kFileNameSize = 256;     // short string of capacity 255
constexpr int kUploadHeaderSize = 260; // file name, then the uint32 size
// Three uint32 fields: message id, recipient session id and data length.
constexpr int kBroadcastHeaderSize = 12;

// Writes 4 bytes in place without growing the block, so the caller must have sized it to at least
// offset + 4.
void putUInt32(QByteArray& block, qsizetype offset, quint32 value)
{
    qToLittleEndian(value, block.data() + offset);
}

// Writes a length-prefixed code-page string of the given capacity at offset; the block is
// zero-filled already, so the rest of the field stays zero.
void putShortString(QByteArray& block, qsizetype offset, const QString& text, int capacity)
{
    // The cut is made in bytes after conversion: 255 is the most the length byte can hold, and
    // capacity is what the field can hold. A 40-byte name in a field of capacity 32 gives a length
    // byte of 32 and 32 bytes of text, so a field takes capacity + 1 bytes of the block.
    const QByteArray bytes = os::toCodePage(text).left(255).left(capacity);
    block[offset] = char(bytes.size());
    std::memcpy(block.data() + offset + 1, bytes.constData(), size_t(bytes.size()));
}

QByteArray fileNameRecord(const QString& aFileName)
{
    QByteArray block(kFileNameSize, '\0');
    putShortString(block, 0, aFileName, 255);
    return block;
}

} // namespace

struct TpsnxRemoteMessagingPlugin::Inbox
{
    mutable std::mutex mutex;
    std::deque<nx::TnxDataMessage> queue;
    TpsnxRemoteMessagingPlugin* owner = nullptr; // null once the plug-in is gone

    // Queues a private copy and posts a drain to the owner's thread; false without an owner.
    bool push(const nx::TnxDataMessage& aMsg)
    {
        nx::TnxDataMessage copy;
        copy.dmMsg = aMsg.dmMsg;
        copy.dmSessionID = aMsg.dmSessionID;
        copy.dmErrorCode = 0;
        // Building from pointer and size forces a deep copy. Plain assignment would share the
        // buffer, which fails if it merely wraps memory the deliverer reuses after the call.
        copy.dmData = QByteArray(aMsg.dmData.constData(), aMsg.dmData.size());
        std::lock_guard lock(mutex);
        if (!owner)
            return false;
        // One drain is posted per message. Normally the first drain empties the queue and the
        // later ones find nothing; if a handler throws on the first of three messages, the next
        // posted drain carries on with the other two.
        queue.push_back(std::move(copy));
        // Under the lock, so the owner cannot go away in between; a pending call is dropped
        // with the owner.
        TpsnxRemoteMessagingPlugin* target = owner;
        QMetaObject::invokeMethod(
            target, [target] { target->drainFromEventLoop(); }, Qt::QueuedConnection);
        return true;
    }

    // The lock is released before the caller handles the message, so a handler may queue further
    // messages without deadlocking.
    bool pop(nx::TnxDataMessage& aMsg)
    {
        std::lock_guard lock(mutex);
        if (queue.empty())
            return false;
        aMsg = std::move(queue.front());
        queue.pop_front();
        return true;
    }
};

TpsnxRemoteMessagingPlugin::TpsnxRemoteMessagingPlugin(QObject* aOwner)
    : QObject(aOwner), inbox_(std::make_shared<Inbox>())
{
    inbox_->owner = this;
}

TpsnxRemoteMessagingPlugin::~TpsnxRemoteMessagingPlugin()
{
    // Waits for a push in progress to finish posting to this object. The command handler may still
    // hold the Inbox afterwards, but finds no owner in it.
    std::lock_guard lock(inbox_->mutex);
    inbox_->owner = nullptr;
    inbox_->queue.clear();
}

void TpsnxRemoteMessagingPlugin::SetSession(nx::TnxSession* aSession)
{
    if (aSession == session_)
        return;
    // Activation vouches only for the session it was checked against, so a new session has to pass
    // SetActive again.
    active_ = false;
    session_ = aSession;
}

void TpsnxRemoteMessagingPlugin::SetActive(bool aActive)
{
    // Only activation is checked; a throw leaves the previous state in place, and deactivating
    // always succeeds.
    if (aActive) {
        if (!session_)
            throw Error(QStringLiteral("No Session assigend"));
        if (!session_->Requests())
            throw Error(QStringLiteral("The Session must support InxSessionRequests"));
    }
    active_ = aActive;
}

// A null reply means the caller wants only the result code.
int TpsnxRemoteMessagingPlugin::request(quint32 msgId, const QByteArray& data, QByteArray* reply)
{
    if (!session_)
        return nx::DBIERR_NOSERVERCONNECTION;
    return session_->ProcessRequest(msgId, data, reply, timeout_);
}

int TpsnxRemoteMessagingPlugin::requestNumber(quint32 msgId, const QByteArray& data,
                                              quint32& aValue)
{
    QByteArray reply;
    const int result = request(msgId, data, &reply);
    // The reply is decoded only on success, so aValue keeps its old content on an error code.
    // Bytes after the first four are ignored.
    if (result == 0) {
        if (reply.size() < 4)
            throw Error(QStringLiteral("Stream read error"));
        aValue = qFromLittleEndian<quint32>(reply.constData());
    }
    return result;
}

int TpsnxRemoteMessagingPlugin::RegisterClient(const QString& aDescription, bool aPromiscuousMode)
{
    // 257 bytes: a length byte and 255 characters fill offsets 0 to 255, and the flag sits at 256.
    QByteArray block(257, '\0');
    putShortString(block, 0, aDescription, 255);
    block[256] = aPromiscuousMode ? 1 : 0;
    return request(nxnmRegisterClient, block, nullptr);
}

int TpsnxRemoteMessagingPlugin::RemoveClient()
{
    return request(nxnmRemoveClient, {}, nullptr);
}

// List needs a LoadFromStream that takes a byte view. The template is defined here, so it can only
// be instantiated from this source file.
template <typename List>
int TpsnxRemoteMessagingPlugin::requestList(quint32 msgId, List& aList)
{
    QByteArray reply;
    const int result = request(msgId, {}, &reply);
    if (result == 0)
        aList.LoadFromStream(QByteArrayView(reply));
    return result;
}

int TpsnxRemoteMessagingPlugin::GetMessagingClients(TpsnxRegisteredClientList& aList)
{
    return requestList(nxnmGetMessagingClients, aList);
}

int TpsnxRemoteMessagingPlugin::RegisterSW(const QString& aSWName, const QString& aUserName,
                                           const QString& aComputerName, const QString& aIPAddress)
{
    // Each field takes its capacity plus a length byte: 33 + 33 + 33 + 16 = 115, which gives the
    // offsets 0, 33, 66 and 99.
    QByteArray block(115, '\0');
    putShortString(block, 0, aSWName, 32);
    putShortString(block, 33, aUserName, 32);
    putShortString(block, 66, aComputerName, 32);
    putShortString(block, 99, aIPAddress, 15);
    return request(nxnmRegisterSW, block, nullptr);
}

int TpsnxRemoteMessagingPlugin::GetRegisteredSW(TnxRegisteredSWList& aList)
{
    return requestList(nxnmGetRegisteredSW, aList);
}

int TpsnxRemoteMessagingPlugin::GetFileAttributes(const QString& aFileName,
                                                  quint32& aFileAttributes)
{
    return requestNumber(nxnmGetFileAttributes, fileNameRecord(aFileName), aFileAttributes);
}

int TpsnxRemoteMessagingPlugin::GetFileAge(const QString& aFileName, quint32& aFileAge)
{
    return requestNumber(nxnmGetFileAge, fileNameRecord(aFileName), aFileAge);
}

int TpsnxRemoteMessagingPlugin::ClearArchivAttribute(const QString& aFileName)
{
    return request(nxnmClearArchivAttribute, fileNameRecord(aFileName), nullptr);
}

int TpsnxRemoteMessagingPlugin::GetUniqueNumber(quint32& aUniqueNumber)
{
    return requestNumber(nxnmGetUniqueNumber, {}, aUniqueNumber);
}

int TpsnxRemoteMessagingPlugin::BroadcastTextMessage(const QByteArray& aMessage, quint32 aMsgID,
                                                     quint32 aRecipientSessionID)
{
    return BroadcastDataMessage(QByteArrayView(aMessage), aMsgID, aRecipientSessionID);
}

int TpsnxRemoteMessagingPlugin::BroadcastDataMessage(QByteArrayView aData, quint32 aMsgID,
                                                     quint32 aRecipientSessionID)
{
    if (eventLog_)
        eventLog_(QStringLiteral("Sending Broadcast"));
    const qsizetype n = aData.size();
    // n + 13 bytes: the header, the data and a terminating zero byte.
    QByteArray block(kBroadcastHeaderSize + n + 1, '\0');
    putUInt32(block, 0, aMsgID);
    putUInt32(block, 4, aRecipientSessionID);
    // The length leaves out the closing zero: 5 bytes of data make a block of 12 + 5 + 1 = 18
    // bytes with 5 in this field.
    putUInt32(block, 8, quint32(n));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0)
        std::memcpy(block.data() + kBroadcastHeaderSize, aData.data(), size_t(n));
    return request(nxnmBroadcast, block, nullptr);
}

// Null sends the file transfers down the path that holds the whole file in memory. That covers an
// inactive session as well as an engine without the interface, since dynamic_cast yields null for
// both a null and an unsuitable object.
nx::InxSessionStreamRequests* TpsnxRemoteMessagingPlugin::streamRequests() const
{
    if (!session_ || !session_->Active())
        return nullptr;
    return dynamic_cast<nx::InxSessionStreamRequests*>(session_->Requests());
}

int TpsnxRemoteMessagingPlugin::UploadFile(const QString& aFileName, const QString& aLocalFileName)
{
    const QFileInfo info(aLocalFileName);
    if (!info.isFile())
        throw Error(QStringLiteral("Soubor ") + aLocalFileName + QStringLiteral(" nebyl nalezen."));
    // The record carries the size as 32 bits; a larger file would arrive cut.
    constexpr qint64 maxSize = qint64(std::numeric_limits<quint32>::max()) - kUploadHeaderSize - 1;
    // The limit is 4294967295 - 260 - 1 = 4294967034, so that the whole record, with header and
    // closing zero, stays within 32 bits.
    if (info.size() > maxSize)
        throw Error(QStringLiteral("Soubor ") + aLocalFileName +
                    QStringLiteral(" je příliš velký."));
    QFile file(aLocalFileName);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot open file \"") + aLocalFileName +
                    QStringLiteral("\". ") + file.errorString());
    // The record: the file name, the size, the file's bytes and a zero byte (size + 261).
    QByteArray head(kUploadHeaderSize, '\0');
    putShortString(head, 0, aFileName, 255);
    if (nx::InxSessionStreamRequests* streams = streamRequests()) {
        // The file's bytes go out a piece at a time as they are read.
        const qint64 size = file.size();
        putUInt32(head, kFileNameSize, quint32(size));
        // The closing zero is passed with an explicit length of 1, because a bare "\0" literal
        // would be read as an empty string.
        const int result =
            streams->SessionProcessStreamRequest(session_->Handle(), nxnmUploadFile, head, &file,
                                                 size, QByteArrayView("\0", 1), nullptr, timeout_);
        // Tested before the result is returned, so a local read error raises with its own text
        // instead of passing as a request result.
        if (file.error() != QFileDevice::NoError)
            throw Error(QStringLiteral("Cannot read file \"") + aLocalFileName +
                        QStringLiteral("\". ") + file.errorString());
        return result;
    }
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Error(QStringLiteral("Cannot read file \"") + aLocalFileName +
                    QStringLiteral("\". ") + file.errorString());
    const qsizetype size = content.size();
    // The size comes from the bytes actually read, so the header matches what follows it. A
    // 1000-byte file gives a block of 260 + 1000 + 1 = 1261 bytes.
    putUInt32(head, kFileNameSize, quint32(size));
    QByteArray block;
    block.reserve(kUploadHeaderSize + size + 1);
    block.append(head).append(content).append('\0');
    return request(nxnmUploadFile, block, nullptr);
}

int TpsnxRemoteMessagingPlugin::DownloadFile(const QString& aFileName,
                                             const QString& aLocalFileName)
{
    // A temporary file beside the local file, renamed over it only when the whole reply is in:
    // a failed or aborted download leaves the old file as it was and nothing new.
    QSaveFile file(aLocalFileName);
    auto cannotCreate = [&] {
        return Error(QStringLiteral("Cannot create file \"") + aLocalFileName +
                     QStringLiteral("\". ") + file.errorString());
    };
    if (nx::InxSessionStreamRequests* streams = streamRequests()) {
        // Opened before the request, so a destination that cannot be written fails without asking
        // the server for anything.
        if (!file.open(QIODevice::WriteOnly))
            throw cannotCreate();
        const int result = streams->SessionProcessStreamRequest(
            session_->Handle(), nxnmDownloadFile, fileNameRecord(aFileName), nullptr, 0, {}, &file,
            timeout_);
        if (result != 0) {
            // Read before cancelWriting, which itself changes the error state; afterwards a plain
            // refusal by the server would look like a local failure.
            const bool localFailure = file.error() != QFileDevice::NoError;
            file.cancelWriting();
            if (localFailure)
                throw cannotCreate();
            return result;
        }
        if (!file.commit())
            throw cannotCreate();
        return result;
    }
    QByteArray reply;
    const int result = request(nxnmDownloadFile, fileNameRecord(aFileName), &reply);
    if (result != 0)
        return result;
    // The chain stops at the first step that fails. Without a successful commit the temporary file
    // is discarded when file goes out of scope.
    if (!file.open(QIODevice::WriteOnly) || file.write(reply) != reply.size() || !file.commit())
        throw cannotCreate();
    return result;
}

void TpsnxRemoteMessagingPlugin::RegisterMessageProc(const TpsnxProcessMessageProc& aProc)
{
    procs_.insert(procs_.begin(), aProc);
}

void TpsnxRemoteMessagingPlugin::UnRegisterMessageProc(const TpsnxProcessMessageProc& aProc)
{
    // The search starts at the newest entry, so of two equal registrations the later one goes and
    // the earlier stays.
    const auto it = std::find(procs_.begin(), procs_.end(), aProc);
    if (it != procs_.end())
        procs_.erase(it);
}

void TpsnxRemoteMessagingPlugin::QueueReceivedMessage(const nx::TnxDataMessage& aMsg)
{
    inbox_->push(aMsg);
}

qsizetype TpsnxRemoteMessagingPlugin::ReceivedMessageCount() const
{
    std::lock_guard lock(inbox_->mutex);
    return qsizetype(inbox_->queue.size());
}

void TpsnxRemoteMessagingPlugin::ProcessMessageQueue()
{
    nx::TnxDataMessage msg;
    while (inbox_->pop(msg)) {
        // The message is a local: it is dropped however the handlers end. A copy of the
        // handler list, so that handlers may register and unregister while they run.
        const std::vector<TpsnxProcessMessageProc> procs = procs_;
        bool handled = false;
        // Because this walks the copy, a handler unregistered during the pass can still be called
        // for the current message, and one registered during it starts with the next message.
        for (const TpsnxProcessMessageProc& proc : procs) {
            if (proc.Call)
                proc.Call(msg, handled);
            if (handled)
                break;
        }
        if (!handled && onProcessMessage_)
            onProcessMessage_(this, msg);
    }
}

void TpsnxRemoteMessagingPlugin::drainFromEventLoop()
{
    try {
        ProcessMessageQueue();
    } catch (...) {
        if (onHandlerError_) {
            onHandlerError_(std::current_exception());
            return;
        }
        // Throwing the current exception again gives access to its type, so the text of a
        // std::exception can be logged and anything else still leaves a line.
        try {
            throw;
        } catch (const std::exception& e) {
            qWarning("Messaging plug-in: a message handler failed: %s", e.what());
        } catch (...) {
            qWarning("Messaging plug-in: a message handler failed");
        }
    }
}

void TpsnxRemoteMessagingCmdHandler::SetPluginEngine(TpsnxRemoteMessagingPlugin* aEngine)
{
    // Set outside the lock because bpchProcess reads only inbox_, which is the member shared with
    // the delivering thread.
    engine_ = aEngine;
    std::lock_guard lock(mutex_);
    inbox_ = aEngine ? aEngine->inbox_ : nullptr;
}

void TpsnxRemoteMessagingCmdHandler::bpchProcess(const nx::TnxDataMessage& aMsg, bool& aHandled)
{
    if (aMsg.dmMsg != nxnmReceivedMessage)
        return;
    std::shared_ptr<TpsnxRemoteMessagingPlugin::Inbox> inbox;
    {
        std::lock_guard lock(mutex_);
        // Taking a shared pointer keeps the Inbox alive if the engine is changed meanwhile, and
        // lets the push run without holding this mutex and the Inbox's at once.
        inbox = inbox_;
    }
    // Marked handled only when the Inbox accepted the message; with the plug-in gone it stays open
    // to the session's other handlers.
    if (inbox && inbox->push(aMsg))
        aHandled = true;
}

} // namespace zeltor
