/*
 * Keeps the backup jobs in memory, loads them from an INI file with one section per job, and saves
 * them back. A load checks the whole file before it touches the table, then fills one row per
 * section and gives each row a timer event. The editor methods pass values between a dialog and
 * the current row, and refresh mmdBackupCopy after a change. The event's handle, kept in THandle,
 * identifies a job while rows move or names change. fileKeys ties file keys to table fields for
 * both checking and saving.
 */
#include "src/core/job_table.h"

#include "platform/os/atomic_file.h"
#include "platform/os/error.h"
#include "platform/os/ini_file.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/timer_list.h"
#include "src/core/backup_state.h"
#include "src/core/file_faults.h"
#include "src/core/settings.h"

#include <QFile>
#include <QFileInfo>
#include <optional>

namespace zeltor {

namespace {

// Every timer event added here, one per job and one for AutoRestore, gets this interval of ten
// seconds.
constexpr int kTimerIntervalMs = 10000;
const QString kJobFileName = QStringLiteral("Rodarari.ini");
const QString kAutoRestoreEvent = QStringLiteral("AutoRestore");

// What the value of a key must be for the file to be well-formed.
enum class KeyKind
{
    Text,      // anything
    Number,    // a whole number (parseIniInteger)
    Choice,    // 0, 1 or 2
    Flag,      // a whole number: 0 off, any other on
    Time,      // a time of day (os::parseTimeOfDay)
    Timestamp, // a serial date-time, "." or "," as the decimal separator; 0 never
    Hex,       // pairs of hexadecimal digits, or nothing
};

// The twenty keys of a job section, in the order they are written, with their fields.
struct KeyMap
{
    QString key;
    // A reference to the job:: constant itself, not a copy: SaveJobs recognises the retention keys
    // by comparing addresses, which a copied string would break.
    const QString& field;
    KeyKind kind;
};
const std::vector<KeyMap>& fileKeys()
{
    // Built once, on first use. A new key needs an entry here to be checked and saved, a field in
    // jobFields, and a line in LoadJob to be read back. Without the entry, the next save would
    // drop the key, because SaveJobs writes the file anew from this list.
    static const std::vector<KeyMap> keys = {
        {QStringLiteral("Server"), job::Server, KeyKind::Text},
        {QStringLiteral("Protocol"), job::Protocol, KeyKind::Choice},
        {QStringLiteral("Database"), job::Database, KeyKind::Text},
        {QStringLiteral("Port"), job::Port, KeyKind::Number},
        {QStringLiteral("BackTime"), job::BackTime, KeyKind::Time},
        {QStringLiteral("Active"), job::JeAktivni, KeyKind::Flag},
        {QStringLiteral("Archiv"), job::Archiv, KeyKind::Flag},
        {QStringLiteral("Po"), job::Po, KeyKind::Flag},
        {QStringLiteral("Ut"), job::Ut, KeyKind::Flag},
        {QStringLiteral("St"), job::St, KeyKind::Flag},
        {QStringLiteral("Ct"), job::Ct, KeyKind::Flag},
        {QStringLiteral("Pa"), job::Pa, KeyKind::Flag},
        {QStringLiteral("So"), job::So, KeyKind::Flag},
        {QStringLiteral("Ne"), job::Ne, KeyKind::Flag},
        {QStringLiteral("BackupDir"), job::BackupDir, KeyKind::Text},
        {QStringLiteral("Prefix"), job::Prefix, KeyKind::Text},
        {QStringLiteral("AutoRestore"), job::AutoRestore, KeyKind::Flag},
        {QStringLiteral("LastBackupTS"), job::LastBackupTS, KeyKind::Timestamp},
        {QStringLiteral("LastBackupResult"), job::LastBackupResult, KeyKind::Choice},
        {QStringLiteral("Login"), job::Login, KeyKind::Hex},
        {QStringLiteral("KeepDaily"), job::KeepDaily, KeyKind::Number},
        {QStringLiteral("KeepWeekly"), job::KeepWeekly, KeyKind::Number},
        {QStringLiteral("KeepMonthly"), job::KeepMonthly, KeyKind::Number},
    };
    return keys;
}

// The value of a field as the job file writes it.
QString fileValue(const ui::MemoryTable& t, const QString& field, ui::FieldType type)
{
    // The field's type decides the form, and each form must be one that valueFault accepts, or the
    // program would refuse its own file at the next load.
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
        // A job that was never backed up is written as 0, which readTimestamp turns back into an
        // empty value.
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
// An empty date-time for 0 (never backed up); nothing when the text is no date-time.
std::optional<QVariant> readTimestamp(const QString& text)
{
    // Both signs are turned into the current locale's separator before parsing. Where that is a
    // comma, "45000.5" becomes "45000,5"; where it is a point, "45000,5" becomes "45000.5".
    QString normalized = text;
    const QChar sep = os::decimalSeparator();
    normalized.replace(QLatin1Char('.'), sep).replace(QLatin1Char(','), sep);
    const auto serial = os::parseFloat(normalized);
    if (!serial)
        return std::nullopt;
    // Two kinds of nothing leave this function. An optional holding an empty QVariant means never
    // and is a sound value, while nullopt means the text is damaged. valueFault tests only whether
    // the optional holds something, so 0 passes.
    if (*serial == 0.0)
        return QVariant();
    const QDateTime ts = os::fromSerialDateTime(*serial);
    if (!ts.isValid())
        return std::nullopt;
    return QVariant(ts);
}

// An empty text passes, since its length is even and there is no character to reject; a job
// without a stored login is therefore sound. "A1F" fails on its odd length and "A1FG" on the G.
bool isHexPairs(const QString& text)
{
    if (text.size() % 2 != 0)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

// What is wrong with a value of this kind, as the end of a sentence; empty when it is sound.
QString valueFault(KeyKind kind, const QString& value)
{
    // jobFileFaults puts the returned words after the key's name and value, so each text has to
    // continue that sentence.
    switch (kind) {
    case KeyKind::Text:
        return {};
    case KeyKind::Number:
        return os::parseIniInteger(value) ? QString() : QStringLiteral("není celé číslo");
    case KeyKind::Choice: {
        // Text that is no number and a number outside 0 to 2, such as 3 or -1, get the same fault.
        const std::optional<int> number = os::parseIniInteger(value);
        return number && *number >= 0 && *number <= 2 ? QString()
                                                      : QStringLiteral("není 0, 1 ani 2");
    }
    case KeyKind::Flag:
        return os::parseIniInteger(value) ? QString()
                                          : QStringLiteral("není číslo (1 zapnuto, 0 vypnuto)");
    case KeyKind::Time:
        return os::parseTimeOfDay(value) ? QString() : QStringLiteral("není čas dne (HH:mm:ss)");
    case KeyKind::Timestamp:
        return readTimestamp(value) ? QString()
                                    : QStringLiteral("není datum a čas (počet dní, 0 nikdy)");
    case KeyKind::Hex:
        return isHexPairs(value) ? QString()
                                 : QStringLiteral("není uložené přihlášení (šestnáctkové číslice)");
    }
    return {};
}

// The most characters a text field of the job table holds; 0 for no limit.
int fieldWidth(const QString& field)
{
    // The list is built once, because this runs for every key of every section. Fields declared
    // without a width, such as numbers and flags, also give 0, and the caller then skips the
    // length check.
    static const std::vector<ui::FieldDef> fields = jobFields();
    for (const ui::FieldDef& f : fields) {
        if (f.name == field)
            return f.width;
    }
    return 0;
}

// Everything that makes `file` no well-formed job file (see the header): what the reader noted,
// a section without any key of a job, and a value that is not of its key's kind or is longer
// than its field holds.
FileFaults jobFileFaults(const os::IniFile& file)
{
    FileFaults faults;
    // Names the job a fault belongs to; a note outside any section gets no job name.
    const auto where = [](const QString& section) {
        return section.isEmpty() ? QString()
                                 : QStringLiteral("úloha \"") + section + QLatin1Char('"');
    };
    for (const os::IniFile::Note& note : file.notes())
        faults.add(note, where(note.section));
    for (const QString& section : file.sectionNames()) {
        bool anyKey = false;
        for (const KeyMap& k : fileKeys()) {
            // A missing key is no fault: LoadJob has a default for each.
            if (!file.hasKey(section, k.key))
                continue;
            anyKey = true;
            const QString value = file.readString(section, k.key);
            // The length is tested only when the kind is right, so a key gets at most one fault
            // from these two tests. A Database of 31 characters is reported, as the field holds
            // 30.
            QString fault = valueFault(k.kind, value);
            // A longer text would be cut on load, and the cut one written back.
            if (const int width = fieldWidth(k.field);
                fault.isEmpty() && width > 0 && value.size() > width)
                fault = QStringLiteral("je delší než ") + QString::number(width) +
                        QStringLiteral(" znaků");
            if (fault.isEmpty())
                continue;
            // A stored login is never shown; other values are, shortened.
            const QString shown = k.kind == KeyKind::Hex
                                      ? QString()
                                      : QStringLiteral(" (\"") + value.left(40) +
                                            (value.size() > 40 ? QStringLiteral("…") : QString()) +
                                            QStringLiteral("\")");
            faults.add(file.lineOf(section, k.key),
                       QStringLiteral("hodnota klíče ") + k.key + shown + QLatin1Char(' ') + fault,
                       where(section));
        }
        // A section whose keys are all unknown ends here too, because only the keys in fileKeys
        // count. A section that passes therefore has at least one key for LoadJob to read.
        if (!anyKey)
            faults.add(file.lineOf(section), QStringLiteral("úloha nemá žádný ze svých klíčů"),
                       where(section));
    }
    return faults;
}

// Before a save: the job file as it is now becomes the backup copy, when it is a well-formed job
// file. A damaged one never replaces the backup copy (that is the copy the damage is mended
// from), and a copy that cannot be written does not stop the save.
void keepBackupCopy(const QString& path, const QString& backup)
{
    QFile current(path);
    // Before the very first save there is no file to keep, and an earlier backup copy stays as it
    // is.
    if (!QFileInfo(path).isFile() || !current.open(QIODevice::ReadOnly))
        return;
    // The file is read once, and the same bytes are checked and written. Reading it again for the
    // copy could pick up content that was never checked.
    const QByteArray bytes = current.readAll();
    // After a read error the bytes may be only part of the file, so they must not replace the
    // copy.
    if (current.error() != QFileDevice::NoError)
        return;
    os::IniFile ini;
    ini.loadFromBytes(bytes);
    if (!jobFileFaults(ini).isEmpty())
        return;
    os::writeFileAtomically(backup, bytes, os::FileAccess::Private);
}

} // namespace

// The layout shared by both job tables. The widths also limit what a job file may hold:
// jobFileFaults refuses longer text, so lowering a width can make an existing file fail to load.
// SaveJobs and fieldWidth look types and widths up here by field name.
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
        {job::KeepDaily, FieldType::Integer, 0, false, true},
        {job::KeepWeekly, FieldType::Integer, 0, false, true},
        {job::KeepMonthly, FieldType::Integer, 0, false, true},
    };
}

// Gives the first row whose name matches exactly, upper and lower case included, or -1 when there
// is none or the table is closed. It reads by row index, so the current row does not move.
int rowOfJob(const ui::MemoryTable& jobs, const QString& name)
{
    if (!jobs.isActive())
        return -1;
    const int field = jobs.fieldIndex(job::Name);
    for (int row = 0; row < jobs.rowCount(); ++row)
        if (jobs.valueAt(row, field).toString() == name)
            return row;
    return -1;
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
        // An unknown protocol gives an empty text, not an error, as this also fills the
        // calProtocol column.
        return {};
    }
}

