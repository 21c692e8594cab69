#include "services/services.hpp"

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "library/change_notices.hpp"
#include "web/access.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/wait.h>
#include <unistd.h>

namespace qg {

namespace {

// 150 waits of 20 ms give about 3 s, well above the 500 ms after which the supervising child turns
// to SIGKILL.
constexpr int kStopWaits = 150;
constexpr long kStopPauseMs = 20;

// True when the supervising child has ended (it is then collected) or is
// not ours at all.
bool ended(pid_t pid)
{
    pid_t result = ::waitpid(pid, nullptr, WNOHANG);
    return result == pid || (result < 0 && errno == ECHILD);
}

void reap_one(std::int32_t& slot, const char* line)
{
    // Slot 0 must not reach waitpid, which would then collect any child in the caller's own
    // process group.
    if (slot != 0 && ::waitpid(slot, nullptr, WNOHANG) == slot) {
        std::fputs(line, stderr);
        slot = 0;
    }
}

}  // namespace

int stop_slot(std::int32_t& slot, const char* service)
{
    // With 0 the kill below would signal the caller's own group.
    if (slot == 0)
        return 0;
    if (ended(slot)) {
        slot = 0;
        return 0;
    }
    // The whole group: the supervising child, the server and those of its
    // children that stayed in the group. The supervising child takes care
    // of the rest.
    ::kill(-slot, SIGTERM);
    for (int wait = 0; wait < kStopWaits; ++wait) {
        if (ended(slot)) {
            slot = 0;
            return 0;
        }
        pause_ms(kStopPauseMs);
    }
    // The slot stays set, so a later stop signals the same group again.
    return report_error("%s is still stopping; try again", service);
}

int start_service(const Settings& settings, Session& session, const char* service)
{
    const ServiceRow* row = find_service(service);
    if (row == nullptr)
        return report_error("unknown service: %s", service);
    return row->start(settings, session);
}

int stop_service(Session& session, const char* service)
{
    const ServiceRow* row = find_service(service);
    if (row == nullptr)
        return report_error("unknown service: %s", service);
    return stop_slot(session.*row->slot, service);
}

void reap_services(const Settings& settings, Session& session)
{
    for (const ServiceRow& row : kServices)
        reap_one(session.*row.slot, row.exited);
    reap_one(session.mdns_pid, "mDNS announcer exited\n");
    follow_services(settings, session);
}

void end_session(const Settings& settings, Session& session)
{
    // The goodbyes go out while the servers still answer.
    stop_slot(session.mdns_pid, "mdns");
    session.mdns_services = 0;
    for (const ServiceRow& row : kServices)
        stop_slot(session.*row.slot, row.word);
    if (settings.runtime_dir[0] != '\0') {
        for (const char* name :
             {"authorized_keys", "password.hash", "ftp-password.hash", "host_ed25519", kMdnsNameFile,
              kMdnsServicesFile, kChangesSocketName, kWebAccessSocketName}) {
            char path[kPathSize];
            if (join_path(path, settings.runtime_dir, name) == 0)
                ::unlink(path);
        }
    }
    if (session.lock_fd != -1) {
        ::close(session.lock_fd);
        session.lock_fd = -1;
    }
}

}  // namespace qg
