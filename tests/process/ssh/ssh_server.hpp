#pragma once

// A built dropbear started the way the SSH service starts it, in a private
// folder with its own host key, authorized key pair and password verifier,
// and the OpenSSH client commands that talk to it.
#include "support/install_root.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"

#include "credentials/verifier.hpp"
#include "foundation/unique_fd.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace sshtest {

inline const std::string kPassword = "correct horse battery staple";

struct ServerFlags {
    bool passwords = true;       // false adds -s
    std::string idle = "900";    // -I
    std::string preload = {};    // a library preloaded into the server
};

class SshServer {
public:
    explicit SshServer(ServerFlags flags = {}) : port_(qgtest::free_port()), user_(qgtest::current_account())
    {
        auto key = qgtest::run({qgtest::program_path("dropbearkey"), "-t", "ed25519", "-f", path("host_ed25519")});
        EXPECT_EQ(key.status, 0) << key.err;
        auto pair = qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path("id")});
        EXPECT_EQ(pair.status, 0) << pair.err;
        qgtest::write_file(path("authorized_keys"), qgtest::read_file(path("id.pub")));

        qg::Settings settings{};
        std::strcpy(settings.state_dir, dir_.path().c_str());
        EXPECT_EQ(qg::set_password(settings, "ssh", kPassword.c_str()), 0);
        type_password(kPassword);
        qgtest::write_file(path("askpass"),
                           "#!/bin/sh\necho x >> '" + path("asked") + "'\ncat '" + path("typed") + "'\n", 0700);

        std::vector<std::string> argv = {qgtest::program_path("dropbear"),
                                         "-F", "-E", "-p", "127.0.0.1:" + std::to_string(port_),
                                         "-r", path("host_ed25519"), "-D", dir_.path(), "-P", path("dropbear.pid"),
                                         "-T", "3", "-I", flags.idle, "-j", "-k"};
        if (!flags.passwords)
            argv.push_back("-s");
        qgtest::RunOptions options;
        options.env["QUILLGATE_PASSWORD_FILE"] = path("password.hash");
        options.env["QUILLGATE_LOGIN_RECORD"] = path("ssh-logins");
        if (!flags.preload.empty()) {
            options.env["LD_PRELOAD"] = flags.preload;
            // A sanitized server wants its runtime loaded first.
            const char* asan = ::getenv("ASAN_OPTIONS");
            options.env["ASAN_OPTIONS"] = std::string(asan == nullptr ? "" : asan) + ":verify_asan_link_order=0";
        }
        server_ = std::make_unique<qgtest::Child>(argv, options);
        bool up = qgtest::eventually([&] { return server_->exited() || qgtest::port_open(port_); });
        EXPECT_TRUE(up && !server_->exited()) << server_->err();
    }

    ~SshServer()
    {
        if (!server_->exited()) {
            server_->signal(SIGTERM);
            server_->wait(std::chrono::seconds(10));
        }
    }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    std::string path(const std::string& name) const { return dir_.path(name); }
    unsigned port() const { return port_; }
    const std::string& user() const { return user_; }
    qgtest::Child& process() { return *server_; }
    std::string log() const { return server_->err(); }
    void type_password(const std::string& text) const { qgtest::write_file(path("typed"), text); }
    int password_prompts() const
    {
        std::string asked = qgtest::read_file(path("asked"));
        return static_cast<int>(std::count(asked.begin(), asked.end(), '\n'));
    }

    // Options every client command shares: no user configuration, a
    // private known_hosts file.
    std::vector<std::string> common() const
    {
        // The known_hosts file starts out empty, so accept-new is needed to take the host key
        // without a question.
        return {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + path("known_hosts"), "-o",
                "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20"};
    }
    std::vector<std::string> with_key() const
    {
        // BatchMode makes a refused key fail instead of asking, and IdentitiesOnly keeps an
        // agent's keys from using up login attempts.
        return {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no",
                "-i", path("id")};
    }
    std::vector<std::string> with_password() const
    {
        // More prompts than the three tries the server allows with -T 3, so the limit a test meets
        // is the server's.
        return {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o",
                "NumberOfPasswordPrompts=5"};
    }
    qgtest::RunOptions password_env(std::string input = {}) const
    {
        qgtest::RunOptions options;
        options.env["SSH_ASKPASS"] = path("askpass");
        // Without force, ssh could ask on a terminal and never run the script.
        options.env["SSH_ASKPASS_REQUIRE"] = "force";
        options.input = std::move(input);
        return options;
    }

    // ssh [options] -p PORT USER@127.0.0.1 words..., from the source
    // address when one is given
    std::vector<std::string> ssh(const std::vector<std::string>& options, const std::vector<std::string>& words,
                                 const std::string& user = {}, const std::string& source = {}) const
    {
        std::vector<std::string> argv = {"ssh"};
        // ssh keeps the first value it gets for an option, so common() wins over the options a
        // test passes.
        append(argv, common());
        append(argv, options);
        if (!source.empty())
            append(argv, {"-b", source});
        append(argv, {"-p", std::to_string(port_), (user.empty() ? user_ : user) + "@127.0.0.1"});
        append(argv, words);
        return argv;
    }
    std::vector<std::string> ssh_key(const std::vector<std::string>& words, std::vector<std::string> extra = {}) const
    {
        append(extra, with_key());
        return ssh(extra, words);
    }
    // sftp or scp with a key: PROGRAM [options] -P PORT words...
    std::vector<std::string> copier(const std::string& program, const std::vector<std::string>& words,
                                    const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> argv = {program};
        append(argv, common());
        append(argv, with_key());
        append(argv, extra);
        // sftp and scp take the port as a capital -P; their small -p preserves file times and
        // modes.
        append(argv, {"-P", std::to_string(port_)});
        append(argv, words);
        return argv;
    }
    std::string remote(const std::string& remote_path) const { return user_ + "@127.0.0.1:" + remote_path; }

    static void append(std::vector<std::string>& to, const std::vector<std::string>& from)
    {
        to.insert(to.end(), from.begin(), from.end());
    }

private:
    // Declared before server_ and so destroyed after it: the folder outlasts the process object
    // that uses it.
    qgtest::TempDir dir_;
    unsigned port_;
    std::string user_;
    std::unique_ptr<qgtest::Child> server_;
};

// Process ids whose command line contains text.
std::vector<int> processes_with(const std::string& text);

// A TCP connection from source (any 127.x.x.x reaches the loopback
// listener) to the server: 0 when it is made. The port is taken at
// connect, where one still waiting out its close towards another address
// can be used again, so that floods do not run out of ports.
int open_from(const std::string& source, unsigned port, qg::UniqueFd& fd);

// A connection from source to the server, left idle.
qg::UniqueFd connect_from(const std::string& source, unsigned port);

}  // namespace sshtest
