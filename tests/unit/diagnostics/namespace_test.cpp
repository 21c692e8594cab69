// Network and mount situations built in namespaces of the test's own, so
// they never touch the machine's interfaces or mounts.
#include "diagnostics/address.hpp"
#include "settings/settings.hpp"
#include "support/doctor_report.hpp"
#include "support/install_root.hpp"
#include "support/isolated_child.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

using qgtest::shell;

namespace {

std::string addresses()
{
    char chosen[qg::kAddressTextSize] = "";
    char listed[qg::kAddressTextSize] = "-";
    char table[qg::kAddressTextSize] = "-";
    int result = qg::connection_address(chosen, sizeof chosen);
    int from_list = qg::interface_list_address(listed, sizeof listed);
    int from_table = qg::interface_table_address(table, sizeof table);
    std::ostringstream text;
    text << result << ' ' << chosen << " | list " << from_list << ' ' << listed << " | table " << from_table << ' '
         << table;
    return text.str();
}

// Settings for a report: only the root and the state folder matter here.
qg::Settings settings_in(const std::string& root)
{
    qg::Settings s;
    std::memset(&s, 0, sizeof s);
    std::strcpy(s.root, root.c_str());
    std::strcpy(s.state_dir, (root + "/state").c_str());
    std::strcpy(s.bind_address, "0.0.0.0");
    std::strcpy(s.ftp_user, "reader");
    s.ssh_port = 2222;
    s.ftp_port = 2121;
    s.web_port = 8080;
    s.pasv_min = 50000;
    s.pasv_max = 50009;
    return s;
}

// The report's network part: its Network and Connection lines.
std::string network_lines()
{
    qgtest::DoctorReport r = qgtest::doctor_report(settings_in("/nonexistent"), "/nonexistent");
    std::string text;
    for (const std::string& line : r.lines)
        if (line.rfind("Network", 0) == 0 || line.rfind("Connection", 0) == 0)
            text += line + "\n";
    return text;
}

#define SKIP_WITHOUT(result) \
    if (!(result))           \
    GTEST_SKIP() << "namespaces are not available here"

TEST(IsolatedNetwork, NothingUpIsNotConnected)
{
    auto result = qgtest::run_isolated(CLONE_NEWNET, [] {
        std::string chosen = addresses();
        return chosen + "\n" + network_lines();
    });
    SKIP_WITHOUT(result);
    EXPECT_EQ(*result, "0 not connected | list 0 - | table 0 -\n");
}

TEST(IsolatedNetwork, LoopbackOnlyIsNotConnected)
{
    // A reader without Wi-Fi: only the loopback interface is up.
    auto result = qgtest::run_isolated(CLONE_NEWNET, [&] {
        std::string failures = shell({"ip link set lo up"});
        std::string chosen = addresses();
        return failures + chosen + "\n" + network_lines();
    });
    SKIP_WITHOUT(result);
    EXPECT_EQ(*result, "0 not connected | list 0 - | table 0 -\n"
                       "Network: lo 127.0.0.1 (loopback)\n");
}

TEST(IsolatedNetwork, FirstUpInterfaceInListOrderWins)
{
    // qg0 comes first but is down; qg1 comes before qg2 in the list although
    // its address sorts after qg2's.
    auto result = qgtest::run_isolated(CLONE_NEWNET, [&] {
        std::string failures = shell({"ip link set lo up", "ip link add qg0 type bridge",
                                      "ip link add qg1 type bridge", "ip link add qg2 type bridge",
                                      "ip addr add 10.9.0.1/24 dev qg0", "ip addr add 10.2.0.1/24 dev qg1",
                                      "ip addr add 10.1.0.1/24 dev qg2", "ip link set qg1 up", "ip link set qg2 up"});
        std::string chosen = addresses();
        return failures + chosen + "\n" + network_lines();
    });
    SKIP_WITHOUT(result);
    EXPECT_EQ(*result, "1 10.2.0.1 | list 1 10.2.0.1 | table 1 10.2.0.1\n"
                       "Network: lo 127.0.0.1 (loopback)\n"
                       "Network: qg1 10.2.0.1\n"
                       "Network: qg2 10.1.0.1\n"
                       "Connection address: 10.2.0.1\n");
}

// Makes every later netlink socket of this process fail, as on a kernel
// without that interface: the interface list (getifaddrs) cannot be read,
// the interface table ioctls still work. Compares the low word of the
// family argument (little-endian targets).
bool refuse_netlink_sockets()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(IsolatedNetwork, WithoutTheInterfaceListTheTableStillGivesTheAddress)
{
    // The Network lines come from the list only; the connection address
    // has the table to fall back on.
    auto result = qgtest::run_isolated(CLONE_NEWNET, [&] {
        std::string failures = shell({"ip link set lo up", "ip link add wlan0 type bridge",
                                      "ip addr add 192.168.7.20/24 dev wlan0", "ip link set wlan0 up"});
        if (!refuse_netlink_sockets())
            failures += "seccomp filter refused\n";
        return failures + addresses() + "\n" + network_lines();
    });
    SKIP_WITHOUT(result);
    EXPECT_EQ(*result, "1 192.168.7.20 | list 0 - | table 1 192.168.7.20\n"
                       "Connection address: 192.168.7.20\n");
}

// Mounts a fresh tmpfs named source on target; "" or a failure text.
std::string mount_tmpfs(const char* source, const std::string& target, unsigned long flags, const char* options)
{
    ::mkdir(target.c_str(), 0755);
    if (::mount(source, target.c_str(), "tmpfs", flags, options) != 0)
        return "mount " + target + ": " + std::strerror(errno) + "\n";
    return "";
}

TEST(IsolatedReport, ReaderLikeSystem)
{
    // A reader's layout: user storage on /mnt/ext1, a private /tmp, an
    // account whose login shell is empty, no pseudo-terminals and one
    // Wi-Fi interface.
    auto result = qgtest::run_isolated(CLONE_NEWNET | CLONE_NEWNS, [] {
        std::string failures = shell({"ip link set lo up", "ip link add wlan0 type bridge",
                                      "ip addr add 192.168.7.20/24 dev wlan0", "ip link set wlan0 up"});
        failures += mount_tmpfs("qgmnt", "/mnt", 0, "size=1m");
        failures += mount_tmpfs("qgext1", "/mnt/ext1", MS_NOSUID | MS_NODEV, "size=8m");
        failures += mount_tmpfs("qgsystem", "/mnt/ext1/system", 0, "size=1m");
        failures += mount_tmpfs("qgtmp", "/tmp", 0, "size=1m");

        // The account database the report reads, and no /dev/ptmx.
        qgtest::write_file("/tmp/passwd", "reader:x:0:0:Reader:/mnt/ext1:\n", 0644);
        if (::mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            failures += std::string("bind /etc/passwd: ") + std::strerror(errno) + "\n";
        failures += mount_tmpfs("qgdev", "/dev", 0, "size=1m");
        if (!failures.empty())
            return failures;

        // The install root lives on the 8 MiB user storage; only folders,
        // which take no blocks, so all 8 MiB stay free.
        ::mkdir("/mnt/ext1/quillgate", 0700);
        ::mkdir("/mnt/ext1/quillgate/bin", 0700);
        qgtest::DoctorReport r = qgtest::doctor_report(settings_in("/mnt/ext1/quillgate"));
        return r.result == 0 ? r.text : "report failed";
    });
    SKIP_WITHOUT(result);

    std::vector<std::string> lines;
    std::istringstream in(*result);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    qgtest::LineCursor line(lines);
    line.matches("OS: .+");
    line.exact("UID: 0 GID: 0");
    line.exact("Account: reader");
    line.exact("Shell: /bin/sh (empty account shell)");
    line.exact("Application: /mnt/ext1/quillgate");
    line.exact("State: /mnt/ext1/quillgate/state");
    // nosuid (0x2) and nodev (0x4), plus whatever the kernel adds (relatime).
    line.matches(R"(Storage: 8 MiB free; flags 0x[0-9a-f]*[6ef])");
    line.exact("PTY master: unavailable");
    line.exact("PTY /dev/ptmx: No such file or directory (errno 2)");
    line.exact("SSH without PTY: use ssh -T");
    line.exact("Network: lo 127.0.0.1 (loopback)");
    line.exact("Network: wlan0 192.168.7.20");
    line.exact("Connection address: 192.168.7.20");
    line.exact("bin/dropbear: missing");
    line.exact("bin/dropbearkey: missing");
    line.exact("bin/vsftpd: missing");
    line.exact("SSH: 0.0.0.0:2222 auth=key");
    line.exact("FTP: 0.0.0.0:2121 passive=50000-50009");
    line.exact("Browser: 0.0.0.0:8080");
    line.exact("SSH public keys: 0 entries");
    line.exact("SSH password: not set");
    line.exact("FTP password: not set");
    line.exact("FTP user: reader");
    // Root of its own user namespace counts as the superuser.
    line.exact("FTP mode: privileged; non-root target account and chroot required");
    line.exact("FTP access: password");
    line.exact("Automatic library refresh: on");
    line.exact("Library last refreshed: never since the reader started");
    // The mount below /mnt/ext1 and the one on /mnt stay out.
    line.matches(R"(Mount: qgext1 /mnt/ext1 tmpfs rw,nosuid,nodev\S* 0 0)");
    line.matches(R"(Mount: qgtmp /tmp tmpfs rw\S* 0 0)");
    line.at_end();
}

}  // namespace
