// Events that come before the application is ready, and the toolbar loaded
// again at every resume.
#include "events.hpp"
#include "toolbar.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

namespace {

TEST(Events, APointerBeforeTheInitEventDoesNothing)
{
    // Nothing is laid out yet: no screen size, no fonts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qg::handle_event(INK_EVENT_POINTER_UP, 500, 500), 0);
    EXPECT_EQ(qg::handle_event(INK_EVENT_POINTER_UP, 10, 10), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(qg::app_state.card, 0);
    EXPECT_EQ(qg::app_state.editor, 0);
    EXPECT_NE(err.find("UI event 29 end foreground=0\n"), std::string::npos) << err;
    qg::pointer_log_count = 0;
}

TEST(Toolbar, ReleasesTheBitmapsOfTheLoadBefore)
{
    qg::AppState state{};
    state.screen_width = ScreenWidth();
    state.screen_height = ScreenHeight();
    ASSERT_TRUE(qg::load_toolbar(state));
    std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(qg::load_toolbar(state));
    // Five icons of 60 x 60 a load would add up to well over a megabyte.
    EXPECT_LT(mallinfo2().uordblks, before + 100000);
    qg::release_toolbar(state);
    EXPECT_EQ(state.icon_home, nullptr);
    EXPECT_EQ(state.icon_info, nullptr);
}

}  // namespace
