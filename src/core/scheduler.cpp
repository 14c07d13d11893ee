#include "src/core/scheduler.h"

#include "platform/os/atomic_file.h"
#include "platform/os/clock.h"
#include "platform/os/errno_text.h"
#include "platform/os/event_log.h"
#include "platform/os/locale_formats.h"
#include "platform/ui/memory_table.h"
#include "platform/ui/timer_list.h"
#include "platform/zip/zipper.h"
#include "src/core/job_table.h"
#include "src/core/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace zeltor {

namespace {

const QString kAutoRestoreEvent = QStringLiteral("AutoRestore");

// Moves source to target, replacing a file there. Across file systems the file is copied
// beside the target, renamed over it and the source deleted. False leaves the source in place
// (and says why in `error`).
bool moveReplacing(const QString& source, const QString& target, QString* error)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (std::rename(from.constData(), to.constData()) == 0)
        return true;
    if (errno != EXDEV) {
        *error = os::errnoText(errno);
        return false;
    }
    const QString partial = target + QStringLiteral(".part");
    QFile::remove(partial);
    QFile copy(source);
    if (!copy.copy(partial)) {
        *error = copy.errorString();
        return false;
    }
    if (std::rename(QFile::encodeName(partial).constData(), to.constData()) != 0) {
        *error = os::errnoText(errno);
        QFile::remove(partial);
        return false;
    }
    if (!QFile::remove(source)) {
        *error = QStringLiteral("the source file could not be removed");
        return false;
    }
    return true;
}

QString nowText()
{
    return os::formatDateTime(os::clock().now());
}

// The log lines of a scheduled backup refused because a run existed at its time.
QString refusedLabel(const QString& name, const QDateTime& due)
{
    return QStringLiteral("Záloha \"") + name + QStringLiteral("\" odmítnutá v ") +
           os::formatDateTime(due) + QStringLiteral(" (probíhala jiná záloha)");
}
QString refusedMadeUpText(const QString& name, const QDateTime& due)
{
    return nowText() + QLatin1Char(' ') + refusedLabel(name, due) +
           QStringLiteral(" se spouští dodatečně.");
}
QString refusedNeverRunText(const QString& name, const QDateTime& due)
{
    return nowText() + QLatin1Char(' ') + refusedLabel(name, due) +
           QStringLiteral(" nebyla ten den spuštěna.");
}

} // namespace

Scheduler::Scheduler(const ui::MemoryTable& jobs, ui::TimerList& timers, Hooks hooks,
                     QObject* parent)
    : QObject(parent), jobs_(jobs), timers_(timers), hooks_(std::move(hooks))
{}

QString Scheduler::restoredFilesName()
{
    return ConfigFilePath(QStringLiteral("zeltor-restored.txt"));
}

std::optional<TJobProfile> Scheduler::jobOfEvent(const QString& name) const
{
    if (!jobs_.isActive())
        return std::nullopt;
    const int field = jobs_.fieldIndex(job::TName);
    for (int row = 0; row < jobs_.rowCount(); ++row)
        if (jobs_.valueAt(row, field).toString() == name)
            return JobProfileAt(jobs_, row);
    return std::nullopt;
}

std::optional<TJobProfile> Scheduler::jobNamed(const QString& jobName) const
{
    if (!jobs_.isActive())
        return std::nullopt;
    const int row = rowOfJob(jobs_, jobName);
    return row < 0 ? std::nullopt : std::optional(JobProfileAt(jobs_, row));
}

std::optional<TJobProfile> Scheduler::jobForFile(const QString& fileName) const
{
    const QString prefix = fileName.size() > 10 ? fileName.left(fileName.size() - 10) : QString();
    const int prefixField = jobs_.fieldIndex(job::Prefix);
    const int autoRestoreField = jobs_.fieldIndex(job::AutoRestore);
    for (int row = 0; row < jobs_.rowCount(); ++row) {
        if (jobs_.valueAt(row, autoRestoreField).toBool() &&
            QString::compare(jobs_.valueAt(row, prefixField).toString(), prefix,
                             Qt::CaseInsensitive) == 0)
            return JobProfileAt(jobs_, row);
    }
    return std::nullopt;
}

void Scheduler::onTimer(int handle)
{
    const QString name = timers_.name(handle);
    if (name.isEmpty())
        return;
    if (const std::optional<TJobProfile> job = jobOfEvent(name)) {
        runIfDue(*job);
        return;
    }
    if (name == kAutoRestoreEvent && settings().AutoRestore)
        restoreWatchedFolder();
}

