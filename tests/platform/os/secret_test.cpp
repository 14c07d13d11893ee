/*
 * Checks that secrets can be stored as marked text and read back only with the same key file and
 * machine id. protectSecret() creates the key file when it is first needed, and unprotectSecret()
 * returns unmarked text unchanged and an empty string for marked text it cannot open. The key file
 * and machine id are settings shared by the whole process, which the fixture points at a temporary
 * folder before each test and resets afterwards.
 */
#include "platform/os/secret.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zeltor::os {
namespace {

const QString kMachineA = QStringLiteral("00112233445566778899aabbccddeeff");
const QString kMachineB = QStringLiteral("ffeeddccbbaa99887766554433221100");

// Every test works on its own key file: the real ones are never touched.
class SecretTest : public ::testing::Test
{
protected:
    void SetUp() override { setSecretKeyFileForTesting(keyFile_, kMachineA); }
    void TearDown() override { setSecretKeyFileForTesting(QString(), QString()); }

    test::TempDir dir_;
    // Built from dir_, so it has to be declared after it. The file itself does not exist until a
    // secret is protected.
    const QString keyFile_ = dir_.filePath(QStringLiteral("secret.key"));
};

TEST_F(SecretTest, RoundTripCreatesThePrivateKeyFile)
{
    const QString plain = QStringLiteral("Heslo žluťoučké 123");
    const QString stored = protectSecret(plain);
    ASSERT_TRUE(isProtectedSecret(stored));
    EXPECT_TRUE(stored.startsWith(protectedSecretMarker()));
    EXPECT_FALSE(stored.contains(plain));
    EXPECT_NE(protectSecret(plain), stored); // a fresh nonce every time
    EXPECT_EQ(unprotectSecret(stored), plain);
    EXPECT_EQ(unprotectSecret(protectSecret(QString())), QString());

    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile_).constData(), &st), 0);
    // The mask also covers the set-id and sticky bits, so the mode must be exactly 0640: the owner
    // reads and writes, the group reads, others get nothing.
    EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
    EXPECT_EQ(st.st_size, 32);
}

TEST_F(SecretTest, PlainValuesReadAsThemselves)
{
    for (const QString& plain : {QString(), QStringLiteral("secret"), QStringLiteral("zeltor")}) {
        EXPECT_FALSE(isProtectedSecret(plain));
        EXPECT_EQ(unprotectSecret(plain), plain);
    }
    EXPECT_FALSE(QFile::exists(keyFile_)); // reading never creates a key
}

TEST_F(SecretTest, ForeignOrDamagedValuesReadAsEmpty)
{
    const QString stored = protectSecret(QStringLiteral("password"));
    ASSERT_FALSE(stored.isEmpty());
    const QString body = stored.mid(protectedSecretMarker().size());
    QString flipped = stored;
    // Base64 ends in at most two padding characters, so the third from the end carries data.
    // Replacing A by B and anything else by A guarantees a real change.
    flipped[flipped.size() - 3] =
        flipped.at(flipped.size() - 3) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const QString damaged[] = {
        stored.left(stored.size() - 4),                   // truncated
        stored + QStringLiteral("!!"),                    // not Base64
        flipped,                                          // box altered
        protectedSecretMarker(),                          // nothing after the marker
        QStringLiteral("zeltor-protected:2:") + body,     // another version
        protectedSecretMarker() + QStringLiteral("AAAA"), // too short for a box
    };
    for (const QString& value : damaged) {
        SCOPED_TRACE(value.toStdString());
        // Only the start of the text decides this, so damaged values still count as protected.
        // They then read as empty instead of being passed on as if they were the plain secret.
        EXPECT_TRUE(isProtectedSecret(value));
        EXPECT_EQ(unprotectSecret(value), QString());
    }

    // The same key file on another machine.
    setSecretKeyFileForTesting(keyFile_, kMachineB);
    EXPECT_EQ(unprotectSecret(stored), QString());
    // Another key file on the same machine.
    setSecretKeyFileForTesting(dir_.filePath(QStringLiteral("other.key")), kMachineA);
    EXPECT_EQ(unprotectSecret(stored), QString());
    setSecretKeyFileForTesting(keyFile_, kMachineA);
    // With both settings back the same text opens again, so the failed attempts changed neither
    // the key file nor its use.
    EXPECT_EQ(unprotectSecret(stored), QStringLiteral("password"));
}

TEST_F(SecretTest, BrokenKeyFileIsNeverReplaced)
{
    const QByteArray broken = QByteArrayLiteral("too short");
    ASSERT_TRUE(test::writeFile(keyFile_, broken));
    // A key file of the wrong size makes protecting fail with an empty result. Writing a new key
    // over it would make whatever was stored under the old key unreadable.
    EXPECT_EQ(protectSecret(QStringLiteral("x")), QString());
    EXPECT_EQ(test::readFile(keyFile_), broken);

    // With its folder missing the key file cannot be created, which is reported in the same way.
    setSecretKeyFileForTesting(dir_.filePath(QStringLiteral("no/folder/secret.key")), kMachineA);
    EXPECT_EQ(protectSecret(QStringLiteral("x")), QString());
}

} // namespace
} // namespace zeltor::os
