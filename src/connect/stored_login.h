// The stored login: a user name and password kept as one text in a job's Login field and in
// Login.ini, and the process-wide current login that connections use.
//
// A stored value has four layers: the plain text (user name, a tab, password) in the system
// code page; that text enciphered by the login cipher in 8-byte blocks, the last block carrying
// the count of its text bytes in its final byte; the Base64 text of the ciphertext; and each
// Base64 character as two uppercase hexadecimal digits. The cipher is keyed by the 16-byte login
// key of the program settings. It is a fixed 8-byte mask, so it only hides the login from a
// casual look; the files holding such values are therefore written readable by their owner only.
//
// User names and passwords that come out of a stored value, and the current login, are the
// plain text's code-page bytes (QByteArray): they are split at the first tab byte and handed on
// byte for byte, so a value is never decoded and re-encoded on its way to the server, and bytes
// that do not form valid text in the code page still arrive as stored. Text for display or for
// the session is made with os::fromCodePage where it is needed.
//
// Main thread only (the current login is a plain process-wide value without a lock).
#pragma once

#include <QByteArray>
#include <QString>

namespace zeltor {

struct LoginCredentials
{
    QByteArray UserName; // system code page
    QByteArray Password; // system code page
};

// The stored value of a user name and password, keyed by settings().LoginKey. Characters the
// code page cannot hold do not survive.
QString EncodeLogin(const QString& userName, const QString& password);

// Decodes a stored value into userName and password. An empty value changes nothing, and so
// does a plain text without a tab; otherwise userName gets the bytes before the first tab and
// password the bytes after it. Throws zeltor::Error, leaving both unchanged, when the value is
// malformed:
//   - a pair that is not hexadecimal: "'$<pair>' is not a valid integer value";
//   - a Base64 text that is not well formed (a character outside the alphabet, "=" in the first
//     or second place of a group of four, "=" in the third place without one in the fourth, a
//     length that is not a multiple of four): "Invalid Base64 Character";
//   - a ciphertext shorter than one block, or a final block whose count byte is above 7:
//     "Invalid file format".
// A group padded with "=" ends only itself, also in the middle of the text ("==" after one
// byte, "=" after two), and decoding goes on with the next group. An odd last hexadecimal
// character is ignored, and so are ciphertext bytes after the final block.
void DecodeLogin(const QString& stored, QByteArray& userName, QByteArray& password);

// The login connections use. On first use it is the default login of the program settings
// (DefaultLoginUser, DefaultLoginPassword); the connection procedure replaces it with each job's
// decoded login, and nothing resets it to the default.
LoginCredentials& CurrentLogin();
// Tests: the next CurrentLogin() starts again from the settings.
void ResetCurrentLoginForTesting();

// "Login.ini" in the executable's folder.
QString LoginIniFileName();

// Writes value as key "Login" of section "MAIN" of Login.ini, keeping the file's other sections
// and keys. The file is replaced atomically and is its owner's alone (0600; a stricter mode of
// the old file stays). Throws
// zeltor::Error with the file system's message when the file cannot be read or written (the old
// file is then unchanged).
void SaveLoginIni(const QString& value);

} // namespace zeltor
