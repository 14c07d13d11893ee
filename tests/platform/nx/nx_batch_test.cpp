/*
 * Writes record batches with TnxBatchWriter, reads them back with TnxBatchReader, and checks that
 * malformed bytes are refused. The writer fills a caller's QByteArray in a fixed order:
 * BeginRecord with the number of values, one Add call per value, EndRecord, then Finish with the
 * status the reader will report. Some bad batches are good ones patched at fixed offsets, so these
 * tests depend on the layout: the record count at byte 4, then from byte 8 a record's length, its
 * value count and its tagged values.
 */
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_binary.h"
#include "platform/nx/nx_errors.h"
#include "tests/support/nx_fixture.h"

#include <QtEndian>
#include <gtest/gtest.h>
#include <limits>

namespace zeltor::nx::test {
namespace {

// One class per field, in the order twoRecords() adds its values; the reader is given this list to
// check each value against its field.
const QList<TnxColumnClass> Classes = {TnxColumnClass::Integer, TnxColumnClass::Real,
                                       TnxColumnClass::Text, TnxColumnClass::Blob};

// Covers each class once with a value in the first record, and null, a widened integer and an
// omitted BLOB in the second. The malformed cases patch copies of this batch, so a change to its
// first value or its record count moves or alters what they hit.
QByteArray twoRecords()
{
    QByteArray b;
    TnxBatchWriter w(b);
    w.BeginRecord(4);
    w.AddInteger(-5);
    w.AddReal(2.5);
    w.AddText(QStringLiteral("Žluťoučký"));
    // The explicit length 3 is needed because the data starts with a zero byte; measured as a C
    // string it would be empty.
    w.AddBlob(QByteArray("\0\1\2", 3));
    w.EndRecord();
    w.BeginRecord(4);
    w.AddNull();
    w.AddInteger(7); // an integer fits a REAL field
    w.AddNull();
    w.AddBlobOmitted();
    w.EndRecord();
    w.Finish(DBIERR_ENDOFTABLE);
    return b;
}

TEST(NxBatch, WriterAndReaderAgree)
{
    const QByteArray b = twoRecords();
    const TnxBatchReader r(b, &Classes);
    EXPECT_EQ(r.Status(), quint32(DBIERR_ENDOFTABLE));
    ASSERT_EQ(r.Count(), 2u);
    EXPECT_EQ(r.Record(0), QVariantList({qint64(-5), 2.5, QStringLiteral("Žluťoučký"),
                                         QByteArray("\0\1\2", 3)}));
    // A null and an omitted BLOB both come back as an invalid QVariant here, and the integer in
    // the REAL field stays a qint64 7 instead of becoming 7.0.
    EXPECT_EQ(r.Record(1), QVariantList({QVariant(), qint64(7), QVariant(), QVariant()}));
}

// A reference to a value in pieces keeps its size, checksum (or its absence) and row id, fits a
// BLOB field only, and its values out of range are refused.
TEST(NxBatch, BlobInPiecesRoundTrips)
{
    // Row 1 has no checksum while row 2 has one whose value is 0, so presence cannot be inferred
    // from the value. The others reach the largest size, checksum and row id, and a negative row
    // id.
    const struct
    {
        quint64 size;
        qint64 crc; // < 0: none
        qint64 rowId;
    } cases[] = {
        {0, -1, 1},
        {(64 << 20) + 1, 0, 42},
        {TnxBatchWriter::MaxValueBytes, 0xFFFFFFFF, std::numeric_limits<qint64>::max()},
        {300u << 20, 0x1234ABCD, -7},
    };
    const QList<TnxColumnClass> classes = {TnxColumnClass::Integer, TnxColumnClass::Blob};
    for (const auto& c : cases) {
        QByteArray b;
        TnxBatchWriter w(b);
        w.BeginRecord(2);
        w.AddInteger(1);
        w.AddBlobPieces(c.size, c.crc, c.rowId);
        w.EndRecord();
        w.Finish(0);
        const TnxBatchReader r(b, &classes);
        std::vector<TnxBatchValue> values;
        r.Values(0, values);
        ASSERT_EQ(values.size(), 2u);
        const TnxBatchValue& v = values[1];
        EXPECT_EQ(v.Tag, TnxBatchTag::BlobPieces) << c.size;
        EXPECT_EQ(v.PiecesSize, c.size);
        EXPECT_EQ(v.CrcPresent, c.crc >= 0);
        // An absent checksum must read as 0, so -1 from the table never shows up as 0xFFFFFFFF,
        // which is a real checksum in the third row.
        EXPECT_EQ(v.Crc, c.crc >= 0 ? quint32(c.crc) : 0u);
        EXPECT_EQ(v.RowId, c.rowId);
        // Copied value by value, the batch stays byte for byte the same.
        QByteArray copy;
        TnxBatchWriter cw(copy);
        cw.BeginRecord(2);
        for (const TnxBatchValue& x : values)
            cw.AddValue(x);
        cw.EndRecord();
        cw.Finish(0);
        EXPECT_EQ(copy, b);
    }

    QByteArray good;
    {
        TnxBatchWriter w(good);
        w.BeginRecord(2);
        w.AddInteger(1);
        w.AddBlobPieces(5, 9, 3);
        w.EndRecord();
        w.Finish(0);
    }
    // Offsets in `good`: header 8, length 4, count 2, integer 9, then the reference's tag.
    constexpr int Tag = 8 + 4 + 2 + 9;
    // The size takes the eight bytes after the tag, 24 to 31 with Tag = 23, which puts the
    // checksum flag at Tag + 9 = 32.
    QByteArray tooLarge = good;
    qToLittleEndian(quint64(TnxBatchWriter::MaxValueBytes) + 1, tooLarge.data() + Tag + 1);
    QByteArray badFlag = good;
    badFlag[Tag + 9] = char(2);
    QByteArray cutShort = good.left(good.size() - 1); // the record's length says so too
    // The stored length is lowered together with the data, so the record still ends exactly at the
    // end of the batch and only the reference inside it is a byte short.
    qToLittleEndian(qFromLittleEndian<quint32>(good.constData() + 8) - 1, cutShort.data() + 8);
    const QList<TnxColumnClass> integers = {TnxColumnClass::Integer, TnxColumnClass::Integer};
    const struct
    {
        const char* what;
        QByteArray bytes;
        const QList<TnxColumnClass>* classes;
    } bad[] = {
        {"size over the value limit", tooLarge, &classes},
        {"checksum flag not 0 or 1", badFlag, &classes},
        {"reference cut short", cutShort, nullptr},
        {"reference in an integer field", good, &integers},
    };
    // Constructing the reader is enough to get the error; no record has to be read first. The
    // shortened reference is passed without classes, so its refusal cannot come from a class
    // check.
    for (const auto& c : bad)
        EXPECT_EQ(errorCodeOf([&] { TnxBatchReader(c.bytes, c.classes); }), DBIERR_INVALIDBATCH)
            << c.what;
}

TEST(NxBatch, MalformedBatchesAreRefused)
{
    const QByteArray good = twoRecords();
    // Patches the four-byte count in a fresh copy, leaving both records intact. With 3 the reader
    // runs out of records, and with 1 the second record is left over as trailing bytes.
    const auto withCount = [&](quint32 n) {
        QByteArray b = good;
        qToLittleEndian(n, b.data() + 4);
        return b;
    };
    QByteArray wrongClass;
    {
        TnxBatchWriter w(wrongClass);
        w.BeginRecord(4);
        w.AddText(QStringLiteral("x")); // text into an integer field
        w.AddNull();
        w.AddNull();
        w.AddNull();
        w.EndRecord();
        w.Finish(0);
    }
    // The single null is valid for any field, so what is wrong is one value where Classes has
    // four.
    QByteArray tooFewValues;
    {
        TnxBatchWriter w(tooFewValues);
        w.BeginRecord(1);
        w.AddNull();
        w.EndRecord();
        w.Finish(0);
    }
    QByteArray unknownTag = good;
    // Byte 14 is the tag of the first value: 8 bytes of header, 4 of record length and 2 of value
    // count come before it.
    unknownTag[8 + 4 + 2] = char(9);
    QByteArray hugeLength = good;
    qToLittleEndian(quint32(0x7fffffff), hugeLength.data() + 8);
    const struct
    {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"header only half", good.left(6)},
        {"count too high", withCount(3)},
        {"count too low", withCount(1)},
        {"count beyond any input", withCount(0xffffffff)},
        {"truncated record", good.left(good.size() - 1)},
        {"trailing bytes", good + QByteArray(3, '\0')},
        {"value of the wrong class", wrongClass},
        {"too few values", tooFewValues},
        {"unknown tag", unknownTag},
        {"record length past the end", hugeLength},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorCodeOf([&] { TnxBatchReader(c.bytes, &Classes); }), DBIERR_INVALIDBATCH)
            << c.what;
}

} // namespace
} // namespace zeltor::nx::test
