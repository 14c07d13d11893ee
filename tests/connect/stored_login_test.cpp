#include "platform/os/app_paths.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "platform/os/ini_file.h"
#include "src/core/settings.h"
#include "src/connect/stored_login.h"
#include "tests/support/app_environment.h"

#include <QFile>
#include <gtest/gtest.h>

namespace zeltor {
namespace {

using test::AppEnvironment;

const QByteArray kKey0to15 = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");

// Decodes, expecting the given error and both outputs left as they were.
void expectDecodeError(const QString& stored, const QString& message)
{
    QByteArray user("keep");
    QByteArray password("me");
    try {
        DecodeLogin(stored, user, password);
        ADD_FAILURE() << "no error for " << stored.left(40).toStdString();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), message) << stored.left(40).toStdString();
    }
    EXPECT_EQ(user, "keep");
    EXPECT_EQ(password, "me");
}

QByteArray cipherOf(const QString& stored)
{
    return QByteArray::fromBase64(QByteArray::fromHex(stored.toLatin1()));
}

QByteArray xorBytes(QByteArray bytes, const QByteArray& mask)
{
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(bytes[i] ^ mask[i % mask.size()]);
    return bytes;
}

// The cipher masks each block with the same 8 bytes; the stored value of an empty login (plain
// text "\t", count 1) gives them away, so tests can build values no encoder writes.
QByteArray blockMask()
{
    return xorBytes(cipherOf(EncodeLogin({}, {})), QByteArray("\t\0\0\0\0\0\0\1", 8));
}

QString storedFromPlainBlocks(const QByteArray& blocks)
{
    return QString::fromLatin1(xorBytes(blocks, blockMask()).toBase64().toHex());
}

// The ciphertext of a stored value written as the Base64 texts of separate pieces of the given
// sizes (the rest in a last piece), so groups padded with "=" stand in the middle of the text.
QString storedWithPaddedPieces(const QString& stored, std::initializer_list<int> sizes)
{
    QByteArray cipher = cipherOf(stored);
    QByteArray base64;
    for (int size : sizes) {
        base64 += cipher.left(size).toBase64();
        cipher.remove(0, size);
    }
    base64 += cipher.toBase64();
    return QString::fromLatin1(base64.toHex());
}

class StoredLogin : public ::testing::Test
{
protected:
    AppEnvironment env;
};

TEST_F(StoredLogin, FixedVectors)
{
    // Computed independently from the cipher's description.
    EXPECT_EQ(EncodeLogin({}, {}), QStringLiteral("624D49666A5434413378493D"));
    EXPECT_EQ(EncodeLogin(QStringLiteral("AXJZPP_YM_NQWW"), QStringLiteral("heslo")),
              QStringLiteral("4A4A70563132355167456F6F6E5648636156665765774378632B492B414E3858"));
    settings().LoginKey = kKey0to15;
    EXPECT_EQ(EncodeLogin(QStringLiteral("AXJZPP_YM_NQWW"), QStringLiteral("heslo")),
              QStringLiteral("5079542B4D334D2F76644D7A492F6F3464446A72346873503241596A622B4B4F"));

    QByteArray user, password;
    DecodeLogin(QStringLiteral("5079542B4D334D2F76644D7A492F6F3464446A72346873503241596A622B4B4F"),
                user, password);
    EXPECT_EQ(user, "AXJZPP_YM_NQWW");
    EXPECT_EQ(password, "heslo");
}

TEST_F(StoredLogin, PlainTextGoesThroughTheCodePage)
{
    const QString previous = os::codePageName();
    ASSERT_TRUE(os::setCodePageForTesting(QStringLiteral("WINDOWS-1250")));
    settings().LoginKey = kKey0to15;
    const QString stored = EncodeLogin(QStringLiteral("učet"), QStringLiteral("p"));
    QByteArray user, password;
    DecodeLogin(stored, user, password);
    os::setCodePageForTesting(previous);
    EXPECT_EQ(stored, QStringLiteral("4335545248536F66346F773D"));
    EXPECT_EQ(user, "u\xE8"
                    "et");
    EXPECT_EQ(password, "p");
}

