// The server's users: names with salted password hashes (libsodium crypto_pwhash_str, Argon2id),
// the login check the engine asks, and the edit of the configuration file that adds a user.
//
// A login is checked with crypto_pwhash_str_verify (constant time for a given hash). An unknown
// user is checked against a dummy hash so that it costs the same time as a wrong password, and
// both give the same answer. User names are compared without regard to case, as the INI file's
// key names are. Passwords never leave this unit in clear: nothing here logs or stores them.
// Each check takes the hash's memory (64 MiB for our hashes), so only a few run at once; the
// others wait their turn, and parallel guessers cannot exhaust the server's memory.
//
// TnxUserStore does not change after construction and is safe to use from any thread.
#pragma once

#include <QMap>
#include <QString>
#include <memory>
#include <semaphore>

namespace zeltor::nxserver {

class TnxUserStore
{
public:
    static constexpr int DefaultParallelChecks = 2;

    // name -> hash, as the [Users] section holds them; at most maxParallelChecks password
    // checks at once (at least 1).
    explicit TnxUserStore(QMap<QString, QString> users = {},
                          int maxParallelChecks = DefaultParallelChecks);

    // No user configured: the server does not check logins.
    bool IsEmpty() const { return users_.isEmpty(); }
    int Count() const { return int(users_.size()); }
    // True when the user exists and the password matches its hash.
    bool CheckLogin(const QString& userName, const QString& password) const;

private:
    QMap<QString, QString> users_; // case-folded name -> hash
    std::unique_ptr<std::counting_semaphore<>> checks_;
};

// A new salted hash of the password (interactive cost limits). Throws zeltor::Error when
// libsodium cannot work (no memory).
QString HashPassword(const QString& password);

// A name that can stand as an INI key: not empty, no "=", no line break, no leading "[", ";"
// or "#", no blanks around it.
bool IsValidUserName(const QString& userName);

// Sets the user's hash in the [Users] section of the configuration file, replacing the user's
// line when there is one (the name compared without regard to case) and leaving every other line
// (comments included) as it is; the section is added at the end when missing, the file created
// when missing. The file is replaced atomically and left readable by its owner alone (0600, also
// when it was 0644 before). False with *error set on failure.
bool WriteUserToConfigFile(const QString& path, const QString& userName, const QString& hash,
                           QString* error);

} // namespace zeltor::nxserver
