#include "download.hpp"

#include "foundation/clock.hpp"
#include "foundation/report.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <utility>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#ifndef QG_UPDATE_LOW_SPEED_TIME
#error "QG_UPDATE_LOW_SPEED_TIME must be set by the build"
#endif

namespace qg {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr char kFirmwareCaBundle[] = "/ebrmain/share/ssl/certs/ca-certificates.crt";
constexpr char kUserAgent[] = "Quillgate/PocketBook updater";
constexpr long kMaxRedirects = 5;
constexpr long kConnectTimeoutS = 15;
constexpr long kFileTimeoutS = 600;
constexpr long kMemoryTimeoutS = 60;
constexpr long kLowSpeedBytesPerS = 128;
// Test builds shorten it, so that a stalled server fails within seconds.
constexpr long kLowSpeedTimeS = QG_UPDATE_LOW_SPEED_TIME;
static_assert(kLowSpeedTimeS >= 1 && kLowSpeedTimeS <= 30);
// One poll takes what has already arrived, step after step, but gives the
// event loop back after this long even while more keeps coming.
constexpr std::int64_t kPollBudgetMs = 50;
// The status timer takes what has arrived only every 100 ms, and Linux's
// autotuning sizes the window by what a program reads per round trip, so
// left to itself the window stays at a fraction of what Wi-Fi brings in a
// tick. It must hold a tick and a round trip at the link's rate: 40 Mbit/s
// for 100 + 20 ms is 600 KB. 1 MiB covers a reader's Wi-Fi with room (up to
// about 70 Mbit/s at 20 ms, 50 at 60 ms). It is a ceiling, not an
// allocation: the kernel holds only what has arrived and is not read yet.
constexpr int kReceiveBufferBytes = 1 << 20;

bool curl_ready = false;

// libcurl's global state, made once per process. Name resolution must not
// hold up the event loop either, so a libcurl that resolves synchronously
// is refused like one that lacks a safety option.
int prepare_curl()
{
    if (!curl_ready) {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
            return report_error("%s", text::kCannotInitHttps);
        curl_ready = true;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_ASYNCHDNS) == 0)
        return report_error("%s", text::kUnsafeHttpsLibrary);
    return 0;
}

std::size_t body_sink(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* d = static_cast<Download*>(user);
    if (count != 0 && size > UINT32_MAX / count)
        return 0;
    const std::size_t length = size * count;
    if (length > d->limit - d->received) {
        report_error("%s", text::kResponseTooLarge);
        return 0;
    }
    if (d->buffer == nullptr) {
        std::size_t written = std::fwrite(data, 1, length, d->file);
        d->received += static_cast<std::uint32_t>(written);
        return written;
    }
    std::memcpy(d->buffer + d->received, data, length);
    d->received += static_cast<std::uint32_t>(length);
    d->buffer[d->received] = '\0';
    return length;
}

// Runs before the connection is made, so that the handshake offers a
// window scale that reaches the whole buffer. A process with the right to
// (root has it) goes past the system's ceiling, net.core.rmem_max, which
// is about 200 KB by default; anyone else gets as much of the buffer as
// the ceiling allows. A refusal costs speed only, never the transfer.
int set_receive_buffer(void*, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int size = kReceiveBufferBytes;
        if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return CURL_SOCKOPT_OK;
}

template <typename Value>
bool set(CURL* easy, CURLoption option, Value value)
{
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// Peer and host verification stay on whatever bundle is chosen.
const char* ca_bundle()
{
    const char* chosen = std::getenv("SSL_CERT_FILE");
    if (chosen != nullptr && *chosen != '\0')
        return chosen;
    return ::access(kFirmwareCaBundle, R_OK) == 0 ? kFirmwareCaBundle : nullptr;
}

bool set_options(Download& d, const char* url)
{
    CURL* e = d.easy;
    const bool file_mode = d.buffer == nullptr;
    const char* bundle = ca_bundle();
    return set(e, CURLOPT_URL, url) && set(e, CURLOPT_ERRORBUFFER, d.error) &&
           set(e, CURLOPT_WRITEFUNCTION, body_sink) && set(e, CURLOPT_WRITEDATA, &d) &&
           set(e, CURLOPT_FAILONERROR, 1L) && set(e, CURLOPT_FOLLOWLOCATION, 1L) &&
           set(e, CURLOPT_PROTOCOLS_STR, "https") && set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
           set(e, CURLOPT_SSL_VERIFYHOST, 2L) && set(e, CURLOPT_SSL_VERIFYPEER, 1L) &&
           set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
           (bundle == nullptr || set(e, CURLOPT_CAINFO, bundle)) && set(e, CURLOPT_MAXREDIRS, kMaxRedirects) &&
           set(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS) &&
           set(e, CURLOPT_TIMEOUT, file_mode ? kFileTimeoutS : kMemoryTimeoutS) &&
           set(e, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerS) && set(e, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeS) &&
           set(e, CURLOPT_NOSIGNAL, 1L) &&
           set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(d.limit)) &&
           set(e, CURLOPT_USERAGENT, kUserAgent) && set(e, CURLOPT_SOCKOPTFUNCTION, set_receive_buffer);
}

