/*
 * Hashes and checks passwords with libsodium and edits the user lines of the INI file.
 * TnxUserStore folds names to one case when built, and CheckLogin folds the given name the same
 * way before the lookup. Each check holds a semaphore slot while the hash is computed, for known
 * and unknown users alike. WriteUserToConfigFile works on the file as a list of lines, changes or
 * adds one entry and writes the whole list back.
 */
#include "tools/nxserver/nxserver_users.h"

#include "platform/os/atomic_file.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QScopeGuard>
#include <algorithm>
#include <mutex>
#include <sodium.h>

namespace zeltor::nxserver {

namespace {

void initSodium()
{
    static std::once_flag once;
    // If the initialiser throws, call_once leaves the flag unset and the next call tries again.
    // sodium_init returns 1 when it was already done, so only a negative value is a failure.
    std::call_once(once, [] {
        if (sodium_init() < 0)
            throw Error(QStringLiteral("libsodium cannot be initialised"));
    });
}

QByteArray hashOf(const QByteArray& password)
{
    initSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.constData(), quint64(password.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw Error(QStringLiteral("cannot hash a password (out of memory)"));
    return QByteArray(out);
}

// A hash no password is checked against successfully in practice; used for unknown users.
const QByteArray& dummyHash()
{
    static const QByteArray hash = [] {
        // 32 random bytes, written as 64 hex digits, make a password nobody knows; the static
        // keeps one hash for the whole run.
        QByteArray random(32, Qt::Uninitialized);
        initSodium();
        randombytes_buf(random.data(), size_t(random.size()));
        return hashOf(random.toHex());
    }();
    return hash;
}

bool verify(const QByteArray& hash, const QByteArray& password)
{
    initSodium();
    return crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                    quint64(password.size())) == 0;
}

} // namespace

// At least one slot is kept, because with a count of 0 every check would wait for ever.
TnxUserStore::TnxUserStore(QMap<QString, QString> users, int maxParallelChecks)
    : checks_(std::make_unique<std::counting_semaphore<>>(std::max(maxParallelChecks, 1)))
{
    for (auto it = users.cbegin(); it != users.cend(); ++it)
        users_.insert(it.key().toCaseFolded(), it.value());
}

bool TnxUserStore::CheckLogin(const QString& userName, const QString& password) const
{
    const QByteArray utf8 = password.toUtf8();
    checks_->acquire();
    // The guard gives the slot back on both returns and also when dummyHash throws.
    const auto release = qScopeGuard([this] { checks_->release(); });
    const auto it = users_.constFind(userName.toCaseFolded());
    if (it == users_.cend()) {
        verify(dummyHash(), utf8); // same cost as a wrong password
        return false;
    }
    return verify(it->toLatin1(), utf8);
}

QString HashPassword(const QString& password)
{
    return QString::fromLatin1(hashOf(password.toUtf8()));
}

bool IsValidUserName(const QString& userName)
{
    if (userName.isEmpty() || userName != userName.trimmed())
        return false;
    if (userName.contains(QLatin1Char('=')) || userName.contains(QLatin1Char('\n')) ||
        userName.contains(QLatin1Char('\r')) || userName.contains(QChar(0)))
        return false;
    const QChar first = userName.front();
    return first != QLatin1Char('[') && first != QLatin1Char(';') && first != QLatin1Char('#');
}

bool WriteUserToConfigFile(const QString& path, const QString& userName, const QString& hash,
                           QString* error)
{
    if (!IsValidUserName(userName)) {
        if (error)
            *error = QStringLiteral("invalid user name: %1").arg(userName);
        return false;
    }
    QList<QByteArray> lines;
    if (QFileInfo::exists(path)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(path, f.errorString());
            return false;
        }
        lines = f.readAll().split('\n');
        // Text ending in a newline splits into a last empty piece; without dropping it, each
        // rewrite would add a blank line at the end.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        for (QByteArray& line : lines)
            if (line.endsWith('\r'))
                line.chop(1);
    }

    const QByteArray entry = os::toCodePage(userName) + '=' + hash.toLatin1();
    const QString wanted = userName.toCaseFolded();
    bool inUsers = false;
    qsizetype usersEnd = -1; // where a new key line of [Users] goes
    bool done = false;
    for (qsizetype i = 0; i < lines.size() && !done; ++i) {
        const QByteArray t = lines[i].trimmed();
        if (t.startsWith('[')) {
            // A header without "]" gives close = -1: it ends the section before it but never opens
            // [Users].
            const qsizetype close = t.indexOf(']');
            const QString name = os::fromCodePage(t.mid(1, close - 1)).trimmed();
            inUsers = close > 0 && name.compare(QLatin1String("Users"), Qt::CaseInsensitive) == 0;
            if (inUsers)
                usersEnd = i + 1;
            continue;
        }
        // Blank lines do not move usersEnd, so a new entry lands before the gap to the next
        // section: for "[Users]", "a=x", "", "[Other]" it is inserted at index 2.
        if (!inUsers || t.isEmpty())
            continue;
        const qsizetype equals = t.indexOf('=');
        const bool comment = t.startsWith(';') || t.startsWith('#');
        if (!comment && equals > 0 &&
            os::fromCodePage(t.left(equals)).trimmed().toCaseFolded() == wanted) {
            lines[i] = entry;
            done = true;
        }
        usersEnd = i + 1; // after the section's last line, comments included
    }
    if (!done) {
        if (usersEnd >= 0) {
            lines.insert(usersEnd, entry);
        } else {
            if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
                lines.append(QByteArray());
            lines.append("[Users]");
            lines.append(entry);
        }
    }
    // Each line had its "\r" cut off above, so a file with LF or mixed line ends comes out with
    // CRLF throughout.
    QByteArray bytes;
    for (const QByteArray& line : lines)
        bytes += line + "\r\n";
    // The file holds password hashes: it becomes the owner's alone (0644 turns 0600), kept
    // atomic so a reader never sees half a file.
    return os::writeFileAtomically(path, bytes, os::FileAccess::Private, error);
}

} // namespace zeltor::nxserver
