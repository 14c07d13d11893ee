// Confines the file names of plug-in requests to the folders of the server's aliases. A name is
// either absolute ("/srv/data/db/table.nx1") or relative to an alias, its first part being the
// alias name, compared without regard to case ("db/table.nx1"); "\" counts as a separator like
// "/", so names built by Windows-style clients ("<alias folder>\table.nx1") work. Names are
// canonicalised (".." and symbolic links resolved) and accepted only when the result lies in an
// alias folder (itself canonicalised) or is that folder.
//
// Plain value built per request from the engine's alias map; safe to share between threads.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace zeltor::nxserver {

class TnxAliasConfinement
{
public:
    // alias name -> folder; aliases whose folder does not exist are left out.
    explicit TnxAliasConfinement(const QMap<QString, QString>& aliases);

    // The canonical path of an existing file or folder inside the aliases; empty when the name
    // is missing, malformed or leads outside.
    QString ExistingPath(const QString& requested) const;
    // The path a file of that name may be written to: its folder exists and lies inside the
    // aliases (canonicalised) and its last part is a plain name. The file itself need not exist.
    // Empty when the name may not be written.
    QString WritablePath(const QString& requested) const;

private:
    QString absolute(const QString& requested) const; // empty when no alias matches
    bool inside(const QString& canonical) const;

    QMap<QString, QString> folders_; // case-folded alias name -> canonical folder
    QStringList roots_;              // canonical folders
};

} // namespace zeltor::nxserver
