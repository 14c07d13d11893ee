/*
 * Turns a requested name into a path first, by text and the alias map alone, and only then
 * resolves it on disk and compares it with the alias folders. Both public methods follow this path
 * and return an empty string for a refusal. The folders are resolved once, in the constructor.
 */
#include "tools/nxserver/alias_confinement.h"

#include <QFileInfo>

namespace zeltor::nxserver {

namespace {

// Avoids a doubled slash when the folder is the root: "/" and "x" give "/x".
QString joined(const QString& folder, const QString& name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

} // namespace

TnxAliasConfinement::TnxAliasConfinement(const QMap<QString, QString>& aliases)
{
    for (auto it = aliases.cbegin(); it != aliases.cend(); ++it) {
        const QFileInfo fi(it.value());
        const QString canonical = fi.canonicalFilePath();
        if (canonical.isEmpty() || !fi.isDir())
            continue;
        folders_.insert(it.key().toCaseFolded(), canonical);
        roots_.append(canonical);
    }
}

QString TnxAliasConfinement::absolute(const QString& requested) const
{
    QString name = requested;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A NUL would end the path early in system calls, so the name checked and the name opened
    // could differ.
    if (name.isEmpty() || name.contains(QChar(0)))
        return QString();
    if (name.startsWith(QLatin1Char('/')))
        return name;
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    const QString alias = slash < 0 ? name : name.left(slash);
    const auto it = folders_.constFind(alias.toCaseFolded());
    if (it == folders_.cend())
        return QString();
    // Both "db" and "db/" leave no rest and mean the alias folder itself.
    const QString rest = slash < 0 ? QString() : name.mid(slash + 1);
    return rest.isEmpty() ? *it : joined(*it, rest);
}

bool TnxAliasConfinement::inside(const QString& canonical) const
{
    if (canonical.isEmpty())
        return false;
    // The comparison includes the slash: the root "/srv/data" takes in "/srv/data/db" but not
    // "/srv/database".
    for (const QString& root : roots_)
        if (canonical == root || canonical.startsWith(joined(root, QString())))
            return true;
    return false;
}

QString TnxAliasConfinement::ExistingPath(const QString& requested) const
{
    const QString path = absolute(requested);
    if (path.isEmpty())
        return QString();
    // A path that does not exist has an empty canonical form, which inside() turns down.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return inside(canonical) ? canonical : QString();
}

QString TnxAliasConfinement::WritablePath(const QString& requested) const
{
    const QString path = absolute(requested);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    const QString name = path.mid(slash + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    // The folder is resolved instead of the file, which may not exist yet. For "/x" the slash is
    // at 0 and left(0) would be empty, hence the explicit root.
    const QFileInfo parent(slash == 0 ? QStringLiteral("/") : path.left(slash));
    const QString folder = parent.canonicalFilePath();
    if (!parent.isDir() || !inside(folder))
        return QString();
    return joined(folder, name);
}

} // namespace zeltor::nxserver
