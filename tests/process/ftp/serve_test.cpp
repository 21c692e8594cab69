// The whole road: quillgate serve ftp in an install root that holds our
// built FTP server, and curl as the client.
#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"
#include "support/temp_dir.hpp"

#include "credentials/verifier.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "correct-horse-battery";

// Each test starts from its own install root: it writes settings and files there first, then calls
// serve(), talks to the server with curl() and ends with expect_clean_stop(). Configuration has to
// be in place before serve(), since the child is started with that root and checks its FTP
// settings during startup.
class ServeRealFtp : public testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp at once, so nothing is installed, and gtest then skips the test
        // body as well.
        if (::geteuid() == 0)
            GTEST_SKIP() << "runs as an ordinary account";
        root.install("vsftpd");
    }

    std::string url(const std::string& path) const
    {
        return "ftp://127.0.0.1:" + std::to_string(root.ftp_port) + "/" + path;
    }

    qgtest::RunResult curl(std::vector<std::string> words) const
    {
        // -sS drops the progress meter but keeps error messages for the failure output. --max-time
        // ends a stuck transfer after 20 seconds with a non-zero status instead of hanging the
        // test.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
        argv.insert(argv.end(), words.begin(), words.end());
        return qgtest::run(argv);
    }

    // Serves until the returned child is signalled.
    std::unique_ptr<qgtest::Child> serve() const
    {
        auto child = std::make_unique<qgtest::Child>(
            std::vector<std::string>{root.path("bin/quillgate"), "--root", root.path(), "serve", "ftp"});
        // Waiting for either outcome lets a server that refuses to start end the wait early. The
        // expectation passes in that case too, so each caller must look at exited() or wait()
        // itself.
        EXPECT_TRUE(qgtest::eventually([&] { return child->out().find("listening") != std::string::npos || child->exited(); }));
        return child;
    }

    void expect_clean_stop(qgtest::Child& child) const
    {
        child.signal(SIGTERM);
        // Exit status 0 covers only quillgate itself. The process search that follows catches a
        // vsftpd that outlives it, found by the path of the binary in this root.
        EXPECT_EQ(child.wait(5s).status, 0);
        EXPECT_EQ(qgtest::processes_mentioning(root.path("bin/vsftpd")), std::vector<pid_t>{});
    }

    qgtest::ServiceRoot root;
};

TEST_F(ServeRealFtp, PasswordLoginMovesBooksBothWays)
{
    qg::Settings settings{};
    // The password has to be stored in the state directory of the root that is served, or the
    // login below has nothing to match. snprintf keeps the copy within the fixed-size buffer and
    // always terminates it.
    std::snprintf(settings.state_dir, sizeof settings.state_dir, "%s", root.path("state").c_str());
    ASSERT_EQ(qg::set_password(settings, "ftp", kPassword.c_str()), 0);
    root.write("ftp/on-reader.txt", "already here\n", 0644);
    root.write("book.epub", "a new book", 0644);
    auto child = serve();
    ASSERT_FALSE(child->exited()) << child->err();

    std::string user = qgtest::current_account() + ":" + kPassword;
    auto up = curl({"-u", user, "-T", root.path("book.epub"), url("book.epub")});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(root.read("ftp/book.epub"), "a new book");
    auto down = curl({"-u", user, url("on-reader.txt")});
    EXPECT_EQ(down.out, "already here\n") << down.err;
    auto wrong = curl({"-u", qgtest::current_account() + ":not-the-password", url("on-reader.txt")});
    EXPECT_EQ(wrong.status, 67);  // login denied
    expect_clean_stop(*child);
}

TEST_F(ServeRealFtp, AnonymousGuestsWriteTheFtpRootOnly)
{
    // The guests' directory is outside the install root. With mode 0700 only its owner, the
    // account running the test, can enter it, so the transfers work only if the server acts with
    // that account's rights.
    qgtest::TempDir books;
    ::chmod(books.path().c_str(), 0700);
    root.configure("ftp_auth=anonymous\nftp_root=" + books.path());
    auto child = serve();
    ASSERT_FALSE(child->exited()) << child->err();

    qgtest::write_file(books.path("shelf/novel.txt"), "chapter\n", 0644);
    // Without -u, curl logs in to FTP as anonymous.
    auto list = curl({url("shelf/")});
    // The leading space ties the match to the start of the file name, so a longer name that merely
    // ends in novel.txt does not count.
    EXPECT_NE(list.out.find(" novel.txt"), std::string::npos) << list.err;
    auto up = curl({"-T", root.path("quillgate.conf"), url("shelf/uploaded.conf")});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(qgtest::read_file(books.path("shelf/uploaded.conf")), root.read("quillgate.conf"));
    // --path-as-is stops curl from resolving the ../ steps itself, so the server gets to see them.
    // substr(1) drops the leading slash of the absolute path because the last ../ already ends in
    // one.
    auto escape = curl({"--path-as-is", url("../../../../../../../../" + root.path("state/authorized_keys").substr(1))});
    EXPECT_NE(escape.status, 0);
    EXPECT_EQ(escape.out, "");
    expect_clean_stop(*child);
}

// Anonymous guests may write everywhere in the FTP root; the installation
// (programs, SSH keys) must never be part of what they reach.
TEST_F(ServeRealFtp, AnonymousRootInsideTheInstallationIsRefused)
{
    root.configure("ftp_auth=anonymous");  // ftp_root is ROOT/ftp
    // No listening server is expected here: serve() returns because the child has exited, and
    // wait() then collects its status.
    auto child = serve();
    auto result = child->wait(5s);
    EXPECT_EQ(result.status, 1);
    const std::string report = "quillgate: ftp exited during startup; inspect ";
    std::size_t at = result.err.find(report);
    ASSERT_NE(at, std::string::npos) << result.err;
    at += report.size();
    // The log's path is the rest of the line after the report text: "...; inspect /a/b.log\n"
    // yields "/a/b.log". Without a newline, substr would take everything to the end.
    std::string log = result.err.substr(at, result.err.find('\n', at) - at);
    // A position of 0 means that the refusal is the very first thing in the log, not just
    // somewhere in it.
    EXPECT_EQ(qgtest::read_file(log).find("quillgate: refusing anonymous FTP: anon_root " + root.path("ftp") +
                                          " lies inside the installation " + root.path() + "\n"),
              0u)
        << qgtest::read_file(log);
}

TEST_F(ServeRealFtp, AnonymousRootAroundTheInstallationHidesIt)
{
    // Serving the parent directory makes the installation a direct child of the FTP root, so its
    // bare name is what a listing would show.
    std::string parent = fs::path(root.path()).parent_path().string();
    std::string name = fs::path(root.path()).filename().string();
    root.configure("ftp_auth=anonymous\nftp_root=" + parent);
    auto child = serve();
    ASSERT_FALSE(child->exited()) << child->err();
    auto list = curl({"-l", url("")});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.find(name), std::string::npos);
    // Being left out of the listing is not enough: a guest who knows the name must also fail to
    // read below it, and the upload that follows must fail to replace a program.
    auto keys = curl({url(name + "/state/authorized_keys")});
    EXPECT_NE(keys.status, 0);
    EXPECT_EQ(keys.out, "");
    auto plant = curl({"-T", root.path("quillgate.conf"), url(name + "/bin/quillgate")});
    EXPECT_NE(plant.status, 0);
    // Had the upload gone through, the program would now have the contents of quillgate.conf.
    EXPECT_NE(root.read("bin/quillgate"), root.read("quillgate.conf"));
    expect_clean_stop(*child);
}

}  // namespace
