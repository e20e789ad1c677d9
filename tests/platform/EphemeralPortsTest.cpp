/*
 * Feeds fixed text in the layout of the system's port range and reserved port files to the two
 * parsers, so the results don't depend on the machine that runs the test.
 */
#include "EphemeralPorts.h"

#include <gtest/gtest.h>

TEST(EphemeralPortsTest, ReadsTheSystemsFiles)
{
    struct Case
    {
        const char *Text;
        std::optional<std::pair<int, int>> Range;
    };
    // Zero, a port above 65535, a falling pair or a missing second number rejects the whole text.
    const Case ranges[] = {
        {"32768\t60999\n", std::pair{32768, 60999}},
        {"1024 65535", std::pair{1024, 65535}},
        {"60999 32768", std::nullopt},
        {"0 100", std::nullopt},
        {"32768 70000", std::nullopt},
        {"32768", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : ranges) {
        const auto range = TEphemeralPorts::ParseRange(c.Text);
        ASSERT_EQ(range.has_value(), c.Range.has_value()) << c.Text;
        if (range) {
            EXPECT_EQ(range->First, c.Range->first) << c.Text;
            EXPECT_EQ(range->Last, c.Range->second) << c.Text;
        }
    }

    TEphemeralPorts ports;
    // Bad items are dropped one by one: of the five, only 8080 and 40000-40010 remain.
    ports.Reserved = TEphemeralPorts::ParseReserved("8080,40000-40010,x,9-1,70000\n");
    ASSERT_EQ(ports.Reserved.size(), 2);
    for (const int port : {8080, 40000, 40005, 40010})
        EXPECT_TRUE(ports.IsReserved(quint16(port))) << port;
    for (const int port : {8079, 8081, 39999, 40011, 9, 1})
        EXPECT_FALSE(ports.IsReserved(quint16(port))) << port;
    EXPECT_TRUE(TEphemeralPorts::ParseReserved("\n").isEmpty());
}
