/*
 * Checks the diagnostic report against an install folder built anew for each test. SetUp writes
 * the configuration, programs, credential files and a mount table, then loads the settings;
 * report() passes them to qgtest::doctor_report and hands back the result, the text and its lines.
 * One test walks the lines with LineCursor, which pins wording and order alike, while others
 * change files or settings first and pick single lines by label. Lines that depend on the machine
 * are matched by shape or against values asked from the system.
 */
#include "diagnostics/address.hpp"
#include "foundation/report.hpp"
#include "settings/settings.hpp"
#include "support/doctor_report.hpp"
#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

using qgtest::LineCursor;

namespace {

const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB user@host\n";
// About 9000 characters, longer than the 8191 the report keeps of one mount line.
const std::string kLongMount = "tmpfs /tmp tmpfs rw," + std::string(9000, 'o') + " 0 0\n";

// A mount table with near misses around the two mount points of interest.
const std::string kMounts = "proc /proc proc rw,relatime 0 0\n"
                            "tmpfs /tmp tmpfs rw,nosuid,nodev 0 0\n"
                            "/dev/mmcblk0p1 /mnt/ext1 vfat rw,noatime 0 0\n"
                            "/dev/mmcblk0p2 /mnt/ext1/system vfat rw 0 0\n"
                            "/dev/mmcblk0p3 /mnt/ext10 vfat rw 0 0\n"
                            "tmpfs /tmpfs tmpfs rw 0 0\n"
                            "tmpfs /var/tmp tmpfs rw 0 0\n" +
                            kLongMount +
                            std::string(8300, 'x') + " /tmp tail 0 0\n"
                            "tmpfs /tmp";

class Doctor : public testing::Test {
protected:
    void SetUp() override
    {
        root.write("quillgate.conf", "ssh_port=2022\nftp_port=2021\npasv_min=51000\npasv_max=51010\n"
                                     "auth=both\nftp_auth=anonymous\nbind_address=127.0.0.1\n");
        root.write("bin/dropbear", "#!/bin/sh\n", 0755);
        root.write("bin/dropbearkey", "#!/bin/sh\n", 0755);
        // Two key lines with a comment and a blank line between them: the report counts 2 entries,
        // so the same key listed twice counts twice.
        root.write("state/authorized_keys", kKey + "# comment\n\n" + kKey);
        // The report looks at whether a verifier has content, not at its format: this text counts
        // as configured, the empty FTP file below as not set.
        root.write("state/password.hash", "anything at all\n");
        root.write("state/ftp-password.hash", "");
        root.write("mounts", kMounts);
        testing::internal::CaptureStderr();
        ASSERT_EQ(qg::load_settings(settings, root.path().c_str()), 0);
        testing::internal::GetCapturedStderr();
    }

    qgtest::DoctorReport report() { return qgtest::doctor_report(settings, root.path("mounts").c_str()); }

