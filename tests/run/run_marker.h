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
    QJsonObject o;
    o.insert(QStringLiteral("job"), job);
    o.insert(QStringLiteral("pid"), double(owner.pid));
    o.insert(QStringLiteral("start"), QString::fromLatin1(owner.start));
    o.insert(QStringLiteral("boot"), QString::fromLatin1(owner.boot));
    o.insert(QStringLiteral("machine"), QString::fromLatin1(owner.machine));
    o.insert(QStringLiteral("pidns"), QString::fromLatin1(owner.pidNamespace));
    o.insert(QStringLiteral("kept"), kept);
    writeFile(QDir(folder).filePath(RunMarkerName()), QJsonDocument(o).toJson());
    return folder;
}

// What the marker in a run folder says (empty when there is none).
inline QJsonObject runMarker(const QString& folder)
{
    return QJsonDocument::fromJson(readFile(QDir(folder).filePath(RunMarkerName()))).object();
}

} // namespace zeltor::test
