/*
 * Pins the ordinals of the protocols, their three display texts, and the way port texts and
 * numbers are turned into ports. Job values and the detection's signals carry a protocol as a
 * plain number, so an ordinal must not change.
 */
#include "src/connect/nxProtocolType.h"

#include <gtest/gtest.h>

namespace zeltor {
namespace {

TEST(ProtocolType, OrdinalsAndTexts)
{
    struct Case
    {
        TnxProtocolType protocol;
        int ordinal;
        const char16_t* shortText;
        const char16_t* detectionItem;
        const char16_t* editorItem;
    };
    const Case cases[] = {
        {ptTCPIP, 0, u"TCP/IP", u"TCP/IP (Winsock)", u"TCP/IP"},
        {ptNamedPipe, 1, u"NP", u"NP (NamedPipe)", u"NamedPipe"},
        {ptCOM, 2, u"COM", u"COM (ComponentObjectModel)", u"COM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ordinal);
        EXPECT_EQ(int(c.protocol), c.ordinal);
        EXPECT_EQ(ProtocolFromOrdinal(c.ordinal), c.protocol);
        EXPECT_EQ(ProtocolShortText(c.protocol), QString::fromUtf16(c.shortText));
        EXPECT_EQ(ProtocolDetectionItemText(c.protocol), QString::fromUtf16(c.detectionItem));
        EXPECT_EQ(ProtocolEditorItemText(c.protocol), QString::fromUtf16(c.editorItem));
    }
    // Ordinals outside 0 to 2 yield no protocol.
    EXPECT_FALSE(ProtocolFromOrdinal(-1));
    EXPECT_FALSE(ProtocolFromOrdinal(3));
    EXPECT_TRUE(ProtocolShortText(static_cast<TnxProtocolType>(3)).isEmpty());
}

TEST(ProtocolType, PortDefaultsTo16000AndTransportsTakeTheLow16Bits)
{
    // Text that is not a number gives 16000, blanks around it are ignored, and "$10" is
    // hexadecimal. 70000 passes unchanged; only TransportPort narrows it.
    const std::pair<const char*, int> texts[] = {
        {"", 16000},        {"abc", 16000}, {"12a", 16000},  {"16001", 16001},
        {" 17000 ", 17000}, {"$10", 16},    {"70000", 70000}};
    for (const auto& [text, port] : texts)
        EXPECT_EQ(PortFromText(QString::fromLatin1(text)), port) << text;

    EXPECT_EQ(TransportPort(16000), 16000);
    EXPECT_EQ(TransportPort(65535), 65535);
    EXPECT_EQ(TransportPort(65536 + 80), 80);
    // 70000 wraps to 4464, and -1 becomes 65535.
    EXPECT_EQ(TransportPort(70000), 70000 - 65536);
    EXPECT_EQ(TransportPort(-1), 65535);
}

} // namespace
} // namespace zeltor
