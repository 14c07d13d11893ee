/*
 * Builds and decodes record batches in a caller's byte array. A batch is an 8-byte header (status,
 * count) followed by records, each a 32-bit length, a 16-bit value count and the tagged values.
 * The writer needs BeginRecord, the Add calls and EndRecord for each record, then Finish; lengths
 * and count are placeholders until EndRecord and Finish fill them in. The reader walks the whole
 * batch in its constructor, noting where records start, and later decodes single records on
 * request through the same readValue.
 */
#include "platform/nx/nx_batch.h"

#include "platform/nx/nx_binary.h"
#include "platform/nx/nx_errors.h"

#include <QtEndian>

namespace zeltor::nx {

namespace {

// Null fits a column of any class, and a Real column also takes an Integer value, while an Integer
// column takes no Real. All three blob tags fit a Blob column.
bool tagFits(TnxBatchTag tag, TnxColumnClass c)
{
    if (tag == TnxBatchTag::Null)
        return true;
    switch (c) {
    case TnxColumnClass::Integer:
        return tag == TnxBatchTag::Integer;
    case TnxColumnClass::Real:
        return tag == TnxBatchTag::Integer || tag == TnxBatchTag::Real;
    case TnxColumnClass::Text:
        return tag == TnxBatchTag::Text;
    case TnxColumnClass::Blob:
        return tag == TnxBatchTag::Blob || tag == TnxBatchTag::BlobOmitted ||
               tag == TnxBatchTag::BlobPieces;
    }
    return false;
}

// Decodes one tagged value and leaves the reader just after it. Text and blob bytes are not
// copied: Data points into the reader's input.
TnxBatchValue readValue(TnxByteReader& in)
{
    TnxBatchValue v;
    const quint8 tag = in.u8();
    // The tag is checked as a number before the cast, because the switch below refuses nothing:
    // its default branch would take an unknown tag for a value without payload.
    if (tag > quint8(TnxBatchTag::BlobPieces))
        in.fail(QStringLiteral("unknown value tag %1").arg(tag));
    v.Tag = TnxBatchTag(tag);
    switch (v.Tag) {
    case TnxBatchTag::Integer:
        v.Integer = in.i64();
        break;
    case TnxBatchTag::Real:
        v.Real = in.f64();
        break;
    case TnxBatchTag::Text:
    case TnxBatchTag::Blob:
        v.Size = in.u32();
        if (v.Size > TnxBatchWriter::MaxValueBytes)
            in.fail(QStringLiteral("value of %1 bytes").arg(v.Size));
        v.Data = in.skip(v.Size);
        break;
    case TnxBatchTag::BlobPieces: {
        v.PiecesSize = in.u64();
        if (v.PiecesSize > TnxBatchWriter::MaxValueBytes)
            in.fail(QStringLiteral("value in pieces of %1 bytes").arg(v.PiecesSize));
        // The checksum word is read whether or not the flag is set, so this payload has a fixed 21
        // bytes: 8 of size, 1 of flag, 4 of checksum, 8 of row id.
        const quint8 present = in.u8();
        if (present > 1)
            in.fail(QStringLiteral("checksum flag %1").arg(present));
        v.CrcPresent = present == 1;
        v.Crc = in.u32();
        v.RowId = in.i64();
        break;
    }
    default:
        break;
    }
    return v;
}

} // namespace

QVariant TnxBatchValue::ToVariant() const
{
    switch (Tag) {
    case TnxBatchTag::Integer:
        return QVariant::fromValue(Integer);
    case TnxBatchTag::Real:
        return QVariant(Real);
    case TnxBatchTag::Text:
        return QVariant(QString::fromUtf8(Data, Size));
    case TnxBatchTag::Blob:
        return QVariant(QByteArray(Data, Size));
    default:
        return QVariant();
    }
}

TnxBatchWriter::TnxBatchWriter(QByteArray& out) : out_(out)
{
    out_.clear();
    out_.append(HeaderSize, '\0');
}

// Remembers where the record starts and writes a zero length for EndRecord to overwrite.
// valueCount must equal the number of Add calls that follow; it is not compared here, but
// TnxBatchReader refuses a record that does not match its count.
void TnxBatchWriter::BeginRecord(int valueCount)
{
    recordStart_ = out_.size();
    TnxByteWriter w(out_);
    w.u32(0);
    w.u16(quint16(valueCount));
}

void TnxBatchWriter::AddNull()
{
    out_.append(char(TnxBatchTag::Null));
}

void TnxBatchWriter::AddInteger(qint64 v)
{
    out_.append(char(TnxBatchTag::Integer));
    TnxByteWriter(out_).i64(v);
}

void TnxBatchWriter::AddReal(double v)
{
    out_.append(char(TnxBatchTag::Real));
    TnxByteWriter(out_).f64(v);
}

void TnxBatchWriter::AddText(const char* utf8, quint32 size)
{
    out_.append(char(TnxBatchTag::Text));
    TnxByteWriter(out_).u32(size);
    out_.append(utf8, size);
}

void TnxBatchWriter::AddText(const QString& s)
{
    const QByteArray b = s.toUtf8();
    AddText(b.constData(), quint32(b.size()));
}

void TnxBatchWriter::AddBlob(const char* data, quint32 size)
{
    out_.append(char(TnxBatchTag::Blob));
    TnxByteWriter(out_).u32(size);
    out_.append(data, size);
}

char* TnxBatchWriter::AddBlobSpace(quint32 size)
{
    out_.append(char(TnxBatchTag::Blob));
    TnxByteWriter(out_).u32(size);
    // The offset is taken before the resize and the pointer after it, since growing the array may
    // move its buffer.
    const qsizetype at = out_.size();
    out_.resize(at + qsizetype(size));
    return out_.data() + at;
}

void TnxBatchWriter::AddBlobOmitted()
{
    out_.append(char(TnxBatchTag::BlobOmitted));
}

// crc is 64 bits wide so that -1 can mean no checksum while the full 32-bit range, up to
// 4294967295, stays usable.
void TnxBatchWriter::AddBlobPieces(quint64 size, qint64 crc, qint64 rowId)
{
    out_.append(char(TnxBatchTag::BlobPieces));
    TnxByteWriter w(out_);
    w.u64(size);
    w.u8(crc >= 0 ? 1 : 0);
    w.u32(crc >= 0 ? quint32(crc) : 0);
    w.i64(rowId);
}

void TnxBatchWriter::AddValue(const TnxBatchValue& v)
{
    switch (v.Tag) {
    case TnxBatchTag::Null:
        AddNull();
        break;
    case TnxBatchTag::Integer:
        AddInteger(v.Integer);
        break;
    case TnxBatchTag::Real:
        AddReal(v.Real);
        break;
    case TnxBatchTag::Text:
        AddText(v.Data, v.Size);
        break;
    case TnxBatchTag::Blob:
        AddBlob(v.Data, v.Size);
        break;
    case TnxBatchTag::BlobOmitted:
        AddBlobOmitted();
        break;
    case TnxBatchTag::BlobPieces:
        AddBlobPieces(v.PiecesSize, v.CrcPresent ? qint64(v.Crc) : -1, v.RowId);
        break;
    }
}

void TnxBatchWriter::AddVariant(const QVariant& v)
{
    if (v.isNull()) {
        AddNull();
        return;
    }
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        AddInteger(v.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        AddReal(v.toDouble());
        break;
    case QMetaType::QByteArray:
        AddBlob(v.toByteArray());
        break;
    default:
        AddText(v.toString());
        break;
    }
}

void TnxBatchWriter::AddRecord(const QVariantList& values)
{
    BeginRecord(int(values.size()));
    for (const QVariant& v : values)
        AddVariant(v);
    EndRecord();
}

// The length leaves out its own 4 bytes. A record with one integer holds 2 bytes of count, 1 of
// tag and 8 of value, so 11 is written and the record takes 15 bytes.
void TnxBatchWriter::EndRecord()
{
    const quint32 len = quint32(out_.size() - recordStart_ - 4);
    qToLittleEndian(len, out_.data() + recordStart_);
    ++count_;
    recordStart_ = -1;
}

// Must run after the last EndRecord, since the count in the header stays 0 until then.
void TnxBatchWriter::Finish(quint32 status)
{
    qToLittleEndian(status, out_.data());
    qToLittleEndian(count_, out_.data() + 4);
}

TnxBatchReader::TnxBatchReader(const QByteArray& batch, const QList<TnxColumnClass>* classes)
    : batch_(batch)
{
    TnxByteReader in(batch.constData(), batch.size(), DBIERR_INVALIDBATCH);
    status_ = in.u32();
    const quint32 count = in.u32();
    // Each record takes at least 6 bytes: a count that the input cannot hold is refused
    // before anything is reserved for it.
    if (quint64(count) * 6 > quint64(in.remaining()))
        in.fail(QStringLiteral("count %1 does not fit the batch").arg(count));
    records_.reserve(count);
    for (quint32 r = 0; r < count; ++r) {
        const quint32 len = in.u32();
        // Offset just behind the length word: for the first record, 8 of header plus 4 of length
        // gives 12. Values finds the length again 4 bytes before it.
        const qsizetype at = batch.size() - in.remaining();
        // A reader of its own for the record's bytes keeps a value from running on into the next
        // record.
        TnxByteReader rec(in.skip(len), len, DBIERR_INVALIDBATCH);
        const quint16 values = rec.u16();
        if (classes && values != classes->size())
            rec.fail(QStringLiteral("record %1 has %2 values, the table %3 fields")
                         .arg(r)
                         .arg(values)
                         .arg(classes->size()));
        for (quint16 i = 0; i < values; ++i) {
            const TnxBatchValue v = readValue(rec);
            if (classes && !tagFits(v.Tag, (*classes)[i]))
                rec.fail(QStringLiteral("record %1 value %2 does not fit its field").arg(r).arg(i));
        }
        if (!rec.atEnd())
            rec.fail(QStringLiteral("record %1 is longer than its values").arg(r));
        records_.push_back(at);
    }
    if (!in.atEnd())
        in.fail(QStringLiteral("bytes after the last of %1 records").arg(count));
}

// i must be below Count(); it is not checked. The values point into the batch, and out is
// overwritten, so one vector can serve record after record.
void TnxBatchReader::Values(quint32 i, std::vector<TnxBatchValue>& out) const
{
    const qsizetype at = records_[i];
    const quint32 len = qFromLittleEndian<quint32>(batch_.constData() + at - 4);
    TnxByteReader rec(batch_.constData() + at, len, DBIERR_INVALIDBATCH);
    const quint16 values = rec.u16();
    out.resize(values);
    for (quint16 v = 0; v < values; ++v)
        out[v] = readValue(rec);
}

QVariantList TnxBatchReader::Record(quint32 i) const
{
    std::vector<TnxBatchValue> values;
    Values(i, values);
    QVariantList out;
    for (const TnxBatchValue& v : values)
        out.append(v.ToVariant());
    return out;
}

} // namespace zeltor::nx
