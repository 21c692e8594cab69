/*
 * Checks separate parts of inkemu with small inputs whose results can be worked out by hand:
 * drawing, profiles, faults, overlays, click mapping, icons and the display list. The tests share
 * no state, so they can run in any order. Two of them cross a border: profiles are held against
 * the application's own qg::reader_supported(), and a display list written by inkemu is read back
 * with the reader from the test support code.
 */
#include "display_list.hpp"
#include "framebuffer.hpp"
#include "icons.hpp"
#include "overlay.hpp"
#include "profile.hpp"
#include "support/display_list.hpp"
#include "support/temp_dir.hpp"
#include "update/reader.hpp"
#include "window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(Framebuffer, DrawsOnlyInsideClipAndScreen)
{
    inkemu::Framebuffer fb;
    fb.reset(10, 10, inkemu::kWhite);
    // The clip covers 2 to 5 in both directions, so (5, 5) is painted and (6, 2) stays white
    // although the rectangle is larger than the screen.
    inkemu::fill(fb, {2, 2, 4, 4}, {0, 0, 20, 20}, 0);
    // Covers 6 to 9 with a border of one pixel: (9, 8) lies on the right edge, while (7, 7) is
    // inside and keeps its white.
    inkemu::outline(fb, fb.bounds(), {6, 6, 4, 4}, 1, 100);
    EXPECT_EQ(fb.at(1, 1), 255);
    EXPECT_EQ(fb.at(2, 2), 0);
    EXPECT_EQ(fb.at(5, 5), 0);
    EXPECT_EQ(fb.at(6, 2), 255);
    EXPECT_EQ(fb.at(6, 6), 100);
    EXPECT_EQ(fb.at(9, 8), 100);
    EXPECT_EQ(fb.at(7, 7), 255);
    // Halfway from 0 to 255 is 127.5, which comes out as 128.
    inkemu::dim(fb, fb.bounds(), {2, 2, 1, 1}, 255);
    EXPECT_EQ(fb.at(2, 2), 128);
    const std::uint8_t coverage[] = {0, 255, 128};
    // Coverage 0 keeps the white paper, 255 gives full black, and 128 leaves 255 - 128 = 127.
    inkemu::blend_coverage(fb, fb.bounds(), 0, 9, {3, 1, 3, coverage}, 0);
    EXPECT_EQ(fb.at(0, 9), 255);
    EXPECT_EQ(fb.at(1, 9), 0);
    EXPECT_EQ(fb.at(2, 9), 127);
}

TEST(Framebuffer, GreyLevelsOfColoursAndOfThePanel)
{
    EXPECT_EQ(inkemu::grey_of(0x000000), 0);
    EXPECT_EQ(inkemu::grey_of(0xFFFFFF), 255);
    EXPECT_EQ(inkemu::grey_of(0xAAAAAA), 170);
    EXPECT_EQ(inkemu::grey_of(0x555555), 85);
    std::vector<std::uint8_t> in = {0, 8, 9, 127, 170, 250, 255};
    std::vector<std::uint8_t> out(in.size());
    // The panel has 16 levels, 17 apart, and each value goes to the nearest. 8 falls to 0 but 9
    // rises to 17; 127 / 17 is about 7.5, just under the half, and gives 7 * 17 = 119.
    inkemu::quantize_to_panel(in, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 17, 119, 170, 255, 255}));
}

TEST(Profiles, AreReadersTheApplicationAcceptsAndTheFaultsAreNot)
{
    ASSERT_FALSE(inkemu::profiles().empty());
    for (const inkemu::Profile& p : inkemu::profiles()) {
        std::string model(p.model);
        std::string firmware(p.firmware);
        EXPECT_TRUE(qg::reader_supported(model.c_str(), firmware.c_str())) << p.name;
        EXPECT_GT(p.caption_height, p.icon_size) << p.name;
        // Compares addresses, so the lookup must return the list entry itself and no two profiles
        // may share a name.
        EXPECT_EQ(inkemu::find_profile(p.name), &p);
    }
    std::string model(inkemu::profiles().front().model);
    std::string bad_model(inkemu::kUnsupportedModel);
    std::string bad_firmware(inkemu::kUnsupportedFirmware);
    // Each call pairs one bad value with a good one from the first profile, so the refusal can
    // only come from the bad one.
    EXPECT_FALSE(qg::reader_supported(bad_model.c_str(), std::string(inkemu::profiles().front().firmware).c_str()));
    EXPECT_FALSE(qg::reader_supported(model.c_str(), bad_firmware.c_str()));
    EXPECT_EQ(inkemu::find_profile("kindle"), nullptr);
}

