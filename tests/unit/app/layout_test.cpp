// The screen's geometry: the control table, the scaling onto the screen,
// the toolbar slots and the hit test, on two readers' screens.
#include "layout.hpp"

#include <gtest/gtest.h>

namespace {

using qg::ControlId;

// The caption metrics of two readers: width, height, caption, indents, icon.
struct Screen {
    // All values are pixels. The one indent serves both sides, and the icon's width becomes the
    // width of a toolbar slot.
    int width;
    int height;
    int caption;
    int indent;
    int icon;
};
constexpr Screen kVersePro = {1072, 1448, 84, 12, 60};
constexpr Screen kInkPad4 = {1404, 1872, 104, 16, 76};

// Fills in the fields these geometry tests depend on and leaves the rest zero. No window or font
// is needed, since the functions under test work from the state alone.
qg::AppState state_on(const Screen& screen, int card, qg::SshAuth auth, qg::FtpAuth ftp_auth)
{
    qg::AppState state{};
    state.screen_width = screen.width;
    state.screen_height = screen.height;
    state.caption_height = screen.caption;
    state.left_indent = screen.indent;
    state.right_indent = screen.indent;
    state.slot_width = screen.icon;
    state.card = card;
    state.settings.auth = auth;
    state.settings.ftp_auth = ftp_auth;
    return state;
}

TEST(Layout, ScalesTheGridBelowTheCaption)
{
    // The fields are width, caption height and screen height. The grid is 720 wide, and its rows
    // 80 to 960 are spread over the pixels below the caption. The SSH tab starts at column 24 and
    // row 132: 24 * 1072 / 720 gives 35, and 84 + 52 * 1364 / 880 gives 164, fractions dropped.
    // Its size is scaled by itself, not taken from the scaled edges: 224 columns give 333 pixels,
    // where the edges 35 and 369 would give 334.
    qg::Scale verse = {1072, 84, 1448};
    EXPECT_EQ(qg::to_pixels(qg::control_rect(ControlId::ssh_tab), verse), (qg::Box{35, 164, 333, 86}));
    // The Browser card's code is square on the screen, as large as its place lets it.
    EXPECT_EQ(qg::to_pixels(qg::web_code_rect(), verse), (qg::Box{35, 697, 571, 595}));
    EXPECT_EQ(qg::to_pixels(qg::text_line_rect(qg::TextLine::status), verse), (qg::Box{35, 1355, 1000, 74}));
    // Row 80 is the caption's bottom, row 960 the screen's.
    EXPECT_EQ(qg::to_pixels({0, 80, 720, 880}, verse), (qg::Box{0, 84, 1072, 1364}));
    // These boxes are in grid units, before any scaling. Home lies in the toolbar and has no place
    // on the grid, so its box is empty.
    EXPECT_EQ(qg::control_rect(ControlId::ftp_set_password), (qg::Box{480, 688, 216, 54}));
    EXPECT_EQ(qg::control_rect(ControlId::home), (qg::Box{0, 0, 0, 0}));
    EXPECT_EQ(qg::text_line_rect(qg::TextLine::fingerprint), (qg::Box{24, 770, 672, 64}));
}

// A point in grid units and the control expected there on each card. The same point may belong to
// different controls, because the cards share the space below the tabs and the start and stop
// buttons.
struct GridCase {
    int lx;
    int ly;
    ControlId ssh;  // on the SSH card with key or password login
    ControlId ftp;  // on the FTP card with password login
    ControlId web;  // on the Browser card
};

// A box holds its left and top edge but not its right and bottom one. The SSH tab covers columns
// 24 to 247 and rows 132 to 187, so column 248 is already the FTP tab and row 188 is nothing.
TEST(HitTest, FindsTheFirstVisibleControlOfTheCard)
{
    const GridCase cases[] = {
        {24, 132, ControlId::ssh_tab, ControlId::ssh_tab, ControlId::ssh_tab},
        {247, 187, ControlId::ssh_tab, ControlId::ssh_tab, ControlId::ssh_tab},
        {248, 132, ControlId::ftp_tab, ControlId::ftp_tab, ControlId::ftp_tab},
        {471, 187, ControlId::ftp_tab, ControlId::ftp_tab, ControlId::ftp_tab},
        {472, 132, ControlId::web_tab, ControlId::web_tab, ControlId::web_tab},
        {695, 187, ControlId::web_tab, ControlId::web_tab, ControlId::web_tab},
        {696, 132, ControlId::none, ControlId::none, ControlId::none},
        {23, 132, ControlId::none, ControlId::none, ControlId::none},
        {24, 188, ControlId::none, ControlId::none, ControlId::none},
        {100, 330, ControlId::start, ControlId::start, ControlId::start},
        {400, 330, ControlId::stop, ControlId::stop, ControlId::stop},
        {24, 400, ControlId::none, ControlId::none, ControlId::web_port},
        {239, 453, ControlId::ssh_keys, ControlId::ftp_password, ControlId::web_port},
        {240, 420, ControlId::none, ControlId::none, ControlId::none},
        {30, 450, ControlId::ssh_keys, ControlId::ftp_password, ControlId::web_port},
        {260, 450, ControlId::ssh_password, ControlId::ftp_password, ControlId::none},
        {500, 450, ControlId::ssh_both, ControlId::ftp_anonymous, ControlId::none},
        {30, 520, ControlId::ssh_port, ControlId::ftp_port, ControlId::none},
        {300, 520, ControlId::ssh_port, ControlId::ftp_passive_min, ControlId::none},
        {695, 567, ControlId::ssh_port, ControlId::ftp_passive_max, ControlId::none},
        {500, 600, ControlId::ssh_set_password, ControlId::ftp_root, ControlId::none},
        {500, 700, ControlId::none, ControlId::ftp_set_password, ControlId::none},
        {700, 700, ControlId::none, ControlId::none, ControlId::none},
        {500, 959, ControlId::none, ControlId::none, ControlId::none},
    };
    // hit_test takes the card as an argument, so this one state, whose own card is 0, serves all
    // three columns. Both services use passwords here so that both set-password buttons are there
    // to be hit.
    qg::AppState ssh = state_on(kVersePro, 0, qg::SshAuth::password, qg::FtpAuth::password);
    for (const GridCase& c : cases) {
        EXPECT_EQ(qg::hit_test(ssh, qg::kSshCard, c.lx, c.ly), c.ssh) << c.lx << "," << c.ly;
        EXPECT_EQ(qg::hit_test(ssh, qg::kFtpCard, c.lx, c.ly), c.ftp) << c.lx << "," << c.ly;
        EXPECT_EQ(qg::hit_test(ssh, qg::kWebCard, c.lx, c.ly), c.web) << c.lx << "," << c.ly;
    }
    // Set password is not there while its service needs no password.
    qg::AppState keys = state_on(kVersePro, 0, qg::SshAuth::key, qg::FtpAuth::anonymous);
    // The same two points found the set-password buttons in the table above; only the login modes
    // have changed.
    EXPECT_EQ(qg::hit_test(keys, 0, 500, 600), ControlId::none);
    EXPECT_EQ(qg::hit_test(keys, 1, 500, 700), ControlId::none);
    EXPECT_FALSE(qg::control_visible(keys, ControlId::ssh_set_password, 0));
    EXPECT_FALSE(qg::control_visible(keys, ControlId::ftp_set_password, 1));
    // Visibility is separate from the grid: home is visible although its grid box is empty. The
    // FTP folder is missing on the SSH card, while stop is there on the FTP card too.
    EXPECT_TRUE(qg::control_visible(keys, ControlId::home, 0));
    EXPECT_FALSE(qg::control_visible(ssh, ControlId::ftp_root, 0));
    EXPECT_TRUE(qg::control_visible(ssh, ControlId::stop, 1));
}

// A tap in screen pixels and what it must find in each of four states. The second and fourth
// columns differ from their neighbours only where a set-password button comes and goes.
struct TapCase {
    int x;
    int y;
    ControlId ssh;       // SSH card, password login
    ControlId ssh_keys;  // SSH card, key login
    ControlId ftp;       // FTP card, password login
    ControlId ftp_anon;  // FTP card, anonymous
};

// Runs each tap through control_at, which has to sort out toolbar, scaling and hit test by itself.
// The FTP states keep the SSH login on keys, so a set-password button found on the FTP card can
// only depend on the FTP login. The width in the message tells which reader failed.
void expect_taps(const Screen& screen, std::initializer_list<TapCase> cases)
{
    qg::AppState ssh = state_on(screen, 0, qg::SshAuth::both, qg::FtpAuth::password);
    qg::AppState ssh_keys = state_on(screen, 0, qg::SshAuth::key, qg::FtpAuth::password);
    qg::AppState ftp = state_on(screen, 1, qg::SshAuth::key, qg::FtpAuth::password);
    qg::AppState ftp_anon = state_on(screen, 1, qg::SshAuth::key, qg::FtpAuth::anonymous);
    for (const TapCase& c : cases) {
        EXPECT_EQ(qg::control_at(ssh, c.x, c.y), c.ssh) << screen.width << ": " << c.x << "," << c.y;
        EXPECT_EQ(qg::control_at(ssh_keys, c.x, c.y), c.ssh_keys) << screen.width << ": " << c.x << "," << c.y;
        EXPECT_EQ(qg::control_at(ftp, c.x, c.y), c.ftp) << screen.width << ": " << c.x << "," << c.y;
        EXPECT_EQ(qg::control_at(ftp_anon, c.x, c.y), c.ftp_anon) << screen.width << ": " << c.x << "," << c.y;
    }
}

TEST(HitTest, TurnsTapsOnTheScreenIntoControls)
{
    const ControlId none = ControlId::none;
    // The right-hand slots end at 1072 - 12 = 1060 and are 60 wide, so they start at 820, 880, 940
    // and 1000; 999 is the last column of the third. Below the caption, the tap at 400,800 becomes
    // column 268 and row 541 of the grid, which is the SSH port on one card and the first passive
    // port on the other.
    expect_taps(kVersePro, {
        // The toolbar: home at the left indent, four slots before the right one.
        {12, 0, ControlId::home, ControlId::home, ControlId::home, ControlId::home},
        {71, 83, ControlId::home, ControlId::home, ControlId::home, ControlId::home},
        {72, 40, none, none, none, none},
        {500, 40, none, none, none, none},
        {820, 40, ControlId::refresh_library, ControlId::refresh_library, ControlId::refresh_library,
         ControlId::refresh_library},
        {880, 40, ControlId::save_diagnostics, ControlId::save_diagnostics, ControlId::save_diagnostics,
         ControlId::save_diagnostics},
        {999, 40, ControlId::check_updates, ControlId::check_updates, ControlId::check_updates,
         ControlId::check_updates},
        {1059, 83, ControlId::version, ControlId::version, ControlId::version, ControlId::version},
        {1060, 40, none, none, none, none},
        // The cards.
        {100, 250, ControlId::ssh_tab, ControlId::ssh_tab, ControlId::ssh_tab, ControlId::ssh_tab},
        {600, 250, ControlId::ftp_tab, ControlId::ftp_tab, ControlId::ftp_tab, ControlId::ftp_tab},
        {1000, 250, ControlId::web_tab, ControlId::web_tab, ControlId::web_tab, ControlId::web_tab},
        {100, 500, ControlId::start, ControlId::start, ControlId::start, ControlId::start},
        {700, 500, ControlId::stop, ControlId::stop, ControlId::stop, ControlId::stop},
        {400, 800, ControlId::ssh_port, ControlId::ssh_port, ControlId::ftp_passive_min, ControlId::ftp_passive_min},
        {800, 800, ControlId::ssh_port, ControlId::ssh_port, ControlId::ftp_passive_max, ControlId::ftp_passive_max},
        {800, 900, ControlId::ssh_set_password, none, ControlId::ftp_root, ControlId::ftp_root},
        {900, 1150, none, none, none, none},
    });
    // Here the slots start at 1404 - 16 - 4 * 76 = 1084. Row 103 is the caption's last, and row
    // 104 is already grid row 80, where no control lies. The tap at 100,500 hits start on the
    // smaller screen but comes to row 277 here, above the buttons. The tap at 975,1350 comes to
    // row 700, inside the FTP set-password button, which goes away with anonymous login.
    expect_taps(kInkPad4, {
        {16, 50, ControlId::home, ControlId::home, ControlId::home, ControlId::home},
        {1084, 50, ControlId::refresh_library, ControlId::refresh_library, ControlId::refresh_library,
         ControlId::refresh_library},
        {1235, 103, ControlId::save_diagnostics, ControlId::save_diagnostics, ControlId::save_diagnostics,
         ControlId::save_diagnostics},
        {1387, 50, ControlId::version, ControlId::version, ControlId::version, ControlId::version},
        {1388, 50, none, none, none, none},
        {100, 104, none, none, none, none},
        {300, 300, ControlId::ssh_tab, ControlId::ssh_tab, ControlId::ssh_tab, ControlId::ssh_tab},
        {600, 300, ControlId::ftp_tab, ControlId::ftp_tab, ControlId::ftp_tab, ControlId::ftp_tab},
        {1300, 300, ControlId::web_tab, ControlId::web_tab, ControlId::web_tab, ControlId::web_tab},
        {100, 500, none, none, none, none},
        {800, 900, ControlId::ssh_password, ControlId::ssh_password, ControlId::ftp_anonymous,
         ControlId::ftp_anonymous},
        {800, 1000, ControlId::ssh_port, ControlId::ssh_port, ControlId::ftp_passive_min, ControlId::ftp_passive_min},
        {975, 1149, ControlId::ssh_set_password, none, ControlId::ftp_root, ControlId::ftp_root},
        {975, 1350, none, none, ControlId::ftp_set_password, none},
    });
}

TEST(Toolbar, PutsTheTitleBetweenTheSlots)
{
    qg::AppState verse = state_on(kVersePro, 0, qg::SshAuth::key, qg::FtpAuth::password);
    // The title keeps the same margin on both sides so that it stays centred. The four right-hand
    // slots begin at 820, which leaves 252 to the screen's edge, and that is more than the 72 that
    // home takes on the left.
    EXPECT_EQ(qg::title_rect(verse), (qg::Box{252, 0, 568, 84}));
    EXPECT_EQ(qg::toolbar_slot(verse, ControlId::check_updates), (qg::Box{940, 0, 60, 84}));
    // A control outside the toolbar gets an empty box, which no tap can fall into.
    EXPECT_EQ(qg::toolbar_slot(verse, ControlId::start), (qg::Box{0, 0, 0, 0}));
    // A wide left indent pushes the title from the left.
    verse.left_indent = 400;
    // Home now ends at 400 + 60 = 460, more than the 252 on the right, so 460 becomes the margin
    // on both sides: 1072 - 2 * 460 = 152.
    EXPECT_EQ(qg::title_rect(verse), (qg::Box{460, 0, 152, 84}));
}

}  // namespace
