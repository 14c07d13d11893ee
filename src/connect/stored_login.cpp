#include "src/connect/stored_login.h"

#include "platform/os/app_paths.h"
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "platform/os/ini_file.h"
#include "src/core/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace zeltor {

namespace {

constexpr qsizetype kBlockSize = 8;

// The words the key schedule starts from: the hexadecimal digits of the fraction of pi.
constexpr std::array<std::uint32_t, 18> kInitialP = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0,
    0x082EFA98, 0xEC4E6C89, 0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C,
    0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917, 0x9216D5D9, 0x8979FB1B};

struct BlockMask
{
    std::uint32_t m0 = 0;
    std::uint32_t m1 = 0;
};

// The XOR of the even words and of the odd words.
BlockMask maskOf(const std::array<std::uint32_t, 18>& p)
{
    BlockMask m;
    for (std::size_t i = 0; i < p.size(); i += 2) {
        m.m0 ^= p[i];
        m.m1 ^= p[i + 1];
    }
    return m;
}

// The login cipher's key schedule. Its rounds take the block as it stood before the first
// round, so the round function cancels out and the whole transform is one mask of the block.
BlockMask loginBlockMask(const QByteArray& key)
{
    if (key.size() != 16)
        throw Error(QStringLiteral("The login key must be 16 bytes long."));
    auto k = [&](int i) { return std::uint32_t(static_cast<unsigned char>(key[i % 16])); };
    std::array<std::uint32_t, 18> p = kInitialP;
    for (int i = 0; i < 18; ++i)
        p[i] ^= (k(4 * i) << 24) | (k(4 * i + 1) << 16) | (k(4 * i + 2) << 8) | k(4 * i + 3);
    std::uint32_t b0 = 0;
    std::uint32_t b1 = 0;
    for (std::size_t i = 0; i < p.size(); i += 2) {
        const BlockMask m = maskOf(p);
        b0 ^= m.m0;
        b1 ^= m.m1;
        p[i] = b0;
        p[i + 1] = b1;
    }
    return maskOf(p);
}

void xorLittleEndian(char* bytes, std::uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(static_cast<unsigned char>(bytes[i]) ^ ((word >> (8 * i)) & 0xFF));
}

// The block transform, the same both ways.
void transformBlock(char* block, const BlockMask& mask)
{
    xorLittleEndian(block, mask.m0);
    xorLittleEndian(block + 4, mask.m1);
}

QByteArray encipher(const QByteArray& plain, const BlockMask& mask)
{
    const qsizetype whole = plain.size() / kBlockSize * kBlockSize;
    QByteArray out = plain.left(whole);
    QByteArray last(kBlockSize, '\0');
    const qsizetype rest = plain.size() - whole;
    std::copy(plain.cbegin() + whole, plain.cend(), last.begin());
    last[kBlockSize - 1] = char(rest);
    out += last;
    for (qsizetype at = 0; at < out.size(); at += kBlockSize)
        transformBlock(out.data() + at, mask);
    return out;
}

Error invalidFileFormat()
{
    return Error(QStringLiteral("Invalid file format"));
}

QByteArray decipher(const QByteArray& cipher, const BlockMask& mask)
{
    if (cipher.size() < kBlockSize)
        throw invalidFileFormat();
    // Bytes after the last whole block are not part of the value.
    const qsizetype finalAt = (cipher.size() / kBlockSize - 1) * kBlockSize;
    QByteArray last = cipher.mid(finalAt, kBlockSize);
    transformBlock(last.data(), mask);
    const int count = static_cast<unsigned char>(last[kBlockSize - 1]);
    if (count >= kBlockSize)
        throw invalidFileFormat();
    QByteArray plain = cipher.left(finalAt);
    for (qsizetype at = 0; at < plain.size(); at += kBlockSize)
        transformBlock(plain.data() + at, mask);
    plain += last.left(count);
    return plain;
}

