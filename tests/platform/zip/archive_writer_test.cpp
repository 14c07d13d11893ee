// Archives written on several threads: every kind of file round-trips through unzip, Python's
// zipfile and our own extraction; each entry holds the one deflate stream made of the file (not
// compressed twice); files compressed ahead while other work went on give the same archive; and
// entries past 4 GiB get Zip64 records.
#include "platform/zip/parallel_deflate.h"
#include "platform/zip/zipper.h"
#include "tests/platform/zip/zip_test_data.h"
#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

namespace zeltor::zip {
namespace {

using test::TempDir;

constexpr qint64 MiB = qint64(1) << 20;

std::pair<int, QString> run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    process.waitForFinished(-1);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput())};
}

// Python's zipfile reads every entry (checking its CRC) and prints "name sha256" per line.
QStringList pythonDigests(const QString& archive)
{
    const QString script =
        QStringLiteral("import sys, zipfile, hashlib\n"
                       "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                       "    assert z.testzip() is None\n"
                       "    for i in z.infolist():\n"
                       "        h = hashlib.sha256()\n"
                       "        with z.open(i) as f:\n"
                       "            for b in iter(lambda: f.read(1 << 20), b''):\n"
                       "                h.update(b)\n"
                       "        print(i.filename, h.hexdigest())\n");
    const auto [rc, out] = run(QStringLiteral("python3"), {QStringLiteral("-c"), script, archive});
    EXPECT_EQ(rc, 0) << out.toStdString();
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

using test_data::noise;
using test_data::records;

// The entry's stored (still compressed) bytes.
QByteArray rawEntry(const QString& archive, const QString& name)
{
    int code = 0;
    zip_t* z = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &code);
    if (!z)
        return {};
    QByteArray out;
    zip_stat_t st;
    if (zip_stat(z, name.toUtf8().constData(), 0, &st) == 0) {
        if (zip_file_t* f = zip_fopen(z, name.toUtf8().constData(), ZIP_FL_COMPRESSED)) {
            out.resize(qsizetype(st.comp_size));
            out.resize(qsizetype(std::max<zip_int64_t>(0, zip_fread(f, out.data(), st.comp_size))));
            zip_fclose(f);
        }
    }
    zip_discard(z);
    return out;
}

struct Sample
{
    const char* name;
    QByteArray bytes;
};

std::vector<Sample> samples()
{
    return {
        {"empty.nx1", {}},
        {"one-chunk.nx1", records(MiB)},
        {"one-chunk-and-a-byte.nx1", records(MiB + 1)},
        {"many-chunks.nx1", records(9 * MiB + 4321)},
        {"incompressible.nx1", noise(3 * MiB + 8)},
        {"repetitive.nx1", QByteArray(6 * MiB, 'a')},
        {"small.nx1", "a few bytes"},
        {"picture.png", noise(70000)},
    };
}

TEST(ArchiveWriter, EveryKindOfFileRoundTripsThroughThreeReaders)
{
    TempDir tmp;
    const std::vector<Sample> files = samples();
    QStringList specs, expected;
    for (const Sample& s : files) {
        specs << tmp.writeFile(QStringLiteral("src/") + QLatin1String(s.name), s.bytes);
        expected << QLatin1String(s.name) + QLatin1Char(' ') + sha256(s.bytes);
    }
    tmp.makeDir(QStringLiteral("out"));
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        Zipper zipper;
        zipper.setThreads(threads);
        zipper.setFileName(tmp.filePath(QStringLiteral("out/Z%1.ZIP").arg(threads)));
        zipper.setFileSpecs(specs);
        zipper.Add();
        EXPECT_EQ(zipper.SuccessCnt(), int(files.size()));

        const auto [rc, out] =
            run(QStringLiteral("unzip"), {QStringLiteral("-t"), zipper.fileName()});
        EXPECT_EQ(rc, 0) << out.toStdString();
        EXPECT_EQ(pythonDigests(zipper.fileName()), expected);

        const QString restored = tmp.makeDir(QStringLiteral("restored%1").arg(threads));
        zipper.setBaseDir(restored);
        zipper.Extract();
        for (const Sample& s : files)
            EXPECT_EQ(test::readFile(restored + QLatin1Char('/') + QLatin1String(s.name)), s.bytes)
                << s.name;

        // Each deflated entry is the single stream parallel deflate makes of the file: the
        // writer frames it and compresses nothing again. Stored ones hold the file itself.
        for (const Sample& s : files) {
            QByteArray input = s.bytes, stream;
            if (QByteArray(s.name).endsWith(".png") || input.isEmpty()) {
                stream = input;
            } else {
                QBuffer in(&input), out(&stream);
                in.open(QIODevice::ReadOnly);
                out.open(QIODevice::WriteOnly);
                ParallelDeflate(in, out, {});
            }
            EXPECT_EQ(rawEntry(zipper.fileName(), QLatin1String(s.name)), stream) << s.name;
        }
    }
}

