// Feeds arbitrary stored login values to DecodeLogin: it must either decode or throw
// zeltor::Error leaving its outputs alone. Inputs whose first byte is odd are used as a user
// name and password instead, which must survive an encode/decode round trip.
#include "platform/os/codepage.h"
#include "platform/os/error.h"
#include "src/connect/stored_login.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zeltor;
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    if (size > 0 && (data[0] & 1)) {
        const QByteArray rest = input.mid(1);
        const qsizetype split = rest.indexOf('\0');
        const QString user = QString::fromLatin1(split < 0 ? rest : rest.left(split));
        const QString password =
            QString::fromLatin1(split < 0 ? QByteArray() : rest.mid(split + 1));
        QByteArray u, p;
        DecodeLogin(EncodeLogin(user, password), u, p);
        QByteArray plain = os::toCodePage(user) + '\t' + os::toCodePage(password);
        if (u + '\t' + p != plain)
            std::abort();
        return 0;
    }
    QByteArray user("keep"), password("me");
    try {
        DecodeLogin(QString::fromLatin1(input), user, password);
    } catch (const Error&) {
        if (user != "keep" || password != "me")
            std::abort();
    }
    return 0;
}