// Both tables get the same fields and the same callback. The list of timers is held by reference
// and must outlive this object.
JobTable::JobTable(ui::TimerList& timers) : timers_(timers)
{
    const auto calc = [](const ui::MemoryTable& table, const ui::MemoryTable::Row& row,
                         int field) -> QVariant {
        // calProtocol is worked out from Protocol and is not among the file keys, so it is never
        // saved.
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

QString JobTable::BackupFileName()
{
    // The copy lies beside the job file, as Rodarari.ini.bak.
    return ConfigFileName() + QStringLiteral(".bak");
}

void JobTable::LoadJobs()
{
    LoadJobs(ConfigFileName());
}

// Throws Error when the file cannot be read or is not well-formed. Both checks come before the
// first change to the table, so a refused file leaves the jobs in memory as they were.
void JobTable::LoadJobs(const QString& file)
{
    os::IniFile reader;
    QString error;
    const QString what = QStringLiteral("Soubor úloh");
    if (!reader.load(file, &error))
        throw Error(unreadableFileText(what, file, error));
    if (const FileFaults faults = jobFileFaults(reader); !faults.isEmpty())
        throw Error(damagedFileText(what, file, faults));

    mmdBackup.beginUpdate();
    try {
        SecList = reader.sectionNames();
        mmdBackup.open();
        // LoadJob names the job's timer event after this counter, so it has to be set before the
        // loop and raised after each section: the first two jobs get TMR1 and TMR2, and the
        // counter ends at 3.
        AutoIncNo = 1;
        for (const QString& section : std::as_const(SecList)) {
            LoadJob(section, reader.keyNames(section), reader);
            ++AutoIncNo;
        }
        // The copy is taken once, after the last row is posted, so that it holds every job.
        RefreshCopy();
        AutoRestoreHandle = timers_.add(kAutoRestoreEvent, kTimerIntervalMs, true, true);
        timers_.setActive(true);
    } catch (...) {
        // An exception must not leave the table inside beginUpdate, so this path closes the update
        // as the normal one does and then passes the exception on.
        mmdBackup.first();
        mmdBackup.endUpdate();
        throw;
    }
    mmdBackup.first();
    mmdBackup.endUpdate();
}

// Appends one job as a new row. It relies on LoadJobs for a checked file and for the value of
// AutoIncNo. A section without keys would get only its name and a timer event.
void JobTable::LoadJob(const QString& section, const QStringList& keys, const os::IniFile& reader)
{
    ui::MemoryTable& t = mmdBackup;
    t.append();
    t.setValue(job::Name, section);
    if (!keys.isEmpty()) {
        // The defaults matter although the file was checked: that check skips missing keys, so a
        // file without Port arrives here and gets 16000.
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
        // State is not kept in the file. It follows from Active, so a job never comes out of a
        // load as running.
        t.setValue(job::State, int(active ? TBackupState::bsActive : TBackupState::bsNonActive));
        t.setValue(job::Archiv, boolean("Archiv"));
        t.setValue(job::AutoRestore, boolean("AutoRestore"));
        // A missing key reads as "0" and leaves the field empty, which means never backed up.
        t.setValue(job::LastBackupTS,
                   readTimestamp(text("LastBackupTS", QStringLiteral("0"))).value_or(QVariant()));
        t.setValue(job::LastBackupResult, integer("LastBackupResult", 0));
        t.setValue(job::Login, text("Login"));
        // Keys an older program never wrote: missing means keep every archive.
        t.setValue(job::KeepDaily, qMax(0, integer("KeepDaily", 0)));
        // A negative count such as -3 is a whole number and passes the file check, so it is raised
        // to 0 here.
        t.setValue(job::KeepWeekly, qMax(0, integer("KeepWeekly", 0)));
        t.setValue(job::KeepMonthly, qMax(0, integer("KeepMonthly", 0)));
    }
    // The name must be in the row before addTimerEvent, which reads it from there. Both come
    // before post, so that the name and the handle are stored with the job.
    t.setValue(job::TName, QString(QStringLiteral("TMR") + QString::number(AutoIncNo)));
    addTimerEvent();
    t.post();
}

// Registers an event for the current row and keeps its handle in the row. TName and JeAktivni must
// already be set, since the event takes its name and its on or off state from them. The row must
// be open for changes, as the handle is written to it.
void JobTable::addTimerEvent()
{
    ui::MemoryTable& t = mmdBackup;
    const int handle =
        timers_.add(t.text(job::TName), kTimerIntervalMs, true, t.boolean(job::JeAktivni));
    t.setValue(job::THandle, handle);
}

void JobTable::AddTimerForCurrentRow()
{
    // The counter is raised before use here, but after use in LoadJobs. With two jobs loaded it
    // stands at 3, so the next event is TMR4. Numbers may be skipped, but a name already given is
    // not used again.
    ++AutoIncNo;
    mmdBackup.setValue(job::TName, QString(QStringLiteral("TMR") + QString::number(AutoIncNo)));
    addTimerEvent();
}

// Returns true when the file was written and false when an existing file could not be replaced. It
// throws Error when there was no file before, because then the jobs are stored nowhere.
bool JobTable::SaveJobs()
{
    ui::MemoryTable& t = mmdBackup;
    t.beginUpdate();
    // The loop reads each job through the current row, so the user's position is remembered and
    // put back before the update ends.
    const int remembered = t.currentRow();

    os::IniFile content;
    const auto fields = jobFields();
    auto typeOf = [&](const QString& name) {
        for (const auto& f : fields) {
            if (f.name == name)
                return f.type;
        }
        // A field missing from jobFields would be written as plain text.
        return ui::FieldType::Text;
    };
    for (t.first(); !t.eof(); t.next()) {
        const QString section = t.text(job::Name);
        // The retention keys only when the job keeps less than every archive: a job file of
        // jobs that keep everything stays as an older program wrote it.
        const bool keepsAll = t.integer(job::KeepDaily) <= 0 && t.integer(job::KeepWeekly) <= 0 &&
                              t.integer(job::KeepMonthly) <= 0;
        for (const KeyMap& k : fileKeys()) {
            // The three keys are written together or not at all: a job with KeepDaily 7 and the
            // other two at 0 writes all three, and one with three zeros writes none.
            const bool retention = &k.field == &job::KeepDaily || &k.field == &job::KeepWeekly ||
                                   &k.field == &job::KeepMonthly;
            if (!(retention && keepsAll))
                content.writeString(section, k.key, fileValue(t, k.field, typeOf(k.field)));
        }
    }
    t.setCurrentRow(remembered);
    t.endUpdate();

    const QString path = ConfigFileName();
    // This has to be asked before the save, as the answer decides what a failure means. The backup
    // copy also has to come first, while the old content is still in place.
    const bool existed = QFileInfo::exists(path);
    keepBackupCopy(path, BackupFileName());
    QString error;
    if (content.save(path, &error, os::FileAccess::Private)) // it holds stored logins
        return true;
    if (existed)
        return false; // the old file could not be replaced and keeps its content
    throw Error(error);
}

// Replaces the copy's content from mmdBackup. A method that adds, changes or removes a job calls
// this after the change is posted, or the copy would lack it.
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
    // The port goes to the editor as text; StoreEditorFields turns it back into a number.
    v.PortText = QString::number(t.integer(job::Port));
    const QTime time = t.time(job::BackTime);
    // A job without a time is shown as midnight, the same value fileValue writes for it.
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
    v.KeepDaily = t.integer(job::KeepDaily);
    v.KeepWeekly = t.integer(job::KeepWeekly);
    v.KeepMonthly = t.integer(job::KeepMonthly);
    return v;
}

// Writes the editor's values into the current row, which the caller must have opened with insert
// or edit and must post afterwards. Login, LastBackupTS and LastBackupResult are not among the
// values, so an edited job keeps them.
void JobTable::StoreEditorFields(const TJobEditorValues& v)
{
    ui::MemoryTable& t = mmdBackup;
    t.setValue(job::Name, v.Name);
    t.setValue(job::Server, v.Server);
    t.setValue(job::Database, v.Database);
    t.setValue(job::BackupDir, v.BackupDir);
    t.setValue(job::Protocol, v.Protocol);
    bool isNumber = false;
    // Spaces around the number are ignored, so " 8080 " gives 8080; an empty text or "abc" gives
    // 16000, the default LoadJob also uses.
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
    // Derived from the active flag in the same way as in LoadJob.
    t.setValue(job::State, int(v.JeAktivni ? TBackupState::bsActive : TBackupState::bsNonActive));
    t.setValue(job::Prefix, v.Prefix);
    t.setValue(job::KeepDaily, qMax(0, v.KeepDaily));
    t.setValue(job::KeepWeekly, qMax(0, v.KeepWeekly));
    t.setValue(job::KeepMonthly, qMax(0, v.KeepMonthly));
    // This comes last because the new event takes its on or off state from the JeAktivni stored
    // above.
    AddTimerForCurrentRow();
}

bool JobTable::AddJob(TJobEditor& editor)
{
    ui::MemoryTable& t = mmdBackup;
    TJobEditorValues values;
    // The editor runs before beginUpdate, so the table is not held in an update while the user
    // types, and a cancelled dialog leaves it untouched.
    if (!editor.NewBck(values))
        return false;
    t.beginUpdate();
    t.insert();
    StoreEditorFields(values);
    // The name is read back from the row, so that locate below looks for the text as the table
    // holds it.
    const QString name = t.text(job::Name);
    if (!t.post())
        t.cancel();
    RefreshCopy();
    t.locate({job::Name}, {name});
    t.endUpdate();
    return true;
}

// Returns false when there is no job, when the editor is cancelled, or when the job has
// disappeared while the editor was open. In these cases the table stays unchanged.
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
    // This must come before the values are stored, because StoreEditorFields writes a new handle
    // into the row and the old one would no longer find it.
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
    // The empty test comes first, since the handle is read from the current row and an empty table
    // has none.
    return !mmdBackup.isEmpty() && DeleteJob(mmdBackup.integer(job::THandle));
}

// Removes the job with its timer event, so that no event remains for a job that is gone. An
// unknown handle changes nothing and gives false.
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

// Searches by index without moving the current row, and gives -1 when no row holds the handle.
int JobTable::rowOfHandle(int handle) const
{
    const ui::MemoryTable& t = mmdBackup;
    const int field = t.fieldIndex(job::THandle);
    for (int row = 0; row < t.rowCount(); ++row)
        if (t.valueAt(row, field).toInt() == handle)
            return row;
    return -1;
}

// Finds the job by name and writes State by row index, so the current row need not be on that job.
// An unknown name gives false, for example after the job was renamed or deleted.
bool JobTable::SetState(int state, const QString& name)
{
    const int row = rowOfJob(mmdBackup, name);
    if (row < 0)
        return false;
    mmdBackup.updateRow(row, {{job::State, state}});
    return true;
}

// After a sort, a row number kept from before may belong to another job; find the job again by
// name or handle.
void JobTable::SortBy(const QString& field)
{
    mmdBackup.sortBy(field, true);
}

} // namespace zeltor
