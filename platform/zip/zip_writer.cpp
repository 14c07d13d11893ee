/*
 * Frames entry data into a zip archive through positional writes on one descriptor. Sequential
 * output goes through Write(), which appends at offset_ and advances it, while putAt() patches
 * bytes already written and leaves offset_ alone. BeginEntry() records an Entry and marks it open,
 * Write() calls add its data, and EndEntry() derives the stored size from how far offset_ moved,
 * then fills in the header. Finish() needs every entry closed and builds the directory purely from
 * the recorded entries.
 */
#include "platform/zip/zip_writer.h"

#include "platform/os/errno_text.h"
#include "platform/os/error.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zeltor::zip {

namespace {

constexpr quint32 kLocalSignature = 0x04034b50;
constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr quint16 kZip64ExtraId = 0x0001;
constexpr quint16 kMadeByUnix = (3 << 8) | 63; // Unix, format version 6.3
constexpr quint16 kFlagMaximum = 0x0002;       // deflate at its strongest level
constexpr quint16 kFlagUtf8 = 0x0800;          // the name is UTF-8 (set for non-ASCII names)
// The Unix mode belongs in the upper 16 bits of the external attributes: a regular file, read and
// write for all.
constexpr quint32 kUnixRegularFile = 0100666u << 16;
// Both the largest value of a 32-bit field and the mark for "see the Zip64 record", so a value
// equal to it needs Zip64 too; hence the >= tests below. k16 works likewise.
constexpr quint64 k32 = 0xFFFFFFFFu;
constexpr quint64 k16 = 0xFFFFu;

// Builds records low byte first whatever the host's byte order; u32(0x04034b50) gives 50 4B 03 04.
// Values wider than the field lose their high bits, so callers check or clamp first.
class Bytes
{
public:
    Bytes& u16(quint64 v)
    {
        for (int i = 0; i < 2; ++i)
            b_.append(char((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& u32(quint64 v)
    {
        for (int i = 0; i < 4; ++i)
            b_.append(char((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& u64(quint64 v)
    {
        for (int i = 0; i < 8; ++i)
            b_.append(char((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& raw(const QByteArray& bytes)
    {
        b_.append(bytes);
        return *this;
    }
    const QByteArray& bytes() const { return b_; }

private:
    QByteArray b_;
};

// Packs local time into the two DOS words. Seconds are halved to fit five bits, so odd ones round
// down: 13:45:31 becomes 13<<11 | 45<<5 | 15 = 28079. Years count from 1980, and earlier dates are
// clamped to its first day.
void dosDateTime(time_t t, quint16& time, quint16& date)
{
    struct tm tm = {};
    localtime_r(&t, &tm);
    if (tm.tm_year < 80) {
        time = 0;
        date = (1 << 5) | 1; // 1980-01-01
        return;
    }
    time = quint16((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = quint16(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

bool isAscii(const QByteArray& bytes)
{
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

quint16 versionNeeded(quint16 method, bool zip64)
{
    return zip64 ? 45 : method == TZipWriter::Deflated ? 20 : 10;
}

} // namespace

TZipWriter::TZipWriter(int fd, const QString& what) : fd_(fd), what_(what) {}

void TZipWriter::put(const QByteArray& bytes)
{
    Write(bytes.constData(), bytes.size());
}

// offset_ moves only once all bytes are written; when writeAt() throws, it still marks the end of
// the last complete write.
void TZipWriter::Write(const char* data, qint64 size)
{
    writeAt(offset_, data, size);
    offset_ += quint64(size);
}

void TZipWriter::putAt(quint64 offset, const QByteArray& bytes)
{
    writeAt(offset, bytes.constData(), bytes.size());
}

void TZipWriter::writeAt(quint64 offset, const char* data, qint64 size)
{
    // pwrite may take fewer bytes than asked, so the loop goes on with the rest; a call
    // interrupted by a signal is simply repeated.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, data, size_t(size), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(QStringLiteral("%1: %2").arg(what_, os::errnoText(errno)));
        data += n;
        size -= n;
        offset += quint64(n);
    }
}

int TZipWriter::BeginEntry(const QString& name, time_t mtime, Method method, qint64 expectedSize)
{
    if (open_ >= 0)
        throw Error(QStringLiteral("%1: an entry is still open").arg(what_));
    Entry e;
    e.name = name.toUtf8();
    e.method = method;
    e.flags = (method == Deflated ? kFlagMaximum : 0) | (isAscii(e.name) ? 0 : kFlagUtf8);
    dosDateTime(mtime, e.dosTime, e.dosDate);
    e.offset = offset_;
    // Room for 64-bit sizes when the entry could reach 4 GiB, deflate's growth on data that
    // does not compress included.
    const quint64 expected = quint64(std::max<qint64>(expectedSize, 0));
    // For example, 4,280,000,000 expected bytes gain 16,718,750 + 65,536 and pass the limit, so
    // room is reserved; 4,000,000,000 stay below it. The choice is final, since the header cannot
    // grow once data follows it.
    e.zip64Local = expected + expected / 256 + 65536 >= k32;

    Bytes h;
    h.u32(kLocalSignature)
        .u16(versionNeeded(e.method, e.zip64Local))
        .u16(e.flags)
        .u16(e.method)
        .u16(e.dosTime)
        .u16(e.dosDate)
        .u32(0)
        .u32(e.zip64Local ? k32 : 0)
        .u32(e.zip64Local ? k32 : 0)
        .u16(quint64(e.name.size()))
        .u16(e.zip64Local ? 20 : 0)
        .raw(e.name);
    // 20 bytes: id, length and two 8-byte sizes, zero until EndEntry() patches them. The 32-bit
    // fields keep 0xFFFFFFFF to send readers here.
    if (e.zip64Local)
        h.u16(kZip64ExtraId).u16(16).u64(0).u64(0);
    entries_.push_back(e);
    open_ = int(entries_.size()) - 1;
    put(h.bytes());
    return open_;
}

void TZipWriter::EndEntry(quint32 crc, qint64 size)
{
    if (open_ < 0)
        throw Error(QStringLiteral("%1: no entry is open").arg(what_));
    Entry& e = entries_[size_t(open_)];
    // The fixed part of a local header is 30 bytes; this sum must match what BeginEntry() wrote,
    // or the compressed size comes out wrong.
    const quint64 headerBytes = 30 + quint64(e.name.size()) + (e.zip64Local ? 20 : 0);
    e.crc = crc;
    e.size = quint64(size);
    e.compressed = offset_ - e.offset - headerBytes;
    // Without reserved room the sizes must fit 32 bits; this is tested before the header is
    // touched.
    if (!e.zip64Local && (e.size >= k32 || e.compressed >= k32))
        throw Error(QStringLiteral("%1: the entry %2 grew past 4 GiB while it was written")
                        .arg(what_, QString::fromUtf8(e.name)));
    Bytes fields;
    fields.u32(e.crc);
    if (e.zip64Local) {
        // The CRC sits at byte 14, after the signature and five 16-bit fields.
        putAt(e.offset + 14, fields.bytes());
        // The 4 skipped bytes are the extra field's id and length. Here the uncompressed size
        // comes first, the reverse of the 32-bit fields below.
        putAt(e.offset + 30 + quint64(e.name.size()) + 4,
              Bytes().u64(e.size).u64(e.compressed).bytes());
    } else {
        fields.u32(e.compressed).u32(e.size);
        putAt(e.offset + 14, fields.bytes());
    }
    open_ = -1;
}

void TZipWriter::Finish(const std::vector<int>& order, const QByteArray& comment)
{
    if (comment.size() > qsizetype(k16))
        throw Error(QStringLiteral("%1: the archive comment is too long").arg(what_));
    if (open_ >= 0)
        throw Error(QStringLiteral("%1: an entry is still open").arg(what_));
    const quint64 start = offset_;
    for (const int index : order) {
        // at() throws std::out_of_range for an index BeginEntry() did not return, a negative one
        // included.
        const Entry& e = entries_.at(size_t(index));
        // Holds only the values that overflow, in this fixed order, because readers match them to
        // the fields marked 0xFFFFFFFF. A 5 GiB file packed to 1 GiB at offset 0 gives 8 bytes
        // here, 12 with id and length.
        Bytes extra;
        if (e.size >= k32)
            extra.u64(e.size);
        if (e.compressed >= k32)
            extra.u64(e.compressed);
        if (e.offset >= k32)
            extra.u64(e.offset);
        const bool zip64 = !extra.bytes().isEmpty();
        Bytes h;
        h.u32(kCentralSignature)
            .u16(kMadeByUnix)
            .u16(versionNeeded(e.method, zip64 || e.zip64Local))
            .u16(e.flags)
            .u16(e.method)
            .u16(e.dosTime)
            .u16(e.dosDate)
            .u32(e.crc)
            .u32(std::min(e.compressed, k32))
            .u32(std::min(e.size, k32))
            .u16(quint64(e.name.size()))
            .u16(zip64 ? 4 + quint64(extra.bytes().size()) : 0)
            .u16(0) // comment
            .u16(0) // disk
            .u16(0) // internal attributes
            .u32(kUnixRegularFile)
            .u32(std::min(e.offset, k32))
            .raw(e.name);
        if (zip64)
            h.u16(kZip64ExtraId).u16(quint64(extra.bytes().size())).raw(extra.bytes());
        put(h.bytes());
    }
    const quint64 count = order.size();
    const quint64 size = offset_ - start;
    // The count is that of the listed entries, not of those written; 65535 already needs the Zip64
    // records.
    if (count >= k16 || size >= k32 || start >= k32) {
        const quint64 zip64End = offset_;
        Bytes z;
        // 44 is the record's length after its signature and this length field: 2+2+4+4 and four
        // 8-byte values.
        z.u32(kZip64EndSignature)
            .u64(44)
            .u16(kMadeByUnix)
            .u16(45)
            .u32(0)
            .u32(0)
            .u64(count)
            .u64(count)
            .u64(size)
            .u64(start);
        // The locator must stand directly before the end record, where readers look for it; it
        // leads them back to zip64End.
        z.u32(kZip64LocatorSignature).u32(0).u64(zip64End).u32(1);
        put(z.bytes());
    }
    Bytes end;
    end.u32(kEndSignature)
        .u16(0)
        .u16(0)
        .u16(std::min(count, k16))
        .u16(std::min(count, k16))
        .u32(std::min(size, k32))
        .u32(std::min(start, k32))
        .u16(quint64(comment.size()))
        .raw(comment);
    put(end.bytes());
}

} // namespace zeltor::zip
