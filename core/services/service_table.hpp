#pragma once

// The network services a session runs, one row each: everything that starts,
// stops, reports or announces a service finds it here by its word.

#include "session/session.hpp"
#include "settings/settings.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace qg {

int start_ssh(const Settings& settings, Session& session);
int start_ftp(const Settings& settings, Session& session);
int start_web(const Settings& settings, Session& session);

struct ServiceRow {
    const char* word;   // "ssh": the command line's and the log's ("ssh.log")
    const char* title;      // "SSH": what the owner reads
    std::int32_t Session::*slot;
    std::uint32_t Settings::*port;
    std::int32_t announce;  // its kAnnounce bit
    int (*start)(const Settings&, Session&);
    const char* exited;     // said when its supervising child ends unasked
};

inline constexpr std::array<ServiceRow, 3> kServices = {{
    {"ssh", "SSH", &Session::ssh_pid, &Settings::ssh_port, kAnnounceSsh, start_ssh, "SSH listener exited\n"},
    {"ftp", "FTP", &Session::ftp_pid, &Settings::ftp_port, kAnnounceFtp, start_ftp, "FTP listener exited\n"},
    {"web", "Browser", &Session::web_pid, &Settings::web_port, kAnnounceWeb, start_web,
     "Browser listener exited\n"},
}};

// The index of word's row; kServices.size() for none.
constexpr std::size_t service_index(std::string_view word)
{
    std::size_t i = 0;
    while (i < kServices.size() && std::string_view(kServices[i].word) != word)
        ++i;
    return i;
}

// The row of word; null for none.
constexpr const ServiceRow* find_service(std::string_view word)
{
    for (const ServiceRow& row : kServices)
        if (std::string_view(row.word) == word)
            return &row;
    return nullptr;
}

// True when any service of session runs.
constexpr bool any_service_running(const Session& session)
{
    for (const ServiceRow& row : kServices)
        if (session.*row.slot != 0)
            return true;
    return false;
}

}  // namespace qg
