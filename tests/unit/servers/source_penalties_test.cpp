// What failed passwords cost an address: a penalty that runs down in real
// time and, past a threshold, shuts the address out.
#include "source_penalties.hpp"

#include <gtest/gtest.h>

using qg::servers::SourcePenalties;

namespace {

TEST(SourcePenalties, FourthQuickFailureShutsTheAddressOutForAWhile)
{
    SourcePenalties penalties;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(penalties.failed("10.0.0.1", 0));
    EXPECT_EQ(penalties.shut_out("10.0.0.1", 0), 0);
    EXPECT_TRUE(penalties.failed("10.0.0.1", 0));
    EXPECT_EQ(penalties.shut_out("10.0.0.1", 0), 20'000);
    EXPECT_EQ(penalties.shut_out("10.0.0.1", 19'999), 1);
    EXPECT_EQ(penalties.shut_out("10.0.0.1", 20'000), 0);
    EXPECT_EQ(penalties.shut_out("10.0.0.2", 0), 0);
    // Failures spread out run down before they add up.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(penalties.failed("10.0.0.3", i * 5'000));
    EXPECT_EQ(penalties.shut_out("10.0.0.3", 45'000), 0);
}

TEST(SourcePenalties, PenaltyIsCapped)
{
    SourcePenalties penalties;
    for (int i = 0; i < 1000; ++i)
        penalties.failed("10.0.0.1", 0);
    EXPECT_EQ(penalties.shut_out("10.0.0.1", 0), SourcePenalties::kMaxMs);
}

TEST(SourcePenalties, FullTableRecordsNoNewAddress)
{
    SourcePenalties penalties;
    for (std::size_t a = 0; a < SourcePenalties::kRemembered; ++a)
        penalties.failed("10.1." + std::to_string(a / 256) + "." + std::to_string(a % 256), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(penalties.failed("10.9.9.9", 0));
    EXPECT_EQ(penalties.shut_out("10.9.9.9", 0), 0);
    // Once the others have run out there is room again.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(penalties.failed("10.9.9.9", 5'000));
    EXPECT_TRUE(penalties.failed("10.9.9.9", 5'000));
}

}  // namespace
