// Feeds arbitrary bytes to the controller's request handling, as they would
// arrive on its socket, and checks what every answer must satisfy. The
// services are stand-ins that follow the real routines' rules for the
// session's pid slots.
#include "control/protocol.hpp"
#include "control/server.hpp"
#include "foundation/report.hpp"
#include "services/service_table.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

// Aborting, unlike `assert`, still works under NDEBUG, and the fuzzer records the input as a
// crash.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Set anew for each input, as is the call count, so no result depends on earlier inputs.
bool reload_fails = false;
int calls = 0;

// Success flips the port between 2121 and 2122, so an answer carrying the settings from before the
// reload is caught.
int fake_reload(qg::Settings& settings, const qg::Session&)
{
    ++calls;
    if (reload_fails)
        return qg::report_error("invalid or duplicate config setting on line %u", 1u);
    settings.ftp_port = settings.ftp_port == 2121 ? 2122 : 2121;
    return 0;
}

// Reaches the pid field through the service table's member pointer; a name without a row aborts
// the run.
std::int32_t& slot(qg::Session& session, const char* service)
{
    const qg::ServiceRow* row = qg::find_service(service);
    require(row != nullptr);
    return session.*row->slot;
}

// A nonzero slot means running, so a second start fails. 4000 is only a number; no process is
// created.
int fake_start(const qg::Settings&, qg::Session& session, const char* service)
{
    ++calls;
    if (slot(session, service) != 0)
        return qg::report_error("%s already running", service);
    slot(session, service) = 4000;
    return 0;
}

// Succeeds even when the slot is already 0.
int fake_stop(qg::Session& session, const char* service)
{
    ++calls;
    slot(session, service) = 0;
    return 0;
}

constexpr qg::ControllerActions kFakes = {fake_reload, fake_start, fake_stop};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Let inputs grow to a whole request and beyond.
    static std::vector<char*> args;
    // Static, like the vector, because argv keeps pointing at both after this function returns.
    static char length[] = "-max_len=4200";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, length);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const unsigned char> input(data, size);

    // Whole requests as they arrive; shorter inputs are also tried as the
    // front of a zero-filled request, as a client fills it.
    qg::ControlRequest request;
    bool decoded = qg::decode_request(input, request);
    if (!decoded && size < sizeof request) {
        std::vector<unsigned char> padded(sizeof request, 0);
        std::memcpy(padded.data(), data, size);
        decoded = qg::decode_request(padded, request);
    }
    if (!decoded)
        return 0;
    require(request.magic == qg::kControlMagic && request.root[sizeof request.root - 1] == '\0');

    static qg::Settings settings;
    // memset also clears padding, which the memcmp of the whole struct below compares.
    std::memset(&settings, 0, sizeof settings);
    std::strcpy(settings.root, "/install/a");
    std::strcpy(settings.runtime_dir, "/tmp/quillgate-1/session.abcdef");
    settings.ftp_port = 2121;
    // The input size picks which services seem to run: size 15 clears the first two pids and
    // leaves web at 19, size 105 clears all three.
    qg::Session session{size % 3 == 0 ? 0 : 17, size % 5 == 0 ? 0 : 18, 0, 3};
    session.web_pid = size % 7 == 0 ? 0 : 19;
    // An odd last byte makes reload fail; an empty input never does.
    reload_fails = size > 0 && (data[size - 1] & 1) != 0;
    calls = 0;

    static qg::ControlResponse response;
    // The nonzero fill exposes response bytes the handler leaves unwritten.
    std::memset(&response, 0x5a, sizeof response);
    qg::Session before = session;
    bool committed = qg::handle_request(settings, session, request, kFakes, response);

    bool ours = std::strcmp(request.root, "/install/a") == 0;
    auto code = static_cast<std::uint32_t>(request.operation);
    require(response.magic == qg::kControlMagic);
    require(response.status == 0 || response.status == -1);
    // Codes 2 to 7 for this root count as committed even when the action fails; code 1 is valid
    // but commits nothing.
    require(committed == (ours && code >= 2 && code <= 7));
    require(response.ssh_pid == session.ssh_pid && response.ftp_pid == session.ftp_pid &&
            response.web_pid == session.web_pid);
    require(std::memcmp(&response.settings, &settings, sizeof settings) == 0);
    require(session.lock_fd == before.lock_fd);
    require(response.message[sizeof response.message - 1] == '\0');
    if (response.status == 0) {
        // The whole buffer must be zero, not just its first byte.
        for (char c : response.message)
            require(c == '\0');
    } else {
        require(std::strcmp(response.message, qg::last_error) == 0);
    }
    // A foreign root or unknown code must be refused before any action runs, leaving the session
    // untouched.
    if (!ours || code < 1 || code > 7) {
        require(calls == 0 && response.status == -1);
        require(std::memcmp(&session, &before, sizeof session) == 0);
    }
    return 0;
}
