/*
 * Writes the JSON manifest that travels as a note in a backup archive, reads it back, and checks
 * an archive against it. On the writing side ManifestOf turns the zip entries' digests into a
 * manifest and WriteBackupManifest into bytes. VerifyBackupArchive goes the other way: note,
 * ReadBackupManifest, extraction into a scratch folder, file comparison, and last the opening of
 * the tables in the embedded engine. Its findings gather in one problem list, and reaching the end
 * with that list empty is what makes a result Ok. An unusable manifest or a failed extraction ends
 * the check early, while a bad file or table is noted and the next one tried.
 */
#include "src/run/backup_verify.h"

#include "platform/nx/nx_database.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "platform/os/clock.h"
#include "platform/os/error.h"
#include "platform/zip/zipper.h"
#include "src/core/settings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>

namespace zeltor {

namespace {

// Writer and reader share these two values, and ReadBackupManifest accepts no other version, so
// raising kVersion alone makes archives with the old number fail verification.
const QString kFormat = QStringLiteral("zeltor-backup-manifest");
constexpr int kVersion = 1;

// An invalid time becomes JSON null. The conversion to a fixed offset makes Qt::ISODate append it
// (such as +01:00); a plain local time would be written without one and change meaning when read
// in another zone.
QJsonValue time(const QDateTime& t)
{
    return t.isValid() ? QJsonValue(t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate))
                       : QJsonValue();
}

// An empty return means failure, with the reason in *error; a real digest has 64 lower-case hex
// digits. The device overload of addData reads in blocks, so a large table file is not loaded
// whole.
QString sha256Of(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        *error = file.errorString();
        return {};
    }
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

// Job, Server, Database and Started are not set here and are left to the caller. Finished is the
// moment of this call.
TBackupManifest ManifestOf(const QList<zip::Zipper::TEntryDigest>& entries,
                           const QHash<QString, qint64>& tableRecords)
{
    TBackupManifest m;
    m.Program = QStringLiteral("zeltor ") + QCoreApplication::applicationVersion();
    m.Finished = os::clock().now();
    for (const zip::Zipper::TEntryDigest& e : entries) {
        TManifestFile f;
        f.Name = e.name;
        f.Bytes = e.size;
        f.Sha256 = QString::fromLatin1(e.sha256.toHex());
        // Entry "Orders.NX1" loses its four-character ending and matches the key "ORDERS"; Table
        // then takes the key's spelling. The map is scanned because a QHash lookup would be
        // case-sensitive. An entry without a match keeps the Table and Records that TManifestFile
        // starts with.
        if (e.name.endsWith(QLatin1String(".nx1"), Qt::CaseInsensitive)) {
            const QString table = e.name.chopped(4);
            for (auto it = tableRecords.cbegin(); it != tableRecords.cend(); ++it)
                if (it.key().compare(table, Qt::CaseInsensitive) == 0) {
                    f.Table = it.key();
                    f.Records = it.value();
                }
        }
        m.Files.append(f);
    }
    return m;
}

QByteArray WriteBackupManifest(const TBackupManifest& m)
{
    QJsonArray files;
    for (const TManifestFile& f : m.Files) {
        // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53.
        QJsonObject o{{QStringLiteral("name"), f.Name},
                      {QStringLiteral("bytes"), double(f.Bytes)},
                      {QStringLiteral("sha256"), f.Sha256}};
        o.insert(QStringLiteral("table"), f.Table.isEmpty() ? QJsonValue() : QJsonValue(f.Table));
        // A negative count stands for "not known" and is written as null, so it stays distinct
        // from 0, an empty table.
        o.insert(QStringLiteral("records"),
                 f.Records < 0 ? QJsonValue() : QJsonValue(double(f.Records)));
        files.append(o);
    }
    const QJsonObject root{{QStringLiteral("format"), kFormat},
                           {QStringLiteral("version"), kVersion},
                           {QStringLiteral("program"), m.Program},
                           {QStringLiteral("job"), m.Job},
                           {QStringLiteral("server"), m.Server},
                           {QStringLiteral("database"), m.Database},
                           {QStringLiteral("started"), time(m.Started)},
                           {QStringLiteral("finished"), time(m.Finished)},
                           {QStringLiteral("files"), files}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Returns nullopt with *error set when the note cannot be used. Missing descriptive fields are
// tolerated and come out empty, and a missing file list gives a manifest without files;
// VerifyBackupArchive rejects that one itself.
std::optional<TBackupManifest> ReadBackupManifest(const QByteArray& bytes, QString* error)
{
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parse);
    const QJsonObject root = doc.object();
    if (doc.isNull() || !doc.isObject()) {
        *error = QStringLiteral("the manifest is not valid JSON (%1)").arg(parse.errorString());
        return std::nullopt;
    }
    // A missing or non-numeric version reads as 0 and so fails here as well.
    if (root.value(QStringLiteral("format")).toString() != kFormat ||
        root.value(QStringLiteral("version")).toInt() != kVersion) {
        *error = QStringLiteral("the archive's note is not a manifest of a known version");
        return std::nullopt;
    }
    TBackupManifest m;
    m.Program = root.value(QStringLiteral("program")).toString();
    m.Job = root.value(QStringLiteral("job")).toString();
    m.Server = root.value(QStringLiteral("server")).toString();
    m.Database = root.value(QStringLiteral("database")).toString();
    m.Started =
        QDateTime::fromString(root.value(QStringLiteral("started")).toString(), Qt::ISODate);
    m.Finished =
        QDateTime::fromString(root.value(QStringLiteral("finished")).toString(), Qt::ISODate);
    for (const QJsonValue& v : root.value(QStringLiteral("files")).toArray()) {
        const QJsonObject o = v.toObject();
        TManifestFile f;
        f.Name = o.value(QStringLiteral("name")).toString();
        f.Table = o.value(QStringLiteral("table")).toString();
        f.Records = o.value(QStringLiteral("records")).isDouble()
                        ? qint64(o.value(QStringLiteral("records")).toDouble())
                        : -1;
        // The default of -1 lets the check below tell a missing size from a valid size of 0 bytes.
        f.Bytes = qint64(o.value(QStringLiteral("bytes")).toDouble(-1));
        // Lower case matches what sha256Of returns, since the two are compared as plain strings.
        f.Sha256 = o.value(QStringLiteral("sha256")).toString().toLower();
        if (f.Name.isEmpty() || f.Bytes < 0 || f.Sha256.size() != 64) {
            *error = QStringLiteral("the manifest has an incomplete file entry");
            return std::nullopt;
        }
        m.Files.append(f);
    }
    return m;
}

// Failures raised as std::exception end up in Problems instead of reaching the caller. Files and
// Tables count only what matched. An early return skips the assignment to Ok at the end, so Ok
// then keeps its initial value from TVerifyResult.
TVerifyResult VerifyBackupArchive(const QString& archive, const QString& scratchBase)
{
    TVerifyResult result;
    QStringList& problems = result.Problems;
    try {
        if (!QFileInfo(archive).isFile()) {
            problems << QStringLiteral("%1: no such file").arg(archive);
            return result;
        }
        zip::Zipper zipper;
        zipper.setFileName(archive);
        QString error;
        const QByteArray note = zipper.ReadNote();
        if (note.isEmpty()) {
            problems << QStringLiteral("%1: the archive has no manifest (or cannot be read)")
                            .arg(archive);
            return result;
        }
        const std::optional<TBackupManifest> manifest = ReadBackupManifest(note, &error);
        if (!manifest) {
            problems << QStringLiteral("%1: %2").arg(archive, error);
            return result;
        }
        // A backup holds the database's tables: an archive without any is no sound backup.
        if (std::none_of(manifest->Files.begin(), manifest->Files.end(),
                         [](const TManifestFile& f) { return !f.Table.isEmpty(); })) {
            problems << QStringLiteral("%1: the archive holds no table").arg(archive);
            return result;
        }

        // Every entry through its CRC, into a scratch folder of our own (0700, removed below).
        QString base = scratchBase;
        if (base.isEmpty())
            base = settings().TmpDir.isEmpty() ? QDir::tempPath() : settings().TmpDir;
        // Declared before the engine, session and database, so it is destroyed after them and the
        // folder is removed only once they are gone.
        QTemporaryDir scratch(QDir(base).filePath(QStringLiteral("zeltor-verify-XXXXXX")));
        if (!scratch.isValid()) {
            problems << QStringLiteral("%1: no scratch folder in %2 (%3)")
                            .arg(archive, base, scratch.errorString());
            return result;
        }
        // Each message from the zipper counts as a problem and so prevents Ok. The captured list
        // belongs to result, which outlives the zipper.
        QObject::connect(&zipper, &zip::Zipper::ZipperMessage,
                         [&problems](int, const QString& message) { problems << message; });
        zipper.setBaseDir(scratch.path());
        try {
            zipper.Extract();
        } catch (const std::exception& e) {
            // The zipper may already have reported the same text through the signal above; this
            // keeps it from appearing twice.
            if (!problems.contains(errorMessage(e)))
                problems << errorMessage(e);
            return result;
        }

        // The files: exactly those of the manifest, each of its size and SHA-256.
        QSet<QString> extracted;
        // Hidden and System widen the listing, so that a stray dot file is noticed too.
        for (const QString& name :
             QDir(scratch.path()).entryList(QDir::Files | QDir::Hidden | QDir::System))
            extracted.insert(name);
        for (const TManifestFile& f : manifest->Files) {
            const QString path = scratch.filePath(f.Name);
            // remove both tests for the name and ticks it off. With A and B in the manifest and A
            // and C in the folder, A is ticked off, B is reported missing, and C is left for the
            // loop below. A name listed twice is reported missing the second time.
            if (!extracted.remove(f.Name)) {
                problems
                    << QStringLiteral("%1: %2 is missing from the archive").arg(archive, f.Name);
                continue;
            }
            // The size is compared first because it is cheap; a mismatch saves hashing the file.
            const qint64 size = QFileInfo(path).size();
            if (size != f.Bytes) {
                problems << QStringLiteral("%1: %2 has %3 bytes, the manifest says %4")
                                .arg(archive, f.Name)
                                .arg(size)
                                .arg(f.Bytes);
                continue;
            }
            const QString sha = sha256Of(path, &error);
            if (sha.isEmpty())
                problems
                    << QStringLiteral("%1: %2 cannot be read (%3)").arg(archive, f.Name, error);
            else if (sha != f.Sha256)
                problems << QStringLiteral("%1: %2 differs from the manifest (SHA-256)")
                                .arg(archive, f.Name);
            else
                ++result.Files;
        }
        for (const QString& name : std::as_const(extracted))
            problems << QStringLiteral("%1: %2 is not in the manifest").arg(archive, name);

        // The tables: each opens with the embedded engine and holds the records the source had.
        nx::TnxServerEngine engine;
        nx::TnxSession session(&engine);
        session.Open();
        session.PasswordAdd(settings().BackupTablePassword);
        nx::TnxDatabase database(&session);
        // The alias points at the extracted copies, so the counts come from the archive and not
        // from the source database. The engine opens them only after the hashing, so nothing it
        // does in the folder can disturb the file comparison.
        database.SetAliasPath(scratch.path());
        database.Open();
        database.OptionSet(QStringLiteral("ALLOWSYSTEMTABLEACCESS"), QStringLiteral("1"));
        for (const TManifestFile& f : manifest->Files) {
            if (f.Table.isEmpty() || f.Records < 0)
                continue;
            // The inner try keeps one unreadable table from ending the check of the others.
            try {
                nx::TnxTable table(&database);
                table.SetTableName(f.Table);
                table.Open();
                const qint64 records = table.RecordCount();
                table.Close();
                if (records != f.Records)
                    problems << QStringLiteral("%1: table %2 has %3 records, the manifest says %4")
                                    .arg(archive, f.Table)
                                    .arg(records)
                                    .arg(f.Records);
                else
                    ++result.Tables;
            } catch (const std::exception& e) {
                problems << QStringLiteral("%1: table %2 cannot be read (%3)")
                                .arg(archive, f.Table, errorMessage(e));
            }
        }
        database.Close();
        session.Close();
    } catch (const std::exception& e) {
        problems << QStringLiteral("%1: %2").arg(archive, errorMessage(e));
    }
    result.Ok = problems.isEmpty();
    return result;
}

} // namespace zeltor
