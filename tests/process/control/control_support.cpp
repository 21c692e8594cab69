/*
 * Finds the processes of one install root through /proc, so that the controller tests can watch
 * them and clean up after themselves. The process list is narrowed first to programs under the
 * root's bin/, then to the controller command line, then to those that are not forks of another
 * match. Nothing is cached: each call takes a new snapshot, and a process that ends between two
 * reads simply yields empty data. The teardown builds on the same searches to decide when a root
 * is quiet.
 */
#include "control_support.hpp"

#include "support/net.hpp"
#include "support/quillgate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ctltest {

// Depends on the effective user and not on the root, so all install roots of one user meet at the
// same socket and log. Tests that use them must not run at the same time.
std::string user_dir() { return "/tmp/quillgate-" + std::to_string(::geteuid()); }
std::string socket_path() { return user_dir() + "/control.sock"; }
std::string log_path() { return user_dir() + "/controller.log"; }

ServiceRoot::ServiceRoot()
{
    write("state/password.hash", "stand-in verifier\n");
    configure();
}

void ServiceRoot::configure(const std::string& extra) const
{
    qgtest::ServiceRoot::configure("auth=password\nftp_auth=anonymous\nftp_root=" + ftp_dir_.path() + "\n" + extra);
}

std::vector<std::string> controller_command(const ServiceRoot& root)
{
    // controllers_of compares whole argument lists with this one, so it must match what a spawned
    // controller shows in /proc word for word.
    return {root.path("bin/quillgate"), "--root", root.path(), "background-controller"};
}

namespace {

std::vector<std::string> arguments_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

std::string stat_field(pid_t pid, int index)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold spaces or ")", so the fields are counted
    // from the last one. Field 3 starts two characters later: in "12 (a b) S 7 9", index 3 gives
    // "S" and index 4 gives "7".
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return "";
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= index && rest >> field; ++i) {
    }
    return field;
}

std::vector<pid_t> all_processes()
{
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
            pids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    ::closedir(dir);
    return pids;
}

}  // namespace

bool alive(pid_t pid)
{
    // A zombie has ended but still has a /proc entry until its parent reaps it, so it counts as
    // gone.
    std::string state = stat_field(pid, 3);
    return !state.empty() && state != "Z" && state != "X";
}

pid_t session_of(pid_t pid) { return static_cast<pid_t>(std::atol(stat_field(pid, 6).c_str())); }

std::vector<pid_t> processes_under(const ServiceRoot& root)
{
    std::string bin = root.path("bin/");
    std::vector<pid_t> found;
    for (pid_t pid : all_processes()) {
        auto args = arguments_of(pid);
        if (!args.empty() && args[0].rfind(bin, 0) == 0 && alive(pid))
            found.push_back(pid);
    }
    return found;
}

std::vector<pid_t> controllers_of(const ServiceRoot& root)
{
    std::vector<pid_t> same_command;
    for (pid_t pid : processes_under(root))
        if (arguments_of(pid) == controller_command(root))
            same_command.push_back(pid);
    // Supervising children are forks of the controller with its command line.
    std::vector<pid_t> found;
    // Field 4 is the parent. If 100 and 101 share the command line and 101 has parent 100, only
    // 100 is kept.
    for (pid_t pid : same_command) {
        pid_t parent = static_cast<pid_t>(std::atol(stat_field(pid, 4).c_str()));
        if (std::find(same_command.begin(), same_command.end(), parent) == same_command.end())
            found.push_back(pid);
    }
    return found;
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    long child = 0;
    while (in >> child)
        children.push_back(static_cast<pid_t>(child));
    return children;
}

Status status_of(const ServiceRoot& root)
{
    auto r = qgtest::quillgate(root, {"background-status"});
    EXPECT_EQ(r.status, 0) << r.err;
    Status status;
    char runtime[4096] = {};
    // Scanning stops at the first mismatch, so fields not reached keep their -1. An empty runtime
    // leaves the zeroed buffer as it is.
    std::sscanf(r.out.c_str(), "ssh=%ld ftp=%ld web=%ld owner=%ld runtime=%4095s", &status.ssh, &status.ftp,
                &status.web, &status.owner, runtime);
    status.runtime = runtime;
    return status;
}

void end_everything(const ServiceRoot& root)
{
    // Only the controller is signalled, because it stops its own services.
    for (pid_t pid : controllers_of(root))
        ::kill(pid, SIGTERM);
    if (qgtest::eventually([&] { return processes_under(root).empty(); }, std::chrono::seconds(10)))
        return;
    // The forced kill keeps later tests usable, but the test still fails below so that a hung
    // shutdown is not hidden.
    for (pid_t pid : processes_under(root))
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(qgtest::eventually([&] { return processes_under(root).empty(); }));
    ADD_FAILURE() << "the controller or a service of " << root.path() << " outlived SIGTERM";
}

}  // namespace ctltest
