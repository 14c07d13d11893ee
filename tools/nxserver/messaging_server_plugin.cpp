/*
 * Answers messaging requests by number: the registries are read and changed under m_, unique
 * numbers and archive marks come from the shared state object, and file names go through alias
 * confinement before the disk is touched. Lengths are checked before anything is stored, sent or
 * written, so a request of the wrong size changes nothing. Uploads and downloads have two
 * entrances, byte arrays through ProcessRequest and devices through ProcessStreamRequest. Both
 * kinds of upload end in upload(), and both kinds of download open their file with
 * openRegularFile.
 */
#include "tools/nxserver/messaging_server_plugin.h"

#include "platform/nx/nx_errors.h"
#include "platform/os/codepage.h"
#include "tools/nxserver/alias_confinement.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>
#include <QtEndian>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltor::nxserver {

using namespace zeltor::nx;

namespace {

constexpr qsizetype FileNameBytes = 256; // a short string of capacity 255
// The 256-byte description field and one flag byte, which therefore sits at offset 256.
constexpr qsizetype RegisterClientBytes = 257;
// Three names of 33 bytes each (length byte plus 32) and an address of 16: 99 + 16 = 115.
constexpr qsizetype RegisterSWBytes = 115;
constexpr qsizetype BroadcastHeaderBytes = 12;
// The 256-byte name field and the u32 size at offset 256. The closing zero byte is not counted
// here or in BroadcastHeaderBytes, hence the + 1 in the size checks.
constexpr qsizetype UploadHeaderBytes = 260;

// Does no bounds check: the caller must have made sure that offset + 4 bytes are there. The offset
// need not be aligned.
quint32 u32At(const QByteArray& bytes, qsizetype offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

QByteArray u32Bytes(quint32 value)
{
    QByteArray out(4, Qt::Uninitialized);
    qToLittleEndian(value, out.data());
    return out;
}

// The text of a short string field of `capacity` at `offset`; nothing when the field does not
// fit the request or its length byte exceeds the capacity.
std::optional<QByteArray> shortString(const QByteArray& request, qsizetype offset, int capacity)
{
    // A field takes its length byte plus the capacity, so capacity 15 at offset 99 needs a request
    // of at least 115 bytes.
    if (offset + capacity + 1 > request.size())
        return std::nullopt;
    // Without the cast a length byte of 200 could come out as -56 where char is signed, and would
    // pass the capacity test.
    const int length = quint8(request.at(offset));
    if (length > capacity)
        return std::nullopt;
    return request.mid(offset + 1, length);
}

// Follows symbolic links. An empty path counts as missing, so the result of ExistingPath can be
// passed in unchecked.
std::optional<struct stat> statOf(const QString& path)
{
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

// Opens a regular file for reading without following a symbolic link put in its place
// meanwhile and without blocking on a FIFO.
int openRegularFile(const QString& path, qint64 maxBytes, std::unique_ptr<QFile>& out)
{
    // O_NOFOLLOW concerns only the last part of the path. O_CLOEXEC keeps the descriptor out of
    // programs the process may start.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return DBIERR_NOSUCHFILE;
    struct stat st;
    // Asks the open descriptor, not the path, so the file checked is the very file that is read,
    // even if the name is given to another one meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return DBIERR_NOSUCHFILE;
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
        return DBIERR_INVALIDPARAMETER;
    }
    auto file = std::make_unique<QFile>();
    // Once this succeeds the QFile owns the descriptor and closes it; until then every way out has
    // to close it by hand.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return DBIERR_IOERROR;
    }
    out = std::move(file);
    return DBIERR_NONE;
}

// Reads a whole regular file (see openRegularFile).
int readRegularFile(const QString& path, qint64 maxBytes, QByteArray& out)
{
    std::unique_ptr<QFile> file;
    const int result = openRegularFile(path, maxBytes, file);
    if (result != DBIERR_NONE)
        return result;
    // One byte more than the limit is requested to notice a file that grew after its size was
    // checked: with a limit of 100 and 150 bytes present, 101 are read and the file is refused.
    out = file->read(maxBytes + 1);
    if (out.size() > maxBytes)
        return DBIERR_INVALIDPARAMETER;
    // A read cut short by an error also returns fewer bytes, so the error state has to tell it
    // from the normal end of the file.
    return file->error() == QFileDevice::NoError ? DBIERR_NONE : int(DBIERR_IOERROR);
}

// Replaces (or creates) `path` with n bytes read from the source: a temporary file in the same
// folder, written a piece at a time, flushed and renamed over the target only when complete,
// so a reader never sees half a file and a symbolic link at `path` is replaced rather than
// followed. A failure leaves the target as it was and no temporary file.
int writeFileReplacing(const QString& path, QIODevice& source, qint64 n)
{
    struct stat old;
    mode_t mode = 0644;
    // lstat looks at a link itself, so a link at the path does not lend its target's mode to the
    // new file, which then gets 0644. A replaced regular file passes on its permission bits, for
    // example 0100640 & 07777 = 0640.
    if (::lstat(QFile::encodeName(path).constData(), &old) == 0) {
        if (S_ISDIR(old.st_mode))
            return DBIERR_IOERROR;
        if (S_ISREG(old.st_mode))
            mode = old.st_mode & 07777;
    }
    const QFileInfo target(path);
    // The same folder means the same file system, which rename needs. Until auto-removal is
    // switched off below, each early return deletes the temporary file through the destructor.
    QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.nxupload-XXXXXX"));
    if (!temp.open())
        return DBIERR_IOERROR;
    QByteArray chunk;
    // Copies at most 1 MiB per round: 2.5 MiB takes rounds of 1, 1 and 0.5. With n = 0 the loop is
    // skipped and the result is an empty file. An empty chunk before n bytes are done means the
    // source ended early or failed.
    for (qint64 done = 0; done < n;) {
        chunk = source.read(qMin<qint64>(n - done, 1024 * 1024));
        if (chunk.isEmpty())
            return DBIERR_IOERROR;
        if (temp.write(chunk) != chunk.size())
            return DBIERR_IOERROR;
        done += chunk.size();
    }
    // The order matters: flush hands Qt's buffer to the system, and fsync can only store what the
    // system already has. Syncing before the rename keeps a crash from leaving the final name on
    // incomplete data. The mode is set explicitly because temporary files are created for the
    // owner alone.
    if (!temp.flush() || ::fchmod(temp.handle(), mode) != 0 || ::fsync(temp.handle()) != 0)
        return DBIERR_IOERROR;
    temp.close();
    if (::rename(QFile::encodeName(temp.fileName()).constData(),
                 QFile::encodeName(path).constData()) != 0)
        return DBIERR_IOERROR;
    temp.setAutoRemove(false);
    return DBIERR_NONE;
}

} // namespace

