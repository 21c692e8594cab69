/*
 * Finds running processes by scanning /proc and searching each one's command line for a text.
 */
#include "ssh_server.hpp"

#include <cctype>
#include <dirent.h>

namespace sshtest {

std::vector<int> processes_with(const std::string& text)
{
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string command = qgtest::read_file(std::string("/proc/") + entry->d_name + "/cmdline");
        // The kernel separates the arguments in cmdline with NUL bytes; as spaces, a text spanning
        // two arguments can match too.
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) != std::string::npos)
            found.push_back(std::atoi(entry->d_name));
    }
    ::closedir(proc);
    return found;
}

}  // namespace sshtest