Error invalidBase64()
{
    return Error(QStringLiteral("Invalid Base64 Character"));
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Base64 (RFC 4648 alphabet) in groups of four characters giving three bytes. "=" in the third
// place of a group ends that group after one byte (the fourth place must then be "=" too), "=" in
// the fourth place after two; decoding goes on with the next group, so texts joined from padded
// pieces decode as the pieces would. Everything else the encoder never writes (a character
// outside the alphabet, "=" in the first or second place, a length that is not a multiple of
// four) is a damaged value. Unused low bits of a padded group are ignored.
QByteArray base64ToCipher(const QByteArray& text)
{
    if (text.size() % 4 != 0)
        throw invalidBase64();
    QByteArray out;
    out.reserve(text.size() / 4 * 3);
    for (qsizetype at = 0; at < text.size(); at += 4) {
        const char c2 = text[at + 2];
        const char c3 = text[at + 3];
        const bool padded3 = c2 == '=';
        const bool padded4 = c3 == '=';
        const int v0 = base64Value(text[at]);
        const int v1 = base64Value(text[at + 1]);
        const int v2 = padded3 ? 0 : base64Value(c2);
        const int v3 = padded4 ? 0 : base64Value(c3);
        if (v0 < 0 || v1 < 0 || v2 < 0 || v3 < 0 || (padded3 && !padded4))
            throw invalidBase64();
        const std::uint32_t bits = (std::uint32_t(v0) << 18) | (std::uint32_t(v1) << 12) |
                                   (std::uint32_t(v2) << 6) | std::uint32_t(v3);
        out += char(bits >> 16);
        if (!padded3)
            out += char((bits >> 8) & 0xFF);
        if (!padded4)
            out += char(bits & 0xFF);
    }
    return out;
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

QByteArray hexToBase64Text(const QString& stored)
{
    QByteArray out;
    out.reserve(stored.size() / 2);
    for (qsizetype at = 0; at + 1 < stored.size(); at += 2) {
        const int high = hexValue(stored[at]);
        const int low = hexValue(stored[at + 1]);
        if (high < 0 || low < 0)
            throw Error(QStringLiteral("'%1' is not a valid integer value")
                            .arg(QLatin1Char('$') + stored.mid(at, 2)));
        out += char(high * 16 + low);
    }
    return out;
}

std::optional<LoginCredentials>& currentLoginSlot()
{
    static std::optional<LoginCredentials> slot;
    return slot;
}

} // namespace

QString EncodeLogin(const QString& userName, const QString& password)
{
    const QByteArray plain = os::toCodePage(userName) + '\t' + os::toCodePage(password);
    const QByteArray cipher = encipher(plain, loginBlockMask(settings().LoginKey));
    return QString::fromLatin1(cipher.toBase64().toHex().toUpper());
}

void DecodeLogin(const QString& stored, QByteArray& userName, QByteArray& password)
{
    if (stored.isEmpty())
        return;
    const QByteArray cipher = base64ToCipher(hexToBase64Text(stored));
    const QByteArray plain = decipher(cipher, loginBlockMask(settings().LoginKey));
    const qsizetype tab = plain.indexOf('\t');
    if (tab < 0)
        return;
    userName = plain.left(tab);
    password = plain.mid(tab + 1);
}

LoginCredentials& CurrentLogin()
{
    std::optional<LoginCredentials>& slot = currentLoginSlot();
    if (!slot)
        slot = LoginCredentials{os::toCodePage(settings().DefaultLoginUser),
                                os::toCodePage(settings().DefaultLoginPassword)};
    return *slot;
}

void ResetCurrentLoginForTesting()
{
    currentLoginSlot().reset();
}

QString LoginIniFileName()
{
    return os::executableDir() + QStringLiteral("Login.ini");
}

void SaveLoginIni(const QString& value)
{
    const QString path = LoginIniFileName();
    os::IniFile ini;
    QString error;
    if (!ini.load(path, &error))
        throw Error(error);
    ini.writeString(QStringLiteral("MAIN"), QStringLiteral("Login"), value);
    if (!ini.save(path, &error, os::FileAccess::Private))
        throw Error(error);
}

} // namespace zeltor
