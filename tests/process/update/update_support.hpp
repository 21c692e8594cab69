#pragma once

// Install roots with a staged update beside them, for the installation,
// rollback and launcher tests.

#include "support/install_root.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "update/channel.hpp"
#include "update/staging.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace updtest {

namespace fs = std::filesystem;

inline const char* const kSuffixes[] = {"new", "merged", "old", "rollback", "failed"};

// A stand-in reader application: logs "TAG" (and " skip" when
// QG_UPDATE_SKIP is set) to $QG_TEST_APP_LOG and exits with the n-th status
// of $QG_TEST_STATUS_TAG on its n-th run (0 once the list is used up). With
// QG_TEST_TAKES_REASON set it takes the reason of a failed installation as
// the application does, logging "reason: TEXT".
inline std::string fake_app(const std::string& tag)
{
    return "#!/bin/sh\n"
           "log=$QG_TEST_APP_LOG\n"
           "n=0\n"
           "[ -f \"$log\" ] && n=$(grep -c '^" + tag + "' \"$log\")\n"
           "echo \"" + tag + "${QG_UPDATE_SKIP+ skip}\" >> \"$log\"\n"
           "reason=\"${0%/bin/quillgate.app}-ota-install-error\"\n"
           "if [ -n \"$QG_TEST_TAKES_REASON\" ] && [ -f \"$reason\" ]; then\n"
           "    echo \"reason: $(cat \"$reason\")\" >> \"$log\"\n"
           "    rm \"$reason\"\n"
           "fi\n"
           "i=0\n"
           "for s in $QG_TEST_STATUS_" + tag + "; do\n"
           "    [ $i -eq $n ] && exit $s\n"
           "    i=$((i + 1))\n"
           "done\n"
           "exit 0\n";
}

// Every entry under a directory: relative path to type, mode (under mask)
// and a digest of the content. Trees copied by the updater lose group and
// other bits (the tool's umask is 077), so comparisons across a copy use
// the mask 07700.
inline std::map<std::string, std::string> snapshot(const std::string& dir, mode_t mask = 0177777)
{
    std::map<std::string, std::string> entries;
    if (!fs::exists(fs::symlink_status(dir)))
        return entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        ::lstat(entry.path().c_str(), &st);
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & mask));
        std::string value = mode;
        if (S_ISREG(st.st_mode))
            value += ":" + qgtest::sha256_hex(qgtest::read_file(entry.path())).substr(0, 16);
        entries[fs::relative(entry.path(), dir).string()] = value;
    }
    return entries;
}

// An installation of the running version (the built quillgate, a stand-in
// application tagged "old", settings, state and logs) with its update
// siblings removed at the end.
class UpdateRoot : public qgtest::InstallRoot {
public:
    explicit UpdateRoot(const std::string& parent = "/tmp") : InstallRoot(parent)
    {
        write("bin/quillgate.app", fake_app("old"), 0755);
        write("bin/dropbear", "old dropbear", 0755);
        write("quillgate.conf", "ssh_port=2299\n");
        write("quillgate.conf.default", "ssh_port=2222\n");
        write("state/password.hash", "old verifier");
        write("state/authorized_keys", "ssh-ed25519 AAAA test\n");
        write("notes/readme.txt", "user data");
        write("library-scan.log", "scan finished\n");
        ::chmod(path("state").c_str(), 0700);
    }
    ~UpdateRoot()
    {
        std::error_code ignored;
        for (const char* suffix : kSuffixes)
            fs::remove_all(sibling(suffix), ignored);
        fs::remove(sibling("install-error"), ignored);
        for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path(), ignored)) {
            std::string name = entry.path().string();
            if (name.rfind(path() + "-ota-", 0) == 0)
                fs::remove_all(entry.path(), ignored);
        }
    }

    std::string sibling(const std::string& suffix) const { return path() + "-ota-" + suffix; }

    // Builds a package of version, stages it as the reader application does
    // and writes the install request.
    void stage(const std::string& version = "0.3.2")
    {
        qgtest::BuiltPackage built = qgtest::build_package(packages_.path(), version);
        qg::UpdateInfo info{};
        std::string channel = qgtest::read_file(built.channel);
        ASSERT_EQ(qg::parse_update_info(channel.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, info), 0);
        ASSERT_EQ(qg::stage_update(path().c_str(), built.archive.c_str(), info, qgtest::kTestModel,
                                   qgtest::kTestFirmware),
                  0);
        ASSERT_EQ(qg::request_install(path().c_str(), qgtest::kTestModel, qgtest::kTestFirmware), 0);
    }

    // Stages without the version check of staging: the package, ".ready"
    // and ".install" written by hand.
    void stage_by_hand(const std::string& version, const std::string& request)
    {
        qgtest::BuiltPackage built = qgtest::build_package(packages_.path(), version);
        std::string staged = sibling("new");
        fs::create_directories(staged);
        qgtest::write_file(staged + "/package.zip", qgtest::read_file(built.archive));
        qgtest::write_file(staged + "/.ready", qgtest::read_file(built.channel));
        if (!request.empty())
            qgtest::write_file(staged + "/.install", request);
    }

private:
    qgtest::TempDir packages_;
};

inline const std::string kRequest = std::string(qgtest::kTestModel) + "\n" + qgtest::kTestFirmware + "\n";

// Runs the built quillgate (not the root's own, which an installation
// replaces by ARM programs) for an install root.
inline qgtest::RunResult tool(const std::string& root, const std::string& word,
                              const qgtest::RunOptions& options = {})
{
    return qgtest::run({qgtest::program_path("quillgate"), "--root", root, word}, options);
}

inline std::string launcher() { return std::string(QG_SOURCE_DIR) + "/dist/launcher"; }

// Runs the launcher for root with a shell, the stand-in applications
// logging to a file; statuses maps a tag to its list of exit statuses.
struct Launch {
    qgtest::RunResult result;
    std::string runs;  // the applications' log
};

inline Launch launch(const std::string& root, const std::map<std::string, std::string>& statuses,
                     const std::string& shell = "dash", const std::map<std::string, std::string>& env = {})
{
    qgtest::TempDir scratch;
    qgtest::RunOptions options;
    options.env = env;
    options.env["QG_TEST_APP_LOG"] = scratch.path("runs");
    for (const auto& [tag, list] : statuses)
        options.env["QG_TEST_STATUS_" + tag] = list;
    options.unset_env.push_back("QG_UPDATE_SKIP");
    Launch launched;
    launched.result = qgtest::run({shell, launcher(), root}, options, std::chrono::seconds(60));
    launched.runs = qgtest::read_file(scratch.path("runs"));
    return launched;
}

// A new version built for this machine: the stand-in application tagged
// "new" and the built tool, in place of the package's ARM programs.
inline void make_new_version_runnable(const std::string& tree)
{
    qgtest::write_file(tree + "/bin/quillgate.app", fake_app("new"), 0755);
    qgtest::write_file(tree + "/bin/quillgate", qgtest::read_file(qgtest::program_path("quillgate")), 0755);
}

}  // namespace updtest
