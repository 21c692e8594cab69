#pragma once

#include "support/process.hpp"
#include "support/service_root.hpp"  // processes_mentioning

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qgtest {

// The FTP password that tests give the server and log in with.
inline const std::string kFtpPassword = "correct-horse-battery";

// Our FTP server (build/bin/vsftpd) run directly, with a configuration in
// exactly the shape the FTP service generates. Layout under a scratch
// folder:
//   root/                         the FTP root
//   root/system/share/quillgate/  an install tree; bin/vsftpd runs from it
//   session/                      vsftpd.conf, ftp-users, empty/, verifier
struct FtpOptions {
    bool anonymous = true;
    bool superuser = false;        // the shape generated for the superuser
    std::string ftp_user;          // default: the current account
    unsigned idle_seconds = 300;
    std::string root_dir;          // where the FTP root lies; default: root/ in the scratch folder
    std::string anon_root;         // anon_root to configure; default: the FTP root
};

class FtpServer {
public:
    explicit FtpServer(const FtpOptions& options = {});
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Stores the FTP password verifier (qg::set_password) and starts.
    void set_password(const std::string& password);
    // Starts the server and waits for its port; false when it exited.
    bool start();
    // Waits until the server has exactly count children (one per session),
    // counting those that ended but were not reaped yet.
    bool wait_sessions(std::size_t count) const;
    // SIGTERM, then the exit status (128 + signal when killed).
    int stop();

    const std::string& base() const { return base_; }
    std::string root(const std::string& relative = "") const;
    std::string session(const std::string& relative = "") const;
    std::string config_text() const;
    std::string program() const;
    unsigned port() const { return port_; }
    unsigned pasv_min() const { return pasv_min_; }
    unsigned pasv_max() const { return pasv_max_; }
    std::string url(const std::string& path = "") const;  // ftp://127.0.0.1:PORT/path
    std::string log() const;
    pid_t pid() const;
    const FtpOptions& options() const { return options_; }

private:
    FtpOptions options_;
    std::string base_;
    unsigned port_ = 0;
    unsigned pasv_min_ = 0;
    unsigned pasv_max_ = 0;
    std::unique_ptr<Child> child_;
};

// A raw control connection for protocol-level checks.
class FtpClient {
public:
    explicit FtpClient(unsigned port, const char* source_address = "127.0.0.1");
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The next complete reply (all lines of a multi-line one); empty when
    // the connection closed or nothing came within the timeout.
    std::string reply(int timeout_ms = 10000);
    std::string command(const std::string& line, int timeout_ms = 10000);
    void send_line(const std::string& line);
    void send_raw(const std::string& bytes);  // as they are, no line end added
    // After "PASV": connects a data socket to the announced port.
    int open_data(const std::string& pasv_reply, const char* source_address = "127.0.0.1");
    bool closed_by_server(int timeout_ms = 5000);

private:
    int fd_ = -1;
    std::string buffer_;
};

// Reads a data connection to its end.
std::string read_all(int fd);

}  // namespace qgtest
