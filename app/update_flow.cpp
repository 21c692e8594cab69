#include "update_flow.hpp"

#include "control/client.hpp"
#include "download.hpp"
#include "foundation/clock.hpp"
#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "messages.hpp"
#include "screen.hpp"
#include "status_timer.hpp"
#include "text_fit.hpp"
#include "update/channel.hpp"
#include "update/version.hpp"
#include "update/layout.hpp"
#include "update/staging.hpp"
#include "update/tree.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qg {

namespace {

constexpr char kBaseUrl[] = QG_UPDATE_BASE_URL;
constexpr char kChannelUrl[] = "%sota/quillgate-pocketbook-armv7-softfp.txt";
constexpr char kPackageUrl[] = "%sdownloads/quillgate/%s/quillgate-pocketbook-armv7-softfp.zip";
constexpr std::size_t kUrlSize = 1024;
// The longest address formed: the package's, with a version of 23 characters.
static_assert(sizeof kBaseUrl - 1 + sizeof kPackageUrl - 5 + 23 < kUrlSize, "update base URL too long");
constexpr std::uint32_t kChannelLimit = 16384;
constexpr std::uint32_t kPackageLimit = kDownloadMaxLimit;
// The received amount is redrawn at most this often: an e-ink panel must
// not be refreshed at the network's pace.
constexpr std::int64_t kProgressTextMs = 1000;

enum class FlowState {
    idle,
    verifying,    // the staged update's package is checked again on the next tick
    checking,     // the channel description is being fetched
    offer,        // "Download this update?" is open
    downloading,  // the package is being fetched
    staging,      // "Verifying and preparing update..." shows; staging runs on the next tick
    ready,        // "Restart now" is open
};

struct UpdateFlow {
    AppState* app = nullptr;
    DownloadPtr download;
    UpdateInfo info{};
    UniqueFd lock;
    FlowState state = FlowState::idle;
    int last_percent = -1;
    std::uint64_t last_kb = 0;
    std::int64_t last_text_ms = 0;
    bool progress_open = false;
    char download_path[kPathSize] = "";
};

UpdateFlow flow;

// InkView shows these while their dialog or bar is open.
char message_text[kErrorSize];
char dialog_text[512];
char progress_text[128];
// Why the last installation failed, shown on the first tick after start.
char install_failure[kErrorSize];

const char* model() { return GetDeviceModel(); }
const char* firmware() { return GetSoftwareVersion(); }

void redraw(AppState& state)
{
    if (state.foreground != 0)
        draw_screen(state);
}

void close_progress()
{
    if (flow.progress_open) {
        CloseProgressbar();
        flow.progress_open = false;
    }
}

// Back to idle, with the transfer, the progress bar and the lock released.
void end_flow()
{
    flow.state = FlowState::idle;
    flow.download.reset();
    close_progress();
    if (flow.lock) {
        // The download is a leftover once its lock is gone: nobody would
        // stage it, and the next check starts a fresh one.
        if (flow.download_path[0] != '\0')
            ::unlink(flow.download_path);
        flow.lock.reset();
    }
}

void end_update_dialog(int)
{
    if (flow.app == nullptr)
        return;
    flow.app->dialog_busy = 0;
    redraw(*flow.app);
}

void show_update_message(int icon, const char* text)
{
    // The text is often last_error, which the release may overwrite.
    std::snprintf(message_text, sizeof message_text, "%s", text);
    end_flow();
    flow.app->dialog_busy = 1;
    Dialog(icon, text::kUpdatesTitle, message_text, text::kOk, nullptr, end_update_dialog);
}

void on_restart_choice(int button);
void on_download_choice(int button);
void on_progress_cancel(int button);

void show_ready_dialog()
{
    flow.state = FlowState::ready;
    flow.app->dialog_busy = 1;
    std::snprintf(dialog_text, sizeof dialog_text, text::kReadyText, flow.info.version);
    Dialog(INK_ICON_INFORMATION, text::kUpdatesTitle, dialog_text, text::kRestartNow, text::kLater, on_restart_choice);
}

void show_offer_dialog()
{
    flow.state = FlowState::offer;
    std::snprintf(dialog_text, sizeof dialog_text, text::kOfferText, program_version(), flow.info.version);
    Dialog(INK_ICON_INFORMATION, text::kUpdatesTitle, dialog_text, text::kDownload, text::kCancel, on_download_choice);
}

void open_progress(const char* text)
{
    OpenProgressbar(INK_ICON_INFORMATION, text::kUpdatesTitle, text, 0, on_progress_cancel);
    flow.progress_open = true;
    // The first step should not wait for the idle period's tick.
    if (flow.app->foreground != 0)
        arm_status_timer();
}

bool transferring()
{
    return flow.state == FlowState::verifying || flow.state == FlowState::checking ||
           flow.state == FlowState::downloading || flow.state == FlowState::staging;
}

bool take_lock()
{
    int lock = acquire_update_lock();
    if (lock < 0) {
        show_update_message(INK_ICON_ERROR, last_error);
        return false;
    }
    flow.lock.reset(lock);
    return true;
}

void abandon(AppState& state)
{
    end_flow();
    set_all_messages(state, text::kUpdateCancelled);
    state.dialog_busy = 0;
}

void on_download_choice(int button)
{
    if (button != 1) {
        end_flow();
        end_update_dialog(button);
        return;
    }
    char url[kUrlSize];
    std::snprintf(url, sizeof url, kPackageUrl, kBaseUrl, flow.info.version);
    flow.state = FlowState::downloading;
    flow.last_percent = -1;
    flow.last_kb = 0;
    flow.last_text_ms = monotonic_ms();
    flow.download = download_start(url, flow.download_path, kPackageLimit);
    if (!flow.download) {
        show_update_message(INK_ICON_ERROR, last_error);
        return;
    }
    open_progress(text::kDownloadingUpdate);
}

void on_progress_cancel(int)
{
    // InkView has closed the bar already.
    flow.progress_open = false;
    if (flow.app == nullptr)
        return;
    if (transferring())
        abandon(*flow.app);
    flow.app->dialog_busy = 0;
    redraw(*flow.app);
}

void on_restart_choice(int button)
{
    flow.state = FlowState::idle;
    AppState& state = *flow.app;
    if (button != 1) {
        end_update_dialog(button);
        return;
    }
    if (controller_stop(state.settings, state.services, "ssh") != 0 ||
        controller_stop(state.settings, state.services, "ftp") != 0 ||
        request_install(state.settings.root, model(), firmware()) != 0) {
        show_update_message(INK_ICON_ERROR, last_error);
        return;
    }
    state.restart_requested = 1;
    CloseApp();
}

void show_progress(int result)
{
    std::uint64_t received = download_received(flow.download.get());
    std::int64_t total = download_total(flow.download.get());
    int percent = 0;
    if (total > 0) {
        std::uint64_t share = 100 * received / static_cast<std::uint64_t>(total);
        percent = share > 100 ? 100 : static_cast<int>(share);
    }
    std::uint64_t kb = received / 1024;
    std::int64_t now = monotonic_ms();
    bool text_due = kb != flow.last_kb && now - flow.last_text_ms >= kProgressTextMs;
    if (result == 0 && percent == flow.last_percent && !text_due)
        return;
    std::snprintf(progress_text, sizeof progress_text, text::kDownloadingProgress, flow.info.version,
                  static_cast<unsigned long long>(kb));
    UpdateProgressbar(progress_text, percent);
    flow.last_percent = percent;
    flow.last_kb = kb;
    flow.last_text_ms = now;
}

void checked()
{
    if (parse_update_info(download_text(flow.download.get()), model(), firmware(), flow.info) != 0) {
        show_update_message(INK_ICON_ERROR, last_error);
        return;
    }
    flow.download.reset();
    close_progress();
    if (version_is_newer(flow.info.version, program_version())) {
        show_offer_dialog();
        return;
    }
    char latest[128];
    std::snprintf(latest, sizeof latest, text::kLatestVersion, program_version());
    show_update_message(INK_ICON_INFORMATION, latest);
}

void stage()
{
    if (stage_update(flow.app->settings.root, flow.download_path, flow.info, model(), firmware()) != 0) {
        show_update_message(INK_ICON_ERROR, last_error);
        return;
    }
    // The package is in the staged update now: its download goes, and so
    // does the lock.
    end_flow();
    show_ready_dialog();
}

void start_check(AppState& state)
{
    if (state.network == 0) {
        show_update_message(INK_ICON_ERROR, text::kConnectForUpdates);
        return;
    }
    if (!flow.lock && !take_lock())
        return;
    if (update_path(state.settings.root, flow.download_path, kDownloadSuffix) != 0) {
        flow.download_path[0] = '\0';
        show_update_message(INK_ICON_ERROR, last_error);
        return;
    }
    clear_update_leftovers(state.settings.root, false);
    char url[kUrlSize];
    std::snprintf(url, sizeof url, kChannelUrl, kBaseUrl);
    flow.download = download_start(url, nullptr, kChannelLimit);
    if (!flow.download) {
        show_update_message(INK_ICON_ERROR, last_error);
        return;
    }
    state.dialog_busy = 1;
    flow.state = FlowState::checking;
    open_progress(text::kCheckingUpdates);
}

// A staged update is offered only while its package verifies; one that
// does not any more is gone now, and the check asks the server instead.
void verify_staged()
{
    AppState& state = *flow.app;
    if (verified_staged_update(state.settings.root, model(), firmware(), flow.info) == 0) {
        end_flow();
        show_ready_dialog();
        return;
    }
    close_progress();
    start_check(state);
}

// The launcher's note of a failed installation is taken once: it is shown
// on the first tick, and this start does not ask for the installation
// again.
bool take_install_failure(const AppState& state)
{
    char path[kPathSize];
    char reason[512];
    if (update_path(state.settings.root, path, kInstallErrorSuffix) != 0)
        return false;
    bool found = read_small_file(path, reason, sizeof reason) == 0;
    ::unlink(path);
    if (!found)
        return false;
    reason[std::strcspn(reason, "\n")] = '\0';
    if (reason[0] == '\0')
        copy_text(install_failure, text::kInstallFailedNoReason);
    else
        format_text(install_failure, sizeof install_failure, text::kInstallFailed, reason);
    return true;
}

}  // namespace