// A null state is replaced by one without a path, which lives in memory only, so state_ is never
// null and is used unchecked.
TnxMessagingServerPlugin::TnxMessagingServerPlugin(std::shared_ptr<TnxMessagingState> state,
                                                   qint64 maxFileBytes)
    : state_(state ? std::move(state) : std::make_shared<TnxMessagingState>()),
      maxFileBytes_(maxFileBytes)
{}

// Relies on the message numbers being consecutive. nxnmReceivedMessage lies inside the range but
// only travels from server to client, so it is left out.
bool TnxMessagingServerPlugin::HandlesMessage(quint32 msgId) const
{
    return msgId >= nxnmRegisterClient && msgId <= nxnmGetFileAge && msgId != nxnmReceivedMessage;
}

// Each case takes m_ for itself instead of the method taking it once, because broadcast must send
// without the lock and file work should not hold up the registries.
int TnxMessagingServerPlugin::ProcessRequest(const TnxPluginContext& context, quint32 msgId,
                                             const QByteArray& request, QByteArray& reply)
{
    switch (msgId) {
    case nxnmRegisterClient: {
        const std::optional<QByteArray> description = shortString(request, 0, 255);
        // The exact size also makes the read of the flag at offset 256 below valid.
        if (request.size() != RegisterClientBytes || !description)
            return DBIERR_INVALIDPARAMETER;
        const TpsnxRegisteredClientItem item(context.sessionId, *description, request.at(256) != 0);
        std::lock_guard l(m_);
        // Search and change happen under one lock, so two requests of the same session cannot both
        // find nothing and add two entries.
        const qsizetype index = clients_.IndexOfSessionId(context.sessionId);
        if (index >= 0)
            clients_.SetItem(index, item);
        else
            clients_.Add(item);
        return DBIERR_NONE;
    }
    case nxnmRemoveClient: {
        std::lock_guard l(m_);
        clients_.DeleteSession(context.sessionId);
        return DBIERR_NONE;
    }
    case nxnmBroadcast:
        return broadcast(context, request);
    case nxnmGetMessagingClients: {
        std::lock_guard l(m_);
        clients_.SaveToStream(reply);
        return DBIERR_NONE;
    }
    case nxnmRegisterSW: {
        // Each field starts where the one before it ends: 0, 33, 66, 99, with the end at 115.
        const auto name = shortString(request, 0, 32);
        const auto user = shortString(request, 33, 32);
        const auto computer = shortString(request, 66, 32);
        const auto address = shortString(request, 99, 15);
        if (request.size() != RegisterSWBytes || !name || !user || !computer || !address)
            return DBIERR_INVALIDPARAMETER;
        std::lock_guard l(m_);
        software_.Add(TnxRegisteredSWItem(context.sessionId, *name, *user, *computer, *address));
        return DBIERR_NONE;
    }
    case nxnmGetRegisteredSW: {
        std::lock_guard l(m_);
        software_.SaveToStream(reply);
        return DBIERR_NONE;
    }
    case nxnmGetUniqueNumber: {
        QString error;
        // m_ is not needed here, as the state object has a lock of its own.
        const std::optional<quint32> number = state_->NextUniqueNumber(&error);
        if (!number)
            return DBIERR_IOERROR;
        reply = u32Bytes(*number);
        return DBIERR_NONE;
    }
    case nxnmUploadFile: {
        // Wraps the bytes in a device so that upload() serves both entrances.
        QBuffer device;
        device.setData(request);
        device.open(QIODevice::ReadOnly);
        return upload(context, device);
    }
    case nxnmGetFileAttributes:
    case nxnmClearArchivAttribute:
    case nxnmDownloadFile:
    case nxnmGetFileAge:
        return fileRequest(context, msgId, request, reply);
    }
    return DBIERR_NOSUCHPLUGINMESSAGE;
}

