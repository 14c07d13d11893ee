// The record batch: the unit in which records leave and enter a record set
// (docs/nx-batch.md). Two leading 32-bit words (status, count), then the records, each a
// tagged list of values in field order. TnxBatchWriter builds a batch; TnxBatchReader checks a
// whole batch against the record set's column classes before anything uses it and then hands
// out the values of each record. Both are plain objects over a caller's buffer; one per thread.
#pragma once

#include "platform/nx/nx_data_dictionary.h"

#include <QByteArray>
#include <QList>
#include <QVariant>
#include <vector>

namespace zeltor::nx {

enum class TnxBatchTag : quint8
{
    Null = 0,
    Integer = 1,
    Real = 2,
    Text = 3,
    Blob = 4,
    BlobOmitted = 5,
    BlobPieces = 6 // a reference to a value read in pieces: size, checksum, row id
};

// One value of a record inside a batch; text and blob bytes point into the batch buffer.
struct TnxBatchValue
{
    TnxBatchTag Tag = TnxBatchTag::Null;
    qint64 Integer = 0;
    double Real = 0;
    const char* Data = nullptr;
    quint32 Size = 0;
    // BlobPieces: the value's size, its stored checksum (when CrcPresent) and the row id of its
    // record in the record set it was read from.
    quint64 PiecesSize = 0;
    bool CrcPresent = false;
    quint32 Crc = 0;
    qint64 RowId = 0;

    // The value as a QVariant (null, qint64, double, QString or QByteArray; a reference to a value
    // in pieces is null), for tests and tools.
    QVariant ToVariant() const;
};

class TnxBatchWriter
{
public:
    static constexpr qsizetype HeaderSize = 8;
    static constexpr quint32 MaxValueBytes = 1000000000;

    // Empties `out` and writes a header with status 0 and count 0.
    explicit TnxBatchWriter(QByteArray& out);

    void BeginRecord(int valueCount);
    void AddNull();
    void AddInteger(qint64 v);
    void AddReal(double v);
    void AddText(const char* utf8, quint32 size);
    void AddText(const QString& s);
    void AddBlob(const char* data, quint32 size);
    void AddBlob(const QByteArray& b) { AddBlob(b.constData(), quint32(b.size())); }
    // A BLOB of `size` bytes whose bytes the caller writes at the pointer returned, which
    // stays valid until the next Add or Finish (for values filled piece by piece).
    char* AddBlobSpace(quint32 size);
    void AddBlobOmitted();
    // A reference to a value in pieces; `crc` < 0: no checksum stored.
    void AddBlobPieces(quint64 size, qint64 crc, qint64 rowId);
    // Adds a value as it came from a reader (its bytes are copied).
    void AddValue(const TnxBatchValue& v);
    // Adds a QVariant: null, integer kinds, double, QString or QByteArray.
    void AddVariant(const QVariant& v);
    // Adds one record of QVariants (BeginRecord, AddVariant each, EndRecord).
    void AddRecord(const QVariantList& values);
    void EndRecord();

    quint32 Count() const { return count_; }
    qsizetype Size() const { return out_.size(); }
    // Writes status and count into the header.
    void Finish(quint32 status);

private:
    QByteArray& out_;
    quint32 count_ = 0;
    qsizetype recordStart_ = -1;
};

class TnxBatchReader
{
public:
    // Checks the whole batch. With `classes`, every record must have exactly that many values of
    // fitting tags. Throws EnxDatabaseError (DBIERR_INVALIDBATCH) on any fault. The reader
    // refers to `batch`, which must outlive it and stay unchanged.
    TnxBatchReader(const QByteArray& batch, const QList<TnxColumnClass>* classes);

    quint32 Status() const { return status_; }
    quint32 Count() const { return quint32(records_.size()); }
    // The values of record i (already checked by the constructor).
    void Values(quint32 i, std::vector<TnxBatchValue>& out) const;
    QVariantList Record(quint32 i) const;

private:
    const QByteArray& batch_;
    quint32 status_ = 0;
    std::vector<qsizetype> records_; // offset of each record's value-count word
};

} // namespace zeltor::nx
