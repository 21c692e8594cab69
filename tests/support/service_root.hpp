#pragma once

#include "support/install_root.hpp"
#include "support/process.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace qgtest {

// An install root whose bin/ holds stand-in servers (test-doubles/fake-server
// as dropbear and vsftpd, fake-keygen as dropbearkey; the browser service's
// server is bin/quillgate's own), with free ports on
// 127.0.0.1, an FTP root folder, and one authorized key.
class ServiceRoot : public InstallRoot {
public:
    ServiceRoot();

    // Writes quillgate.conf: the ports and folders above; "key=value" lines
    // in extra replace or add settings.
    void configure(const std::string& extra = "") const;

    unsigned ssh_port = 0;
    unsigned ftp_port = 0;
    unsigned web_port = 0;
    unsigned pasv_min = 0;
};

// Path of a test double by name.
std::string double_path(const std::string& name);

// The session directory named by a "NAME listening on ...; log DIR/NAME.log"
// line of out; empty when there is none.
std::string session_dir_from(const std::string& out);

// Processes (not zombies) whose command line mentions text.
std::vector<pid_t> processes_mentioning(const std::string& text);

}  // namespace qgtest
