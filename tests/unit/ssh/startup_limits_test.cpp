// Who may start logging in: per address, over all, and whose place a
// waiting connection takes when every place is taken.
#include "startup_limits.hpp"

#include <gtest/gtest.h>

using qg::ssh::StartupLimits;
using Admission = StartupLimits::Admission;

namespace {

constexpr StartupLimits::Millis kLater = StartupLimits::kProtectMs;

// Connection ids: 100 * address + n.
std::string address(int a)
{
    return "10.0.0." + std::to_string(a);
}

// Every place taken at time 0: addresses 1 to 4 with four connections each.
void fill(StartupLimits& limits)
{
    for (int a = 1; a <= 4; ++a)
        for (int n = 0; n < 4; ++n) {
            ASSERT_EQ(limits.admit(address(a), 0).admission, Admission::serve);
            limits.started(100 * a + n, address(a), 0);
        }
}

TEST(StartupLimits, OneAddressWaitsForItsTurnThenIsDropped)
{
    StartupLimits limits;
    for (std::size_t i = 0; i < StartupLimits::kPerSource; ++i) {
        EXPECT_EQ(limits.admit("10.1.1.1", 0).admission, Admission::serve);
        limits.started(static_cast<int>(i), "10.1.1.1", 0);
    }
    for (std::size_t i = 0; i < StartupLimits::kPerSourceWaiting; ++i) {
        EXPECT_EQ(limits.admit("10.1.1.1", 0).admission, Admission::wait);
        limits.waits(static_cast<int>(100 + i), "10.1.1.1", 0);
    }
    EXPECT_EQ(limits.admit("10.1.1.1", 0).admission, Admission::drop);
    // Another address is served as if the first were not there, and the
    // first one's waiting connections never take their own address's place.
    EXPECT_EQ(limits.admit("10.2.2.2", 0).admission, Admission::serve);
    EXPECT_FALSE(limits.next_turn(kLater * 10));
    // One logs in: the oldest waiting one takes its place.
    limits.ended(0, 5);
    auto turn = limits.next_turn(5);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->serves, 100);
    EXPECT_FALSE(turn->ends);
}

TEST(StartupLimits, NewAddressTakesThePlaceOfTheBusiestAfterItsProtection)
{
    StartupLimits limits;
    // Address 4 has used places before: its connections go first.
    limits.started(499, address(4), -5'000);
    limits.ended(499, 0);
    fill(limits);
    EXPECT_EQ(limits.admit(address(9), 0).admission, Admission::wait);
    limits.waits(900, address(9), 0);
    // Protected for their first moments...
    EXPECT_FALSE(limits.next_turn(kLater - 1));
    EXPECT_EQ(limits.next_change(kLater - 1), kLater);
    // ...then the oldest of the busiest address gives way.
    auto turn = limits.next_turn(kLater);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->serves, 900);
    EXPECT_EQ(turn->ends, 400);
}

