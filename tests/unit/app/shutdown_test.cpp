// The shutdown sequence leaves no typed password behind and hands off the
// exit-time library refresh only when the application started for real.
#include "shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

bool all_zero(const char* bytes, std::size_t size)
{
    return std::all_of(bytes, bytes + size, [](char c) { return c == '\0'; });
}

TEST(Shutdown, WipesBothPasswordBuffersAndRunsOnce)
{
    qg::AppState state{};
    std::memset(state.edit_buffer, 'p', sizeof state.edit_buffer);
    std::memset(state.first_password, 'q', sizeof state.first_password);
    testing::internal::CaptureStderr();
    qg::shutdown_app(state);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(all_zero(state.edit_buffer, sizeof state.edit_buffer));
    EXPECT_TRUE(all_zero(state.first_password, sizeof state.first_password));
    EXPECT_EQ(qg::shutdown_done, 1);
    // It never reached the event loop: no refresh at exit.
    EXPECT_EQ(err, "");
    qg::shutdown_done = 0;
}

TEST(Shutdown, HandsOffTheExitRefreshOnceArmed)
{
    qg::AppState state{};
    state.exit_refresh_armed = 1;
    testing::internal::CaptureStderr();
    qg::shutdown_app(state);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.exit_refresh_armed, 0);
    // This machine has no firmware scanner.
    EXPECT_NE(err.find("Exit library refresh: Library scanner unavailable on this firmware.\n"), std::string::npos)
        << err;

    state.exit_refresh_armed = 1;
    qg::unsupported_reader = 1;
    testing::internal::CaptureStderr();
    qg::shutdown_app(state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    qg::unsupported_reader = 0;
    qg::shutdown_done = 0;
}

}  // namespace
