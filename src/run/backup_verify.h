// Verification of a backup archive against the manifest the backup wrote into it (format in
// docs/backup-manifest.md): every entry read through its CRC and extracted into a scratch folder
// (0700, removed afterwards), each file's size and SHA-256 compared with the manifest, every
// table opened with the embedded engine and its record count compared with the count the backup
// took inside the source's snapshot. Used after each backup (setting VerifyAfterBackup) and by
// `zeltor --verify FILE`.
//
// Widget-free; runs on the calling thread (extraction uses the zip component's threads).
#pragma once

#include <QString>
#include <QStringList>

namespace zeltor {

struct TVerifyResult
{
    bool Ok = false;
    QStringList Problems; // one line per problem found (English, for logs and the command line)
    int Tables = 0;       // tables checked
};

// Verifies `archive`; the scratch folder is made inside `scratchBase` (empty: the settings'
// temporary folder, else the system's). Never throws.
TVerifyResult VerifyBackupArchive(const QString& archive, const QString& scratchBase = QString());

} // namespace zeltor