TEST_F(StoredLogin, LengthsAndBlocks)
{
    struct Case
    {
        int plainBytes; // user name of plainBytes - 1 letters, a tab, no password
        int storedLength;
    };
    for (const Case c : {Case{1, 24}, Case{7, 24}, Case{8, 48}, Case{383, 1024}, Case{384, 1048}}) {
        SCOPED_TRACE(c.plainBytes);
        const QString name(c.plainBytes - 1, u'a');
        const QString stored = EncodeLogin(name, {});
        EXPECT_EQ(stored.size(), c.storedLength);
        EXPECT_EQ(stored, stored.toUpper());
        QByteArray user("x"), password("y");
        DecodeLogin(stored, user, password);
        EXPECT_EQ(user, name.toLatin1());
        EXPECT_EQ(password, "");
    }

    // Eight bytes fill one block; the final block is then all zeros with count 0.
    const QByteArray cipher = cipherOf(EncodeLogin(QStringLiteral("abc"), QStringLiteral("1234")));
    ASSERT_EQ(cipher.size(), 16);
    EXPECT_EQ(xorBytes(cipher, blockMask()), QByteArray("abc\t1234") + QByteArray(8, '\0'));
}

TEST_F(StoredLogin, DecodingVariants)
{
    const QString stored = EncodeLogin(QStringLiteral("user\tname"), QStringLiteral("pw"));
    struct Case
    {
        QString stored;
        QByteArray user;
        QByteArray password;
    };
    const Case cases[] = {
        {stored, "user", "name\tpw"},           // split at the first tab
        {stored.toLower(), "user", "name\tpw"}, // either letter case
        {stored + u'F', "user", "name\tpw"},    // odd last character ignored
        {stored + u'z', "user", "name\tpw"},
        // A group padded with "=" in the middle of the text ends only that group: "==" after
        // one byte, "=" after two; decoding goes on with the next group.
        {storedWithPaddedPieces(stored, {1}), "user", "name\tpw"},
        {storedWithPaddedPieces(stored, {2}), "user", "name\tpw"},
        {storedWithPaddedPieces(stored, {1, 2, 1, 1, 3, 2}), "user", "name\tpw"},
        {storedWithPaddedPieces(stored, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), "user",
         "name\tpw"},
        {QString(), "keep", "me"}, // empty: nothing changes
        {storedFromPlainBlocks(QByteArray("no tab!!") + QByteArray(8, '\0')), "keep", "me"},
        // Only the counted bytes of the final block are text.
        {storedFromPlainBlocks(QByteArray("a\tbXYZ\0\x03", 8)), "a", "b"},
        // Bytes after the final block are not part of the value.
        {QString::fromLatin1(
             QByteArray(cipherOf(EncodeLogin(QStringLiteral("u"), QStringLiteral("p"))) + "xyz")
                 .toBase64()
                 .toHex()),
         "u", "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        QByteArray user("keep"), password("me");
        DecodeLogin(c.stored, user, password);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
    // The count byte is the last byte of the final block; a count of 7 is the most it can be.
    QByteArray user, password;
    DecodeLogin(storedFromPlainBlocks(QByteArray("u\tpwxyz\x07", 8)), user, password);
    EXPECT_EQ(password, "pwxyz");
}

TEST_F(StoredLogin, MalformedValuesFailAndChangeNothing)
{
    const QString base64Error = QStringLiteral("Invalid Base64 Character");
    const QString formatError = QStringLiteral("Invalid file format");
    const QString valid = EncodeLogin(QStringLiteral("u"), QStringLiteral("p"));
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("zz"), QStringLiteral("'$zz' is not a valid integer value")},
        {valid + QStringLiteral("4G"), QStringLiteral("'$4G' is not a valid integer value")},
        {QStringLiteral(" 141"), QStringLiteral("'$ 1' is not a valid integer value")},
        {QStringLiteral("é1"), QStringLiteral("'$é1' is not a valid integer value")},
        {QStringLiteral("2A414141"), base64Error}, // "*" below "+"
        {QStringLiteral("7B414141"), base64Error}, // "{" above "z"
        {QStringLiteral("C1414141"), base64Error}, // 8-bit character
        {QStringLiteral("2D414141"), base64Error}, // "-" between "+" and "z", not Base64
        {QStringLiteral("40414141"), base64Error}, // "@"
        {QStringLiteral("414141"), base64Error},   // not a multiple of four
        {QStringLiteral("41413D41"), base64Error}, // "=" in the third place only
        {QStringLiteral("3D3D3D3D"), base64Error},
        {QStringLiteral("413D3D3D41414141"), base64Error}, // "=" in the second place
        {QStringLiteral("3D3D3D3D41414141"), base64Error}, // "=" in the first place
        {QStringLiteral("41413D4141414141"), base64Error}, // "=" in the third place only
        {QStringLiteral("41413D2A41414141"), base64Error}, // "=" then a character below "+"
        {QStringLiteral("41413D3D414141"), base64Error},   // last group incomplete
        // A padded group in the middle ends only itself: 1 + 3 bytes, too short a ciphertext.
        {QStringLiteral("41413D3D41414141"), formatError},
        {QStringLiteral("4"), formatError},        // no Base64 text at all
        {QStringLiteral("41414141"), formatError}, // 3 bytes of ciphertext
        {storedFromPlainBlocks(QByteArray("u\tp\0\0\0\0\x08", 8)), formatError},
        {storedFromPlainBlocks(QByteArray("u\tp\0\0\0\0\xFF", 8)), formatError},
        // Long values fail just the same.
        {QString(399998, u'4') + QStringLiteral("2A"), base64Error},
        {QString(400000, u'4') + QStringLiteral("4x"),
         QStringLiteral("'$4x' is not a valid integer value")},
        {storedFromPlainBlocks(QByteArray(80000, 'a') + QByteArray("u\tp\0\0\0\0\x09", 8)),
         formatError},
    };
    for (const auto& [stored, message] : cases)
        expectDecodeError(stored, message);
}

