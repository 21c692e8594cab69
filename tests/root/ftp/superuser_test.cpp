// The FTP server started by the superuser, with the configuration shape
// generated then: every session chrooted, running as the unprivileged
// FTP account under a seccomp filter.
#include "support/ftp_server.hpp"
#include "support/install_root.hpp"
#include "support/quillgate.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qgtest::FtpClient;
using qgtest::FtpOptions;
using qgtest::FtpServer;
using qgtest::kFtpPassword;
using qgtest::read_file;
using qgtest::write_file;

namespace {

std::vector<pid_t> children(pid_t pid)
{
    std::istringstream list(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> out;
    for (long child; list >> child;)
        out.push_back(static_cast<pid_t>(child));
    return out;
}

std::string status_field(pid_t pid, const std::string& field)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return line.substr(field.size() + 2);
    return "";
}

std::string root_of(pid_t pid)
{
    std::error_code ignored;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/root", ignored).string();
}

uid_t owner(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class Superuser : public testing::Test {
protected:
    void start(bool anonymous)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the superuser";
        account = qgtest::unprivileged_account();
        ASSERT_NE(account, nullptr);
        uid = account->pw_uid;
        FtpOptions options;
        options.anonymous = anonymous;
        options.superuser = true;
        options.ftp_user = account->pw_name;
        server = std::make_unique<FtpServer>(options);
        write_file(server->root("book.txt"), "a book\n", 0644);
        write_file(server->root("system/share/quillgate/state/authorized_keys"), "ssh-ed25519 AAAA key\n", 0644);
        fs::create_symlink("/etc", server->root("etc-link"));
        // The FTP root belongs to the FTP account, as on the reader.
        for (const auto& entry : fs::recursive_directory_iterator(server->root()))
            ::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid);
        ::lchown(server->root().c_str(), account->pw_uid, account->pw_gid);
        if (!anonymous)
            server->set_password(kFtpPassword);
        ASSERT_TRUE(server->start()) << server->log();
    }

    // The session's processes: the privileged one that only checks logins,
    // and the one that talks to the client.
    void expect_confined(pid_t pid, const std::string& jail)
    {
        std::string ids = std::to_string(uid);
        EXPECT_EQ(status_field(pid, "Uid"), ids + "\t" + ids + "\t" + ids + "\t" + ids);
        EXPECT_EQ(status_field(pid, "Seccomp"), "2");
        EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
        EXPECT_EQ(root_of(pid), jail);
    }

    void expect_clean_stop()
    {
        EXPECT_EQ(server->stop(), 0);
        EXPECT_EQ(qgtest::processes_mentioning(server->session("vsftpd.conf")), std::vector<pid_t>{});
    }

    struct passwd* account = nullptr;
    uid_t uid = 0;
    std::unique_ptr<FtpServer> server;
};

TEST_F(Superuser, AnonymousSessionsAreChrootedUnprivilegedAndFiltered)
{
    start(true);
    FtpClient client(server->port());
    EXPECT_EQ(client.reply(), "220 Quillgate FTP server ready.\r\n");
    // Before the login the client talks to a process locked into the empty
    // folder as the unprivileged account.
    ASSERT_EQ(children(server->pid()).size(), 1u);
    pid_t monitor = children(server->pid())[0];
    ASSERT_EQ(children(monitor).size(), 1u);
    expect_confined(children(monitor)[0], server->session("empty"));
    EXPECT_EQ(status_field(monitor, "Uid"), "0\t0\t0\t0");

    EXPECT_EQ(client.command("USER anonymous"), "230 Login successful.\r\n");
    ASSERT_TRUE(qgtest::eventually([&] { return children(monitor).size() == 1 && root_of(children(monitor)[0]) == server->root(); }));
    expect_confined(children(monitor)[0], server->root());

    EXPECT_EQ(client.command("CWD etc-link"), "550 Failed to change directory.\r\n");
    EXPECT_EQ(client.command("SIZE ../../etc/passwd"), "550 Could not get file size.\r\n");
    EXPECT_EQ(client.command("SIZE system/share/quillgate/state/authorized_keys"), "550 Could not get file size.\r\n");
    EXPECT_EQ(client.command("SIZE book.txt"), "213 7\r\n");
    int data = client.open_data(client.command("PASV"));
    EXPECT_EQ(client.command("STOR shelf.txt"), "150 Ok to send data.\r\n");
    ASSERT_EQ(::write(data, "uploaded\n", 9), 9);
    ::close(data);
    EXPECT_EQ(client.reply(), "226 Transfer complete.\r\n");
    EXPECT_EQ(read_file(server->root("shelf.txt")), "uploaded\n");
    EXPECT_EQ(owner(server->root("shelf.txt")), uid);

    auto curl = qgtest::run({"curl", "-sS", "--max-time", "20", server->url("book.txt")});
    EXPECT_EQ(curl.out, "a book\n") << curl.err;
    expect_clean_stop();
}

TEST_F(Superuser, PasswordSessionsRunAsTheFtpAccountInsideTheFtpRoot)
{
    start(false);
    {
        FtpClient wrong(server->port());
        wrong.reply();
        wrong.command(std::string("USER ") + account->pw_name);
        EXPECT_EQ(wrong.command("PASS not-the-password"), "530 Login incorrect.\r\n");
    }
    ASSERT_TRUE(server->wait_sessions(0));

    FtpClient client(server->port());
    client.reply();
    EXPECT_EQ(client.command(std::string("USER ") + account->pw_name), "331 Please specify the password.\r\n");
    EXPECT_EQ(client.command("PASS " + kFtpPassword), "230 Login successful.\r\n");
    EXPECT_EQ(client.command("PWD"), "257 \"/\" is the current directory\r\n");
    EXPECT_EQ(client.command("MKD inbox"), "257 \"/inbox\" created\r\n");
    EXPECT_EQ(owner(server->root("inbox")), uid);

    std::string user = std::string(account->pw_name) + ":" + kFtpPassword;
    write_file(server->base() + "/local.epub", std::string(1 << 20, 'e'));
    auto upload = qgtest::run({"curl", "-sS", "--max-time", "20", "-u", user, "-T", server->base() + "/local.epub",
                               server->url("inbox/book.epub")});
    EXPECT_EQ(upload.status, 0) << upload.err << server->log();
    EXPECT_TRUE(read_file(server->root("inbox/book.epub")) == std::string(1 << 20, 'e'));
    EXPECT_EQ(owner(server->root("inbox/book.epub")), uid);
    EXPECT_EQ(client.command("CWD /etc"), "550 Failed to change directory.\r\n");
    expect_clean_stop();
}

}  // namespace