TEST(ArchiveWriter, FilesCompressedAheadGiveTheArchiveOfAPlainAdd)
{
    TempDir tmp;
    tmp.makeDir(QStringLiteral("out"));
    const QString a = tmp.writeFile(QStringLiteral("src/A.nx1"), records(3 * MiB));
    const QString b = tmp.writeFile(QStringLiteral("src/B.nx1"), records(MiB / 3));
    const QString c = tmp.writeFile(QStringLiteral("src/C.nx1"), noise(MiB));
    const QString stray = tmp.writeFile(QStringLiteral("src/Stray.nx1"), "not asked for");
    const QStringList specs = {a, b, c};

    const auto eventsOf = [](Zipper& zipper, QStringList& into) {
        QObject::connect(&zipper, &Zipper::ZipperProgress, [&into](const TZipProgress& p) {
            into << QStringLiteral("%1 %2 %3/%4")
                        .arg(int(p.kind))
                        .arg(p.itemName)
                        .arg(p.bytesDone)
                        .arg(p.bytesTotal);
        });
    };
    Zipper plain;
    QStringList plainEvents;
    eventsOf(plain, plainEvents);
    plain.setFileName(tmp.filePath(QStringLiteral("out/plain.ZIP")));
    plain.setFileSpecs(specs);
    plain.Add();

    // A and B in the order of the list, as a backup hands over its tables.
    Zipper ahead;
    QStringList aheadEvents;
    eventsOf(ahead, aheadEvents);
    ahead.setFileName(tmp.filePath(QStringLiteral("out/ahead.ZIP")));
    ahead.CompressAhead(a);
    ahead.CompressAhead(b);
    ahead.setFileSpecs(specs);
    ahead.Add();
    EXPECT_EQ(aheadEvents, plainEvents);
    EXPECT_EQ(test::readFile(ahead.fileName()), test::readFile(plain.fileName()));
    EXPECT_EQ(QDir(tmp.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"ahead.ZIP", "plain.ZIP"}));

    // A file that changed after it was handed over is in the archive as it is now (compressed
    // again when the background had read it already); one that is not in the list is left out;
    // handing over a file twice is harmless.
    Zipper changed;
    changed.setFileName(tmp.filePath(QStringLiteral("out/changed.ZIP")));
    changed.CompressAhead(stray);
    changed.CompressAhead(b);
    changed.CompressAhead(b);
    changed.CompressAhead(a);
    const QByteArray newB = records(MiB / 2) + "changed";
    ASSERT_TRUE(test::writeFile(b, newB));
    changed.setFileSpecs(specs);
    changed.Add();
    EXPECT_EQ(pythonDigests(changed.fileName()),
              (QStringList{"A.nx1 " + sha256(test::readFile(a)), "B.nx1 " + sha256(newB),
                           "C.nx1 " + sha256(test::readFile(c))}));
    EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-tq"), changed.fileName()}).first, 0);

    // What was started and never completed leaves nothing behind.
    {
        Zipper dropped;
        dropped.setFileName(tmp.filePath(QStringLiteral("out/dropped.ZIP")));
        dropped.CompressAhead(a);
        dropped.CompressAhead(c);
    }
    EXPECT_EQ(QDir(tmp.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"ahead.ZIP", "changed.ZIP", "plain.ZIP"}));
}