int open_destination(Download& d, const char* path)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return report_error(text::kCannotCreateDownload, std::strerror(errno));
    d.path = ::strdup(path);
    d.file = d.path != nullptr ? ::fdopen(fd, "wb") : nullptr;
    if (d.file == nullptr) {
        ::close(fd);
        ::unlink(path);
        return report_error("%s", text::kDownloadNoMemory);
    }
    return 0;
}

// The end of a file transfer: everything on storage, or a failure. A
// write that failed during the transfer (a full storage) marks the stream;
// the flush after it may well succeed.
bool finish_file(Download& d)
{
    bool flushed = std::ferror(d.file) == 0 && std::fflush(d.file) == 0;
    bool synced = flushed && ::fsync(::fileno(d.file)) == 0;
    bool closed = std::fclose(d.file) == 0;
    d.file = nullptr;
    return flushed && synced && closed;
}

int fail(Download& d, const char* format, const char* detail)
{
    d.done = true;
    d.ok = false;
    return report_error(format, detail);
}

}  // namespace

DownloadPtr download_start(const char* url, const char* path, std::uint32_t limit)
{
    if (url == nullptr || std::string_view(url).substr(0, kHttps.size()) != kHttps || limit < 1 ||
        limit > kDownloadMaxLimit) {
        report_error("%s", text::kOnlyHttps);
        return nullptr;
    }
    if (prepare_curl() != 0)
        return nullptr;
    DownloadPtr d(new (std::nothrow) Download{});
    if (!d) {
        report_error("%s", text::kDownloadNoMemory);
        return nullptr;
    }
    d->limit = limit;
    if (path != nullptr) {
        if (open_destination(*d, path) != 0)
            return nullptr;
    } else {
        d->buffer = static_cast<char*>(std::calloc(std::size_t{limit} + 1, 1));
        if (d->buffer == nullptr) {
            report_error("%s", text::kDownloadNoMemory);
            return nullptr;
        }
    }
    d->easy = curl_easy_init();
    d->multi = curl_multi_init();
    if (d->easy == nullptr || d->multi == nullptr) {
        report_error("%s", text::kDownloadNoMemory);
        return nullptr;
    }
    if (!set_options(*d, url)) {
        report_error("%s", text::kUnsafeHttpsLibrary);
        return nullptr;
    }
    if (curl_multi_add_handle(d->multi, d->easy) != CURLM_OK) {
        report_error("%s", text::kDownloadNoMemory);
        curl_easy_cleanup(std::exchange(d->easy, nullptr));
        return nullptr;
    }
    return d;
}

int download_poll(Download* d)
{
    if (d == nullptr)
        return -1;
    if (d->done)
        return d->ok ? 1 : -1;

    const std::int64_t started = monotonic_ms();
    int running = 0;
    for (;;) {
        CURLMcode code = curl_multi_perform(d->multi, &running);
        if (code != CURLM_OK)
            return fail(*d, text::kConnectionFailed, curl_multi_strerror(code));
        if (running == 0 || monotonic_ms() - started >= kPollBudgetMs)
            break;
        // Another step only when a socket has something for it. Until the
        // body starts, every step waits on a round trip of its own (name,
        // connection, TLS, request), which would cost a tick each: those
        // are waited for here, within the budget.
        const std::int64_t left = kPollBudgetMs - (monotonic_ms() - started);
        const int wait_ms = d->received == 0 && left > 0 ? static_cast<int>(left) : 0;
        int ready = 0;
        code = curl_multi_wait(d->multi, nullptr, 0, wait_ms, &ready);
        if (code != CURLM_OK)
            return fail(*d, text::kConnectionFailed, curl_multi_strerror(code));
        if (ready == 0)
            break;
    }

    curl_off_t announced = 0;
    if (curl_easy_getinfo(d->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 1)
        d->total = announced;

    CURLcode result = CURLE_OK;
    bool ended = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(d->multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == d->easy) {
            result = message->data.result;
            ended = true;
            break;
        }
    }
    if (!ended)
        return 0;

    d->done = true;
    d->ok = result == CURLE_OK;
    if (d->file != nullptr && !finish_file(*d)) {
        d->ok = false;
        return report_error("%s", text::kCannotSaveUpdate);
    }
    if (d->ok && d->buffer != nullptr && std::memchr(d->buffer, '\0', d->received) != nullptr) {
        d->ok = false;
        return report_error("%s", text::kZeroByteInText);
    }
    if (d->ok)
        return 1;
    return report_error(text::kDownloadFailed, d->error[0] != '\0' ? d->error : curl_easy_strerror(result));
}

void download_free(Download* d)
{
    if (d == nullptr)
        return;
    if (d->multi != nullptr && d->easy != nullptr)
        curl_multi_remove_handle(d->multi, d->easy);
    if (d->easy != nullptr)
        curl_easy_cleanup(d->easy);
    if (d->multi != nullptr)
        curl_multi_cleanup(d->multi);
    if (d->file != nullptr)
        std::fclose(d->file);
    if (d->path != nullptr && !d->ok)
        ::unlink(d->path);
    std::free(d->path);
    std::free(d->buffer);
    delete d;
}

const char* download_text(const Download* d) { return d != nullptr && d->buffer != nullptr ? d->buffer : ""; }

std::uint64_t download_received(const Download* d) { return d != nullptr ? d->received : 0; }

std::int64_t download_total(const Download* d) { return d != nullptr ? d->total : 0; }

}  // namespace qg
