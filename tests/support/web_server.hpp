#pragma once

#include "support/process.hpp"

#include "web/access.hpp"

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qgtest {

// Our browser server ("quillgate web-server") run directly with the command
// line the web service gives it. Layout under a scratch folder:
//   root/                         the top it serves (the FTP root)
//   root/system/share/quillgate/  an install tree; bin/quillgate runs from it
//   session/                      web-access.sock, web-logins, 0700
struct WebOptions {
    std::string root_dir;       // where the top lies; default: root/ in the scratch folder
    std::string user;           // --user; empty: none
    unsigned idle_seconds = 0;  // --idle-seconds; 0: the default
};

class WebServer {
public:
    explicit WebServer(const WebOptions& options = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts the server and waits until it says it listens; false when it
    // exited.
    bool start(const RunOptions& run = {});
    // SIGTERM, then the exit status.
    int stop();
    bool exited() { return child_ && child_->exited(); }

    std::string root(const std::string& relative = "") const;
    std::string session(const std::string& relative = "") const;
    std::string program() const;
    std::vector<std::string> argv() const;
    unsigned port() const { return port_; }
    std::string origin() const;                          // http://127.0.0.1:PORT
    std::string url(const std::string& target) const;   // origin + target
    std::string log() const;
    pid_t pid() const;

    // What the access socket answers, through the session's own client
    // (fetch_web_access); throws when it does not answer.
    qg::WebAccess access(const std::string& previous_token = "") const;
    // Logs in with a fresh code; the session cookie's value.
    std::string log_in() const;

private:
    WebOptions options_;
    std::string base_;
    unsigned port_ = 0;
    std::unique_ptr<Child> child_;
};

// An HTTP exchange through curl: status, headers (names in lower case; a
// repeated header's values joined by "\n") and body.
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string error;  // curl's complaint when there was no answer
};
// curl -sS -i --path-as-is -g ARGS...
HttpReply http(const std::vector<std::string>& args);
// The same with the session cookie and the page's own Origin header.
HttpReply http_as(const WebServer& server, const std::string& cookie, const std::string& method,
                  const std::string& target, const std::vector<std::string>& more = {});

// A raw TCP connection to 127.0.0.1:port for what no well-behaved client
// sends.
class RawConnection {
public:
    explicit RawConnection(unsigned port, const char* source_address = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Everything until the server closes, or until nothing came for
    // timeout_ms.
    std::string read_until_closed(int timeout_ms = 10000);
    // Reads until a whole response (headers and Content-Length bytes) came.
    std::string read_response(int timeout_ms = 10000);
    // True when the server closed the connection within timeout_ms.
    bool closed_by_server(int timeout_ms);
    void close();

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace qgtest