void TnxMessagingServerPlugin::SessionClosed(quint32 sessionId)
{
    // One lock covers both deletions, so no other request sees the session gone from one registry
    // and still present in the other.
    std::lock_guard l(m_);
    clients_.DeleteSession(sessionId);
    software_.DeleteSession(sessionId);
}

// Collects the target sessions under the lock and sends after releasing it, so a slow delivery
// does not block the registries.
int TnxMessagingServerPlugin::broadcast(const TnxPluginContext& context, const QByteArray& request)
{
    // The shortest request is 13 bytes: the header, no data and the zero byte. This must come
    // before the three u32At calls, which do not check bounds.
    if (request.size() < BroadcastHeaderBytes + 1 || !context.services)
        return DBIERR_INVALIDPARAMETER;
    const quint32 userMsgId = u32At(request, 0);
    const quint32 recipient = u32At(request, 4);
    const quint32 length = u32At(request, 8);
    // Computed in 64 bits so that a length near 0xFFFFFFFF cannot wrap round to a small sum. A
    // length of 5 requires exactly 18 bytes.
    if (qint64(length) + BroadcastHeaderBytes + 1 != request.size())
        return DBIERR_INVALIDPARAMETER;

    QList<quint32> targets;
    if (recipient != 0) {
        if (!context.services->SessionIds().contains(recipient))
            return DBIERR_INVALIDHANDLE;
        targets.append(recipient);
    }
    {
        std::lock_guard l(m_);
        for (qsizetype i = 0; i < clients_.Count(); ++i) {
            const TpsnxRegisteredClientItem& c = clients_.GetItem(i);
            // The recipient is already in the list, so if it is also registered as promiscuous it
            // still gets the message only once.
            if (c.SessionID == context.sessionId || targets.contains(c.SessionID))
                continue;
            if (recipient == 0 || c.PromiscuousMode)
                targets.append(c.SessionID);
        }
    }
    // The loop skips the sender, but a session that addresses itself was added as the recipient
    // above. Promiscuous clients still get such a message.
    if (recipient != 0 && recipient == context.sessionId)
        targets.removeAll(recipient); // never back to the sender

    TnxDataMessage message;
    message.dmMsg = nxnmReceivedMessage;
    message.dmSessionID = context.sessionId;
    // The data has the request's layout with the sender in place of the recipient; five bytes of
    // text give 4 + 4 + 4 + 5 + 1 = 18. The zero byte is written anew, whatever the request ended
    // with.
    message.dmData = u32Bytes(userMsgId) + u32Bytes(context.sessionId) + u32Bytes(length) +
                     request.mid(BroadcastHeaderBytes, length) + QByteArray(1, '\0');
    for (quint32 target : std::as_const(targets))
        context.services->SendToSession(target, message);
    return DBIERR_NONE;
}