    qgtest::InstallRoot root;
    qg::Settings settings;
};

// Null when the account database has no entry for the effective user, so callers check before they
// dereference. The entry lives in storage that a later lookup may overwrite.
passwd* own_entry() { return ::getpwuid(::geteuid()); }

TEST_F(Doctor, ReportLineByLine)
{
    auto r = report();
    ASSERT_EQ(r.result, 0);
    LineCursor line(r.lines);

    utsname system;
    ASSERT_EQ(::uname(&system), 0);
    line.exact(std::string("OS: ") + system.sysname + " " + system.release + " " + system.machine);
    line.exact("UID: " + std::to_string(::geteuid()) + " GID: " + std::to_string(::getegid()));
    ASSERT_NE(own_entry(), nullptr);
    line.exact("Account: " + qgtest::current_account());
    std::string shell = own_entry()->pw_shell;
    line.exact("Shell: " + (shell.empty() ? std::string("/bin/sh (empty account shell)") : shell));
    line.exact("Application: " + std::string(settings.root));
    line.exact("State: " + std::string(settings.root) + "/state");
    line.matches(R"(Storage: \d+ MiB free; flags 0x[0-9a-f]+)");
    // next_is looks without consuming, so the same line still has to be taken by exact. Which
    // branch runs depends on whether this machine offers pseudo-terminals.
    if (line.next_is("PTY master: unavailable")) {
        line.exact("PTY master: unavailable");
        line.matches(R"(PTY /dev/ptmx: .+ \(errno \d+\))");
        line.exact("SSH without PTY: use ssh -T");
    } else {
        line.exact("PTY master: available");
    }
    line.all_matching(R"(Network: \S+ \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}( \(loopback\))?)");
    // The servers are pinned to loopback: that is where clients connect,
    // whatever address the machine has.
    line.exact("Connection address: 127.0.0.1");
    line.exact("bin/dropbear: available");
    line.exact("bin/dropbearkey: available");
    line.exact("bin/vsftpd: missing");
    line.exact("SSH: 127.0.0.1:2022 auth=both");
    line.exact("FTP: 127.0.0.1:2021 passive=51000-51010");
    // SetUp's configuration names no web port, so 8080 is what load_settings supplies when the
    // setting is absent.
    line.exact("Browser: 127.0.0.1:8080");
    line.exact("SSH public keys: 2 entries");
    line.exact("SSH password: configured");
    line.exact("FTP password: not set");
    line.exact("FTP user: " + qgtest::current_account());
    line.exact(::geteuid() == 0 ? "FTP mode: privileged; non-root target account and chroot required"
                                : "FTP mode: current user; starting directory only, no chroot confinement");
    line.exact("FTP access: anonymous (no password)");
    line.exact("Automatic library refresh: on");
    // Whatever refresh this machine's account ran last, or none.
    line.matches("Library last refreshed: (never since the reader started|[0-9]{4}-[0-9]{2}-[0-9]{2} "
                 "[0-9]{2}:[0-9]{2}:[0-9]{2}, [a-z ]+(, [0-9]+ changes)?: [a-z0-9 ]+)");
    // The table also holds /mnt/ext1/system, /mnt/ext10, /tmpfs and /var/tmp, which give no line:
    // the mount point must equal /tmp or /mnt/ext1 in full.
    line.exact("Mount: tmpfs /tmp tmpfs rw,nosuid,nodev 0 0");
    line.exact("Mount: /dev/mmcblk0p1 /mnt/ext1 vfat rw,noatime 0 0");
    line.exact("Mount: " + kLongMount.substr(0, 8191));  // cut, and its rest is no line of its own
    // Two last rows must stay out as well. The one with 8300 x's would, if its remainder were
    // taken for a new line, look like a mount on /tmp; the final "tmpfs /tmp" ends before any
    // further field.
    line.at_end();
    EXPECT_EQ(r.text.back(), '\n');
}

// The lines that follow the settings, keyed by their label.
std::string line_starting(const qgtest::DoctorReport& r, const std::string& label)
{
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The first line with the label wins.
    for (const std::string& line : r.lines)
        if (line.rfind(label, 0) == 0)
            return line;
    // A readable marker instead of an empty string, so a failed comparison names the label that
    // was absent.
    return "<no " + label + " line>";
}

TEST_F(Doctor, OtherSettingsAndCredentials)
{
    root.write("bin/vsftpd", "#!/bin/sh\n", 0644);  // present but not executable
    ::unlink(root.path("state/authorized_keys").c_str());
    ::unlink(root.path("state/password.hash").c_str());
    root.write("state/ftp-password.hash", "x");
    // Changed in memory after loading, so these lines follow the struct, while the credential
    // lines follow the files on disk.
    settings.auth = qg::SshAuth::key;
    settings.ftp_auth = qg::FtpAuth::password;
    auto r = report();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(line_starting(r, "bin/vsftpd"), "bin/vsftpd: missing");
    EXPECT_EQ(line_starting(r, "SSH: "), "SSH: 127.0.0.1:2022 auth=key");
    EXPECT_EQ(line_starting(r, "SSH public keys"), "SSH public keys: 0 entries");
    EXPECT_EQ(line_starting(r, "SSH password"), "SSH password: not set");
    EXPECT_EQ(line_starting(r, "FTP password"), "FTP password: configured");
    EXPECT_EQ(line_starting(r, "FTP access"), "FTP access: password");

    settings.auth = qg::SshAuth::password;
    EXPECT_EQ(line_starting(report(), "SSH: "), "SSH: 127.0.0.1:2022 auth=password");
}

TEST_F(Doctor, VerifierLinkIsNotAPassword)
{
    ::unlink(root.path("state/password.hash").c_str());
    // The link points at the mount table, a file with content, so a check that followed links
    // would answer "configured".
    ASSERT_EQ(::symlink(root.path("mounts").c_str(), root.path("state/password.hash").c_str()), 0);
    EXPECT_EQ(line_starting(report(), "SSH password"), "SSH password: not set");
}

TEST_F(Doctor, ProgramPathThatDoesNotFitEndsTheReport)
{
    std::string deep = "/" + std::string(4084, 'r');  // "/bin/dropbear" makes 4098
    std::strcpy(settings.root, deep.c_str());
    testing::internal::CaptureStderr();
    auto r = report();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(err, "quillgate: path too long\n");
    EXPECT_STREQ(qg::last_error, "path too long");
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(line_starting(r, "Application"), "Application: " + deep);
    EXPECT_EQ(line_starting(r, "Storage"), "<no Storage line>");  // nothing to query there
    EXPECT_EQ(line_starting(r, "bin/"), "<no bin/ line>");
    std::string last = r.lines.back();
    // The report ends just before its bin/ lines. Which line comes last depends on the machine's
    // interfaces and terminals, so any of the kinds that can precede them is accepted.
    EXPECT_TRUE(last.rfind("Network", 0) == 0 || last.rfind("Connection", 0) == 0 || last.rfind("PTY", 0) == 0 ||
                last.rfind("SSH without", 0) == 0)
        << last;
}

TEST_F(Doctor, MissingMountTableLeavesNoMountLines)
{
    auto r = qgtest::doctor_report(settings, root.path("no-such-file").c_str());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.lines.back().rfind("Library last refreshed: ", 0), 0u) << r.lines.back();
}

TEST_F(Doctor, RealMountTableIsRead)
{
    // Whatever this machine mounts, every Mount line is a line of the real
    // table with a mount point of interest.
    std::string table = qgtest::read_file("/proc/mounts");
    auto r = qgtest::doctor_report(settings);
    EXPECT_EQ(r.result, 0);
    for (const std::string& line : r.lines)
        if (line.rfind("Mount: ", 0) == 0) {
            std::string mount = line.substr(7);
            EXPECT_NE(table.find(mount + "\n"), std::string::npos) << line;
            // The spaces on both sides keep mount points such as /tmpfs or /mnt/ext10 from
            // passing.
            EXPECT_TRUE(mount.find(" /tmp ") != std::string::npos || mount.find(" /mnt/ext1 ") != std::string::npos);
        }
}

}  // namespace
