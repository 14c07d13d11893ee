/*
 * Gathers the faults of one file in the order they are found and words them as a single Czech
 * sentence. Notes of the INI reader go through iniNoteText into the same list as faults given
 * directly. The list is condensed only when text is called, and damagedFileText puts the file's
 * name and path in front of the result. unreadableFileText needs no list, since it rewords the
 * reader's error.
 */
#include "src/core/file_faults.h"

#include <QDir>
#include <QSet>
#include <algorithm>

namespace zeltor {

void FileFaults::add(int line, const QString& what, const QString& where)
{
    faults_.push_back(Fault{line, what, where});
}

void FileFaults::add(const os::IniFile::Note& note, const QString& where)
{
    add(note.line, iniNoteText(note.kind), where);
}

int FileFaults::lineCount() const
{
    QSet<int> lines;
    for (const Fault& fault : faults_)
        lines.insert(fault.line);
    return int(lines.size());
}

QString FileFaults::text() const
{
    if (faults_.empty())
        return {};
    const Fault& first =
        *std::min_element(faults_.begin(), faults_.end(),
                          [](const Fault& a, const Fault& b) { return a.line < b.line; });
    QString text = first.line > 0 ? QStringLiteral("řádek ") + QString::number(first.line)
                                  : QStringLiteral("soubor");
    if (!first.where.isEmpty())
        text += QStringLiteral(" (") + first.where + QLatin1Char(')');
    text += QStringLiteral(": ") + first.what + QLatin1Char('.');
    if (const int lines = lineCount(); lines > 1)
        text += QStringLiteral(" Chybných řádků: ") + QString::number(lines) + QLatin1Char('.');
    return text;
}

QString iniNoteText(os::IniFile::Note::Kind kind)
{
    using Kind = os::IniFile::Note::Kind;
    switch (kind) {
    case Kind::NotText:
        return QStringLiteral("obsahuje bajty, které nejsou text");
    case Kind::MixedCodePage:
        return QStringLiteral("není v kódování UTF-8 jako ostatní řádky (poškozený znak)");
    case Kind::Unended:
        return QStringLiteral("nemá konec řádku, soubor je nejspíš useknutý");
    case Kind::Foreign:
        return QStringLiteral("není hlavička sekce [název], klíč=hodnota ani komentář");
    case Kind::RepeatedSection:
        return QStringLiteral("sekce tohoto názvu už v souboru je");
    case Kind::RepeatedKey:
        return QStringLiteral("tento klíč už v sekci je");
    }
    return {};
}

QString damagedFileText(const QString& file, const QString& path, const FileFaults& faults)
{
    return file + QLatin1Char(' ') + path + QStringLiteral(" je poškozený: ") + faults.text();
}

QString unreadableFileText(const QString& file, const QString& path, const QString& error)
{
    // The path is cut from the error so that the sentence names it once. An error that starts
    // differently is kept whole.
    const QString prefix = QDir::toNativeSeparators(path) + QStringLiteral(": ");
    const QString reason = error.startsWith(prefix) ? error.mid(prefix.size()) : error;
    return file + QLatin1Char(' ') + path + QStringLiteral(" nelze přečíst: ") + reason +
           QLatin1Char('.');
}

} // namespace zeltor
