// The engine's table operations on a database: create, delete, rename, replace (all or
// nothing) and restructure (a task on a thread of its own). Part of TnxServerEngine
// (nx_server_engine.h).
#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_server_engine_impl.h"
#include "platform/nx/nx_table_mapper.h"
#include "platform/nx/nx_table_name.h"
#include "platform/os/errno_text.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace zeltor::nx {

using namespace detail;

void TnxServerEngine::DatabaseCreateTable(TnxHandle database, bool overwrite, const QString& table,
                                          const QString& password, const QByteArray& dictionary)
{
    const Impl::DatabaseScope scope(*d, database);
    nxCheckTableName(table);
    Impl::checkSystemAccess(*scope.db, table);
    TnxDataDictionary dict;
    dict.ReadFromStream(dictionary);
    const QString existing = Impl::resolve(*scope.db, table);
    if (!existing.isEmpty() && !overwrite)
        nxRaise(DBIERR_TABLEEXISTS, table);
    const QString fileName = table + QLatin1String(TableFileExtension);
    if (!existing.isEmpty())
        d->releaseIfIdle(*scope.db, existing);
    // The new table is built beside the old one and replaces it only once it is complete, so
    // a failed creation leaves the old table as it was.
    const QString claimed = existing.isEmpty() ? fileName : existing;
    const QString folder = scope.db->folder->path + QLatin1Char('/');
    const QString building = folder + fileName + QStringLiteral("-new");
    const Impl::Claim claim(*d, *scope.db, claimed);
    try {
        TnxTableFile::Remove(building);
        TnxTableFile::Create(building, dict, password);
        if (!existing.isEmpty())
            TnxTableFile::Remove(folder + existing);
        QFile built(building);
        if (!built.rename(folder + fileName))
            TnxTableFile::Raise(
                DBIERR_IOERROR, table, QStringLiteral("cannot replace the table"),
                QStringLiteral("cannot rename %1: %2").arg(building, built.errorString()));
    } catch (...) {
        try {
            TnxTableFile::Remove(building);
        } catch (const EnxDatabaseError&) {
        }
        throw;
    }
}

void TnxServerEngine::DatabaseDeleteTable(TnxHandle database, const QString& table,
                                          const QString& password)
{
    const Impl::DatabaseScope scope(*d, database);
    const QString fn = Impl::existingTable(*scope.db, table);
    d->releaseIfIdle(*scope.db, fn);
    const Impl::Claim claim(*d, *scope.db, fn);
    const QString path = scope.db->folder->path + QLatin1Char('/') + fn;
    try {
        TnxTableFile f(path);
        d->checkPassword(scope.db->session, f, password);
    } catch (const EnxDatabaseError& e) {
        // A damaged table has no password that could be checked; it may still go.
        if (e.ErrorCode() != DBIERR_CORRUPTTABLEFILE)
            throw;
    }
    TnxTableFile::Remove(path);
}

void TnxServerEngine::DatabaseRenameTable(TnxHandle database, const QString& table,
                                          const QString& newName, bool overwrite,
                                          const QString& password)
{
    const Impl::DatabaseScope scope(*d, database);
    nxCheckTableName(newName);
    Impl::checkSystemAccess(*scope.db, newName);
    const QString fn = Impl::existingTable(*scope.db, table);
    const QString existing = Impl::resolve(*scope.db, newName);
    const bool replacing = !existing.isEmpty() && existing != fn;
    if (replacing && !overwrite)
        nxRaise(DBIERR_TABLEEXISTS, newName);
    d->releaseIfIdle(*scope.db, fn);
    const Impl::Claim claim(*d, *scope.db, fn);
    std::optional<Impl::Claim> claimReplaced;
    if (replacing) {
        d->releaseIfIdle(*scope.db, existing);
        claimReplaced.emplace(*d, *scope.db, existing);
    }
    const QString folder = scope.db->folder->path + QLatin1Char('/');
    {
        // Checks the password and folds the file's write-ahead log into it, so that the file
        // alone holds the whole table when it is renamed. Closing the last connection would do
        // that too, but a close cannot report a failure, and the log would stay behind.
        TnxTableFile f(folder + fn);
        d->checkPassword(scope.db->session, f, password);
        f.FoldLog();
    }
    // The log is empty now; whatever the close left of it must not become another file's log.
    for (const char* suffix : {"-wal", "-shm"})
        QFile::remove(folder + fn + QLatin1String(suffix));
    // The replaced table keeps its file name; a new name is taken as given.
    const QString target = replacing ? existing : newName + QLatin1String(TableFileExtension);
    if (target == fn)
        return;
    if (replacing) {
        // Left-overs of the replaced file must not be taken for the new file's log.
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(folder + target + QLatin1String(suffix));
    } else if (QFileInfo::exists(folder + target)) {
        nxRaise(DBIERR_TABLEEXISTS, newName);
    }
    // rename(2) replaces the old file in one step.
    if (std::rename(QFile::encodeName(folder + fn).constData(),
                    QFile::encodeName(folder + target).constData()) != 0)
        nxRaise(DBIERR_IOERROR, QStringLiteral("cannot rename %1").arg(fn));
}

