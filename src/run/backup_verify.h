// The backup manifest and the verification of a backup archive against it (format in
// docs/backup-manifest.md).
//
// The manifest says what a backup holds: per file its name, the table it holds and that table's
// record count taken inside the source's snapshot, its size and SHA-256; plus the job, server,
// database, start and end of the backup and the program's version. It travels with the archive
// as the zip component's note (the archive comment, or a last entry that extraction leaves out).
//
// Verification: every entry read through its CRC and extracted into a scratch folder (0700,
// removed afterwards), each file's size and SHA-256 compared with the manifest, every table
// opened with the embedded engine and its record count compared. An archive whose manifest
// names no table is refused: it is no sound backup of a database. Used after each backup
// (setting VerifyAfterBackup) and by `zeltor --verify FILE`.
//
// Widget-free; runs on the calling thread (extraction uses the zip component's threads).
#pragma once

#include "platform/zip/zipper.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace zeltor {

struct TManifestFile
{
    QString Name;        // the entry's name
    QString Table;       // the table it holds; empty for a file that is no table
    qint64 Records = -1; // the table's record count in the source's snapshot; -1: not a table
    qint64 Bytes = 0;    // the file's size
    QString Sha256;      // lower-case hexadecimal
};

struct TBackupManifest
{
    QString Program; // "zeltor <version>"
    QString Job;
    QString Server;
    QString Database;
    QDateTime Started;
    QDateTime Finished;
    QList<TManifestFile> Files;
};

// A manifest of the archive's entries (the zip component's digests), with the tables' record
// counts by table name (a file "<table>.nx1" holds the table, letter case aside); the program
// and the finish time (now) filled in, the job's fields left for the caller.
TBackupManifest ManifestOf(const QList<zip::Zipper::TEntryDigest>& entries,
                           const QHash<QString, qint64>& tableRecords);

// The manifest as stored (compact UTF-8 JSON).
QByteArray WriteBackupManifest(const TBackupManifest& manifest);
// Parses a stored manifest; nullopt with the reason in *error when it is not one.
std::optional<TBackupManifest> ReadBackupManifest(const QByteArray& bytes, QString* error);

struct TVerifyResult
{
    bool Ok = false;
    QStringList Problems; // one line per problem found (English, for logs and the command line)
    int Tables = 0;       // tables whose record count was checked
    int Files = 0;        // files whose size and SHA-256 were checked
};

// Verifies `archive`; the scratch folder is made inside `scratchBase` (empty: the settings'
// temporary folder, else the system's). Never throws.
TVerifyResult VerifyBackupArchive(const QString& archive, const QString& scratchBase = QString());

} // namespace zeltor
