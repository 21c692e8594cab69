// Why a login was refused, where the owner looks: on the running service's
// card, under its connection line, with what mends it on the reader, and in
// the diagnostics file.
#include "app_support.hpp"

#include "support/install_root.hpp"
#include "support/login_record.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

// Puts a backslash before each character that is special in a regular expression, so that text
// matches only itself inside a larger pattern. In the replacement, $& stands for the matched
// character: a+b becomes a\+b. Unescaped, a + in a key fingerprint would mean repetition and the
// match would fail.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.+*?^$()\[\]{}|\\/])"), R"(\$&)");
}

TEST(RefusedLogin, TheSshCardShowsItsReasonAndFixAndTheDiagnosticsListIt)
{
    ReaderApp app(apptest::Network::connected);
    qgtest::TempDir client;
    // Two valid key pairs, of which only id is authorized below: other is refused for not being
    // listed, not for being malformed.
    for (const char* name : {"id", "other"})
        ASSERT_EQ(qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client.path(name)}).status, 0);
    app.root().write("state/authorized_keys", qgtest::read_file(client.path("id.pub")));
    const std::string offered = qgtest::key_fingerprint(client.path("other.pub"));
    // With an empty fingerprint the patterns below would no longer prove that the offered key is
    // named.
    ASSERT_NE(offered, "");

    qgtest::Child& running = app.start(apptest::tap(ControlId::start) + "wait-text 20000 RUNNING\n" +
                                       "wait-text 30000 Refused \n" + apptest::tap(ControlId::save_diagnostics) +
                                       "wait-text 5000 Saved diagnostics.txt in the app folder.\n");
    // The login has to wait for the server. An application that exits early ends the wait too; its
    // status is checked further down.
    ASSERT_TRUE(qgtest::eventually(
        [&] { return apptest::shows(apptest::last_frame(app.display_list()), "RUNNING") || running.exited(); },
        std::chrono::seconds(30)))
        << running.err();
    // BatchMode keeps ssh from prompting and IdentitiesOnly keeps an agent's keys out, so other is
    // the key refused. OpenSSH exits with 255 when it cannot log in.
    auto refused = qgtest::run(app.ssh(client.path("known"), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i",
                                                              client.path("other")}));
    EXPECT_EQ(refused.status, 255) << refused.err;
    auto ended = running.wait(std::chrono::seconds(60));
    EXPECT_EQ(ended.status, 0) << ended.err;

    const std::regex line("Refused [0-9]{2}:[0-9]{2} from 10\\.213\\.0\\.1: key not authorized\\. Add its public key "
                          "to state/authorized_keys: " + literal(offered));
    auto frame = apptest::frame_at(app.display_list(), "wait-text 5000 Saved diagnostics.txt in the app folder.");
    std::vector<std::string> shown = apptest::texts(frame);
    // The whole text has to match, and exactly once: one failed login gives one line.
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [&](const std::string& t) { return std::regex_match(t, line); }),
              1)
        << testing::PrintToString(shown);

    std::string diagnostics = app.root().read("diagnostics.txt");
    EXPECT_TRUE(std::regex_search(
        diagnostics, std::regex("\nSSH refused: [0-9-]{10} [0-9:]{8} from 10\\.213\\.0\\.1, user \"" +
                                qgtest::current_account() + "\", publickey: key not authorized; key " +
                                literal(offered) + "\n")))
        << diagnostics;
}

}  // namespace
