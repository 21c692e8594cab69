/*
 * Writes the settings back as text that load_settings can read. save_settings validates the
 * record, formats the whole file in memory, and only then passes it to replace_file with a
 * temporary name beside the real one. A failure before that call leaves quillgate.conf untouched.
 */
#include "settings/settings.hpp"

#include "foundation/paths.hpp"
#include "foundation/replace.hpp"
#include "foundation/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qg {

namespace {

constexpr const char* kSaveFailed = "could not save settings; previous settings retained";

}  // namespace

int save_settings(const Settings& s)
{
    // This has to precede the formatting: it establishes that the text fields printed with %s
    // below have a terminator.
    if (validate_settings(s) != 0)
        return -1;

    char temporary[kPathSize];
    char final_path[kPathSize];
    if (join_path(temporary, s.root, ".quillgate.conf.XXXXXX") != 0 ||
        join_path(final_path, s.root, "quillgate.conf") != 0)
        return -1;

    // Three paths and two short fields always fit. mdns, library_refresh and
    // web_port are written only when they differ from the default, so that a
    // version without them still reads a file of the default.
    char web_line[32] = "";
    // For the default port web_line stays empty and adds nothing to the text; port 9000 gives the
    // line "web_port=9000".
    if (s.web_port != kDefaultWebPort)
        std::snprintf(web_line, sizeof web_line, "web_port=%u\n", s.web_port);
    char text[3 * kPathSize + 512];
    int length = std::snprintf(text, sizeof text,
                               "# Saved by Quillgate\nauth=%s\nftp_auth=%s\nbind_address=%s\nssh_port=%u\n"
                               "ftp_port=%u\npasv_min=%u\npasv_max=%u\nftp_user=%s\nftp_root=%s\nstate_dir=%s\n%s%s%s",
                               auth_name(s.auth), ftp_auth_name(s.ftp_auth), s.bind_address, s.ssh_port,
                               s.ftp_port, s.pasv_min, s.pasv_max, s.ftp_user, s.ftp_root, s.state_dir,
                               s.mdns != 0 ? "" : "mdns=off\n",
                               s.library_refresh == LibraryRefresh::manual ? "library_refresh=manual\n" : "",
                               web_line);
    // snprintf returns the length the full text needs, so a result equal to or above the buffer
    // size means it was cut short and must not be saved.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof text)
        return report_error("%s", kSaveFailed);
    switch (replace_file(temporary, final_path, std::string_view(text, static_cast<std::size_t>(length)))) {
    case ReplaceResult::ok:
        return 0;
    case ReplaceResult::create_failed:
        return report_error("cannot create settings file: %s", std::strerror(errno));
    case ReplaceResult::open_failed:
        return report_error("cannot open settings file");
    case ReplaceResult::save_failed:
        break;
    }
    return report_error("%s", kSaveFailed);
}

}  // namespace qg