TEST_F(StoredLogin, CurrentLoginStartsFromTheDefaultLogin)
{
    settings().DefaultLoginUser = QStringLiteral("Správce");
    settings().DefaultLoginPassword = QStringLiteral("tajné");
    ResetCurrentLoginForTesting();
    EXPECT_EQ(CurrentLogin().UserName, os::toCodePage(QStringLiteral("Správce")));
    EXPECT_EQ(CurrentLogin().Password, os::toCodePage(QStringLiteral("tajné")));

    // Later changes of the settings do not reset it; decoded logins replace it.
    settings().DefaultLoginUser = QStringLiteral("jiný");
    LoginCredentials& current = CurrentLogin();
    DecodeLogin(QString(), current.UserName, current.Password);
    EXPECT_EQ(CurrentLogin().UserName, os::toCodePage(QStringLiteral("Správce")));
    DecodeLogin(EncodeLogin(QStringLiteral("job"), QStringLiteral("pw")), current.UserName,
                current.Password);
    EXPECT_EQ(CurrentLogin().UserName, "job");
    EXPECT_EQ(CurrentLogin().Password, "pw");
    ResetCurrentLoginForTesting();
}

TEST_F(StoredLogin, LoginIniKeepsOtherEntriesAndIsPrivate)
{
    EXPECT_EQ(LoginIniFileName(), env.exeDir() + QStringLiteral("Login.ini"));

    SaveLoginIni(QStringLiteral("FIRST"));
    EXPECT_EQ(QFile::permissions(LoginIniFileName()),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    env.dir.writeFile(QStringLiteral("Login.ini"),
                      "[Other]\r\nA=1\r\n[main]\r\nX=2\r\nlogin=old\r\nY=3\r\n");
    ASSERT_TRUE(QFile::setPermissions(LoginIniFileName(), QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ReadGroup | QFile::ReadOther));
    const QString value = EncodeLogin(QStringLiteral("u"), QStringLiteral("p"));
    SaveLoginIni(value);
    // A file that others could read before is the owner's alone after the save.
    EXPECT_EQ(QFile::permissions(LoginIniFileName()),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    os::IniFile ini;
    ASSERT_TRUE(ini.load(LoginIniFileName()));
    EXPECT_EQ(ini.readString(QStringLiteral("Other"), QStringLiteral("A")), QStringLiteral("1"));
    EXPECT_EQ(ini.readString(QStringLiteral("MAIN"), QStringLiteral("X")), QStringLiteral("2"));
    EXPECT_EQ(ini.readString(QStringLiteral("MAIN"), QStringLiteral("Y")), QStringLiteral("3"));
    EXPECT_EQ(ini.readString(QStringLiteral("MAIN"), QStringLiteral("Login")), value);
    EXPECT_EQ(ini.sectionNames().size(), 2);

    os::setExecutablePathForTesting(env.dir.filePath(QStringLiteral("missing/zeltor")));
    EXPECT_THROW(SaveLoginIni(value), Error);
}

} // namespace
} // namespace zeltor
