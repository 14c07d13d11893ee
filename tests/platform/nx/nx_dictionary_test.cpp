/*
 * Checks how a TnxDataDictionary is written to bytes, read back and reduced to its fields, and
 * when one field type can take another's values. The good input is everyType(), which adds a field
 * of each type to the fixture's orders dictionary with its nested tables. Bad input is either a
 * shortened copy of those bytes or the output of handMade(), where one argument at a time is made
 * wrong. A refused read must report DBIERR_CORRUPTDICTIONARY and, as the malformed cases check,
 * leave the target dictionary as it was.
 */
#include "platform/nx/nx_binary.h"
#include "platform/nx/nx_errors.h"
#include "tests/support/nx_fixture.h"

#include <gtest/gtest.h>

namespace zeltor::nx::test {
namespace {

TnxDataDictionary everyType()
{
    TnxDataDictionary d = ordersDictionary();
    d.EncryptionEngine = QStringLiteral("none");
    d.FilesDescriptor.append(TnxFileDescriptor{TnxBlockSize::nxbs64k});
    int n = 0;
    // Runs over the numeric range of the enum, so a type added between nxtBoolean and
    // nxtBlobWideMemo is covered by itself, but one added outside it is not. A new type that needs
    // a size must also be added to `sized`, since the others get size 0.
    for (int t = int(TnxFieldType::nxtBoolean); t <= int(TnxFieldType::nxtBlobWideMemo); ++t) {
        const auto type = TnxFieldType(t);
        const bool sized = type == TnxFieldType::nxtChar || type == TnxFieldType::nxtString ||
                           type == TnxFieldType::nxtWideString || type == TnxFieldType::nxtBcd;
        TnxFieldDescriptor& f = d.AddField(QStringLiteral("F%1").arg(n++), type, sized ? 10 : 0);
        if (type == TnxFieldType::nxtBcd)
            f.Decimals = 2;
        // Alternates with the type's number so that both values of the flag go through the round
        // trip.
        f.Required = t % 2;
    }
    return d;
}

TEST(NxDictionary, RoundTripKeepsEveryDescriptorAndNestedFullNames)
{
    const TnxDataDictionary d = everyType();
    TnxDataDictionary back;
    back.ReadFromStream(d.WriteToStream());
    EXPECT_TRUE(back == d);
    EXPECT_EQ(back.FilesDescriptor[0].BlockSizeBytes(), 8192u);
    EXPECT_EQ(back.FilesDescriptor[1].BlockSizeBytes(), 65536u);
    EXPECT_EQ(back.AllTableFullNames(),
              QStringList({QStringLiteral("Lines"), QStringLiteral("Lines:Taxes")}));
    // The lookup ignores case, and a nested table is found by its full path with a colon between
    // the levels.
    ASSERT_NE(back.FindTable(QStringLiteral("lines:taxes")), nullptr);
    EXPECT_EQ(back.FindTable(QStringLiteral("Lines:Taxes"))->FullName(),
              QStringLiteral("Lines:Taxes"));
    EXPECT_EQ(back.AutoIncDescriptor->Seed, 100u);
}

TEST(NxDictionary, AssignOnlyFieldsKeepsFieldsAndNestingDropsIndexesAndAutoInc)
{
    const TnxDataDictionary full = everyType();
    TnxDataDictionary reduced;
    reduced.AssignOnlyFields(full);
    EXPECT_EQ(reduced.FieldsDescriptor, full.FieldsDescriptor);
    EXPECT_EQ(reduced.Locale, full.Locale);
    EXPECT_EQ(reduced.FilesDescriptor, full.FilesDescriptor);
    // everyType() sets the engine to "none", so an empty string here shows that it was not copied.
    EXPECT_TRUE(reduced.EncryptionEngine.isEmpty());
    EXPECT_TRUE(reduced.IndicesDescriptor.isEmpty());
    EXPECT_FALSE(reduced.AutoIncDescriptor);
    EXPECT_TRUE(reduced.VariableLengthStorage);
    const TnxTableDescriptor* lines = reduced.FindTable(QStringLiteral("Lines"));
    ASSERT_NE(lines, nullptr);
    // The auto-increment descriptor has to go from nested tables too, not just from the root.
    EXPECT_FALSE(lines->AutoIncDescriptor);
    EXPECT_EQ(lines->FieldsDescriptor, full.FindTable(QStringLiteral("Lines"))->FieldsDescriptor);
    EXPECT_EQ(reduced.AllTableFullNames(), full.AllTableFullNames());
}

TEST(NxDictionary, EveryTruncationIsRefused)
{
    const QByteArray bytes = everyType().WriteToStream();
    // Stops one byte short of the full length, which is the only length that may load. Length 0 is
    // included, so empty input is an error and not an empty dictionary.
    for (qsizetype n = 0; n < bytes.size(); ++n) {
        TnxDataDictionary d;
        EXPECT_EQ(errorCodeOf([&] { d.ReadFromStream(bytes.left(n)); }), DBIERR_CORRUPTDICTIONARY)
            << "length " << n;
    }
}

// Builds a dictionary's bytes by hand so that single faults can be placed in it.
QByteArray handMade(quint16 version, quint8 fieldType, quint32 size, const QString& segField,
                    const QString& secondField, quint32 blockSize = 4096)
{
    // The writes follow the order in which ReadFromStream takes them, and each count must match
    // the entries after it: one block size, two fields, one index with one segment. The segment
    // names its field by text, which lets a caller point it at a field that does not exist.
    QByteArray b;
    TnxByteWriter w(b);
    w.bytes("NXDD", 4);
    w.u16(version);
    w.str(QString());
    w.str(QString());
    w.u32(1);
    w.u32(blockSize);
    w.str(QString()); // root
    w.u8(0);
    w.u32(2);
    w.str(QStringLiteral("A"));
    w.u8(fieldType);
    w.u32(size);
    w.u8(0);
    w.u8(0);
    w.str(secondField);
    w.u8(quint8(TnxFieldType::nxtInt32));
    w.u32(0);
    w.u8(0);
    w.u8(0);
    w.u32(1);
    w.str(QStringLiteral("I"));
    w.u8(0);
    w.u32(1);
    w.str(segField);
    w.u8(0);
    w.u32(0);
    return b;
}

TEST(NxDictionary, MalformedContentIsRefused)
{
    const QString A = QStringLiteral("A"), B = QStringLiteral("B");
    const quint8 str = quint8(TnxFieldType::nxtString);
    // The same arguments without a fault must load; otherwise the cases below could be refused for
    // a reason other than the one they name.
    ASSERT_EQ(errorCodeOf([&] { TnxDataDictionary().ReadFromStream(handMade(1, str, 10, A, B)); }),
              0);
    // Each row differs from the accepted call in one thing. The duplicate is "a" beside "A", so
    // field names clash regardless of case, and the trailing byte shows that the whole input has
    // to be used up.
    const struct
    {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"newer version", handMade(2, str, 10, A, B)},
        {"unknown type", handMade(1, 99, 10, A, B)},
        {"string without size", handMade(1, str, 0, A, B)},
        {"string too large", handMade(1, str, 100000, A, B)},
        {"index on a missing field", handMade(1, str, 10, QStringLiteral("Z"), B)},
        {"duplicate field", handMade(1, str, 10, A, QStringLiteral("a"))},
        {"block size", handMade(1, str, 10, A, B, 5000)},
        {"trailing byte", handMade(1, str, 10, A, B) + 'x'},
        {"wrong magic", QByteArray("XXDD") + handMade(1, str, 10, A, B).mid(4)},
    };
    for (const auto& c : cases) {
        // Starts from a filled dictionary so that a read which fails halfway, or only at the
        // trailing byte, would show up as a changed `d`.
        TnxDataDictionary d = ordersDictionary();
        const TnxDataDictionary before = d;
        EXPECT_EQ(errorCodeOf([&] { d.ReadFromStream(c.bytes); }), DBIERR_CORRUPTDICTIONARY)
            << c.what;
        EXPECT_TRUE(d == before) << c.what;
    }
}

TEST(NxDictionary, FieldFitsOnlyWhereNoValueIsLost)
{
    using T = TnxFieldType;
    // Size alone does not decide: a wide string of 10 does not fit a string of 20, while a string
    // of 10 fits a wide string of 10. An auto-increment field needs a 64-bit target, and a plain
    // BLOB does not fit a memo BLOB.
    const struct
    {
        T from;
        quint32 fromSize;
        T to;
        quint32 toSize;
        bool fits;
    } cases[] = {
        {T::nxtInt16, 0, T::nxtInt32, 0, true},
        {T::nxtInt64, 0, T::nxtInt32, 0, false},
        {T::nxtAutoInc, 0, T::nxtInt64, 0, true},
        {T::nxtAutoInc, 0, T::nxtInt32, 0, false},
        {T::nxtString, 20, T::nxtString, 10, false},
        {T::nxtString, 10, T::nxtWideString, 10, true},
        {T::nxtWideString, 10, T::nxtString, 20, false},
        {T::nxtDouble, 0, T::nxtSingle, 0, false},
        {T::nxtBlob, 0, T::nxtBlobMemo, 0, false},
        {T::nxtDate, 0, T::nxtDate, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nxFieldFits(c.from, c.fromSize, c.to, c.toSize), c.fits)
            << int(c.from) << "->" << int(c.to);
}

} // namespace
} // namespace zeltor::nx::test
