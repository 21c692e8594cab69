#pragma once

// What the controller's process tests share: an install root whose servers
// are test doubles on free loopback ports, and ways to see the processes
// that belong to it.

#include "support/process.hpp"
#include "support/service_root.hpp"
#include "support/temp_dir.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace ctltest {

// "/tmp/quillgate-EUID" and the two controller files in it.
std::string user_dir();
std::string socket_path();
std::string log_path();

// The stand-in servers of qgtest::ServiceRoot with password SSH logins and
// anonymous FTP into a scratch folder outside the root (anonymous FTP never
// serves the installation itself).
class ServiceRoot : public qgtest::ServiceRoot {
public:
    ServiceRoot();

    // Writes quillgate.conf: the settings above; "key=value" lines in extra
    // replace or add settings.
    void configure(const std::string& extra = "") const;

private:
    qgtest::TempDir ftp_dir_;
};

std::vector<std::string> controller_command(const ServiceRoot& root);

// Live (not zombie) processes whose program is under the root's bin/.
std::vector<pid_t> processes_under(const ServiceRoot& root);
// Those of them that run the background controller (not its supervising
// children, which are forks of it).
std::vector<pid_t> controllers_of(const ServiceRoot& root);
bool alive(pid_t pid);
// The children the kernel lists for pid.
std::vector<pid_t> children_of(pid_t pid);
pid_t session_of(pid_t pid);

// Parsed "ssh=%ld ftp=%ld web=%ld owner=%ld runtime=%s" of background-status.
struct Status {
    long ssh = -1;
    long ftp = -1;
    long web = -1;
    long owner = -1;
    std::string runtime;
};
Status status_of(const ServiceRoot& root);

// Ends whatever controller and services the root still has and waits until
// nothing of them is left, so the next test finds the session free.
void end_everything(const ServiceRoot& root);

}  // namespace ctltest