// A file past 4 GiB, mostly a hole: its entry and the directory need Zip64 records. Takes a few
// seconds per gigabyte to deflate and to check.
TEST(ArchiveWriter, EntriesPast4GiBUseZip64)
{
    TempDir tmp;
    const qint64 size = (qint64(4) << 30) + 3 * MiB + 17;
    if (QStorageInfo(tmp.path()).bytesAvailable() < 2 * 64 * MiB)
        GTEST_SKIP() << "not enough free disk";
    const QString big = tmp.filePath(QStringLiteral("Big.nx1"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(records(2 * MiB));
        ASSERT_TRUE(f.resize(size - MiB));
        f.seek(size - MiB);
        f.write(records(MiB));
    }
    const QString small = tmp.writeFile(QStringLiteral("Small.nx1"), "after the big one");
    Zipper zipper;
    zipper.setFileName(tmp.filePath(QStringLiteral("Z.ZIP")));
    zipper.setFileSpecs({big, small});
    zipper.Add();
    const auto [rc, out] = run(QStringLiteral("unzip"), {QStringLiteral("-tq"), zipper.fileName()});
    EXPECT_EQ(rc, 0) << out.toStdString();
    // Python reads every entry to its end once, which checks the CRCs and the sizes.
    const auto [prc, sizes] = run(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                        "    for i in z.infolist():\n"
                        "        with z.open(i) as f:\n"
                        "            n = sum(len(b) for b in iter(lambda: f.read(1 << 22), b''))\n"
                        "        print(i.filename, i.file_size, n)\n"),
         zipper.fileName()});
    EXPECT_EQ(prc, 0) << sizes.toStdString();
    EXPECT_EQ(sizes.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("Big.nx1 %1 %1").arg(size), "Small.nx1 17 17"}));
}

} // namespace
} // namespace zeltor::zip

namespace zeltor::zip {
namespace {

// The note (a backup's manifest) travels with the archive, in its comment or, when too long, in
// a last entry that extraction leaves out; the maker sees every file's size and SHA-256. A
// complete archive can be held back for a check and then committed or discarded.
TEST(ArchiveWriter, NotesTravelWithTheArchiveAndArchivesCanWaitForACheck)
{
    TempDir tmp;
    const QString a = tmp.writeFile(QStringLiteral("src/A.nx1"), records(MiB + 5));
    const QString b = tmp.writeFile(QStringLiteral("src/B.nx1"), "");
    const QString target = tmp.filePath(QStringLiteral("out/Z.ZIP"));
    for (const qsizetype noteSize : {qsizetype(100), qsizetype(70000)}) {
        SCOPED_TRACE(noteSize);
        tmp.writeFile(QStringLiteral("out/Z.ZIP"), "yesterday");
        Zipper zipper;
        zipper.setFileName(target);
        zipper.setFileSpecs({a, b});
        zipper.setCommitLater(true);
        QList<Zipper::TEntryDigest> seen;
        zipper.setNoteMaker([&](const QList<Zipper::TEntryDigest>& digests) {
            seen = digests;
            return QByteArray(noteSize, 'n');
        });
        zipper.Add();
        ASSERT_EQ(seen.size(), 2);
        EXPECT_EQ(seen[0].name, QStringLiteral("A.nx1"));
        EXPECT_EQ(seen[0].size, MiB + 5);
        EXPECT_EQ(seen[0].sha256,
                  QCryptographicHash::hash(test::readFile(a), QCryptographicHash::Sha256));
        EXPECT_EQ(seen[1].sha256, QCryptographicHash::hash({}, QCryptographicHash::Sha256));

        // Held back: the old archive is still there; the new one waits under another name.
        EXPECT_TRUE(test::readFile(target) == "yesterday");
        const QString pending = zipper.pendingFile();
        ASSERT_FALSE(pending.isEmpty());
        EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-tq"), pending}).first, 0);
        zipper.Discard();
        EXPECT_FALSE(QFile::exists(pending));
        EXPECT_TRUE(test::readFile(target) == "yesterday");

        zipper.Add();
        zipper.Commit();
        EXPECT_TRUE(zipper.ReadNote() == QByteArray(noteSize, 'n'));
        EXPECT_EQ(zipper.entryCount(), 2);
        const QString restored = tmp.makeDir(QStringLiteral("restored%1").arg(noteSize));
        zipper.setBaseDir(restored);
        zipper.Extract();
        EXPECT_EQ(zipper.SuccessCnt(), 2);
        EXPECT_EQ(QDir(restored).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{"A.nx1", "B.nx1"}));
        EXPECT_EQ(QDir(tmp.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
                  QStringList{"Z.ZIP"});
    }
}

} // namespace
} // namespace zeltor::zip
