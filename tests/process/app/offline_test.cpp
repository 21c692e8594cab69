// Without a network address the card says so, draws what cannot act in
// grey, and only the tabs, Stop and the toolbar act.
#include "app_support.hpp"

#include "support/install_root.hpp"

#include <gtest/gtest.h>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

std::size_t updates(const qgtest::DisplayList& list)
{
    return qgtest::records_of(list, "update").size();
}

TEST(Offline, WaitsForAnAddressAndActsOnlyOnWhatNeedsNone)
{
    ReaderApp app(apptest::Network::offline);
    auto r = app.run("wait-text 5000 Waiting for Wi-Fi and an IP address.\nwait 1\n" + apptest::tap(ControlId::start) +
                     apptest::tap(ControlId::ssh_password) + apptest::tap(ControlId::ssh_port) +
                     apptest::tap(ControlId::ssh_set_password) + "wait 2\n" + apptest::tap(ControlId::ftp_tab) +
                     "wait-text 5000 FTP daemon\n" + apptest::tap(ControlId::save_diagnostics) +
                     "wait-text 5000 Saved diagnostics.txt in the app folder.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto list = app.display_list();
    auto before = apptest::frame_at(list, "wait 1");
    EXPECT_TRUE(apptest::shows(before, "Device address: not connected"));
    EXPECT_TRUE(apptest::shows(before, "Connect to Wi-Fi in device settings. Waiting for an IP address..."));
    // Start, the choices and the edit buttons are grey; the tabs are not,
    // and Stop follows only whether SSH runs.
    for (ControlId id : {ControlId::start, ControlId::ssh_password, ControlId::ssh_both, ControlId::ssh_port}) {
        EXPECT_EQ(apptest::frame_colour(before, id), "aaaaaa") << qg::control_name(id);
        EXPECT_EQ(apptest::label_colour(before, id), "555555") << qg::control_name(id);
    }
    // The selected choice is filled, in grey.
    const qgtest::DisplayRecord* keys = apptest::control_frame(before, ControlId::ssh_keys);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->kind, "fill");
    EXPECT_EQ(keys->fields.back(), "aaaaaa");
    EXPECT_EQ(apptest::frame_colour(before, ControlId::ssh_tab), "000000");
    EXPECT_EQ(apptest::label_colour(before, ControlId::ssh_tab), "ffffff");
    EXPECT_EQ(apptest::frame_colour(before, ControlId::ftp_tab), "000000");
    EXPECT_EQ(apptest::frame_colour(before, ControlId::stop), "aaaaaa");

    // The four taps did nothing: no keyboard, no message, no redraw.
    std::size_t first = qgtest::find_record(list, "driver", "wait 1");
    std::size_t second = qgtest::find_record(list, "driver", "wait 2");
    qgtest::DisplayList between(list.begin() + static_cast<long>(first), list.begin() + static_cast<long>(second));
    EXPECT_EQ(updates(between), 0u);
    EXPECT_EQ(qgtest::records_of(list, "keyboard").size(), 0u);
    EXPECT_EQ(app.root().read("quillgate.conf"), "");
    EXPECT_TRUE(app.root().exists("diagnostics.txt"));
}

// Servers pinned to loopback serve without any network: a desktop that
// has only loopback starts them, and the card names the address.
TEST(Offline, ALoopbackBindAddressServesWithoutANetwork)
{
    ReaderApp app(apptest::Network::loopback);
    app.configure("bind_address=127.0.0.1\nftp_auth=anonymous\n");
    auto r = app.run("wait-text 5000 SSH daemon\n" + apptest::tap(ControlId::ftp_tab) + "wait-text 5000 FTP daemon\n" +
                     apptest::tap(ControlId::start) + "wait-text 10000 RUNNING\nwait 1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto running = apptest::frame_at(app.display_list(), "wait 1");
    EXPECT_TRUE(apptest::shows(running, "Device address: 127.0.0.1"));
    EXPECT_TRUE(apptest::shows(running, "ftp://anonymous@127.0.0.1:2121/"));
    auto listing = qgtest::run(app.in_network({"curl", "-sS", "--max-time", "20", "ftp://127.0.0.1:2121/"}));
    EXPECT_EQ(listing.status, 0) << listing.err;
}

}  // namespace
