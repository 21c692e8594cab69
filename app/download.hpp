#pragma once

// One HTTPS transfer of the update server, advanced from the status timer
// on the application's one thread: the channel description into memory or
// a package into a new file. Built on libcurl's multi interface, so no call
// waits for the network.

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace qg {

// The largest body of any transfer: a package.
inline constexpr std::uint32_t kDownloadMaxLimit = 33554432;

struct Download {
    CURL* easy;
    CURLM* multi;
    std::FILE* file;     // file mode, until the transfer ends
    char* buffer;        // memory mode: limit + 1 bytes, NUL-terminated
    char* path;          // file mode: the destination
    std::uint32_t limit;
    std::uint32_t received;
    std::int64_t total;  // as announced, 0 until then
    bool done;
    bool ok;
    char error[CURL_ERROR_SIZE];
};

void download_free(Download* download);

struct DownloadFree {
    void operator()(Download* download) const { download_free(download); }
};
using DownloadPtr = std::unique_ptr<Download, DownloadFree>;

// Registers a transfer of url into a new file at path (created exclusively,
// mode 0600) or, with a null path, into memory; nothing is sent yet. Null
// after a report.
DownloadPtr download_start(const char* url, const char* path, std::uint32_t limit);

// Takes what the network has delivered, without waiting for more: 0 while
// the transfer runs, 1 once it ended complete, -1 once it failed (reported
// once, on the call that found it).
int download_poll(Download* download);

// The memory body as text ("" in file mode or for none).
const char* download_text(const Download* download);
std::uint64_t download_received(const Download* download);
std::int64_t download_total(const Download* download);

}  // namespace qg
