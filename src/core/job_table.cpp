#include "src/core/job_table.h"

#include "platform/os/error.h"
#include "platform/os/ini_file.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/timer_list.h"
#include "src/core/backup_state.h"
#include "src/core/settings.h"

#include <QFileInfo>

namespace zeltor {

namespace {

constexpr int kTimerIntervalMs = 10000;
const QString kJobFileName = QStringLiteral("Rodarari.ini");
const QString kAutoRestoreEvent = QStringLiteral("AutoRestore");

// The twenty keys of a job section, in the order they are written, with their fields.
struct KeyMap
{
    QString key;
    const QString& field;
};
const std::vector<KeyMap>& fileKeys()
{
    static const std::vector<KeyMap> keys = {
        {QStringLiteral("Server"), job::Server},
        {QStringLiteral("Protocol"), job::Protocol},
        {QStringLiteral("Database"), job::Database},
        {QStringLiteral("Port"), job::Port},
        {QStringLiteral("BackTime"), job::BackTime},
        {QStringLiteral("Active"), job::JeAktivni},
        {QStringLiteral("Archiv"), job::Archiv},
        {QStringLiteral("Po"), job::Po},
        {QStringLiteral("Ut"), job::Ut},
        {QStringLiteral("St"), job::St},
        {QStringLiteral("Ct"), job::Ct},
        {QStringLiteral("Pa"), job::Pa},
        {QStringLiteral("So"), job::So},
        {QStringLiteral("Ne"), job::Ne},
        {QStringLiteral("BackupDir"), job::BackupDir},
        {QStringLiteral("Prefix"), job::Prefix},
        {QStringLiteral("AutoRestore"), job::AutoRestore},
        {QStringLiteral("LastBackupTS"), job::LastBackupTS},
        {QStringLiteral("LastBackupResult"), job::LastBackupResult},
        {QStringLiteral("Login"), job::Login},
    };
    return keys;
}

// The value of a field as the job file writes it.
QString fileValue(const ui::MemoryTable& t, const QString& field, ui::FieldType type)
{
    switch (type) {
    case ui::FieldType::Boolean:
        return t.boolean(field) ? QStringLiteral("1") : QStringLiteral("0");
    case ui::FieldType::Integer:
        return QString::number(t.integer(field));
    case ui::FieldType::Time: {
        // The 24-hour form, whatever the locale: a file written under a 12-hour locale must read
        // the same under any other (the reader takes the locale's form too, for older files).
        const QTime time = t.time(field);
        return (time.isValid() ? time : QTime(0, 0)).toString(QStringLiteral("HH:mm:ss"));
    }
    case ui::FieldType::DateTime: {
        const QDateTime ts = t.dateTime(field);
        return os::formatGeneralFloat(ts.isValid() ? os::toSerialDateTime(ts) : 0.0);
    }
    case ui::FieldType::Float:
        return os::formatGeneralFloat(t.floatValue(field));
    case ui::FieldType::Text:
        break;
    }
    return t.text(field);
}

// LastBackupTS as written under any locale: "." and "," both stand for the decimal separator.
// A value that is not a number reads as never backed up (an empty date-time).
QVariant readTimestamp(const QString& text)
{
    QString normalized = text;
    const QChar sep = os::decimalSeparator();
    normalized.replace(QLatin1Char('.'), sep).replace(QLatin1Char(','), sep);
    const auto serial = os::parseFloat(normalized);
    if (!serial || *serial == 0.0)
        return {};
    const QDateTime ts = os::fromSerialDateTime(*serial);
    return ts.isValid() ? QVariant(ts) : QVariant();
}

} // namespace

std::vector<ui::FieldDef> jobFields()
{
    using ui::FieldType;
    return {
        {job::Name, FieldType::Text, 30},
        {job::Server, FieldType::Text, 50},
        {job::Protocol, FieldType::Integer},
        {job::Database, FieldType::Text, 30},
        {job::Port, FieldType::Integer},
        {job::BackTime, FieldType::Time},
        {job::Po, FieldType::Boolean},
        {job::Ut, FieldType::Boolean},
        {job::St, FieldType::Boolean},
        {job::Ct, FieldType::Boolean},
        {job::Pa, FieldType::Boolean},
        {job::So, FieldType::Boolean},
        {job::Ne, FieldType::Boolean},
        {job::JeAktivni, FieldType::Boolean},
        {job::calProtocol, FieldType::Text, 15, true},
        {job::BackupDir, FieldType::Text, 100},
        {job::Prefix, FieldType::Text, 10},
        {job::THandle, FieldType::Integer},
        {job::TName, FieldType::Text, 10},
        {job::State, FieldType::Integer},
        {job::Archiv, FieldType::Boolean},
        {job::AutoRestore, FieldType::Boolean},
        {job::LastBackupTS, FieldType::DateTime},
        {job::LastBackupResult, FieldType::Integer},
        {job::Login, FieldType::Text, 1024},
    };
}

QString protocolShortText(int protocol)
{
    switch (protocol) {
    case 0:
        return QStringLiteral("TCP/IP");
    case 1:
        return QStringLiteral("NP");
    case 2:
        return QStringLiteral("COM");
    default:
        return {};
    }
}

JobTable::JobTable(ui::TimerList& timers) : timers_(timers)
{
    const auto calc = [](const ui::MemoryTable& table, const ui::MemoryTable::Row& row,
                         int field) -> QVariant {
        if (table.fields()[field].name != job::calProtocol)
            return {};
        return protocolShortText(row[table.fieldIndex(job::Protocol)].toInt());
    };
    for (ui::MemoryTable* t : {&mmdBackup, &mmdBackupCopy}) {
        t->setFields(jobFields());
        t->setCalcCallback(calc);
        t->open();
    }
}

QString JobTable::ConfigFileName()
{
    return ConfigFilePath(kJobFileName);
}

void JobTable::LoadJobs()
{
    os::IniFile reader;
    QString error;
    if (!reader.load(ConfigFileName(), &error))
        throw Error(error);

    mmdBackup.beginUpdate();
    try {
        SecList = reader.sectionNames();
        mmdBackup.open();
        AutoIncNo = 1;
        for (const QString& section : std::as_const(SecList)) {
            LoadJob(section, reader.keyNames(section), reader);
            ++AutoIncNo;
        }
        RefreshCopy();
        AutoRestoreHandle = timers_.add(kAutoRestoreEvent, kTimerIntervalMs, true, true);
        timers_.setActive(true);
    } catch (...) {
        mmdBackup.first();
        mmdBackup.endUpdate();
        throw;
    }
    mmdBackup.first();
    mmdBackup.endUpdate();
}

void JobTable::LoadJob(const QString& section, const QStringList& keys, const os::IniFile& reader)
{
    ui::MemoryTable& t = mmdBackup;
    t.append();
    t.setValue(job::Name, section);
    if (!keys.isEmpty()) {
        auto text = [&](const char* key, const QString& def = {}) {
            return reader.readString(section, QString::fromLatin1(key), def);
        };
        auto integer = [&](const char* key, int def) {
            return reader.readInteger(section, QString::fromLatin1(key), def);
        };
        auto boolean = [&](const char* key) {
            return reader.readBool(section, QString::fromLatin1(key), false);
        };
        t.setValue(job::Server, text("Server", QStringLiteral("local server")));
        t.setValue(job::Protocol, integer("Protocol", 0));
        t.setValue(job::Database, text("Database"));
        t.setValue(job::Port, integer("Port", 16000));
        t.setValue(
            job::BackTime,
            os::parseTimeOfDay(text("BackTime", QStringLiteral("00:00:00"))).value_or(QTime(0, 0)));
        t.setValue(job::Po, boolean("Po"));
        t.setValue(job::Ut, boolean("Ut"));
        t.setValue(job::St, boolean("St"));
        t.setValue(job::Ct, boolean("Ct"));
        t.setValue(job::Pa, boolean("Pa"));
        t.setValue(job::So, boolean("So"));
        t.setValue(job::Ne, boolean("Ne"));
        const bool active = boolean("Active");
        t.setValue(job::JeAktivni, active);
        t.setValue(job::BackupDir, text("BackupDir"));
        t.setValue(job::Prefix, text("Prefix", QStringLiteral("Zeltor")));
        t.setValue(job::State, int(active ? TBackupState::bsActive : TBackupState::bsNonActive));
        t.setValue(job::Archiv, boolean("Archiv"));
        t.setValue(job::AutoRestore, boolean("AutoRestore"));
        t.setValue(job::LastBackupTS, readTimestamp(text("LastBackupTS", QStringLiteral("0"))));
        t.setValue(job::LastBackupResult, integer("LastBackupResult", 0));
        t.setValue(job::Login, text("Login"));
    }
    t.setValue(job::TName, QString(QStringLiteral("TMR") + QString::number(AutoIncNo)));
    addTimerEvent();
    t.post();
}

void JobTable::addTimerEvent()
{
    ui::MemoryTable& t = mmdBackup;
    const int handle =
        timers_.add(t.text(job::TName), kTimerIntervalMs, true, t.boolean(job::JeAktivni));
    t.setValue(job::THandle, handle);
}

void JobTable::AddTimerForCurrentRow()
{
    ++AutoIncNo;
    mmdBackup.setValue(job::TName, QString(QStringLiteral("TMR") + QString::number(AutoIncNo)));
    addTimerEvent();
}

bool JobTable::SaveJobs()
{
    ui::MemoryTable& t = mmdBackup;
    t.beginUpdate();
    const int remembered = t.currentRow();

    os::IniFile content;
    const auto fields = jobFields();
    auto typeOf = [&](const QString& name) {
        for (const auto& f : fields) {
            if (f.name == name)
                return f.type;
        }
        return ui::FieldType::Text;
    };
    for (t.first(); !t.eof(); t.next()) {
        const QString section = t.text(job::Name);
        for (const KeyMap& k : fileKeys())
            content.writeString(section, k.key, fileValue(t, k.field, typeOf(k.field)));
    }
    t.setCurrentRow(remembered);
    t.endUpdate();

    const QString path = ConfigFileName();
    const bool existed = QFileInfo::exists(path);
    QString error;
    if (content.save(path, &error, os::FileAccess::Private)) // it holds stored logins
        return true;
    if (existed)
        return false; // the old file could not be replaced and keeps its content
    throw Error(error);
}

void JobTable::RefreshCopy()
{
    mmdBackupCopy.copyFrom(mmdBackup);
}

TJobEditorValues JobTable::EditorValuesOfCurrentRow() const
{
    const ui::MemoryTable& t = mmdBackup;
    TJobEditorValues v;
    v.Name = t.text(job::Name);
    v.Server = t.text(job::Server);
    v.Database = t.text(job::Database);
    v.Protocol = t.integer(job::Protocol);
    v.PortText = QString::number(t.integer(job::Port));
    const QTime time = t.time(job::BackTime);
    v.BackTime = time.isValid() ? time : QTime(0, 0);
    v.Po = t.boolean(job::Po);
    v.Ut = t.boolean(job::Ut);
    v.St = t.boolean(job::St);
    v.Ct = t.boolean(job::Ct);
    v.Pa = t.boolean(job::Pa);
    v.So = t.boolean(job::So);
    v.Ne = t.boolean(job::Ne);
    v.BackupDir = t.text(job::BackupDir);
    v.Prefix = t.text(job::Prefix);
    v.JeAktivni = t.boolean(job::JeAktivni);
    v.Archiv = t.boolean(job::Archiv);
    v.AutoRestore = t.boolean(job::AutoRestore);
    return v;
}

void JobTable::StoreEditorFields(const TJobEditorValues& v)
{
    ui::MemoryTable& t = mmdBackup;
    t.setValue(job::Name, v.Name);
    t.setValue(job::Server, v.Server);
    t.setValue(job::Database, v.Database);
    t.setValue(job::BackupDir, v.BackupDir);
    t.setValue(job::Protocol, v.Protocol);
    bool isNumber = false;
    const int port = v.PortText.trimmed().toInt(&isNumber);
    t.setValue(job::Port, isNumber ? port : 16000);
    t.setValue(job::BackTime, v.BackTime);
    t.setValue(job::Po, v.Po);
    t.setValue(job::Ut, v.Ut);
    t.setValue(job::St, v.St);
    t.setValue(job::Ct, v.Ct);
    t.setValue(job::Pa, v.Pa);
    t.setValue(job::So, v.So);
    t.setValue(job::Ne, v.Ne);
    t.setValue(job::JeAktivni, v.JeAktivni);
    t.setValue(job::Archiv, v.Archiv);
    t.setValue(job::AutoRestore, v.AutoRestore);
    t.setValue(job::State, int(v.JeAktivni ? TBackupState::bsActive : TBackupState::bsNonActive));
    t.setValue(job::Prefix, v.Prefix);
    AddTimerForCurrentRow();
}

bool JobTable::AddJob(TJobEditor& editor)
{
    ui::MemoryTable& t = mmdBackup;
    TJobEditorValues values;
    if (!editor.NewBck(values))
        return false;
    t.beginUpdate();
    t.insert();
    StoreEditorFields(values);
    const QString name = t.text(job::Name);
    if (!t.post())
        t.cancel();
    RefreshCopy();
    t.locate({job::Name}, {name});
    t.endUpdate();
    return true;
}

bool JobTable::EditJob(TJobEditor& editor)
{
    ui::MemoryTable& t = mmdBackup;
    if (t.isEmpty())
        return false;
    TJobEditorValues values = EditorValuesOfCurrentRow();
    // The job is found again by its timer event after the editor: the current row may have
    // moved meanwhile (a run records its result while the dialog is open).
    const int handle = t.integer(job::THandle);
    if (!editor.ChangeBck(values))
        return false;
    const int remembered = rowOfHandle(handle);
    if (remembered < 0)
        return false;
    t.beginUpdate();
    t.setCurrentRow(remembered);
    t.edit();
    StoreEditorFields(values);
    if (!t.post())
        t.cancel();
    RefreshCopy();
    t.setCurrentRow(remembered);
    t.endUpdate();
    return true;
}

bool JobTable::DeleteCurrentJob()
{
    return !mmdBackup.isEmpty() && DeleteJob(mmdBackup.integer(job::THandle));
}

bool JobTable::DeleteJob(int handle)
{
    ui::MemoryTable& t = mmdBackup;
    const int row = rowOfHandle(handle);
    if (row < 0)
        return false;
    t.beginUpdate();
    t.setCurrentRow(row);
    timers_.remove(handle);
    t.deleteCurrent();
    RefreshCopy();
    t.endUpdate();
    return true;
}

int JobTable::rowOfHandle(int handle) const
{
    const ui::MemoryTable& t = mmdBackup;
    const int field = t.fieldIndex(job::THandle);
    for (int row = 0; row < t.rowCount(); ++row)
        if (t.valueAt(row, field).toInt() == handle)
            return row;
    return -1;
}

bool JobTable::SetState(int state, const QString& name)
{
    ui::MemoryTable& t = mmdBackup;
    const int remembered = t.currentRow();
    bool found = false;
    for (int row = 0; row < t.rowCount() && !found; ++row) {
        if (t.valueAt(row, t.fieldIndex(job::Name)).toString() != name)
            continue;
        t.setCurrentRow(row);
        t.edit();
        t.setValue(job::State, state);
        t.post();
        found = true;
    }
    t.setCurrentRow(remembered);
    return found;
}

void JobTable::SortBy(const QString& field)
{
    mmdBackup.sortBy(field, true);
}

} // namespace zeltor
