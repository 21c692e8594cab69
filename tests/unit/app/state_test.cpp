/*
 * Pins the application state as it lies in memory, and the numbers and names of the controls. The
 * first test reads the global state itself, so any test that runs earlier in the same process must
 * put back what it changed there. The others work on offsets, sizes and names and depend on no
 * such order.
 */
#include "state.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

TEST(AppState, StartsZeroExceptTheFingerprintText)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&qg::app_state);
    // The text's array is left out of the byte check over its full 128 bytes, since it is the one
    // field with a starting value.
    const std::size_t text = offsetof(qg::AppState, fingerprint_text);
    EXPECT_STREQ(qg::app_state.fingerprint_text, "Created when SSH starts.");
    for (std::size_t i = 0; i < sizeof qg::app_state; ++i) {
        if (i < text || i >= text + sizeof qg::app_state.fingerprint_text) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
    EXPECT_EQ(qg::app_state.card, 0);
    for (const char* message : qg::app_state.messages)
        EXPECT_EQ(message[0], '\0');
    EXPECT_EQ(qg::app_state.web_access.token[0], '\0');
    EXPECT_EQ(qg::shutdown_done, 0);
    EXPECT_EQ(qg::unsupported_reader, 0);
    EXPECT_EQ(qg::pointer_log_count, 0u);
}

TEST(AppState, KeepsItsFieldsInOrderWithTheirSizes)
{
    using S = qg::AppState;
    // Only the order is fixed, not the distance: a field may lie between two of these, as long as
    // the offsets keep rising.
    const std::size_t order[] = {
        offsetof(S, settings), offsetof(S, services), offsetof(S, exit_refresh_armed), offsetof(S, card),
        offsetof(S, font_normal), offsetof(S, font_small), offsetof(S, font_large), offsetof(S, icon_home),
        offsetof(S, icon_refresh), offsetof(S, icon_diagnostics), offsetof(S, icon_updates), offsetof(S, icon_info),
        offsetof(S, caption_height), offsetof(S, slot_width), offsetof(S, left_indent), offsetof(S, right_indent),
        offsetof(S, editor), offsetof(S, password_service), offsetof(S, edit_buffer), offsetof(S, first_password),
        offsetof(S, messages), offsetof(S, fingerprint_text), offsetof(S, address), offsetof(S, account),
        offsetof(S, not_root), offsetof(S, network), offsetof(S, foreground), offsetof(S, dialog_busy),
        offsetof(S, restart_requested), offsetof(S, library_refresh_pending), offsetof(S, library_refresh_pid),
        offsetof(S, screen_width), offsetof(S, screen_height)};
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(order[i - 1], order[i]) << "field " << i;
    // The sizes match limits kept elsewhere: 4096 holds the keyboards' 4095 bytes with a
    // terminator, 1025 the longest password of 1024 bytes with one. The messages are one row of
    // 256 bytes for each of the three cards.
    EXPECT_EQ(sizeof(S::edit_buffer), 4096u);
    EXPECT_EQ(sizeof(S::first_password), 1025u);
    EXPECT_EQ(sizeof(S::messages), 3u * 256u);
    EXPECT_EQ(sizeof(S::fingerprint_text), 128u);
    EXPECT_EQ(sizeof(S::address), 64u);
    EXPECT_EQ(sizeof(S::account), 64u);
}

TEST(ControlId, NamesTheTwentyThreeControls)
{
    const char* names[] = {"ssh-tab", "ftp-tab", "web-tab", "start", "stop", "ssh-keys", "ssh-password",
                           "ssh-both", "ssh-port", "ssh-set-password", "ftp-password", "ftp-anonymous",
                           "ftp-port", "ftp-passive-min", "ftp-passive-max", "ftp-root", "ftp-set-password",
                           "web-port", "save-diagnostics", "refresh-library", "home", "check-updates", "version"};
    // Ids start at 1 because 0 is none, so id 18 is found at names[17], "web-port".
    for (int id = 1; id <= 23; ++id)
        EXPECT_EQ(qg::control_name(static_cast<qg::ControlId>(id)), names[id - 1]) << id;
    EXPECT_EQ(static_cast<int>(qg::ControlId::web_port), 18);
    EXPECT_EQ(static_cast<int>(qg::ControlId::version), 23);
    EXPECT_EQ(qg::control_name(qg::ControlId::none), "");
    // 24 is one past the last control; a number outside the table gives an empty name.
    EXPECT_EQ(qg::control_name(static_cast<qg::ControlId>(24)), "");
}

}  // namespace