void Scheduler::runIfDue(const TJobProfile& job)
{
    const QDateTime now = os::clock().now();
    if (!job.RunsOn(now.date().dayOfWeek()))
        return;
    const QDateTime due(now.date(), job.BackTime);
    if (now < due || now > due.addSecs(kDueWindowSecs))
        return;
    // A run that ends within the window must not start the job again at its next tick.
    const auto last = lastDueWindow_.find(job.Name);
    if (last != lastDueWindow_.end() && last->second == due)
        return;
    // A refused start is no run: it is made up once the run that refused it has ended.
    if (hooks_.runInProgress())
        refusedRuns_[job.Name] = due;
    else
        lastDueWindow_[job.Name] = due;
    timers_.setActive(false);
    hooks_.runBackup(job);
    // The program may have begun to end during the run: the list then stays off.
    timers_.setActive(!hooks_.ending());
}

void Scheduler::runEnded()
{
    if (refusedRuns_.empty() || makeUpPending_)
        return;
    makeUpPending_ = true;
    QTimer::singleShot(0, this, &Scheduler::makeUpRefusedRuns);
}

void Scheduler::makeUpRefusedRuns()
{
    makeUpPending_ = false;
    if (hooks_.ending() || hooks_.runInProgress())
        return; // the next run's end tries again
    const QDate today = os::clock().now().date();
    while (!refusedRuns_.empty() && !hooks_.ending() && !hooks_.runInProgress()) {
        const auto [name, due] = *refusedRuns_.begin();
        refusedRuns_.erase(refusedRuns_.begin());
        const std::optional<TJobProfile> job = jobNamed(name);
        if (!job || !job->JeAktivni)
            continue; // deleted or switched off meanwhile
        if (due.date() != today) {
            hooks_.log({refusedNeverRunText(name, due)});
            hooks_.failure(refusedLabel(name, due) + QStringLiteral(" nebyla ten den spuštěna."));
            continue;
        }
        const auto last = lastDueWindow_.find(name);
        if (last != lastDueWindow_.end() && last->second == due)
            continue; // a later tick of its window already ran it
        hooks_.log({refusedMadeUpText(name, due)});
        lastDueWindow_[name] = due;
        const bool timersOn = timers_.isActive();
        timers_.setActive(false);
        hooks_.runBackup(*job);
        timers_.setActive(timersOn && !hooks_.ending());
    }
}

QStringList Scheduler::takeNeverRunLines()
{
    QStringList lines;
    for (const auto& [name, due] : std::exchange(refusedRuns_, {}))
        lines << refusedNeverRunText(name, due);
    return lines;
}

void Scheduler::loadRestoredFiles()
{
    restoredFiles_.clear();
    QFile file(restoredFilesName());
    if (!file.open(QIODevice::ReadOnly))
        return;
    // One line per file: size, modification time (ms since the epoch, UTC), path; tab between.
    while (!file.atEnd()) {
        const QList<QByteArray> parts = file.readLine().trimmed().split('\t');
        if (parts.size() != 3)
            continue;
        bool sizeOk = false, timeOk = false;
        const qint64 size = parts[0].toLongLong(&sizeOk);
        const qint64 ms = parts[1].toLongLong(&timeOk);
        if (sizeOk && timeOk)
            restoredFiles_[QString::fromUtf8(parts[2])] =
                SeenFile{size, QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)};
    }
}

void Scheduler::saveRestoredFiles()
{
    QByteArray text;
    for (const auto& [path, seen] : restoredFiles_)
        text += QByteArray::number(seen.size) + '\t' +
                QByteArray::number(seen.modified.toMSecsSinceEpoch()) + '\t' + path.toUtf8() + '\n';
    QString error;
    if (restoredFiles_.empty())
        QFile::remove(restoredFilesName());
    else if (!os::writeFileAtomically(restoredFilesName(), text, os::FileAccess::Private, &error))
        os::writeEvent(QStringLiteral("zeltor"), os::EventType::Warning,
                       restoredFilesName() + QStringLiteral(": ") + error);
}

