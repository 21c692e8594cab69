// Who may start logging in: per address, over all, and the random drop
// between the beginning and the full count.
#include "startup_limits.hpp"

#include <gtest/gtest.h>

using qg::ssh::StartupLimits;
using Admission = StartupLimits::Admission;

namespace {

// Starts n connections, each from its own address.
void start_from_many(StartupLimits& limits, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        limits.started("10.0.0." + std::to_string(i));
}

TEST(StartupLimits, OneAddressWaitsForItsTurnThenIsDropped)
{
    StartupLimits limits;
    for (std::size_t i = 0; i < StartupLimits::kPerSource; ++i) {
        EXPECT_EQ(limits.admit("10.1.1.1", 0), Admission::serve);
        limits.started("10.1.1.1");
    }
    for (std::size_t i = 0; i < StartupLimits::kPerSourceWaiting; ++i) {
        EXPECT_EQ(limits.admit("10.1.1.1", 99), Admission::wait);
        limits.waits("10.1.1.1");
    }
    EXPECT_EQ(limits.admit("10.1.1.1", 99), Admission::drop);
    // Another address is served as if the first were not there.
    EXPECT_EQ(limits.admit("10.2.2.2", 0), Admission::serve);
    // One logs in: the oldest waiting one takes its place; a newcomer
    // queues behind the others still waiting.
    EXPECT_FALSE(limits.may_serve("10.1.1.1"));
    limits.logged_in_or_ended("10.1.1.1");
    EXPECT_TRUE(limits.may_serve("10.1.1.1"));
    limits.stops_waiting("10.1.1.1");
    limits.started("10.1.1.1");
    EXPECT_EQ(limits.admit("10.1.1.1", 0), Admission::wait);
    limits.logged_in_or_ended("10.1.1.1");
    EXPECT_EQ(limits.admit("10.1.1.1", 0), Admission::wait);
}

TEST(StartupLimits, WaitingIsBoundedOverAllAddresses)
{
    StartupLimits limits;
    std::size_t sources = StartupLimits::kWaiting / StartupLimits::kPerSourceWaiting;
    for (std::size_t s = 0; s < sources; ++s) {
        std::string source = "10.1.1." + std::to_string(s);
        for (std::size_t i = 0; i < StartupLimits::kPerSource; ++i)
            limits.started(source);
        for (std::size_t i = 0; i < StartupLimits::kPerSourceWaiting; ++i)
            limits.waits(source);
    }
    for (std::size_t i = 0; i < StartupLimits::kPerSource; ++i)
        limits.started("10.9.9.9");
    EXPECT_EQ(limits.admit("10.9.9.9", 99), Admission::drop);
}

struct DropCase {
    std::size_t starting;
    unsigned dropped_below;  // chances below this are dropped
};

class StartupDrop : public testing::TestWithParam<DropCase> {};

TEST_P(StartupDrop, ChanceRisesFromRateToAll)
{
    StartupLimits limits;
    start_from_many(limits, GetParam().starting);
    unsigned edge = GetParam().dropped_below;
    if (edge > 0) {
        EXPECT_EQ(limits.admit("10.1.1.1", edge - 1), Admission::drop);
    }
    if (edge < 100) {
        EXPECT_EQ(limits.admit("10.1.1.1", edge), Admission::serve);
    }
    EXPECT_EQ(limits.accepting(), GetParam().starting < StartupLimits::kFull);
}

INSTANTIATE_TEST_SUITE_P(Table, StartupDrop,
                         testing::Values(DropCase{StartupLimits::kBegin - 1, 0},
                                         DropCase{StartupLimits::kBegin, StartupLimits::kRate},
                                         DropCase{(StartupLimits::kBegin + StartupLimits::kFull) / 2, 65},
                                         DropCase{StartupLimits::kFull - 1, 91},
                                         DropCase{StartupLimits::kFull, 100}));

}  // namespace
