// A client database: a folder of tables reached through a session, by alias or by path. Opens
// shared or exclusive, runs transactions (a snapshot for consistent reads, or a write
// transaction on all or on named tables), lists, creates, deletes and restructures tables.
// Holds only the engine's database handle; its tables are closed when it closes.
// Threads: used by one thread at a time, like its session.
#pragma once

#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_engine.h"
#include "platform/nx/nx_table_mapper.h"
#include "platform/nx/nx_task_info.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zeltor::nx {

class TnxSession;
class TnxTable;

// Only persistent tables exist on this platform; a temporary scope is refused.
enum class TnxTableScope
{
    nxtsPersistent,
    nxtsTemporary
};

class TnxDatabase
{
public:
    explicit TnxDatabase(TnxSession* session = nullptr);
    ~TnxDatabase();
    TnxDatabase(const TnxDatabase&) = delete;
    TnxDatabase& operator=(const TnxDatabase&) = delete;

    TnxSession* Session() const { return session_; }
    void SetSession(TnxSession* session);
    // The alias (used when not empty) or the folder of the database.
    QString AliasName() const { return aliasName_; }
    void SetAliasName(const QString& alias);
    QString AliasPath() const { return aliasPath_; }
    void SetAliasPath(const QString& path);
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool exclusive);

    bool Active() const { return handle_ != 0; }
    void SetActive(bool active) { active ? Open() : Close(); }
    // Opens the session when needed. DBIERR_DATABASEINUSE when an exclusive open meets another.
    void Open();
    // Rolls back a running transaction and closes the tables first; never throws.
    void Close();

    void StartTransaction(bool snapshot = false);
    void StartTransactionWith(const QList<TnxTable*>& tables);
    void Commit();
    void Rollback();
    bool InTransaction();

    QStringList GetTableNames();
    bool TableExists(const QString& tableName);
    void CreateTable(bool overwrite, const QString& tableName, const QString& password,
                     const TnxDataDictionary& dictionary,
                     TnxTableScope scope = TnxTableScope::nxtsPersistent);
    void DeleteTable(const QString& tableName, const QString& password = QString());
    // Renames a table (its nested tables and streams go with it). Neither table may be open
    // anywhere (DBIERR_DATABASEINUSE); the password is the renamed table's. An existing table
    // named newName (in any letter case) is replaced in one step when overwrite is true and
    // refused with DBIERR_TABLEEXISTS otherwise; it keeps its file name's letter case.
    void RenameTable(const QString& tableName, const QString& newName, bool overwrite,
                     const QString& password = QString());
    // Renames each of `tables` to the name at the same place of `newNames`, replacing tables of
    // those names, all or none as far as the engine can (TnxAbstractServerEngine::
    // DatabaseReplaceTables); passwords[i] is tables[i]'s.
    void ReplaceTables(const QStringList& tables, const QStringList& newNames,
                       const QStringList& passwords);
    // Starts converting the table to the dictionary; nullptr when there is nothing to do.
    // Without a mapper, tables and fields map by name with dlaFail.
    std::unique_ptr<TnxAbstractTaskInfo> RestructureTable(const QString& tableName,
                                                          const QString& password,
                                                          const TnxDataDictionary& dictionary,
                                                          const TnxTableMapperDescriptor* mapper);
    void OptionSet(const QString& option, const QString& value);

    TnxHandle Handle() const { return handle_; }
    TnxAbstractServerEngine& Engine() const;

    // Objects that keep a reference to this database register here to be told when it is
    // destroyed, so that they can drop the reference. One callback per key; the callbacks run
    // in the destructor, after the database has closed.
    void AddFreeNotification(const void* key, std::function<void()> onDestroyed);
    void RemoveFreeNotification(const void* key);

private:
    friend class TnxSession;
    friend class TnxTable;
    TnxHandle handle();

    TnxSession* session_;
    QString aliasName_, aliasPath_;
    bool exclusive_ = false;
    TnxHandle handle_ = 0;
    QList<TnxTable*> tables_;
    std::vector<std::pair<const void*, std::function<void()>>> freeNotifications_;
};

} // namespace zeltor::nx
