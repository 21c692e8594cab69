#pragma once

// The reader application as it runs on a reader: installed with the real
// controller and servers in an emulated reader, driven by scripts, and
// asked about what it drew.

#include "support/display_list.hpp"
#include "support/emulated_reader.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/scripted_run.hpp"

#include "state.hpp"

#include <memory>
#include <string>
#include <vector>

namespace apptest {

// Where the package lives inside the reader.
inline constexpr const char* kRoot = "/mnt/ext1/system/share/quillgate";
inline const std::string kState = std::string(kRoot) + "/state";

enum class Network {
    host,       // the machine's own interfaces: the application finds an address, nothing is started
    connected,  // a private network with one address that clients reach the servers on
    offline,    // a private network with nothing up
    loopback,   // a private network with only loopback up, as on a desktop without a network
    updates,    // connected, and the update server's host name is the reader's own address there
};

class ReaderApp {
public:
    explicit ReaderApp(Network network = Network::host);
    ReaderApp(const ReaderApp&) = delete;
    ReaderApp& operator=(const ReaderApp&) = delete;
    // Stops whatever the application started through the controller.
    ~ReaderApp();

    qgtest::EmulatedReader& reader() { return reader_; }
    qgtest::InstallRoot& root() { return reader_.root(); }
    // Settings lines written to quillgate.conf (replacing it).
    void configure(const std::string& lines);

    // One run of quillgate.app with the script, to its end; the emulator's
    // settings and QG_SCANNER and the like come in options.
    qgtest::RunResult run(const std::string& script, qgtest::RunOptions options = {});
    // The same run, left running; display_list() grows while it runs.
    qgtest::Child& start(const std::string& script, qgtest::RunOptions options = {});
    qgtest::DisplayList display_list() const { return run_->display_list(); }
    std::string file(const std::string& name) const { return run_->file(name); }

    // argv run in the application's network and reader.
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;
    // argv run in the application's network only (clients).
    std::vector<std::string> in_network(const std::vector<std::string>& argv) const;
    // The same as the network's root, who may cut its connections.
    std::vector<std::string> in_network_as_root(const std::vector<std::string>& argv) const;
    // quillgate of the package with the given words, inside the reader.
    qgtest::RunResult quillgate(const std::vector<std::string>& words) const;
    // "Device fingerprint\nSHA256:..." as the card shows it for the host
    // key that "quillgate fingerprint" reads; empty when there is none.
    std::string fingerprint_text() const;
    // The folder of the session the controller runs, as background-status
    // names it; empty when none runs.
    std::string session_dir() const;
    // OpenSSH's ssh in the application's network, without any user
    // configuration, remembering host keys in known_hosts:
    // ssh OPTIONS -T -p 2222 USER@10.213.0.1 '/bin/sh -i'.
    std::vector<std::string> ssh(const std::string& known_hosts, const std::vector<std::string>& options) const;

private:
    qgtest::EmulatedReader reader_;
    std::unique_ptr<qgtest::PrivateNetwork> network_;
    std::unique_ptr<qgtest::ScriptedRun> run_;
    std::unique_ptr<qgtest::Child> child_;
};

// The SSH card of a server the application started, with one public key,
// in a connected network: what it says, the line that logs in and the
// fingerprint that "quillgate fingerprint" prints.
void expect_started_ssh_card(const ReaderApp& app, const qgtest::DisplayList& frame);

// The one QR code zbarimg finds in a screenshot, as a phone's camera reads
// it.
std::string read_code(const std::string& png);

// The emulator's readers the tests draw on: the default one and the one
// with the largest screen.
enum class Screen { verse_pro, inkpad4 };

// "tap X Y" at the middle of a control on a reader's screen.
std::string tap(qg::ControlId id, Screen screen = Screen::verse_pro);
// The pixel rectangle of a card control on that screen.
struct Pixels {
    int x;
    int y;
    int w;
    int h;
};
Pixels control_pixels(qg::ControlId id);

// The frame the user saw when the script reached the driver command
// (the first one that equals it): the last full redraw before it.
qgtest::DisplayList frame_at(const qgtest::DisplayList& list, const std::string& command);
// The frame at the end of the run.
inline qgtest::DisplayList last_frame(const qgtest::DisplayList& list) { return qgtest::visible_frame(list); }
// Every text drawn in a frame, in order.
std::vector<std::string> texts(const qgtest::DisplayList& frame);
bool shows(const qgtest::DisplayList& frame, const std::string& text);
// The "rect" or "fill" record drawn exactly over a control, or null.
const qgtest::DisplayRecord* control_frame(const qgtest::DisplayList& frame, qg::ControlId id);
// Its colour; empty when the control was not drawn.
std::string frame_colour(const qgtest::DisplayList& frame, qg::ControlId id);
// The colour of the label drawn in a control.
std::string label_colour(const qgtest::DisplayList& frame, qg::ControlId id);

}  // namespace apptest
