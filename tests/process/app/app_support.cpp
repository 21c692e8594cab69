/*
 * Sets up and drives the installed application in an emulated reader, then answers questions about
 * what it drew. A ReaderApp prepares the programs, settings and network when it is built, start()
 * runs a script, and the display list of that run goes to the free functions at the end. Those
 * pick a frame and search it by exact text or by exact pixel rectangle. The rectangles come from
 * the qg layout functions, so the tests hold no coordinates of their own.
 */
#include "app_support.hpp"

#include "layout.hpp"
#include "support/install_root.hpp"
#include "support/net.hpp"
#include "support/quillgate.hpp"
#include "support/update_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace apptest {

namespace {

// A reader of the emulator (verse-pro, inkpad4): its screen, caption,
// indents and toolbar icons.
qg::AppState screen_of(Screen screen)
{
    const bool large = screen == Screen::inkpad4;
    qg::AppState state{};
    state.screen_width = large ? 1404 : 1072;
    state.screen_height = large ? 1872 : 1448;
    state.caption_height = large ? 104 : 84;
    state.left_indent = large ? 16 : 12;
    state.right_indent = state.left_indent;
    state.slot_width = large ? 76 : 60;
    return state;
}

// Frames are searched with this screen's geometry, so control_pixels(), control_frame() and
// label_colour() fit runs on the default reader; only tap() takes another screen.
qg::AppState default_screen() { return screen_of(Screen::verse_pro); }

Pixels pixels_of(qg::Box layout)
{
    qg::AppState s = default_screen();
    qg::Box px = qg::to_pixels(layout, {s.screen_width, s.caption_height, s.screen_height});
    return {px.x, px.y, px.w, px.h};
}

bool at(const qgtest::DisplayRecord& r, const Pixels& p)
{
    // The size check comes first because a record with fewer than four fields has no rectangle to
    // read.
    return r.fields.size() >= 4 && r.number(0) == p.x && r.number(1) == p.y && r.number(2) == p.w &&
           r.number(3) == p.h;
}

std::string socket_path() { return "/tmp/quillgate-" + std::to_string(::geteuid()) + "/control.sock"; }

}  // namespace

ReaderApp::ReaderApp(Network network)
{
    for (const char* program : {"quillgate.app", "dropbear", "dropbearkey", "vsftpd"})
        root().install(program);
    ::mkdir(root().path("state").c_str(), 0700);
    if (network == Network::host) {
        // Servers on this machine listen on loopback only, on free ports.
        unsigned ssh = qgtest::free_port();
        unsigned ftp = qgtest::free_port();
        // Ten passive ports starting between 20000 and 24999: an SSH port of 43210 gives 23210 to
        // 23219.
        unsigned passive = 20000 + ssh % 5000;
        configure("bind_address=127.0.0.1\nssh_port=" + std::to_string(ssh) + "\nftp_port=" + std::to_string(ftp) +
                  "\npasv_min=" + std::to_string(passive) + "\npasv_max=" + std::to_string(passive + 9) + "\n");
    } else {
        // The private network is the test's alone: the defaults serve.
        configure("");
        // Both connected and updates get the connected kind; they differ only in the host entries
        // passed along, which are empty for all but updates.
        network_ = std::make_unique<qgtest::PrivateNetwork>(
            network == Network::offline    ? qgtest::PrivateNetwork::Kind::offline
            : network == Network::loopback ? qgtest::PrivateNetwork::Kind::loopback
                                           : qgtest::PrivateNetwork::Kind::connected,
            network == Network::updates ? qgtest::update_hosts(qgtest::PrivateNetwork::kAddress) : "");
    }
}

ReaderApp::~ReaderApp()
{
    // Members are destroyed after this body, so the reader and its root still exist while the
    // controller stops.
    quillgate({"background-stop", "all"});
    // The socket's disappearance counts as the controller's end. The failure is not fatal, so the
    // wait below still happens.
    EXPECT_TRUE(qgtest::eventually([] { return !qgtest::exists(socket_path()); }))
        << "the controller outlived its test";
    // The exit-time library refresh writes into the reader until it ends.
    std::string exit_log = root().path("library-exit-scan.log");
    // A missing log means there is nothing to wait for. The result is ignored: a refresh that
    // never reports its end does not fail the test.
    qgtest::eventually([&] {
        return !qgtest::exists(exit_log) ||
               qgtest::read_file(exit_log).find("Exit library refresh finished") != std::string::npos;
    });
}

void ReaderApp::configure(const std::string& lines) { root().write("quillgate.conf", lines); }

qgtest::Child& ReaderApp::start(const std::string& script, qgtest::RunOptions options)
{
    // The earlier child goes before the run it was started with is replaced, and the new run must
    // exist before the child that takes its options. The returned reference therefore holds only
    // until the next start().
    child_.reset();
    run_ = std::make_unique<qgtest::ScriptedRun>();
    child_ = std::make_unique<qgtest::Child>(inside({std::string(kRoot) + "/bin/quillgate.app"}),
                                             run_->options(script, options));
    return *child_;
}

qgtest::RunResult ReaderApp::run(const std::string& script, qgtest::RunOptions options)
{
    return start(script, options).wait(std::chrono::seconds(120));
}

std::vector<std::string> ReaderApp::inside(const std::vector<std::string>& argv) const
{
    // The reader's command is wrapped first and the network's goes around it, so the emulated
    // reader itself starts inside the network.
    return in_network(reader_.command(argv));
}

std::vector<std::string> ReaderApp::in_network(const std::vector<std::string>& argv) const
{
    // With Network::host there is no private network, and argv runs unchanged.
    return network_ ? network_->command(argv) : argv;
}

