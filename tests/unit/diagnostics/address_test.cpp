/*
 * Compares the address chosen for connections with what the interface list and the interface table
 * give separately. The machine's network is unknown, so the checks rest on agreement and form, not
 * on a fixed address.
 */
#include "diagnostics/address.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

namespace {

bool dotted(const char* text)
{
    in_addr parsed;
    return ::inet_pton(AF_INET, text, &parsed) == 1 && parsed.s_addr != 0;
}

TEST(ConnectionAddress, BothWaysAgreeOnThisMachine)
{
    char chosen[qg::kAddressTextSize] = "";
    // The filler shows whether a lookup that finds nothing leaves its buffer alone.
    char listed[qg::kAddressTextSize] = "untouched";
    char table[qg::kAddressTextSize] = "untouched";
    int result = qg::connection_address(chosen, sizeof chosen);
    int from_list = qg::interface_list_address(listed, sizeof listed);
    int from_table = qg::interface_table_address(table, sizeof table);
    EXPECT_EQ(from_list, from_table);
    if (result == 1) {
        EXPECT_TRUE(dotted(chosen)) << chosen;
        EXPECT_NE(std::string(chosen).rfind("127.", 0), 0u) << "loopback chosen";
        EXPECT_STREQ(listed, chosen);
        EXPECT_STREQ(table, chosen);
    } else {
        EXPECT_STREQ(chosen, "not connected");
        EXPECT_STREQ(listed, "untouched");
        EXPECT_STREQ(table, "untouched");
    }
}

TEST(ConnectionAddress, TextThatDoesNotFitIsNoAddress)
{
    // "255.255.255.255" needs 16 bytes; 4 fit no address at all.
    char small[4] = "abc";
    EXPECT_EQ(qg::interface_list_address(small, sizeof small), 0);
    EXPECT_EQ(qg::interface_table_address(small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
}

}  // namespace