void check_for_updates(AppState& state)
{
    if (state.dialog_busy != 0)
        return;
    flow.app = &state;
    // Under the update's panels and questions, a message of an earlier
    // action would read as about the update.
    bool any_message = false;
    for (const char* message : state.messages)
        any_message = any_message || message[0] != '\0';
    if (any_message) {
        set_all_messages(state, "");
        redraw_if_idle(state);
    }
    if (staged_update_is_newer(state.settings.root, model(), firmware(), flow.info) != 0) {
        start_check(state);
        return;
    }
    // Checking the package takes a moment on a reader: the bar shows
    // first, the check runs on the next tick.
    if (!take_lock())
        return;
    state.dialog_busy = 1;
    flow.state = FlowState::verifying;
    open_progress(text::kVerifyingUpdate);
}

void update_step()
{
    if (install_failure[0] != '\0' && flow.app != nullptr && flow.app->dialog_busy == 0 &&
        flow.state == FlowState::idle) {
        show_update_message(INK_ICON_ERROR, install_failure);
        install_failure[0] = '\0';
        return;
    }
    if (flow.state == FlowState::verifying) {
        verify_staged();
        return;
    }
    if (flow.state == FlowState::staging) {
        stage();
        return;
    }
    if (flow.state != FlowState::checking && flow.state != FlowState::downloading)
        return;
    int result = download_poll(flow.download.get());
    if (flow.state == FlowState::downloading)
        show_progress(result);
    if (result == 0)
        return;
    if (result < 0) {
        show_update_message(INK_ICON_ERROR, last_error);
        return;
    }
    if (flow.state == FlowState::checking) {
        checked();
        return;
    }
    // Complete: the file stays for staging, which runs on the next tick so
    // that the panel shows what is going on first.
    flow.download.reset();
    UpdateProgressbar(text::kVerifyingUpdate, 100);
    flow.state = FlowState::staging;
}

