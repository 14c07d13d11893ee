// The backup job table: the jobs the program schedules, backs up and restores, held in the
// in-memory table mmdBackup (one row per job, in the order of the job file's sections) and its
// copy mmdBackupCopy, which the scheduler and the unattended runs read so that a row moved in
// the grid or a job being edited does not disturb them. Every job has a repeating 10-second
// event in the scheduler's timer list, enabled while the job is active, named "TMR" and a
// number that is unique for the program's life.
//
// The job file "Rodarari.ini" (system code page, CR LF) has one section per job with twenty
// keys in a fixed order; the section name is the job's name as it stands (brackets, "=", ";" and
// blanks included, see platform/os/ini_file.h). BackTime is written in the 24-hour form
// "HH:mm:ss" under every locale and read in that form, as "H:mm:ss", in the 12-hour form with
// AM/PM and in the system locale's own form, so a file written under any locale (or by older
// versions, in the locale's long time form) keeps its times. Lines may end in CR LF, LF or CR.
//
// It is only ever replaced as a whole: SaveJobs writes a temporary file beside it and renames it
// over the old one, so an interrupted or failed save never loses the jobs. It holds stored
// logins, so it is written for its owner only (0600; a stricter mode of the old file stays).
// Before each save the file as it stands, when it is well-formed, is copied to
// "Rodarari.ini.bak" beside it (atomically, 0600 as well): the last sound list to go back to.
//
// A file that is not a well-formed job file is never taken for a list of jobs (nothing of it is
// loaded, so nothing of it can be saved over it): a line that is no text, a line in another code
// page than the rest, a last line without its line end (a cut-off file), a line that is neither
// a header, a key line nor a comment, a section or key given twice, a section holding none of
// the twenty keys, or a value that is not of its key's kind (a whole number for Port, 0..2 for
// Protocol and LastBackupResult, a whole number for the flags, a time for BackTime, a date-time
// for LastBackupTS, hexadecimal pairs for Login) or longer than its field holds (the job's name
// aside, which is cut to 30 characters). Keys that a section lacks are keys an older version (or
// a hand) did not write; they take their defaults. Unknown keys are ignored.
//
// The main window owns one JobTable; its operations of the same names call it. Main thread only.
#pragma once

#include "platform/ui/memory_table.h"

#include <QString>
#include <QStringList>
#include <QTime>

namespace zeltor {

namespace os {
class IniFile;
}
namespace ui {
class TimerList;
}

// Field names of the job table (the grid, the runs and the scheduler use them).
namespace job {
inline const QString Name = QStringLiteral("Name");
inline const QString Server = QStringLiteral("Server");
inline const QString Protocol = QStringLiteral("Protocol");
inline const QString Database = QStringLiteral("Database");
inline const QString Port = QStringLiteral("Port");
inline const QString BackTime = QStringLiteral("BackTime");
inline const QString Po = QStringLiteral("Po");
inline const QString Ut = QStringLiteral("Ut");
inline const QString St = QStringLiteral("St");
inline const QString Ct = QStringLiteral("Ct");
inline const QString Pa = QStringLiteral("Pa");
inline const QString So = QStringLiteral("So");
inline const QString Ne = QStringLiteral("Ne");
inline const QString JeAktivni = QStringLiteral("JeAktivni");
inline const QString calProtocol = QStringLiteral("calProtocol");
inline const QString BackupDir = QStringLiteral("BackupDir");
inline const QString Prefix = QStringLiteral("Prefix");
inline const QString THandle = QStringLiteral("THandle");
inline const QString TName = QStringLiteral("TName");
inline const QString State = QStringLiteral("State");
inline const QString Archiv = QStringLiteral("Archiv");
inline const QString AutoRestore = QStringLiteral("AutoRestore");
inline const QString LastBackupTS = QStringLiteral("LastBackupTS");
inline const QString LastBackupResult = QStringLiteral("LastBackupResult");
inline const QString Login = QStringLiteral("Login");
// How many archives the job keeps (src/core/job_archives.h); 0 in all three: every archive.
inline const QString KeepDaily = QStringLiteral("KeepDaily");
inline const QString KeepWeekly = QStringLiteral("KeepWeekly");
inline const QString KeepMonthly = QStringLiteral("KeepMonthly");
} // namespace job

// The job table's structure, in declaration order.
std::vector<ui::FieldDef> jobFields();
// "TCP/IP", "NP", "COM" for the protocol ordinals 0, 1, 2; empty for any other value.
QString protocolShortText(int protocol);
// The row of the first job named exactly `name` in a job table (mmdBackup or its copy); -1 when
// there is none or the table is closed.
int rowOfJob(const ui::MemoryTable& jobs, const QString& name);

// What the job editor shows and hands back: every field of a job except the stored login, the
// state and the run history. The port stays text here: the editor does not check it, and storing
// reads it as a whole number (16000 when it is not one).
struct TJobEditorValues
{
    QString Name;
    QString Server;
    QString Database;
    int Protocol = 0; // TnxProtocolType ordinal: 0 TCP/IP, 1 named pipe, 2 COM
    QString PortText;
    QTime BackTime{12, 0, 0};
    bool Po = false, Ut = false, St = false, Ct = false, Pa = false, So = false, Ne = false;
    QString BackupDir;
    QString Prefix;
    int KeepDaily = 0, KeepWeekly = 0, KeepMonthly = 0; // 0 in all three: keep every archive
    bool JeAktivni = false;
    bool Archiv = false;
    bool AutoRestore = false;
};

// The job editor as the job commands see it: the main window shows its dialog, tests a script.
class TJobEditor
{
public:
    virtual ~TJobEditor() = default;
    // Shows the editor for a new job with its own defaults; true on OK, with values filled in.
    virtual bool NewBck(TJobEditorValues& values) = 0;
    // Shows the editor filled with values; true on OK, with values changed.
    virtual bool ChangeBck(TJobEditorValues& values) = 0;
};

class JobTable
{
public:
    // timers: the scheduler's timer list (not owned), which receives one event per job.
    explicit JobTable(ui::TimerList& timers);

