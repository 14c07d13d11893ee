/*
 * Checks the computer's reported name and IPv4 addresses. The cutting function gets fixed inputs;
 * the calls that read the running machine are tested for properties, since their exact values
 * differ between hosts.
 */
#include "platform/os/this_computer.h"

#include <QHostAddress>
#include <QHostInfo>
#include <gtest/gtest.h>

namespace zeltor::os {
namespace {

TEST(ThisComputerTest, ComputerNameIsTheHostNameCutTo15Characters)
{
    // The limit keeps a 15-character name whole and cuts the 23-character one to its first 15,
    // "a-much-longer-h".
    const struct
    {
        const char* host;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"srv01", "srv01"},
        {"exactly15chars_", "exactly15chars_"},
        {"a-much-longer-host-name", "a-much-longer-h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(computerNameFromHostName(QString::fromLatin1(c.host)), QLatin1String(c.expected))
            << c.host;
    EXPECT_EQ(computerName(), computerNameFromHostName(QHostInfo::localHostName()));
    EXPECT_LE(computerName().size(), kComputerNameLength);
}

TEST(ThisComputerTest, AddressesAreDistinctIPv4WithLoopback)
{
    const QStringList addresses = localIPv4Addresses();
    EXPECT_TRUE(addresses.contains(QStringLiteral("127.0.0.1"))) << addresses.join(u',');
    for (const QString& text : addresses) {
        QHostAddress address;
        EXPECT_TRUE(address.setAddress(text)) << text;
        EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol) << text;
        // count() compares whole strings, so an address listed for two interfaces would fail here.
        EXPECT_EQ(addresses.count(text), 1) << text;
    }
}

} // namespace
} // namespace zeltor::os