bool update_busy() { return transferring(); }

void cancel_update(AppState& state)
{
    if (transferring())
        abandon(state);
}

int offer_staged_update(AppState& state)
{
    flow.app = &state;
    bool failed = take_install_failure(state);
    static UpdateInfo staged;
    const char* reader_model = model();
    const char* reader_firmware = firmware();
    if (staged_update_is_newer(state.settings.root, reader_model, reader_firmware, staged) != 0) {
        clear_spent_staged_update(state.settings.root, reader_model, reader_firmware);
        return 0;
    }
    UniqueFd lock(acquire_update_lock());
    if (!lock || verified_staged_update(state.settings.root, reader_model, reader_firmware, staged) != 0)
        return 0;
    if (failed)
        return 0;
    if (std::getenv("QG_UPDATE_SKIP") != nullptr || any_service_running(state.services) ||
        request_install(state.settings.root, reader_model, reader_firmware) != 0) {
        set_all_messages(state, text::kUpdateReady);
        return 0;
    }
    state.restart_requested = 1;
    return 1;
}

void show_version_dialog(AppState& state)
{
    if (state.dialog_busy != 0)
        return;
    state.dialog_busy = 1;
    flow.app = &state;
    static char version_text[128];
    std::snprintf(version_text, sizeof version_text, text::kVersionText, program_version(), program_platform());
    Dialog(INK_ICON_INFORMATION, text::kVersionTitle, version_text, text::kOk, nullptr, end_update_dialog);
}

void close_update_flow()
{
    end_flow();
}

}  // namespace qg