// Resolves the name and looks at the file once for all four requests; each case then decides
// whether a folder or a missing file is an answer or an error.
int TnxMessagingServerPlugin::fileRequest(const TnxPluginContext& context, quint32 msgId,
                                          const QByteArray& request, QByteArray& reply)
{
    const std::optional<QByteArray> name = shortString(request, 0, 255);
    if (request.size() != FileNameBytes || !name || !context.services)
        return DBIERR_INVALIDPARAMETER;
    const TnxAliasConfinement aliases(context.services->AliasFolders());
    const QString path = aliases.ExistingPath(os::fromCodePage(*name));
    const std::optional<struct stat> st = statOf(path);
    const bool regular = st && S_ISREG(st->st_mode);
    const bool folder = st && S_ISDIR(st->st_mode);

    switch (msgId) {
    case nxnmGetFileAttributes: {
        quint32 attributes = NoAttributes;
        // Examples: a writable folder gives 0x10, a read-only file with the archive attribute
        // 0x21, and a writable file whose attribute was cleared ends at 0 and so becomes 0x80.
        if (regular || folder) {
            attributes = 0;
            if (!(st->st_mode & S_IWUSR))
                attributes |= 0x01;
            if (folder)
                attributes |= 0x10;
            else if (state_->ArchiveAttribute(path))
                attributes |= 0x20;
            if (attributes == 0)
                attributes = 0x80;
        }
        reply = u32Bytes(attributes);
        return DBIERR_NONE;
    }
    case nxnmGetFileAge: {
        quint32 age = NoAttributes;
        // Times before 1970 become 0, and the upper bound is 0xFFFFFFFE, so a real time can never
        // be taken for the missing-file answer.
        if (regular)
            age = quint32(qBound(qint64(0), qint64(st->st_mtim.tv_sec), qint64(NoAttributes) - 1));
        reply = u32Bytes(age);
        return DBIERR_NONE;
    }
    case nxnmClearArchivAttribute: {
        if (!regular)
            return DBIERR_NOSUCHFILE;
        QString error;
        return state_->ClearArchiveAttribute(path, &error) ? int(DBIERR_NONE) : int(DBIERR_IOERROR);
    }
    case nxnmDownloadFile: {
        if (!regular)
            return DBIERR_NOSUCHFILE;
        // Read into a local first, because a failed read may leave part of the file in it; the
        // reply stays untouched then.
        QByteArray bytes;
        const int result = readRegularFile(path, maxFileBytes_, bytes);
        if (result == DBIERR_NONE)
            reply = std::move(bytes);
        return result;
    }
    }
    return DBIERR_NOSUCHPLUGINMESSAGE;
}

// Needs a device whose size() is already the length of the whole request, and reads it strictly
// forward: the header here, the contents in writeFileReplacing.
int TnxMessagingServerPlugin::upload(const TnxPluginContext& context, QIODevice& request)
{
    const qint64 total = request.size();
    if (total < UploadHeaderBytes + 1 || !context.services)
        return DBIERR_INVALIDPARAMETER;
    const QByteArray header = request.read(UploadHeaderBytes);
    const std::optional<QByteArray> name = shortString(header, 0, 255);
    // A device may deliver fewer bytes than requested, so the header's length is checked again
    // before the size field is read.
    if (header.size() != UploadHeaderBytes || !name)
        return DBIERR_INVALIDPARAMETER;
    const quint32 size = u32At(header, 256);
    // A size of 10 requires 260 + 10 + 1 = 271 bytes in all.
    if (qint64(size) + UploadHeaderBytes + 1 != total)
        return DBIERR_INVALIDPARAMETER;
    const TnxAliasConfinement aliases(context.services->AliasFolders());
    const QString path = aliases.WritablePath(os::fromCodePage(*name));
    if (path.isEmpty())
        return DBIERR_NOSUCHFILE;
    // Takes exactly size bytes; the closing zero byte stays unread in the device.
    return writeFileReplacing(path, request, size);
}

bool TnxMessagingServerPlugin::StreamsMessage(quint32 msgId) const
{
    return msgId == nxnmUploadFile || msgId == nxnmDownloadFile;
}

int TnxMessagingServerPlugin::ProcessStreamRequest(const TnxPluginContext& context, quint32 msgId,
                                                   QIODevice& request,
                                                   std::unique_ptr<QIODevice>& reply)
{
    if (msgId == nxnmUploadFile)
        return upload(context, request);
    // Messages that do not stream are left to the base class.
    if (msgId != nxnmDownloadFile)
        return TnxServerPlugin::ProcessStreamRequest(context, msgId, request, reply);
    if (request.size() != FileNameBytes || !context.services)
        return DBIERR_INVALIDPARAMETER;
    const QByteArray bytes = request.read(FileNameBytes);
    const std::optional<QByteArray> name = shortString(bytes, 0, 255);
    if (bytes.size() != FileNameBytes || !name)
        return DBIERR_INVALIDPARAMETER;
    const TnxAliasConfinement aliases(context.services->AliasFolders());
    const QString path = aliases.ExistingPath(os::fromCodePage(*name));
    std::unique_ptr<QFile> file;
    // An empty path means the name was not resolved and must not reach open().
    const int result =
        path.isEmpty() ? int(DBIERR_NOSUCHFILE) : openRegularFile(path, maxFileBytes_, file);
    // The caller now owns the open file and reads it after this method has returned. An upload
    // that replaces the file meanwhile does not disturb it: the rename changes the name, while the
    // open descriptor keeps the old contents.
    if (result == DBIERR_NONE)
        reply = std::move(file);
    return result;
}

} // namespace zeltor::nxserver
