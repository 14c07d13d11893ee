// The server side of the messaging plug-in: answers the requests 5356..5368 that clients send
// through their sessions. It keeps a registry of clients registered for messaging and of the
// software they registered (both forgotten when the session ends), forwards messages between
// sessions, hands out unique numbers, and answers questions about files on the server, moves
// files to and from it and keeps their archive attribute.
//
// Requests (little-endian; short strings: a length byte, then that many code-page bytes, within
// a fixed field) and replies:
//   5356 register client: 257 bytes (description, capacity 255; promiscuous flag). A session
//        registered again replaces its registration. Reply none.
//   5357 remove client: any bytes. Reply none; 0 also when the session was not registered.
//   5358 broadcast: u32 message id, u32 recipient session id, u32 n, n bytes, one zero byte
//        (13 + n bytes in all). Recipient 0: every registered client but the sender. Otherwise
//        the recipient (which must be an open session, else DBIERR_INVALIDHANDLE; it need not
//        be registered) and every other registered client in promiscuous mode, never the
//        sender. Each gets message 5359 whose dmSessionID is the sender's id and whose data is
//        u32 message id, u32 sender session id, u32 n, the n bytes and one zero byte.
//   5360 client list, 5362 software list: reply the registry as a list stream.
//   5361 register software: 115 bytes (name, user, computer: capacity 32 each; IP address:
//        capacity 15). A session may register any number of entries.
//   5363 file attributes: 256 bytes (file name, capacity 255). Reply u32: the Windows attribute
//        set: 0x01 read-only (the owner may not write, by the mode), 0x10 directory, 0x20
//        archive (regular files; see TnxMessagingState), 0x80 normal when none of those
//        applies; 0xFFFFFFFF when the file is missing, is no regular file or folder, or lies
//        outside the aliases.
//   5364 clear archive attribute: file name. DBIERR_NOSUCHFILE when it is no regular file
//        inside the aliases.
//   5365 unique number: reply u32, growing over the server's whole life (persistent).
//   5366 upload: file name (256 bytes), u32 size, the bytes, one zero byte (261 + size). The
//        file is created or replaced atomically (a temporary file beside it, written as the
//        bytes are read, renamed over it when complete); its folder must exist inside the
//        aliases. DBIERR_NOSUCHFILE when the name may not be written.
//   5367 download: file name. Reply the file's bytes; DBIERR_NOSUCHFILE for no regular file
//        inside the aliases, DBIERR_INVALIDPARAMETER for a file larger than the limit.
//   Both may come as streams (StreamsMessage): the upload is then read from the request device
//   a piece at a time, and the download's reply is the open file, so neither needs memory for
//   the file.
//   5368 file age: file name. Reply u32: the last modification as seconds since 1970-01-01
//        UTC; 0xFFFFFFFF when the file is missing (as for the attributes).
// File names are confined to the alias folders (TnxAliasConfinement); a name outside gets the
// same answer as a missing file. A request whose bytes do not have its layout's length, or a
// short string longer than its field, gets DBIERR_INVALIDPARAMETER; file system failures get
// DBIERR_IOERROR, a state file that cannot be written DBIERR_IOERROR too.
//
// Threads: requests may come on several connection threads at once; the registries are guarded
// by one lock, which is never held while a message is delivered.
#pragma once

#include "platform/nx/nx_messaging_registry.h"
#include "platform/nx/nx_plugin.h"
#include "tools/nxserver/messaging_state.h"

#include <memory>
#include <mutex>

namespace zeltor::nxserver {

class TnxMessagingServerPlugin final : public nx::TnxServerPlugin
{
public:
    // The largest file a download sends: what the reply's 32-bit size field can carry.
    static constexpr qint64 DefaultMaxFileBytes = 0xFFFFFFFFll;
    static constexpr quint32 NoAttributes = 0xFFFFFFFFu;

    explicit TnxMessagingServerPlugin(std::shared_ptr<TnxMessagingState> state,
                                      qint64 maxFileBytes = DefaultMaxFileBytes);

    bool HandlesMessage(quint32 msgId) const override;
    int ProcessRequest(const nx::TnxPluginContext& context, quint32 msgId,
                       const QByteArray& request, QByteArray& reply) override;
    void SessionClosed(quint32 sessionId) override;
    bool StreamsMessage(quint32 msgId) const override;
    int ProcessStreamRequest(const nx::TnxPluginContext& context, quint32 msgId, QIODevice& request,
                             std::unique_ptr<QIODevice>& reply) override;

private:
    int broadcast(const nx::TnxPluginContext& context, const QByteArray& request);
    int fileRequest(const nx::TnxPluginContext& context, quint32 msgId, const QByteArray& request,
                    QByteArray& reply);
    int upload(const nx::TnxPluginContext& context, QIODevice& request);

    std::shared_ptr<TnxMessagingState> state_;
    qint64 maxFileBytes_;
    std::mutex m_;
    nx::TpsnxRegisteredClientList clients_;
    nx::TnxRegisteredSWList software_;
};

} // namespace zeltor::nxserver