TEST(Faults, AreReadFromACommaSeparatedList)
{
    inkemu::Faults f;
    std::string error;
    ASSERT_TRUE(inkemu::parse_faults("missing-bitmap=refresh,tall-bitmap=info,negative-indent=left,"
                                     "negative-indent=right,font-fail=2,unsupported-model,unsupported-firmware",
                                     f, error));
    EXPECT_EQ(f.missing_bitmap, "refresh");
    EXPECT_EQ(f.tall_bitmap, "info");
    EXPECT_TRUE(f.negative_left_indent);
    EXPECT_TRUE(f.negative_right_indent);
    EXPECT_EQ(f.font_failure, 2);
    EXPECT_TRUE(f.unsupported_model);
    EXPECT_TRUE(f.unsupported_firmware);
    inkemu::Faults all_fonts;
    ASSERT_TRUE(inkemu::parse_faults("font-fail", all_fonts, error));
    // Without a number the value is -1, which keeps it apart from a given count. Zero is refused
    // below.
    EXPECT_EQ(all_fonts.font_failure, -1);
    // A number out of range, an unknown side, a missing value and an unknown name. The error
    // quotes the whole item, including the part after the equals sign.
    for (const char* bad : {"font-fail=0", "negative-indent=up", "missing-bitmap", "crash"}) {
        inkemu::Faults ignored;
        EXPECT_FALSE(inkemu::parse_faults(bad, ignored, error)) << bad;
        EXPECT_EQ(error, "unknown fault \"" + std::string(bad) + "\"");
    }
}

TEST(Overlays, AClickFindsTheButtonOfTheTopOverlay)
{
    inkemu::Modals modals;
    modals.dialog = inkemu::DialogBox{1, "T", "x", {"Download", "Cancel"}, nullptr};
    // The size and the button count must match what the hit test is given, or the rectangles would
    // not be the ones it checks.
    auto layout = inkemu::layout_overlay(inkemu::OverlayKind::dialog, 1072, 1448, 2);
    ASSERT_EQ(layout.buttons.size(), 2u);
    const inkemu::Rect& second = layout.buttons[1];
    // Buttons count from 1, because 0 means that the click met none.
    EXPECT_EQ(inkemu::hit_overlay_button(modals, 1072, 1448, second.x + 1, second.y + 1), 2);
    EXPECT_EQ(inkemu::hit_overlay_button(modals, 1072, 1448, layout.buttons[0].x + 1, layout.buttons[0].y + 1), 1);
    EXPECT_EQ(inkemu::hit_overlay_button(modals, 1072, 1448, 0, 0), 0);
    // A keyboard over the dialog takes the click: its first button is OK.
    modals.keyboard = inkemu::KeyboardBox{"K", nullptr, 4, 0, nullptr, ""};
    auto keyboard = inkemu::layout_overlay(inkemu::OverlayKind::keyboard, 1072, 1448, 2);
    EXPECT_EQ(inkemu::hit_overlay_button(modals, 1072, 1448, keyboard.buttons[1].x, keyboard.buttons[1].y), 2);
    EXPECT_EQ(inkemu::overlay_buttons(inkemu::OverlayKind::keyboard, modals),
              (std::vector<std::string>{"OK", "Cancel"}));
}

