#pragma once

#include <string>
#include <vector>

namespace qg::ssh {

struct ListenAddress {
    std::string host;  // empty: every address
    std::string port;
};

// The server's command line.
struct ServerOptions {
    std::vector<ListenAddress> listen;  // -p, repeatable; default port 22
    std::string host_key;               // -r
    std::string keys_dir;               // -D: holds authorized_keys
    std::string pid_file;               // -P
    int max_auth_tries = 10;            // -T
    int idle_seconds = 0;               // -I, 0: never
    bool passwords = true;              // cleared by -s
};

// Parses argv; complains and returns -1 on an unknown option or bad value.
int parse_server_options(int argc, char** argv, ServerOptions& options);

}  // namespace qg::ssh
