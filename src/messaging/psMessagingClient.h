// The client of the database server's messaging plug-in, and the command handler that brings the
// server's messages to it.
//
// TpsnxRemoteMessagingPlugin sends plug-in requests through a session (TnxSession): questions
// about the server's files (attributes, age, clearing the archive bit), file upload and
// download, the registries of messaging clients and of software, broadcasts to other clients and
// unique numbers. Every request operation makes exactly one request and returns the session's
// 32-bit result unchanged: 0 on success, DBIERR_NOSERVERCONNECTION (11278) without a session (or
// when the session cannot carry requests), otherwise the server's or transport's code. Out-values
// (numbers, lists, local files) are written only when the result is 0. Texts go on the wire as
// length-prefixed strings in the system code page, cut to their field's capacity.
//
// Messages the server sends to the session (id 5359) reach the plug-in through a
// TpsnxRemoteMessagingCmdHandler added to the session. They are queued under a lock on the
// delivering thread and handled later, in arrival order, on the thread that owns the plug-in
// (the thread that created it): each arrival posts one queued call to that thread, which drains
// the queue. Draining offers each message to the registered handlers, newest registration first,
// until one sets aHandled; OnProcessMessage gets the messages nobody handled. A message is
// dropped once offered, also when a handler throws; the exception ends that drain and the
// messages still queued wait for the next one.
//
// Threads: requests run synchronously on the caller's thread (one thread at a time, like the
// session). Handler registration, properties and draining belong to the owning thread;
// QueueReceivedMessage and the command handler's bpchProcess are safe from any thread.
#pragma once

#include "platform/nx/nx_plugin.h"
#include "platform/nx/nx_session.h"
#include "src/messaging/psMessagingCommon.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zeltor {

// A handler for received messages: an object and one of its callables. Two procs are the same
// handler when their Object and their Code key are both equal; the callable itself is not
// compared. Of<&T::Method>(object) fills all three for a member function, with a key unique to
// that member function.
struct TpsnxProcessMessageProc
{
    using Callable = std::function<void(const nx::TnxDataMessage& aMsg, bool& aHandled)>;

    const void* Object = nullptr;
    const void* Code = nullptr;
    Callable Call;

    template <auto Method, typename T>
    static TpsnxProcessMessageProc Of(T* object)
    {
        return {object, &methodKey<Method>,
                [object](const nx::TnxDataMessage& aMsg, bool& aHandled) {
                    (object->*Method)(aMsg, aHandled);
                }};
    }

    friend bool operator==(const TpsnxProcessMessageProc& a, const TpsnxProcessMessageProc& b)
    {
        return a.Object == b.Object && a.Code == b.Code;
    }

private:
    template <auto Method>
    static inline char methodKey = 0;
};

class TpsnxRemoteMessagingPlugin;

// The fallback for received messages that no registered handler took.
using TpsnxProcessMessageEvent =
    std::function<void(TpsnxRemoteMessagingPlugin* aSender, const nx::TnxDataMessage& aMsg)>;

class TpsnxRemoteMessagingPlugin : public QObject
{
    Q_OBJECT
public:
    static constexpr quint32 kBroadcastMsgID = 0xFFFF;

    explicit TpsnxRemoteMessagingPlugin(QObject* aOwner = nullptr);
    ~TpsnxRemoteMessagingPlugin() override;

    // The session every request travels through; not owned, and it must outlive its use here.
    // Changing it makes the plug-in inactive.
    nx::TnxSession* Session() const { return session_; }
    void SetSession(nx::TnxSession* aSession);
    // Milliseconds passed with every request (0: the engine's default).
    int Timeout() const { return timeout_; }
    void SetTimeout(int aTimeout) { timeout_ = aTimeout; }
    // Where the plug-in's log lines go ("Sending Broadcast"); none by default.
    void SetEventLog(std::function<void(const QString& line)> aEventLog)
    {
        eventLog_ = std::move(aEventLog);
    }

    // The plug-in needs a session that carries requests: activating it without a session fails
    // with "No Session assigend", with a session whose engine lacks the request interface with
    // "The Session must support InxSessionRequests" (zeltor::Error). Requests do not need it.
    bool Active() const { return active_; }
    void SetActive(bool aActive);