TEST(StartupLimits, AddressHoldingFewestPlacesAndLeastUseGoesFirst)
{
    StartupLimits limits;
    fill(limits);
    // Address 8 held a place for a long while before; address 9 never did.
    limits.ended(100, 0);
    limits.started(800, address(8), 0);
    limits.ended(800, 60'000);
    limits.started(100, address(1), 60'000);
    limits.waits(800, address(8), 0);
    limits.waits(801, address(8), 0);
    limits.waits(900, address(9), 0);
    limits.waits(150, address(1), 0);
    auto turn = limits.next_turn(61'000);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->serves, 900);
    EXPECT_EQ(turn->ends, 200);
    limits.ended(*turn->ends, 61'000);
    limits.stops_waiting(900);
    limits.started(900, address(9), 61'000);
    // Address 9's new connection is protected; address 2 now holds fewer.
    turn = limits.next_turn(61'000);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->serves, 800);
    EXPECT_EQ(turn->ends, 300);
}

TEST(StartupLimits, EqualHoldersNeverPushEachOtherOut)
{
    StartupLimits limits;
    for (int a = 1; a <= 16; ++a)
        limits.started(100 * a, address(a), 0);
    // An address with a place already waits for a free one.
    limits.waits(101, address(1), 0);
    EXPECT_FALSE(limits.next_turn(kLater * 100));
    EXPECT_FALSE(limits.next_change(kLater * 100));
    limits.ended(500, kLater * 100);
    auto turn = limits.next_turn(kLater * 100);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->serves, 101);
}

TEST(StartupLimits, FullQueueMakesRoomFromTheAddressWaitingWithTheMost)
{
    StartupLimits limits;
    fill(limits);
    int id = 1000;
    for (int a = 1; a <= 2; ++a)
        for (std::size_t n = 0; n < StartupLimits::kWaiting / 2; ++n)
            limits.waits(id++, address(a), 0);
    // Address 1's oldest waiting connection gives way to a new address;
    // address 2, with as many waiting, gets nothing more.
    auto admitted = limits.admit(address(9), 0);
    EXPECT_EQ(admitted.admission, Admission::wait);
    EXPECT_EQ(admitted.closes, 1000);
    limits.stops_waiting(1000);
    limits.waits(900, address(9), 0);
    EXPECT_EQ(limits.admit(address(2), 0).admission, Admission::drop);
    // A second new address: now address 2 has the most.
    EXPECT_EQ(limits.admit(address(8), 0).closes, 1000 + static_cast<int>(StartupLimits::kWaiting / 2));
}

// Every place taken at time 0 by sixteen addresses of one connection each.
void fill_one_each(StartupLimits& limits)
{
    for (int a = 1; a <= 16; ++a)
        limits.started(100 * a, address(a), 0);
}

TEST(StartupLimits, AFullQueueRefusesANewcomerWhoseAddressHoldsAsMuch)
{
    StartupLimits limits;
    fill_one_each(limits);
    for (int a = 21; a < 21 + static_cast<int>(StartupLimits::kWaiting); ++a)
        limits.waits(100 * a, address(a), 0);
    // Nobody's waiting connection goes for another address of one.
    EXPECT_EQ(limits.admit(address(99), 10).admission, Admission::drop);
    // An address that keeps knocking ranks below a newcomer: its waiting
    // connection gives way.
    for (int knock = 0; knock < 5; ++knock)
        limits.arrives(address(30), 10);
    auto admitted = limits.admit(address(99), 10);
    EXPECT_EQ(admitted.admission, Admission::wait);
    EXPECT_EQ(admitted.closes, 3000);
}

TEST(StartupLimits, AnAddressThatLoggedInGoesFirstAndIsNeverTakenOut)
{
    StartupLimits limits;
    limits.started(1, "10.9.9.9", 0);
    limits.logged_in(1, 50);
    fill_one_each(limits);
    for (int a = 21; a <= 30; ++a)
        limits.waits(100 * a, address(a), 100);
    limits.waits(2, "10.9.9.9", 500);
    // Ahead of the strangers who waited first, once a place may be taken.
    EXPECT_FALSE(limits.next_turn(999));
    auto turn = limits.next_turn(1000);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->serves, 2);
    ASSERT_TRUE(turn->ends);
    limits.ended(*turn->ends, 1000);
    limits.stops_waiting(2);
    limits.started(2, "10.9.9.9", 1000);
    // However long it takes, nobody takes its place.
    for (int i = 0; i < 10; ++i) {
        auto next = limits.next_turn(10'000);
        ASSERT_TRUE(next);
        ASSERT_TRUE(next->ends);
        EXPECT_NE(*next->ends, 2);
        limits.ended(*next->ends, 10'000);
        limits.stops_waiting(next->serves);
        limits.started(next->serves, address(next->serves / 100), 10'000);
    }
    EXPECT_FALSE(limits.next_turn(10'000));
    EXPECT_TRUE(limits.starting(2));
}

TEST(StartupLimits, ConnectionsThatMoveKeepTheirPlaces)
{
    StartupLimits limits;
    fill_one_each(limits);
    limits.waits(9900, address(99), 0);
    for (int a = 1; a <= 16; ++a)
        limits.progressed(100 * a, StartupLimits::Stage::keys, 900);
    EXPECT_FALSE(limits.next_turn(1000));
    EXPECT_EQ(limits.next_change(1000), 1900);
    // A password being checked keeps its place however long it takes; one
    // waiting for its check does not.
    for (int a = 2; a <= 16; ++a)
        limits.progressed(100 * a, StartupLimits::Stage::checking, 1500);
    limits.progressed(100, StartupLimits::Stage::password_queued, 1500);
    auto turn = limits.next_turn(2500);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->ends, 100);
    EXPECT_FALSE(limits.next_change(2500));
}

TEST(StartupLimits, TheNewestAskersOfFourAddressesMayBeTyping)
{
    StartupLimits limits;
    fill_one_each(limits);
    limits.waits(9900, address(99), 0);
    // Five addresses asked to log in and wait for their clients; the four
    // that asked last keep their places for a minute.
    for (int a = 1; a <= 5; ++a)
        limits.progressed(100 * a, StartupLimits::Stage::asking, 100 * a);
    for (int a = 6; a <= 16; ++a)
        limits.progressed(100 * a, StartupLimits::Stage::checking, 100);
    auto turn = limits.next_turn(5000);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->ends, 100);
    limits.ended(100, 5000);
    limits.stops_waiting(9900);
    limits.started(9900, address(99), 5000);
    limits.progressed(9900, StartupLimits::Stage::checking, 5000);
    limits.waits(9800, address(98), 5000);
    EXPECT_FALSE(limits.next_turn(60'000));
    EXPECT_EQ(limits.next_change(60'000), 60'200);
}

}  // namespace
