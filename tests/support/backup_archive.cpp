/*
 * Builds a backup archive in two stages: the backup controller copies the live database into a
 * local one, then the files in that folder are zipped.
 */
#include "tests/support/backup_archive.h"

#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/zip/zipper.h"
#include "src/run/nxdbBackupController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zeltor::test {

QString makeBackupArchive(nx::TnxDatabase& live, const QString& folder, const QString& zipPath,
                          const std::function<void(nx::TnxDatabase&)>& alter)
{
    QDir().mkpath(folder);
    {
        // This block ends before the files are listed, so copy, session and engine are destroyed,
        // in that order, before anything is zipped.
        nx::TnxServerEngine engine;
        nx::TnxSession session(&engine);
        nx::TnxDatabase copy(&session);
        copy.SetAliasPath(folder);
        copy.Open();
        TnxBackupController controller;
        controller.SetOriginalDatabase(&live);
        controller.SetCloneDatabase(&copy);
        controller.Backup();
        if (alter)
            alter(copy);
    }
    QStringList files;
    // Subfolders and hidden files are not taken.
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files))
        files << f.absoluteFilePath();
    QFile::remove(zipPath);
    zip::Zipper zipper;
    zipper.setFileName(zipPath);
    zipper.setFileSpecs(files);
    zipper.Add();
    return zipPath;
}

} // namespace zeltor::test
