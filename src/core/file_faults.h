// What is wrong with one of the program's own files (the job file, the settings file) when it
// exists but must not be taken for what it seems to say: the faults a check found, each with
// its line, told to the user in one sentence that names the first fault and how many lines are
// faulty in all. The texts are Czech; the caller puts the file's name in front.
//
// A value type; any thread.
#pragma once

#include "platform/os/ini_file.h"

#include <QString>
#include <vector>

namespace zeltor {

class FileFaults
{
public:
    // A fault of line `line` (1 for the first; 0 for the file as a whole). `where` (may be
    // empty) says what the line belongs to, e.g. the job, and goes after the line number.
    void add(int line, const QString& what, const QString& where = QString());
    // What the INI reader noted, in the words of iniNoteText.
    void add(const os::IniFile::Note& note, const QString& where = QString());

    bool isEmpty() const { return faults_.empty(); }
    // The number of faulty lines (a line with two faults counts once).
    int lineCount() const;
    // "řádek 7 (úloha "Noční"): <what>", the earliest line's first fault, and when more lines
    // are faulty " Chybných řádků: <n>."; empty when there is no fault.
    QString text() const;

private:
    struct Fault
    {
        int line;
        QString what;
        QString where;
    };
    std::vector<Fault> faults_;
};

// What a note of the INI reader means, as the end of a sentence ("obsahuje ...").
QString iniNoteText(os::IniFile::Note::Kind kind);

// The sentences about a file: "<file> <path> je poškozený: <faults.text()>", and for a file the
// INI reader could not read (its error "<path>: <reason>") "<file> <path> nelze přečíst:
// <reason>.". `file` names the file for the user ("Soubor úloh").
QString damagedFileText(const QString& file, const QString& path, const FileFaults& faults);
QString unreadableFileText(const QString& file, const QString& path, const QString& error);

} // namespace zeltor
