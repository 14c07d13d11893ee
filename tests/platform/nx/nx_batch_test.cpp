#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_binary.h"
#include "platform/nx/nx_errors.h"
#include "tests/support/nx_fixture.h"

#include <QtEndian>
#include <gtest/gtest.h>

namespace zeltor::nx::test {
namespace {

const QList<TnxColumnClass> Classes = {TnxColumnClass::Integer, TnxColumnClass::Real,
                                       TnxColumnClass::Text, TnxColumnClass::Blob};

QByteArray twoRecords()
{
    QByteArray b;
    TnxBatchWriter w(b);
    w.BeginRecord(4);
    w.AddInteger(-5);
    w.AddReal(2.5);
    w.AddText(QStringLiteral("Žluťoučký"));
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
    EXPECT_EQ(r.Record(1), QVariantList({QVariant(), qint64(7), QVariant(), QVariant()}));
}

TEST(NxBatch, MalformedBatchesAreRefused)
{
    const QByteArray good = twoRecords();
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
    QByteArray tooFewValues;
    {
        TnxBatchWriter w(tooFewValues);
        w.BeginRecord(1);
        w.AddNull();
        w.EndRecord();
        w.Finish(0);
    }
    QByteArray unknownTag = good;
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