void Scheduler::restoreWatchedFolder()
{
    const ProgramSettings& s = settings();
    const QDir from(s.AutoRestoreFromDirectory);
    if (!from.exists()) {
        seenFiles_.clear();
        return;
    }
    QStringList names =
        from.entryList({QStringLiteral("*.zip")}, QDir::Files | QDir::Dirs | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot);
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });

    // What the folder holds now; a file is taken only when it looked the same at the previous
    // tick, so one that is still being written waits.
    std::map<QString, SeenFile> seen;
    for (const QString& name : names) {
        const QFileInfo info(from.filePath(name));
        seen[name] = SeenFile{info.size(), info.lastModified()};
    }
    const std::map<QString, SeenFile> previous = std::exchange(seenFiles_, seen);

    if (!jobs_.isActive())
        return;
    for (const QString& name : names) {
        const std::optional<TJobProfile> job = jobForFile(name);
        if (!job)
            continue;
        const auto before = previous.find(name);
        const SeenFile& now = seen[name];
        if (before == previous.end() || !(before->second == now))
            continue;
        const QString path = from.filePath(name);
        const QString target = QDir(s.AutoRestoreMoveDirectory).filePath(name);

        // Restored already, only its move failed: the move alone is tried again.
        if (const auto restored = restoredFiles_.find(path);
            restored != restoredFiles_.end() && restored->second == now) {
            QString error;
            if (moveReplacing(path, target, &error)) {
                restoredFiles_.erase(restored);
                saveRestoredFiles();
                hooks_.log({nowText() + QStringLiteral(" Soubor ") + path +
                            QStringLiteral(" byl přesunut do ") + target});
            }
            continue;
        }

        // Its restore failed: the same file would fail the same way (and a bad archive would
        // be unpacked again and again); it is tried again once it changes.
        if (const auto failed = failedFiles_.find(path);
            failed != failedFiles_.end() && failed->second == now)
            continue;

        zip::Zipper probe;
        probe.setFileName(path);
        if (probe.entryCount() == 0) {
            // Stable, yet no archive (damaged, or a folder): said once, then left alone.
            if (const auto reported = reportedFiles_.find(path);
                reported == reportedFiles_.end() || !(reported->second == now)) {
                reportedFiles_[path] = now;
                hooks_.log({nowText() + QStringLiteral(" Soubor ") + path +
                            QStringLiteral(" není čitelný archiv zálohy, obnova se neprovede.")});
            }
            continue;
        }

        restoreFile(*job, path, target, now);
        if (hooks_.ending())
            return;
    }
    forgetGoneFiles();
}

void Scheduler::restoreFile(const TJobProfile& job, const QString& path, const QString& target,
                            const SeenFile& now)
{
    timers_.setActive(false);
    const RestoreOutcome outcome = hooks_.restoreFile(job, path);
    if (outcome == RestoreOutcome::Failed && !hooks_.ending()) {
        failedFiles_[path] = now;
        hooks_.log({nowText() + QStringLiteral(" Soubor ") + path +
                    QStringLiteral(" se nepodařilo obnovit, další pokus proběhne až po jeho "
                                   "změně.")});
    }
    if (outcome == RestoreOutcome::Restored) {
        QString error;
        if (!moveReplacing(path, target, &error)) {
            // Never restored again because of its move: it is remembered, even over a restart,
            // until it moves or changes.
            restoredFiles_[path] = now;
            saveRestoredFiles();
            const QString line =
                QStringLiteral("Soubor ") + path +
                QStringLiteral(" byl obnoven, ale nepodařilo se ho přesunout do ") + target +
                QStringLiteral(" : ") + error;
            hooks_.log({nowText() + QLatin1Char(' ') + line});
            hooks_.mailFailure(QStringLiteral("zeltor db backup - obnova ") + job.Name +
                                   QStringLiteral(" - CHYBA"),
                               {line});
            hooks_.failure(line);
        }
    }
    timers_.setActive(!hooks_.ending());
}

void Scheduler::forgetGoneFiles()
{
    for (auto* files : {&reportedFiles_, &failedFiles_})
        for (auto it = files->begin(); it != files->end();)
            it = QFileInfo::exists(it->first) ? std::next(it) : files->erase(it);
    bool forgotten = false;
    for (auto it = restoredFiles_.begin(); it != restoredFiles_.end();) {
        if (QFileInfo::exists(it->first)) {
            ++it;
        } else {
            it = restoredFiles_.erase(it);
            forgotten = true;
        }
    }
    if (forgotten)
        saveRestoredFiles();
}

} // namespace zeltor
