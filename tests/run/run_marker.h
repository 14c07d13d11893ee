// Run folders as other runs leave them: an "ID<n>" folder in the temporary base folder with a
// table file and the marker of docs/run-log.md ("Temporary folders") naming a job and a process.
#pragma once

#include "platform/os/process_identity.h"
#include "src/run/utBkMsg.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

namespace zeltor::test {

// Makes the folder `id` in `base` holding one table file and a marker for job and owner.
inline QString makeRunFolder(const QString& base, const QString& id, const QString& job,
                             const os::ProcessIdentity& owner, bool kept = false)
{
    const QString folder = QDir(base).filePath(id);
    QDir().mkpath(folder);
    writeFile(QDir(folder).filePath(QStringLiteral("Orders.nx1")), "table");
    // The marker's line as docs/run-log.md shows it.
    const QString line =
        QStringLiteral(R"({"boot":"%1","job":"%2","kept":%3,"machine":"%4","pid":%5,"pidns":"%6",)"
                       R"("start":"%7"})")
            .arg(QString::fromLatin1(owner.boot), job,
                 kept ? QStringLiteral("true") : QStringLiteral("false"),
                 QString::fromLatin1(owner.machine), QString::number(owner.pid),
                 QString::fromLatin1(owner.pidNamespace), QString::fromLatin1(owner.start));
    writeFile(QDir(folder).filePath(RunMarkerName()), line.toUtf8() + '\n');
    return folder;
}

// What the marker in a run folder says (empty when there is none).
inline QJsonObject runMarker(const QString& folder)
{
    return QJsonDocument::fromJson(readFile(QDir(folder).filePath(RunMarkerName()))).object();
}

} // namespace zeltor::test