    ui::MemoryTable mmdBackup;
    ui::MemoryTable mmdBackupCopy;
    QStringList SecList;       // section names of the job file, as last loaded
    int AutoIncNo = 1;         // counter behind the timer event names
    int AutoRestoreHandle = 0; // handle of the "AutoRestore" event

    // The full path of "Rodarari.ini" (ConfigDir or the executable's folder, afresh each call).
    static QString ConfigFileName();
    // Its backup copy, "Rodarari.ini.bak" beside it.
    static QString BackupFileName();

    // Loads every job from the job file, one timer event per job, the "AutoRestore" event, and
    // switches the timer list on. A missing file gives no jobs. A file that exists but cannot
    // be read, or is no well-formed job file, throws zeltor::Error naming the file, the first
    // faulty line and what is wrong with it, and loads nothing (so that a later save cannot
    // wipe it).
    void LoadJobs();
    // The same from another file (the backup copy); the jobs are saved to ConfigFileName().
    void LoadJobs(const QString& file);
    // Appends the job of one section (see the job file's rules).
    void LoadJob(const QString& section, const QStringList& keys, const os::IniFile& reader);

    // Writes all rows to the job file, replacing it as a whole, after copying the file as it
    // stands to BackupFileName() when it is well-formed (a copy that cannot be written does not
    // stop the save). Returns false when an existing file cannot be replaced (it then keeps its
    // old content). Throws zeltor::Error with the platform's message when the file cannot be
    // created (no folder, no rights).
    bool SaveJobs();

    // Adds a timer event for the current row being inserted or edited: a new "TMR" name from
    // AutoIncNo + 1, enabled exactly when the job is active. Used when a job is stored from the
    // editor.
    void AddTimerForCurrentRow();

    // Replaces all rows of mmdBackupCopy with those of mmdBackup.
    void RefreshCopy();

    // The editor's values of the current row (for a change).
    TJobEditorValues EditorValuesOfCurrentRow() const;
    // Stores the editor's values into the current row, which is being inserted or edited: the
    // fields, the port (16000 when its text is no whole number), the state from the active flag,
    // and a new timer event (AddTimerForCurrentRow). Login and run history stay as they are.
    void StoreEditorFields(const TJobEditorValues& values);

    // The job commands (without saving; the caller saves afterwards). AddJob shows the editor
    // for a new job and on OK inserts it, makes it current and refreshes the copy; EditJob shows
    // the current job and on OK stores the change into that job (found again by its timer event,
    // wherever the current row went while the editor was open) and returns to its row. A row that
    // cannot be posted is cancelled (its new timer event stays, matching no job). Both return
    // whether the editor answered OK. EditJob on an empty table does nothing.
    bool AddJob(TJobEditor& editor);
    bool EditJob(TJobEditor& editor);
    // Deletes the current job and its timer event and refreshes the copy; false on an empty table.
    bool DeleteCurrentJob();
    // Deletes the job whose timer event has this handle (THandle); false when there is none.
    bool DeleteJob(int handle);

    // Sets the State of the first job named exactly name without moving the current row. False
    // when no job has that name.
    bool SetState(int state, const QString& name);
    // Sorts the jobs by a field, ascending, texts without regard to case; the next save writes
    // the sections in that order.
    void SortBy(const QString& field);

private:
    void addTimerEvent();
    // The row of the job whose THandle is handle; -1 when there is none.
    int rowOfHandle(int handle) const;

    ui::TimerList& timers_;
};

} // namespace zeltor
