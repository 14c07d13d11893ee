/*
 * Turns a secret text into a marked, encrypted string that can be stored, and back. Both
 * directions go through effectiveKey, which derives the key anew on each call from a key file and
 * the machine's id, so a stored value opens only where both are the same. Protecting may create
 * the key file, while unprotecting only reads one. Failures come back as an empty string with no
 * reason given. The test overrides are the shared state, and one mutex guards them together with
 * the key file work.
 */
#include "platform/os/secret.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sodium.h>
#include <sys/stat.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

// Protected form: "zeltor-protected:1:" + Base64(nonce || crypto_secretbox_easy(UTF-8 text)).
// The "1" is the version of the scheme; a value of another version reads as empty.
//
// Key: crypto_generichash keyed with the 32 bytes of the key file, over a fixed label and this
// machine's application-specific id (sd_id128_get_machine_app_specific with our application id;
// where that is unavailable, a hash of /etc/machine-id and the same id). Without a machine id
// nothing is protected: protectSecret gives empty, unprotectSecret gives empty.
namespace zeltor::os {

namespace {

constexpr sd_id128_t kApplicationId =
    SD_ID128_MAKE(df, a8, 83, 04, 79, 0c, e2, 3f, 93, 63, 5e, b3, 17, c3, bd, a1);
// Must stay byte for byte equal to kApplicationId. It feeds the fallback hash in machineId, and a
// change to either changes the derived key, so values stored earlier no longer open.
constexpr unsigned char kApplicationIdBytes[16] = {0xdf, 0xa8, 0x83, 0x04, 0x79, 0x0c, 0xe2, 0x3f,
                                                   0x93, 0x63, 0x5e, 0xb3, 0x17, 0xc3, 0xbd, 0xa1};
// The family prefix recognises a value of any scheme version, kMarker only the current one.
// "zeltor-protected:2:..." therefore counts as protected but is not decoded.
const QLatin1String kMarkerFamily("zeltor-protected:");
const QLatin1String kMarker("zeltor-protected:1:");
const QByteArray kKeyLabel = QByteArrayLiteral("zeltor secret key 1");
constexpr qsizetype kKeyFileBytes = 32;
// Applied with fchmod, because mkostemp creates its file with 0600 and the group could not read
// it.
constexpr mode_t kKeyFileMode = 0640;
const QString kSystemKeyFolder = QStringLiteral("/var/lib/zeltor");
const QString kKeyFileName = QStringLiteral("secret.key");

struct SecretState
{
    std::mutex mutex; // guards the overrides and the creation of key files
    QString keyFileOverride;
    QString machineIdOverride;
};

SecretState& secretState()
{
    static SecretState s;
    return s;
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. The static
// runs it once, even with several threads arriving together, and a failure holds for the rest of
// the process.
bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// A byte buffer that is wiped when it goes away.
class SecureBytes
{
public:
    explicit SecureBytes(qsizetype size = 0) : bytes_(size, '\0') {}
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    // Uses sodium_memzero because a compiler may drop a plain memset on memory about to be freed.
    // The buffer must not be shared with another QByteArray: data() would then detach, and only
    // the fresh copy would be wiped.
    ~SecureBytes()
    {
        if (!bytes_.isEmpty())
            sodium_memzero(bytes_.data(), size_t(bytes_.size()));
    }
    QByteArray& bytes() { return bytes_; }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
    qsizetype size() const { return bytes_.size(); }

private:
    QByteArray bytes_;
};

// Gives exactly 16 bytes or nothing. A malformed override gives nothing instead of falling back to
// the real id, so a test cannot silently use the machine's own key.
std::optional<QByteArray> machineId(const QString& overrideHex)
{
    if (!overrideHex.isEmpty()) {
        const QByteArray hex = overrideHex.toLatin1();
        QByteArray id(16, '\0');
        size_t length = 0;
        if (sodium_hex2bin(reinterpret_cast<unsigned char*>(id.data()), size_t(id.size()),
                           hex.constData(), size_t(hex.size()), nullptr, &length, nullptr) != 0 ||
            length != 16 || hex.size() != 32)
            return std::nullopt;
        return id;
    }
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(kApplicationId, &id) == 0)
        return QByteArray(reinterpret_cast<const char*>(id.bytes), 16);
    QFile file(QStringLiteral("/etc/machine-id"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.read(64).trimmed();
    if (text.size() != 32)
        return std::nullopt;
    QByteArray input = text;
    input.append(reinterpret_cast<const char*>(kApplicationIdBytes), 16);
    QByteArray derived(16, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(derived.data()), 16,
                       reinterpret_cast<const unsigned char*>(input.constData()),
                       size_t(input.size()), nullptr, 0);
    return derived;
}

// Only Missing allows a file to be created. A file that exists but cannot be opened or has the
// wrong size is Unusable and stays as it is.
enum class KeyFileStatus
{
    Ok,
    Missing,
    Unusable
};

// Fills key, which must already hold 32 bytes, only when the result is Ok.
KeyFileStatus readKeyFile(const QString& path, SecureBytes* key)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KeyFileStatus::Missing : KeyFileStatus::Unusable;
    // One byte more than a key, so that a file that is too long shows: a 40-byte file stops at
    // total 33 and is refused, where a 32-byte buffer would have accepted its start.
    SecureBytes buffer(kKeyFileBytes + 1);
    qsizetype total = 0;
    while (total < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + total, size_t(buffer.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
    }
    ::close(fd);
    if (total != kKeyFileBytes)
        return KeyFileStatus::Unusable; // never overwritten: values protected with it would be lost
    std::memcpy(key->data(), buffer.data(), size_t(kKeyFileBytes));
    return KeyFileStatus::Ok;
}

// Creates the key file with fresh random bytes. The file appears complete or not at all, and
// an existing one is never replaced (two processes creating it at once agree on the winner's).
KeyFileStatus createKeyFile(const QString& path, SecureBytes* key)
{
    const QByteArray target = QFile::encodeName(path);
    // The temporary file lies in the target's own folder because link() cannot cross file systems.
    QByteArray temp = target + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return KeyFileStatus::Unusable;
    SecureBytes fresh(kKeyFileBytes);
    randombytes_buf(fresh.data(), size_t(fresh.size()));
    // The bytes are synced before the file gets its final name. A short write counts as a failure,
    // and the temporary file is then just removed.
    const bool written = ::fchmod(fd, kKeyFileMode) == 0 &&
                         ::write(fd, fresh.data(), size_t(fresh.size())) == kKeyFileBytes &&
                         ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // link() fails with EEXIST when the target is there, whereas rename() would replace it.
    const bool linked = written && closed && ::link(temp.constData(), target.constData()) == 0;
    // Saved at once, since unlink may change errno. It means something only when link() was really
    // called, hence the check of written and closed below.
    const int linkError = errno;
    ::unlink(temp.constData());
    if (linked) {
        std::memcpy(key->data(), fresh.data(), size_t(kKeyFileBytes));
        return KeyFileStatus::Ok;
    }
    if (written && closed && linkError == EEXIST)
        return readKeyFile(path, key);
    return KeyFileStatus::Unusable;
}

KeyFileStatus useKeyFile(const QString& path, bool create, SecureBytes* key)
{
    const KeyFileStatus status = readKeyFile(path, key);
    if (status == KeyFileStatus::Missing && create)
        return createKeyFile(path, key);
    return status;
}

QString userKeyFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Morvic");
}

// The key file's 32 bytes: the test's file, else the system one, else the user's. create: make
// the file where none exists yet (protecting does; unprotecting never needs to).
bool keyFileBytes(const QString& overridePath, bool create, SecureBytes* key)
{
    if (!overridePath.isEmpty())
        return useKeyFile(overridePath, create, key) == KeyFileStatus::Ok;

    const QString systemPath = kSystemKeyFolder + QLatin1Char('/') + kKeyFileName;
    KeyFileStatus status = readKeyFile(systemPath, key);
    if (status == KeyFileStatus::Ok)
        return true;
    // An Unusable system file is not recreated; the search moves on to the user's file. The same
    // happens when the system folder cannot be made or written to.
    if (status == KeyFileStatus::Missing && create) {
        const QByteArray folder = QFile::encodeName(kSystemKeyFolder);
        if ((::mkdir(folder.constData(), 0750) == 0 || errno == EEXIST) &&
            ::access(folder.constData(), W_OK) == 0 &&
            createKeyFile(systemPath, key) == KeyFileStatus::Ok)
            return true;
    }

    const QString folder = userKeyFolder();
    if (create) {
        const QByteArray native = QFile::encodeName(folder);
        // The plain mkdir gives the folder mode 0700 but needs an existing parent; mkpath steps in
        // when parents are missing.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST && !QDir().mkpath(folder))
            return false;
    }
    return useKeyFile(folder + QLatin1Char('/') + kKeyFileName, create, key) == KeyFileStatus::Ok;
}

// Writes crypto_secretbox_KEYBYTES bytes to key, so the caller must size it beforehand. The lock
// is held through the file work, and the mutex is not recursive: nothing called from here may take
// it again.
bool effectiveKey(bool create, SecureBytes* key)
{
    if (!sodiumReady())
        return false;
    SecretState& s = secretState();
    std::lock_guard lock(s.mutex);
    const std::optional<QByteArray> id = machineId(s.machineIdOverride);
    if (!id)
        return false;
    SecureBytes fileKey(kKeyFileBytes);
    if (!keyFileBytes(s.keyFileOverride, create, &fileKey))
        return false;
    QByteArray input = kKeyLabel + *id;
    crypto_generichash(key->data(), crypto_secretbox_KEYBYTES,
                       reinterpret_cast<const unsigned char*>(input.constData()),
                       size_t(input.size()), fileKey.data(), size_t(fileKey.size()));
    return true;
}

} // namespace

QString protectedSecretMarker()
{
    return kMarker;
}

bool isProtectedSecret(const QString& stored)
{
    return stored.startsWith(kMarkerFamily);
}

// An empty result means failure, because even an empty text gives the marker plus 56 Base64
// characters (24 nonce and 16 MAC bytes). Text that already carries the marker is sealed once
// more, so callers check isProtectedSecret first.
QString protectSecret(const QString& plain)
{
    SecureBytes key(crypto_secretbox_KEYBYTES);
    if (!effectiveKey(true, &key))
        return {};
    SecureBytes message(0);
    message.bytes() = plain.toUtf8();
    QByteArray sealed(
        qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + message.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    // A nonce must not repeat under the same key. Being random, it also makes the same text come
    // out different each time, so stored values cannot be compared for equality.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, message.data(),
                          size_t(message.size()), nonce, key.data());
    return kMarker + QString::fromLatin1(sealed.toBase64());
}

// Text without the marker is returned unchanged, which lets settings stored in plain form still be
// read. An empty result can mean a failure or a secret that was empty.
QString unprotectSecret(const QString& stored)
{
    if (!isProtectedSecret(stored))
        return stored;
    if (!stored.startsWith(kMarker))
        return {}; // another version of the scheme
    const auto decoded =
        QByteArray::fromBase64Encoding(QStringView(stored).mid(kMarker.size()).toLatin1(),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return {};
    const QByteArray& sealed = decoded.decoded;
    const qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Keeps the message size below from going negative. Exactly 40 bytes is valid and holds an
    // empty text.
    if (sealed.size() < overhead)
        return {};
    SecureBytes key(crypto_secretbox_KEYBYTES);
    if (!effectiveKey(false, &key))
        return {};
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    SecureBytes message(sealed.size() - overhead);
    // Checks the MAC before decrypting, so a changed value or a different key file or machine id
    // ends here.
    if (crypto_secretbox_open_easy(message.data(), nonce + crypto_secretbox_NONCEBYTES,
                                   size_t(sealed.size()) - crypto_secretbox_NONCEBYTES, nonce,
                                   key.data()) != 0)
        return {};
    return QString::fromUtf8(message.bytes());
}

// Empty arguments bring back the normal lookup. Nothing is cached, so the change applies from the
// next protect or unprotect call.
void setSecretKeyFileForTesting(const QString& path, const QString& machineIdHex)
{
    SecretState& s = secretState();
    std::lock_guard lock(s.mutex);
    s.keyFileOverride = path;
    s.machineIdOverride = machineIdHex;
}

} // namespace zeltor::os
