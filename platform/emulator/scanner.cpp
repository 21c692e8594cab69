// The firmware's library scanner as the emulated reader has it
// (/ebrmain/bin/scanner.app): it walks /mnt/ext1 for books, tells on its
// standard output what it found and ends with "Scan finished".
//
// QG_SCANNER, a comma-separated list, makes it misbehave for tests:
//   slow            pauses QG_SCANNER_STEP_MS (default 300) ms per book
//   fail            exits with status 1 instead of finishing
//   no-final-line   exits with status 0 without "Scan finished"
//   hang            never finishes and never exits by itself
//   linger          says "Scan finished" and keeps running, ignoring SIGTERM
//   hang-first      hangs on its first run (with QG_SCANNER_RUNS), then
//                   finishes as usual
// QG_SCANNER_RUNS names a file where each run appends "start MS" as it
// begins and "end MS" as it finishes (milliseconds of the wall clock), so
// that tests count the runs and see that they never overlap.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStorage = "/mnt/ext1";

constexpr std::array<std::string_view, 12> kBookExtensions = {
    ".epub", ".fb2", ".pdf", ".djvu", ".mobi", ".azw3", ".txt", ".rtf", ".doc", ".docx", ".cbz", ".html",
};

bool has_knob(std::string_view knobs, std::string_view knob)
{
    while (!knobs.empty()) {
        std::size_t comma = knobs.find(',');
        if (knobs.substr(0, comma) == knob)
            return true;
        knobs = comma == std::string_view::npos ? std::string_view() : knobs.substr(comma + 1);
    }
    return false;
}

bool is_book(const fs::path& path)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kBookExtensions.begin(), kBookExtensions.end(), extension) != kBookExtensions.end();
}

// Output goes to a log file: every line is written out at once, as the
// library refresh watches the file while the scan runs.
void say(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// True when QG_SCANNER_RUNS records no run before this one.
bool first_run()
{
    const char* runs = std::getenv("QG_SCANNER_RUNS");
    FILE* file = runs != nullptr ? std::fopen(runs, "r") : nullptr;
    if (file == nullptr)
        return true;
    char line[64];
    bool started = false;
    while (!started && std::fgets(line, sizeof line, file) != nullptr)
        started = std::string_view(line).starts_with("start ");
    std::fclose(file);
    return !started;
}

void note_run(const char* event)
{
    const char* runs = std::getenv("QG_SCANNER_RUNS");
    if (runs == nullptr)
        return;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (FILE* file = std::fopen(runs, "a")) {
        std::fprintf(file, "%s %lld\n", event, static_cast<long long>(now.count()));
        std::fclose(file);
    }
}

void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1'000'000};
    nanosleep(&pause, nullptr);
}

}  // namespace

int main()
{
    const char* knob_text = std::getenv("QG_SCANNER");
    std::string_view knobs = knob_text != nullptr ? knob_text : "";
    const char* step_text = std::getenv("QG_SCANNER_STEP_MS");
    long step = step_text != nullptr ? std::strtol(step_text, nullptr, 10) : 300;

    bool hang = has_knob(knobs, "hang") || (has_knob(knobs, "hang-first") && first_run());
    note_run("start");
    say("Scanning " + std::string(kStorage));
    std::vector<fs::path> books;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kStorage, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The firmware's own folders and hidden ones hold no books.
        if (it->is_directory(ec) && (name == "system" || name.starts_with("."))) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && is_book(it->path()))
            books.push_back(it->path());
    }
    std::sort(books.begin(), books.end());
    for (std::size_t i = 0; i < books.size(); ++i) {
        say("Book " + std::to_string(i + 1) + "/" + std::to_string(books.size()) + ": " + books[i].string());
        if (has_knob(knobs, "slow"))
            sleep_ms(step);
    }
    say("Found " + std::to_string(books.size()) + " books");

    if (hang) {
        for (;;)
            ::pause();
    }
    note_run("end");
    if (has_knob(knobs, "fail"))
        return 1;
    if (has_knob(knobs, "no-final-line"))
        return 0;
    say("Scan finished");
    if (has_knob(knobs, "linger")) {
        std::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
    return 0;
}
