/*
 * Sets up an install root for service tests, with test doubles as its servers, and finds traces of
 * what ran from it. The constructor fills the folders, draws the ports and then has configure()
 * write them to quillgate.conf. The free functions look at results: one takes the log folder from
 * printed output, the other searches /proc.
 */
#include "support/service_root.hpp"

#include "support/net.hpp"

#include <cctype>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qgtest {

std::string double_path(const std::string& name) { return std::string(QG_TEST_DOUBLE_DIR) + "/" + name; }

ServiceRoot::ServiceRoot()
{
    install_as(double_path("fake-server"), "dropbear");
    install_as(double_path("fake-server"), "vsftpd");
    install_as(double_path("fake-keygen"), "dropbearkey");
    ::mkdir(path("ftp").c_str(), 0700);
    ::mkdir(path("state").c_str(), 0700);
    write("state/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKeyForTests test\n");
    ssh_port = free_port();
    // Two services cannot listen on one address and port, so a draw that repeats an earlier number
    // is made again.
    do
        ftp_port = free_port();
    while (ftp_port == ssh_port);
    do
        web_port = free_port();
    while (web_port == ssh_port || web_port == ftp_port);
    // Ephemeral ports sit well above 32768; a passive range far below them
    // cannot overlap the two service ports.
    pasv_min = 20000 + (ssh_port % 5000);
    // Comes last because configure() reads the port members, which are zero until drawn.
    configure();
}

void ServiceRoot::configure(const std::string& extra) const
{
    // Each call starts from these defaults, so nothing from an earlier call's extra is carried
    // over.
    std::vector<std::pair<std::string, std::string>> lines = {
        {"bind_address", "127.0.0.1"},
        {"ssh_port", std::to_string(ssh_port)},
        {"ftp_port", std::to_string(ftp_port)},
        {"web_port", std::to_string(web_port)},
        {"pasv_min", std::to_string(pasv_min)},
        {"pasv_max", std::to_string(pasv_min + 9)},
        {"ftp_root", path("ftp")},
    };
    // The superuser may not be the FTP account; any other account may only
    // serve itself.
    if (::geteuid() == 0)
        lines.emplace_back("ftp_user", "nobody");
    // A key given in extra replaces the default line, so the file never
    // repeats a key.
    std::istringstream given(extra);
    std::string line;
    while (std::getline(given, line)) {
        // Only the first '=' splits: a=b=c sets a to b=c, and a line without one gets an empty
        // value.
        auto equals = line.find('=');
        std::string key = line.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        bool replaced = false;
        for (auto& [k, v] : lines)
            if (k == key) {
                v = value;
                replaced = true;
            }
        if (!replaced)
            lines.emplace_back(key, value);
    }
    std::string text;
    for (const auto& [key, value] : lines)
        text += key + "=" + value + "\n";
    write("quillgate.conf", text);
}

std::string session_dir_from(const std::string& out)
{
    auto at = out.find("; log ");
    if (at == std::string::npos)
        return "";
    auto end = out.find('\n', at);
    // Skips the six characters of "; log ". Without a newline end is npos, and substr cuts the
    // huge length to the rest of out.
    std::string log = out.substr(at + 6, end - at - 6);
    return log.substr(0, log.rfind('/'));
}

std::vector<pid_t> processes_mentioning(const std::string& text)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string base = std::string("/proc/") + entry->d_name;
        std::string status = read_file(base + "/stat");
        // The program name may itself contain ')', so the last one marks its end; the state letter
        // stands two places on, as in "7 (a) b) S".
        auto close_paren = status.rfind(')');
        if (close_paren == std::string::npos || status.size() < close_paren + 3 || status[close_paren + 2] == 'Z')
            continue;
        // NUL bytes separate the arguments here, so a text with a blank matches only within one
        // argument.
        std::string cmdline = read_file(base + "/cmdline");
        if (cmdline.find(text) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    ::closedir(proc);
    return found;
}

}  // namespace qgtest
