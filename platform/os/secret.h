// Protection of stored secrets (the SMTP password) bound to this machine: a value protected here
// can be read back by any account of this machine that can read the key file, and by no other
// machine. The protected form is a marker followed by Base64 of nonce and libsodium secretbox;
// a value without the marker is a plain value and reads as itself.
//
// The key is 32 random bytes kept in a key file (mode 0640), created on first use: in a system
// folder when the process may write there (/var/lib/zeltor), else in the user's config folder.
// It is mixed with this machine's application-specific machine id, so a key file copied to
// another machine does not decode values from here. A damaged value, or one from another
// machine, reads as empty.
//
// Thread-safe.
#pragma once

#include <QString>

namespace zeltor::os {

// The marker that starts every protected value.
QString protectedSecretMarker();

bool isProtectedSecret(const QString& stored);
// The protected form of plain. Empty when the key cannot be had (no folder writable).
QString protectSecret(const QString& plain);
// The plain value: stored itself when it has no marker; empty when it cannot be decoded.
QString unprotectSecret(const QString& stored);

// Tests: use this key file and this machine id (16 bytes as 32 hex digits) instead of the
// real ones; empty strings restore the defaults.
void setSecretKeyFileForTesting(const QString& path, const QString& machineIdHex);

} // namespace zeltor::os