TEST(Overlays, FitOnEveryProfileInBothOrientations)
{
    for (const inkemu::Profile& p : inkemu::profiles()) {
        // Each profile is tried upright and turned: 1072 by 1448 also runs as 1448 by 1072.
        for (auto [w, h] : {std::pair{p.width, p.height}, std::pair{p.height, p.width}}) {
            for (auto kind : {inkemu::OverlayKind::message, inkemu::OverlayKind::dialog, inkemu::OverlayKind::keyboard,
                              inkemu::OverlayKind::progress}) {
                auto l = inkemu::layout_overlay(kind, w, h, 2);
                EXPECT_GE(l.box.x, 0);
                EXPECT_GE(l.box.y, 0);
                EXPECT_LE(l.box.x + l.box.w, w);
                EXPECT_LE(l.box.y + l.box.h, h);
                // Cutting the button to the box must not make it narrower, so it lies within the
                // box from left to right.
                for (const inkemu::Rect& b : l.buttons)
                    EXPECT_EQ(inkemu::intersect(b, l.box).w, b.w) << p.name;
            }
        }
    }
}

TEST(Overlays, APasswordKeyboardShowsOneStarPerCharacter)
{
    // The two bytes C3 A4 are one UTF-8 character, so these five bytes are four characters and
    // give four stars.
    inkemu::KeyboardBox k{"K", nullptr, 8, 256, nullptr, "p\xC3\xA4ss"};
    EXPECT_EQ(inkemu::masked(k, k.typed), "****");
    k.mode = 0;
    EXPECT_EQ(inkemu::masked(k, k.typed), "p\xC3\xA4ss");
}

TEST(Window, FitsThePanelIntoTheDesktopAndMapsClicksBack)
{
    // The smaller ratio wins: 1920 / 1072 is about 1.79 and 1080 / 1448 about 0.75. On a desktop
    // larger than the panel the scale stops at 1, so the picture is not enlarged.
    EXPECT_DOUBLE_EQ(inkemu::fit_scale(1072, 1448, 1920, 1080), 1080.0 / 1448);
    EXPECT_DOUBLE_EQ(inkemu::fit_scale(1072, 1448, 4000, 4000), 1.0);
    int x = 0;
    int y = 0;
    // Window positions are divided by the scale: 100 / 0.5 is 200 and 201 / 0.5 is 402.
    inkemu::window_to_panel(0.5, 100, 201, x, y);
    EXPECT_EQ(x, 200);
    EXPECT_EQ(y, 402);
}

TEST(Icons, EveryToolbarPictureHasInkAndPaper)
{
    for (const char* name : {"home", "refresh", "ci_diagnostic", "ci_search_for_updates", "info"}) {
        auto pixels = inkemu::draw_icon(name, 60, 61);
        ASSERT_EQ(pixels.size(), 60u * 61u) << name;
        // Of 3660 pixels, more than 20 must be black and more than 1000 white, so a blank or a
        // solid picture fails.
        EXPECT_GT(std::count(pixels.begin(), pixels.end(), 0), 20) << name;
        EXPECT_GT(std::count(pixels.begin(), pixels.end(), 255), 1000) << name;
        // Anti-aliased edges.
        EXPECT_TRUE(std::any_of(pixels.begin(), pixels.end(), [](std::uint8_t p) { return p > 0 && p < 255; }));
    }
    // An unknown name gives an empty result instead of a blank picture.
    EXPECT_TRUE(inkemu::draw_icon("wifi", 60, 60).empty());
}

TEST(DisplayList, FieldsSurviveTabsLineFeedsAndBackslashes)
{
    qgtest::TempDir dir;
    {
        // The inner block destroys the list before the file is read, so nothing written can still
        // be waiting in a buffer.
        inkemu::DisplayList list;
        ASSERT_TRUE(list.open(dir.path("list")));
        // The field ends in a real backslash and the letter n, which must not come back as a line
        // feed. The last field is empty and must still be counted.
        list.record("text", {"1", "a\tb\nc\\d\\n", ""});
        // A record without fields must read back as none, not as one empty field.
        list.record("update", {});
    }
    qgtest::DisplayList read = qgtest::read_display_list(dir.path("list"));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].kind, "text");
    EXPECT_EQ(read[0].fields, (std::vector<std::string>{"1", "a\tb\nc\\d\\n", ""}));
    EXPECT_EQ(read[1].kind, "update");
    EXPECT_TRUE(read[1].fields.empty());
    EXPECT_EQ(inkemu::colour_field(0xAAAAAA), "aaaaaa");
    // Short values are padded to six digits.
    EXPECT_EQ(inkemu::colour_field(0x55), "000055");
}

}  // namespace