std::vector<std::string> ReaderApp::in_network_as_root(const std::vector<std::string>& argv) const
{
    return network_ ? network_->command_as_root(argv) : argv;
}

qgtest::RunResult ReaderApp::quillgate(const std::vector<std::string>& words) const
{
    std::vector<std::string> argv = {std::string(kRoot) + "/bin/quillgate", "--root", kRoot};
    argv.insert(argv.end(), words.begin(), words.end());
    // Unlike inside(), this enters the reader but not the private network.
    return qgtest::run(reader_.command(argv));
}

std::string ReaderApp::fingerprint_text() const
{
    std::string printed = quillgate({"fingerprint"}).out;
    auto at = printed.find("SHA256:");
    if (at == std::string::npos)
        return "";
    // Takes the text from "SHA256:" to the end of its line, or to the end of the output if no
    // newline follows.
    return "Device fingerprint\n" + printed.substr(at, printed.find('\n', at) - at);
}

std::string ReaderApp::session_dir() const
{
    std::string status = quillgate({"background-status"}).out;
    std::size_t at = status.find("runtime=");
    if (at == std::string::npos)
        return "";
    // Skips the eight characters of "runtime=", so "runtime=/tmp/a" yields "/tmp/a".
    at += 8;
    return status.substr(at, status.find('\n', at) - at);
}

std::vector<std::string> ReaderApp::ssh(const std::string& known_hosts, const std::vector<std::string>& options) const
{
    // ssh keeps the first value it gets for an option, so these settings win over the same ones in
    // options. An unknown host key is recorded, but a changed one is refused.
    std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + known_hosts, "-o",
                                     "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-T", "-p", "2222", qgtest::current_account() + "@10.213.0.1", "/bin/sh -i"});
    return in_network(argv);
}

void expect_started_ssh_card(const ReaderApp& app, const qgtest::DisplayList& frame)
{
    EXPECT_TRUE(shows(frame, "Daemon started."));
    EXPECT_TRUE(shows(frame, "ssh -T -p 2222 " + qgtest::current_account() + "@10.213.0.1 '/bin/sh -i'"));
    EXPECT_TRUE(shows(frame, "Public keys: 1 entry"));
    std::string fingerprint = app.fingerprint_text();
    // An empty fingerprint ends the check here, since there would be no text to look for.
    ASSERT_NE(fingerprint, "");
    EXPECT_TRUE(shows(frame, fingerprint));
}

std::string read_code(const std::string& png)
{
    // All code types are switched off before QR is enabled, so no other barcode can add a line to
    // the output.
    auto r = qgtest::run({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png});
    EXPECT_EQ(r.status, 0) << png << ": " << r.err;
    if (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

Pixels control_pixels(qg::ControlId id) { return pixels_of(qg::control_rect(id)); }

std::string tap(qg::ControlId id, Screen screen)
{
    const qg::AppState s = screen_of(screen);
    qg::Box slot = qg::toolbar_slot(s, id);
    qg::Box px = qg::to_pixels(qg::control_rect(id), {s.screen_width, s.caption_height, s.screen_height});
    // Toolbar slots are already in pixels; a control without one has zero width here and uses its
    // card rectangle. A slot at x 100 that is 61 wide is tapped at 130.
    Pixels p = slot.w > 0 ? Pixels{slot.x, slot.y, slot.w, slot.h} : Pixels{px.x, px.y, px.w, px.h};
    return "tap " + std::to_string(p.x + p.w / 2) + " " + std::to_string(p.y + p.h / 2) + "\n";
}

qgtest::DisplayList frame_at(const qgtest::DisplayList& list, const std::string& command)
{
    // The driver record itself is left out, so the frame holds only what was drawn before the
    // command. Give the command without its newline; a distinct one such as "wait 1" can serve as
    // a marker.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].kind == "driver" && !list[i].fields.empty() && list[i].fields[0] == command)
            return qgtest::visible_frame(qgtest::DisplayList(list.begin(), list.begin() + static_cast<long>(i)));
    ADD_FAILURE() << "the script never reached " << command;
    return {};
}

std::vector<std::string> texts(const qgtest::DisplayList& frame)
{
    std::vector<std::string> found;
    for (const auto& r : frame)
        if ((r.kind == "text" || r.kind == "caption") && !r.fields.empty())
            found.push_back(r.fields.back());
    return found;
}

bool shows(const qgtest::DisplayList& frame, const std::string& text)
{
    // The whole string must match, including inner newlines; part of a drawn text is not enough.
    for (const std::string& shown : texts(frame))
        if (shown == text)
            return true;
    return false;
}

// The result points into frame, which must outlive it.
const qgtest::DisplayRecord* control_frame(const qgtest::DisplayList& frame, qg::ControlId id)
{
    Pixels p = control_pixels(id);
    for (const auto& r : frame)
        if ((r.kind == "rect" || r.kind == "fill") && at(r, p))
            return &r;
    return nullptr;
}

std::string frame_colour(const qgtest::DisplayList& frame, qg::ControlId id)
{
    const qgtest::DisplayRecord* drawn = control_frame(frame, id);
    return drawn != nullptr ? drawn->fields.back() : "";
}

std::string label_colour(const qgtest::DisplayList& frame, qg::ControlId id)
{
    qg::Box box = qg::control_rect(id);
    // The label's box is inset in layout units before scaling: a 100 by 60 control at 0,0 has its
    // label at 12,12, sized 76 by 44. The match is exact, so a change to the drawn inset must be
    // repeated here.
    Pixels p = pixels_of({box.x + 12, box.y + 12, box.w - 24, box.h - 16});
    for (const auto& r : frame)
        if (r.kind == "text" && at(r, p))
            return r.field(4);
    return "";
}

}  // namespace apptest