    int RegisterClient(const QString& aDescription, bool aPromiscuousMode);
    int RemoveClient();
    // Appends the server's registered clients to aList; a malformed reply raises the list
    // reader's error, keeping the items read before it.
    int GetMessagingClients(TpsnxRegisteredClientList& aList);
    int RegisterSW(const QString& aSWName, const QString& aUserName, const QString& aComputerName,
                   const QString& aIPAddress);
    int GetRegisteredSW(TnxRegisteredSWList& aList);
    // The file's attribute bits on the server (all bits set: they could not be read). A reply
    // shorter than 4 bytes raises "Stream read error".
    int GetFileAttributes(const QString& aFileName, quint32& aFileAttributes);
    // The file's age as the server reports it; the same reply rules.
    int GetFileAge(const QString& aFileName, quint32& aFileAge);
    int ClearArchivAttribute(const QString& aFileName);
    int GetUniqueNumber(quint32& aUniqueNumber);
    // aMessage is code-page text; it goes out with a terminating zero byte.
    int BroadcastTextMessage(const QByteArray& aMessage, quint32 aMsgID = kBroadcastMsgID,
                             quint32 aRecipientSessionID = 0);
    int BroadcastDataMessage(QByteArrayView aData, quint32 aMsgID = kBroadcastMsgID,
                             quint32 aRecipientSessionID = 0);
    // Sends the local file to the server as aFileName; through an engine with stream requests
    // the file is read a piece at a time as it goes out. A missing local file raises
    // "Soubor <aLocalFileName> nebyl nalezen." and sends nothing; an unreadable one, or one too
    // large for the record's 32-bit size, raises the file system's error.
    int UploadFile(const QString& aFileName, const QString& aLocalFileName);
    // Saves the server's file aFileName as the local file (created or replaced) on success
    // only, through a temporary file beside it renamed when complete (a failure leaves the old
    // file untouched and no new one); a local file that cannot be written raises the file
    // system's error.
    int DownloadFile(const QString& aFileName, const QString& aLocalFileName);

    // Registers a handler in front of the others; the same handler may be registered twice.
    void RegisterMessageProc(const TpsnxProcessMessageProc& aProc);
    // Removes the first registration equal to aProc; nothing when there is none.
    void UnRegisterMessageProc(const TpsnxProcessMessageProc& aProc);
    const std::vector<TpsnxProcessMessageProc>& RegisteredProcs() const { return procs_; }

    const TpsnxProcessMessageEvent& OnProcessMessage() const { return onProcessMessage_; }
    void SetOnProcessMessage(TpsnxProcessMessageEvent aEvent)
    {
        onProcessMessage_ = std::move(aEvent);
    }
    // Where an exception of a handler goes when the drain runs from the event loop (it must not
    // cross the event loop); without one it is written as a warning.
    void SetOnHandlerError(std::function<void(std::exception_ptr)> aHandler)
    {
        onHandlerError_ = std::move(aHandler);
    }

    // Any thread: queues a copy of a received message (error code 0) and posts its drain to the
    // owning thread.
    void QueueReceivedMessage(const nx::TnxDataMessage& aMsg);
    // Owning thread: handles the queued messages in arrival order until the queue is empty or a
    // handler throws; the exception is passed on after the message is dropped.
    void ProcessMessageQueue();
    // Messages waiting for a drain.
    qsizetype ReceivedMessageCount() const;

private:
    // The queue as the command handler reaches it: it outlives the plug-in for a handler that
    // is still delivering, and refuses messages once the plug-in is gone.
    struct Inbox;

    int request(quint32 msgId, const QByteArray& data, QByteArray* reply);
    // The session's stream requests, when its engine has them (a remote engine).
    nx::InxSessionStreamRequests* streamRequests() const;
    int requestNumber(quint32 msgId, const QByteArray& data, quint32& aValue);
    template <typename List>
    int requestList(quint32 msgId, List& aList);
    void drainFromEventLoop();

    nx::TnxSession* session_ = nullptr;
    int timeout_ = 0;
    bool active_ = false;
    std::function<void(const QString&)> eventLog_;
    std::vector<TpsnxProcessMessageProc> procs_; // first entry called first
    std::shared_ptr<Inbox> inbox_;               // FReceivedMessageQueue
    TpsnxProcessMessageEvent onProcessMessage_;
    std::function<void(std::exception_ptr)> onHandlerError_;

    friend class TpsnxRemoteMessagingCmdHandler;
};

// Hands the server's messages of id 5359 to its PluginEngine and marks them handled; any other
// message (or any message while it has no engine) is left for the session's other handlers.
// Add it to the session with TnxSession::AddCommandHandler and remove it before destroying it.
// PluginEngine is set on the plug-in's thread; it becomes null when the plug-in is destroyed.
class TpsnxRemoteMessagingCmdHandler : public nx::TnxBasePluginCommandHandler
{
public:
    TpsnxRemoteMessagingCmdHandler() = default;
    explicit TpsnxRemoteMessagingCmdHandler(TpsnxRemoteMessagingPlugin* aEngine)
    {
        SetPluginEngine(aEngine);
    }

    TpsnxRemoteMessagingPlugin* PluginEngine() const { return engine_.data(); }
    void SetPluginEngine(TpsnxRemoteMessagingPlugin* aEngine);

    void bpchProcess(const nx::TnxDataMessage& aMsg, bool& aHandled) override;

private:
    QPointer<TpsnxRemoteMessagingPlugin> engine_;
    std::mutex mutex_; // guards inbox_ against the deliverer
    std::shared_ptr<TpsnxRemoteMessagingPlugin::Inbox> inbox_;
};

} // namespace zeltor