namespace {

std::mutex replaceFaultMutex;
TnxReplaceFault& replaceFault()
{
    static TnxReplaceFault fault;
    return fault;
}

// One file step of a table replacement: link(2) or rename(2), or the fault a test set for it.
// 0 on success, else the errno value.
int replaceStep(const char* step, const QString& from, const QString& to)
{
    {
        std::lock_guard l(replaceFaultMutex);
        if (const TnxReplaceFault& fault = replaceFault())
            if (const int err = fault(step, from, to))
                return err;
    }
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    const int result = std::strcmp(step, "link") == 0 ? ::link(f.constData(), t.constData())
                                                      : std::rename(f.constData(), t.constData());
    return result == 0 ? 0 : errno;
}

// Makes the folder's entries (the renames) durable; a failure changes nothing already done.
void syncFolder(const QString& folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

void setReplaceFaultForTesting(TnxReplaceFault fault)
{
    std::lock_guard l(replaceFaultMutex);
    replaceFault() = std::move(fault);
}

void TnxServerEngine::DatabaseReplaceTables(TnxHandle database, const QStringList& tables,
                                            const QStringList& newNames,
                                            const QStringList& passwords)
{
    const Impl::DatabaseScope scope(*d, database);
    if (tables.size() != newNames.size() || passwords.size() != tables.size())
        nxRaise(DBIERR_INVALIDPARAMETER,
                QStringLiteral("replacing tables: the lists differ in length"));
    const QString folder = scope.db->folder->path + QLatin1Char('/');

    // What each rename does, found and checked before anything changes.
    struct Step
    {
        qsizetype index = 0;
        QString from; // the file of the table renamed
        QString to;   // the file it becomes: the replaced table's, else a new one
        bool replacing = false;
        QString kept; // the replaced table's second name (a path), once it is linked
    };
    std::vector<Step> steps;
    QSet<QString> named; // every file a step touches, so that none is touched twice
    for (qsizetype i = 0; i < tables.size(); ++i) {
        nxCheckTableName(newNames[i]);
        Impl::checkSystemAccess(*scope.db, newNames[i]);
        Step step;
        step.index = i;
        step.from = Impl::existingTable(*scope.db, tables[i]);
        const QString existing = Impl::resolve(*scope.db, newNames[i]);
        step.replacing = !existing.isEmpty() && existing != step.from;
        step.to = step.replacing ? existing : newNames[i] + QLatin1String(TableFileExtension);
        if (!step.replacing && step.to != step.from && QFileInfo::exists(folder + step.to))
            nxRaise(DBIERR_TABLEEXISTS, newNames[i]);
        const QStringList files =
            step.to == step.from ? QStringList{step.from} : QStringList{step.from, step.to};
        for (const QString& file : files) {
            const QString key = file.toCaseFolded();
            if (named.contains(key))
                nxRaise(DBIERR_INVALIDPARAMETER,
                        QStringLiteral("replacing tables: %1 is named twice")
                            .arg(TnxTableFile::TableName(file)));
            named.insert(key);
        }
        if (step.to != step.from)
            steps.push_back(step);
    }

    // Nobody may have any of the files open while they are replaced.
    std::deque<Impl::Claim> claims;
    for (const Step& step : steps) {
        d->releaseIfIdle(*scope.db, step.from);
        claims.emplace_back(*d, *scope.db, step.from);
        if (step.replacing) {
            d->releaseIfIdle(*scope.db, step.to);
            claims.emplace_back(*d, *scope.db, step.to);
        }
    }

    // The second names of the replaced tables go again however this ends, unless a table
    // could not be given back and its second name is all that is left of it.
    struct KeptLinks
    {
        std::vector<Step>& steps;
        ~KeptLinks()
        {
            for (const Step& step : steps)
                if (!step.kept.isEmpty())
                    QFile::remove(step.kept);
        }
    } keptLinks{steps};

    // Everything that can fail before the first rename: passwords, logs, the kept tables.
    for (Step& step : steps) {
        const qsizetype i = step.index;
        {
            // As for a rename: the file alone must hold the whole table.
            TnxTableFile f(folder + step.from);
            d->checkPassword(scope.db->session, f, passwords[i]);
            f.FoldLog();
        }
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(folder + step.from + QLatin1String(suffix));
        if (!step.replacing)
            continue;
        if (QFileInfo::exists(folder + step.to + QStringLiteral("-wal"))) {
            // A log its last close could not fold: into the file, so that the kept table is
            // whole. A table that cannot be read (a damaged one) is replaced all the same.
            try {
                TnxTableFile(folder + step.to).FoldLog();
            } catch (const EnxDatabaseError&) {
            }
        }
        // Left-overs of the replaced file must not be taken for the new file's log.
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(folder + step.to + QLatin1String(suffix));
        const QString kept = folder + step.to + QStringLiteral("-old");
        QFile::remove(kept); // a left-over of a run that ended before it could remove it
        if (const int err = replaceStep("link", folder + step.to, kept))
            TnxTableFile::Raise(DBIERR_IOERROR, newNames[i],
                                QStringLiteral("cannot keep the replaced table"),
                                QStringLiteral("cannot link %1 to %2: %3")
                                    .arg(folder + step.to, kept, os::errnoText(err)));
        step.kept = kept;
    }

    // The renames: only rename(2) is left to fail, and each one can be undone.
    std::lock_guard commit(scope.db->folder->commit);
    size_t done = 0;
    int err = 0;
    for (; done < steps.size(); ++done) {
        const Step& step = steps[done];
        err = replaceStep("rename", folder + step.from, folder + step.to);
        if (err != 0)
            break;
    }
    if (done == steps.size()) {
        syncFolder(scope.db->folder->path);
        return; // keptLinks removes the replaced tables
    }

    const Step& failed = steps[done];
    const QString technical =
        QStringLiteral("cannot rename %1 to %2: %3")
            .arg(folder + failed.from, folder + failed.to, os::errnoText(err));
    // Undo, last renamed first: a replaced table's kept name goes back over the new table, a
    // table that replaced none gets its old name back.
    QStringList replaced, notReplaced, keptOld;
    for (size_t j = done; j-- > 0;) {
        Step& step = steps[j];
        const bool undone = step.replacing
                                ? replaceStep("rename", step.kept, folder + step.to) == 0
                                : replaceStep("rename", folder + step.to, folder + step.from) == 0;
        if (!undone) {
            replaced.prepend(newNames[step.index]);
            if (step.replacing)
                keptOld.prepend(step.kept); // all that is left of the old table: it stays
        }
        step.kept.clear(); // renamed back into place, or staying
    }
    syncFolder(scope.db->folder->path);
    if (replaced.isEmpty())
        TnxTableFile::Raise(DBIERR_IOERROR, newNames[failed.index],
                            QStringLiteral("cannot replace the table"), technical);
    for (const Step& step : steps)
        if (!replaced.contains(newNames[step.index]))
            notReplaced.append(newNames[step.index]);
    const QString cause = nxErrorText(DBIERR_IOERROR) + QStringLiteral(": ") +
                          newNames[failed.index] + QStringLiteral(": cannot replace the table");
    TnxTableFile::Raise(
        DBIERR_REPLACEDINPART, nxReplacedInPartDetail(replaced, notReplaced, cause), QString(),
        technical + QStringLiteral("; undoing failed as well, the replaced tables are kept as ") +
            (keptOld.isEmpty() ? QStringLiteral("(none)") : keptOld.join(QStringLiteral(", "))));
}

TnxHandle TnxServerEngine::DatabaseRestructureTable(TnxHandle database, const QString& table,
                                                    const QString& password,
                                                    const QByteArray& dictionary,
                                                    const QByteArray& mapperBytes)
{
    const Impl::DatabaseScope scope(*d, database);
    const QString fn = Impl::existingTable(*scope.db, table);
    TnxDataDictionary target;
    target.ReadFromStream(dictionary);
    const TnxTableMapperDescriptor mapper = TnxTableMapperDescriptor::ReadFromStream(mapperBytes);
    d->releaseIfIdle(*scope.db, fn);
    Impl::Claim claim(*d, *scope.db, fn);
    auto file = std::make_unique<TnxTableFile>(scope.db->folder->path + QLatin1Char('/') + fn);
    d->checkPassword(scope.db->session, *file, password);
    if (file->Dictionary() == target)
        return 0;
    const QStringList losses = nxMappingLosses(file->Dictionary(), target);
    if (mapper.DataLossAction() == TnxDataLossAction::dlaFail && !losses.isEmpty())
        TnxTableFile::Raise(DBIERR_DATALOSS, table, losses.join(QStringLiteral("; ")));
    auto task = std::make_shared<Task>();
    TnxHandle h;
    {
        std::lock_guard l(d->m);
        h = d->next++;
        d->tasks[h] = task;
    }
    const std::shared_ptr<Folder> folder = scope.db->folder;
    const QString busyKey = Impl::key(*scope.db, fn);
    Impl* impl = d.get();
    claim.Release(); // the task gives the table free when it ends
    task->thread = std::thread([impl, task, folder, busyKey, target, mapper,
                                file = std::shared_ptr<TnxTableFile>(std::move(file))]() mutable {
        try {
            file->Restructure(
                target, mapper.DataLossAction(), [&](int p) { task->percent = p; },
                [&](const std::function<void()>& fn) {
                    std::lock_guard l(folder->commit);
                    fn();
                });
        } catch (const EnxDatabaseError& e) {
            std::lock_guard l(task->m);
            task->code = e.ErrorCode();
            task->message = e.message();
        } catch (const std::exception& e) {
            std::lock_guard l(task->m);
            task->code = DBIERR_IOERROR;
            task->message = QString::fromUtf8(e.what());
        }
        file.reset();
        {
            std::lock_guard l(impl->m);
            impl->busy.remove(busyKey);
        }
        task->done = true;
    });
    return h;
}

} // namespace zeltor::nx
