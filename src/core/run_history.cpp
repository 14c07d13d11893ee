/*
 * Keeps one ini section per job with the outcome of its runs, turning names, times and paths into
 * ASCII and back. The helpers work in pairs, sectionOf with jobOf and timeText with timeOf, so a
 * change to one needs the matching change to the other. RecordOfRun only computes a record;
 * SaveRunRecord stores it by loading the whole file, swapping one section and saving everything
 * again.
 */
#include "src/core/run_history.h"

#include "platform/os/ini_file.h"
#include "src/core/settings.h"

#include <QFileInfo>
#include <QUrl>

namespace zeltor {

namespace {

const QString kRunRecordsFile = QStringLiteral("zeltor-runs.ini");
// These key names are the file format: after a renaming, values in existing files would read as
// unknown.
const QString kStart = QStringLiteral("Start");
const QString kEnd = QStringLiteral("End");
const QString kResult = QStringLiteral("Result");
const QString kArchive = QStringLiteral("Archive");
const QString kArchiveBytes = QStringLiteral("ArchiveBytes");
const QString kLastSuccess = QStringLiteral("LastSuccess");

QString sectionOf(const QString& job)
{
    return QString::fromLatin1(job.toUtf8().toHex());
}

// The job name of a section; empty when the section is no hexadecimal UTF-8 text.
QString jobOf(const QString& section)
{
    if (section.isEmpty() || section.size() % 2 != 0)
        return {};
    // Checked beforehand because fromHex skips invalid characters silently and would yield a wrong
    // name.
    for (const QChar c : section) {
        if (!c.isDigit() && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F'))
            return {};
    }
    const QByteArray bytes = QByteArray::fromHex(section.toLatin1());
    const QString name = QString::fromUtf8(bytes);
    // The round trip rejects bytes that are not UTF-8: "ff" decodes to the replacement character,
    // which encodes as ef bf bd, so the result is empty.
    return name.toUtf8() == bytes ? name : QString();
}

QString timeText(const QDateTime& time)
{
    // UTC keeps the stored moment unambiguous when daylight saving time changes. An invalid time
    // becomes empty text, which timeOf reads back as invalid.
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QDateTime timeOf(const QString& text)
{
    const QDateTime time = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    return time.isValid() ? time.toLocalTime() : QDateTime();
}

} // namespace

QString RunRecordsFileName()
{
    return ConfigFilePath(kRunRecordsFile);
}

std::map<QString, RunRecord> LoadRunRecords()
{
    std::map<QString, RunRecord> records;
    os::IniFile file;
    if (!file.load(RunRecordsFileName()))
        return records;
    for (const QString& section : file.sectionNames()) {
        const QString job = jobOf(section);
        if (job.isEmpty())
            continue;
        RunRecord r;
        r.Start = timeOf(file.readString(section, kStart));
        r.End = timeOf(file.readString(section, kEnd));
        r.Result = file.readInteger(section, kResult, 0);
        if (r.Result != 1 && r.Result != 2)
            r.Result = 0;
        r.Archive = QUrl::fromPercentEncoding(file.readString(section, kArchive).toLatin1());
        bool ok = false;
        const qint64 bytes = file.readString(section, kArchiveBytes).trimmed().toLongLong(&ok);
        // Empty text, which SaveRunRecord writes for an unknown size, fails the conversion and
        // gives -1; a stored "0" stays a real size of 0.
        r.ArchiveBytes = ok && bytes >= 0 ? bytes : -1;
        r.LastSuccess = timeOf(file.readString(section, kLastSuccess));
        records[job] = r;
    }
    return records;
}

bool SaveRunRecord(const QString& job, const RunRecord& record, QString* error)
{
    const QString path = RunRecordsFileName();
    os::IniFile file;
    if (!file.load(path, error))
        return false; // never replace a file that could not be read
    const QString section = sectionOf(job);
    // Clears the old section first, so no key of it outlives the new record.
    file.eraseSection(section);
    file.writeString(section, kStart, timeText(record.Start));
    file.writeString(section, kEnd, timeText(record.End));
    file.writeInteger(section, kResult, record.Result);
    // "/" stays readable; a literal "%" becomes "%25", so decoding restores the exact path.
    file.writeString(section, kArchive,
                     QString::fromLatin1(QUrl::toPercentEncoding(record.Archive, "/")));
    file.writeString(section, kArchiveBytes,
                     record.ArchiveBytes >= 0 ? QString::number(record.ArchiveBytes) : QString());
    file.writeString(section, kLastSuccess, timeText(record.LastSuccess));
    return file.save(path, error, os::FileAccess::Private);
}

RunRecord RecordOfRun(const RunRecord& previous, const QDateTime& start, const QDateTime& end,
                      bool succeeded, const QString& archive)
{
    // Starting from the copy is what carries archive, size and last success through a failed run:
    // only Start, End and Result change then.
    RunRecord r = previous;
    r.Start = start;
    r.End = end;
    r.Result = succeeded ? 1 : 2;
    if (succeeded) {
        if (!archive.isEmpty()) { // otherwise the run wrote none: the last one stays recorded
            r.Archive = archive;
            const QFileInfo info(archive);
            // The size is read from disk now, so the archive must be complete before this call; a
            // path that is no file gives -1.
            r.ArchiveBytes = info.isFile() ? info.size() : -1;
        }
        r.LastSuccess = end;
    }
    return r;
}

} // namespace zeltor
