/*
 * Turns a protocol ordinal into the enumeration and into its display texts, which come from one
 * table whose row number is the ordinal, and reads a port from text.
 */
#include "src/connect/nxProtocolType.h"

#include "platform/os/ini_file.h"

namespace zeltor {

namespace {

struct ProtocolTexts
{
    const char* shortText;
    const char* detectionItem;
    const char* editorItem;
};

// Indexed by the protocol's ordinal.
constexpr ProtocolTexts kTexts[] = {
    {"TCP/IP", "TCP/IP (Winsock)", "TCP/IP"},
    {"NP", "NP (NamedPipe)", "NamedPipe"},
    {"COM", "COM (ComponentObjectModel)", "COM"},
};

// A value outside the enumeration (a cast of a stored number) has empty texts.
ProtocolTexts textsOf(TnxProtocolType protocol)
{
    // Checked before the table is indexed: a cast such as TnxProtocolType(7) would otherwise read
    // past the last row.
    if (!ProtocolFromOrdinal(int(protocol)))
        return {"", "", ""};
    return kTexts[int(protocol)];
}

} // namespace

std::optional<TnxProtocolType> ProtocolFromOrdinal(int ordinal)
{
    if (ordinal < ptTCPIP || ordinal > ptCOM)
        return std::nullopt;
    return static_cast<TnxProtocolType>(ordinal);
}

QString ProtocolShortText(TnxProtocolType protocol)
{
    return QString::fromLatin1(textsOf(protocol).shortText);
}

QString ProtocolDetectionItemText(TnxProtocolType protocol)
{
    return QString::fromLatin1(textsOf(protocol).detectionItem);
}

QString ProtocolEditorItemText(TnxProtocolType protocol)
{
    return QString::fromLatin1(textsOf(protocol).editorItem);
}

int PortFromText(const QString& text)
{
    // No range check happens here: "70000" comes back as 70000, which TransportPort would cut to
    // 4464.
    return os::parseIniInteger(text).value_or(kDefaultPort);
}

} // namespace zeltor
