/*
 * Forwards a client's database calls to the engine of its session, adding the engine handle and
 * turning dictionaries and mappers into bytes on the way. The handle doubles as the open state: 0
 * means closed, and operations that need an open database fetch it through a check that raises
 * DBIERR_NOTOPEN. Session and tables are linked by plain pointers in both directions, so opening,
 * closing and destruction follow a fixed order. The engine interface's default for replacing
 * several tables is here too, built on single renames.
 */
#include "platform/nx/nx_database.h"

#include "platform/nx/nx_errors.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"

#include <QSet>

namespace zeltor::nx {

// The pointer starts as null because SetSession first unregisters from whatever session_ points
// to.
TnxDatabase::TnxDatabase(TnxSession* session) : session_(nullptr)
{
    SetSession(session);
}

// Closing comes first, while session_ still leads to the engine and the tables are still linked.
// Clearing each table's back pointer then keeps a table that outlives the database from following
// a dangling one.
TnxDatabase::~TnxDatabase()
{
    Close();
    for (TnxTable* t : tables_)
        t->database_ = nullptr;
    if (session_)
        session_->databases_.removeAll(this);
    // The list is moved out before the loop, so a callback that calls RemoveFreeNotification does
    // not change the vector being walked.
    const auto notifications = std::move(freeNotifications_);
    for (const auto& [key, onDestroyed] : notifications)
        onDestroyed();
}

void TnxDatabase::AddFreeNotification(const void* key, std::function<void()> onDestroyed)
{
    // Registering a key again replaces its callback and moves it to the end of the calling order.
    RemoveFreeNotification(key);
    freeNotifications_.emplace_back(key, std::move(onDestroyed));
}

void TnxDatabase::RemoveFreeNotification(const void* key)
{
    std::erase_if(freeNotifications_, [key](const auto& entry) { return entry.first == key; });
}

void TnxDatabase::SetSession(TnxSession* session)
{
    // Checked before either session's list changes, so a throw here leaves the registration as it
    // was.
    nxRequireInactive(Active(), "Session");
    if (session_)
        session_->databases_.removeAll(this);
    session_ = session;
    if (session_)
        session_->databases_.append(this);
}

void TnxDatabase::SetAliasName(const QString& alias)
{
    nxSetInactive(Active(), "AliasName", aliasName_, alias);
}

void TnxDatabase::SetAliasPath(const QString& path)
{
    nxSetInactive(Active(), "AliasPath", aliasPath_, path);
}

void TnxDatabase::SetExclusive(bool exclusive)
{
    nxSetInactive(Active(), "Exclusive", exclusive_, exclusive);
}

TnxAbstractServerEngine& TnxDatabase::Engine() const
{
    if (!session_)
        nxRaise(DBIERR_NOTOPEN, QStringLiteral("the database has no session"));
    return session_->engine();
}

void TnxDatabase::Open()
{
    if (Active())
        return;
    if (!session_)
        nxRaise(DBIERR_NOTOPEN, QStringLiteral("the database has no session"));
    session_->Open();
    // If the engine throws, handle_ stays 0 and the database remains closed, though the session
    // stays open.
    handle_ = Engine().DatabaseOpen(session_->Handle(), aliasName_, aliasPath_, exclusive_);
}

void TnxDatabase::Close()
{
    if (!Active())
        return;
    // Tables close before the database handle they were opened under is given up.
    for (TnxTable* t : tables_)
        t->Close();
    try {
        Engine().DatabaseClose(handle_);
    } catch (const EDatabaseError&) {
        // Already closed by the engine (its session or the engine closed).
    }
    // Cleared even when the engine reported an error, so Active() turns false and a second Close
    // returns at once.
    handle_ = 0;
}

// Unlike the public Handle(), which returns 0 when closed, this raises an error.
TnxHandle TnxDatabase::handle()
{
    if (!Active())
        nxRaise(DBIERR_NOTOPEN, QStringLiteral("the database is not open"));
    return handle_;
}

void TnxDatabase::StartTransaction(bool snapshot)
{
    Engine().DatabaseStartTransaction(handle(), snapshot);
}

void TnxDatabase::StartTransactionWith(const QList<TnxTable*>& tables)
{
    QStringList names;
    for (const TnxTable* t : tables)
        names.append(t->TableName());
    Engine().DatabaseStartTransactionWith(handle(), names);
}

void TnxDatabase::Commit()
{
    Engine().DatabaseCommit(handle());
}

void TnxDatabase::Rollback()
{
    Engine().DatabaseRollback(handle());
}

bool TnxDatabase::InTransaction()
{
    // Reads handle_ directly, so a closed database answers false instead of raising.
    return Active() && Engine().DatabaseInTransaction(handle_);
}

QStringList TnxDatabase::GetTableNames()
{
    return Engine().DatabaseGetTableNames(handle());
}

bool TnxDatabase::TableExists(const QString& tableName)
{
    return Engine().DatabaseTableExists(handle(), tableName);
}

void TnxDatabase::CreateTable(bool overwrite, const QString& tableName, const QString& password,
                              const TnxDataDictionary& dictionary, TnxTableScope scope)
{
    // Tested before handle(), so a temporary scope is refused even on a closed database.
    if (scope != TnxTableScope::nxtsPersistent)
        nxRaise(DBIERR_INVALIDPARAMETER, QStringLiteral("only persistent tables exist"));
    Engine().DatabaseCreateTable(handle(), overwrite, tableName, password,
                                 dictionary.WriteToStream());
}

void TnxDatabase::DeleteTable(const QString& tableName, const QString& password)
{
    Engine().DatabaseDeleteTable(handle(), tableName, password);
}

void TnxDatabase::RenameTable(const QString& tableName, const QString& newName, bool overwrite,
                              const QString& password)
{
    Engine().DatabaseRenameTable(handle(), tableName, newName, overwrite, password);
}

void TnxDatabase::ReplaceTables(const QStringList& tables, const QStringList& newNames,
                                const QStringList& passwords)
{
    Engine().DatabaseReplaceTables(handle(), tables, newNames, passwords);
}

void TnxAbstractServerEngine::DatabaseReplaceTables(TnxHandle database, const QStringList& tables,
                                                    const QStringList& newNames,
                                                    const QStringList& passwords)
{
    if (tables.size() != newNames.size() || passwords.size() != tables.size())
        nxRaise(DBIERR_INVALIDPARAMETER,
                QStringLiteral("replacing tables: the lists differ in length"));
    // One set covers old and new names, compared without letter case. Renaming A to b and B to C
    // is refused because "b" and "B" fold to the same key; otherwise the first rename would
    // overwrite B before its own turn.
    QSet<QString> named;
    for (const QString& name : tables + newNames) {
        const QString key = name.toCaseFolded();
        if (named.contains(key))
            nxRaise(DBIERR_INVALIDPARAMETER,
                    QStringLiteral("replacing tables: %1 is named twice").arg(name));
        named.insert(key);
    }
    for (qsizetype i = 0; i < tables.size(); ++i) {
        try {
            DatabaseRenameTable(database, tables[i], newNames[i], true, passwords[i]);
        } catch (const EnxDatabaseError& e) {
            // Nothing was renamed before the first entry, so its own error passes through
            // unchanged.
            if (i == 0)
                throw;
            // With three tables and a failure at i = 2, the first two new names are reported as
            // replaced and the third as not; the failed entry counts among the latter.
            nxRaise(DBIERR_REPLACEDINPART,
                    nxReplacedInPartDetail(newNames.mid(0, i), newNames.mid(i), e.message()));
        }
    }
}

std::unique_ptr<TnxAbstractTaskInfo>
TnxDatabase::RestructureTable(const QString& tableName, const QString& password,
                              const TnxDataDictionary& dictionary,
                              const TnxTableMapperDescriptor* mapper)
{
    // A default-constructed mapper stands in when the caller passes null, so the engine receives
    // mapper bytes either way.
    const TnxTableMapperDescriptor byName;
    const TnxHandle task =
        Engine().DatabaseRestructureTable(handle(), tableName, password, dictionary.WriteToStream(),
                                          (mapper ? *mapper : byName).WriteToStream());
    if (!task)
        return nullptr;
    return std::make_unique<TnxAbstractTaskInfo>(Engine(), task);
}

void TnxDatabase::OptionSet(const QString& option, const QString& value)
{
    Engine().DatabaseOptionSet(handle(), option, value);
}

} // namespace zeltor::nx
