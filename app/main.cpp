// quillgate.app: the reader application. A short start-up loads the
// settings and asks the background controller what runs; then the InkView
// event loop has the application until it closes.
#include "control/client.hpp"
#include "events.hpp"
#include "foundation/account.hpp"
#include "foundation/identity.hpp"
#include "foundation/process.hpp"
#include "messages.hpp"
#include "shutdown.hpp"
#include "state.hpp"
#include "text_fit.hpp"
#include "unloadable_settings.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kInstallRoot[] = "/mnt/ext1/system/share/quillgate";

// Exit statuses.
constexpr int kClosed = 0;
constexpr int kFailed = 1;
constexpr int kRestartToInstall = 75;

void note_account(qg::AppState& state)
{
    const uid_t uid = ::geteuid();
    state.not_root = uid != 0 ? 1 : 0;
    qg::Account account;
    qg::copy_text(state.account, account.find(uid) ? account.entry().pw_name : "unknown");
}

}  // namespace

int main()
{
    // Nothing opened later may take the number of a closed standard stream.
    qg::ensure_standard_streams();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::fprintf(stderr, qg::text::kStartLine, qg::program_version(), qg::program_platform(), __DATE__, __TIME__,
                 static_cast<long>(::getpid()));
    ::umask(077);

    qg::AppState& state = qg::app_state;
    // Settings the application cannot load are the owner's to decide
    // about, on the screen (the init event asks).
    if (qg::load_settings(state.settings, kInstallRoot) != 0) {
        qg::note_unloadable_settings(kInstallRoot);
    } else {
        if (qg::controller_status(state.settings, state.services) != 0)
            return kFailed;
        state.exit_refresh_armed = 1;
    }
    note_account(state);

    InkViewMain(qg::handle_event);
    if (qg::shutdown_done == 0)
        qg::shutdown_app(state);

    if (qg::unsupported_reader != 0 || qg::settings_unloadable())
        return kFailed;
    return state.restart_requested != 0 ? kRestartToInstall : kClosed;
}
