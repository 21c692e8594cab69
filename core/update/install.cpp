#include "update/install.hpp"

#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "update/layout.hpp"
#include "update/package.hpp"
#include "update/service_hold.hpp"
#include "update/staging.hpp"
#include "update/tree.hpp"
#include "update/update_file.hpp"
#include "update/version.hpp"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr const char* kPrepareFailed =
    "Cannot prepare update. Check free space and storage access; installation unchanged.";

// The tree an installation or rollback builds beside the root. Whatever is
// left of it when the command ends is removed: on success it has become the
// root, so nothing is. A switch that could neither finish nor be undone
// keeps it: complete and marked, it is what the launcher recovers the
// missing root from.
class WorkTree {
public:
    WorkTree() = default;
    WorkTree(const WorkTree&) = delete;
    WorkTree& operator=(const WorkTree&) = delete;
    ~WorkTree()
    {
        if (formed_)
            remove_tree(path_);
    }
    int form(const char* root, const char* suffix)
    {
        if (update_path(root, path_, suffix) != 0)
            return -1;
        formed_ = true;
        return 0;
    }
    const char* path() const { return path_; }
    void keep() { formed_ = false; }

private:
    char path_[kPathSize] = {};
    bool formed_ = false;
};

// The staged update's request holds exactly "MODEL\nFIRMWARE\n".
struct InstallRequest {
    char text[kInstallRequestCapacity];
    const char* model = nullptr;
    const char* firmware = nullptr;
};

int read_install_request(const char* staged, InstallRequest& request)
{
    char path[kPathSize];
    if (join_path(path, staged, kInstallRequestName) != 0 ||
        read_small_file(path, request.text, sizeof request.text) != 0)
        return -1;
    std::size_t length = std::strlen(request.text);
    char* first = static_cast<char*>(std::memchr(request.text, '\n', length));
    if (first == nullptr || length == 0 || request.text[length - 1] != '\n')
        return -1;
    char* second = &request.text[length - 1];
    if (second == first || std::memchr(first + 1, '\n', static_cast<std::size_t>(second - first - 1)) != nullptr)
        return -1;
    *first = '\0';
    *second = '\0';
    request.model = request.text;
    request.firmware = first + 1;
    return 0;
}

// Work trees that interrupted switches left go before a switch starts, so
// that a cut between its renames leaves exactly one complete work tree, the
// one the launcher then takes, whatever the file times say.
int remove_work_trees(const char* root)
{
    char merged[kPathSize];
    char rollback[kPathSize];
    if (update_path(root, merged, kMergedSuffix) != 0 || update_path(root, rollback, kRollbackSuffix) != 0)
        return -1;
    return remove_tree(merged) == 0 && remove_tree(rollback) == 0 ? 0 : -1;
}

// A fresh copy of the installation with its programs and settings default
// taken out, ready for the package's members.
int prepare_merged_tree(const char* root, const char* merged)
{
    char bin[kPathSize];
    char settings_default[kPathSize];
    if (join_path(bin, merged, "bin") != 0 || join_path(settings_default, merged, "quillgate.conf.default") != 0)
        return -1;
    if (remove_tree(merged) != 0 || copy_tree(root, merged) != 0 || remove_tree(bin) != 0 ||
        ::mkdir(bin, 0755) != 0 || remove_tree(settings_default) != 0)
        return -1;
    return 0;
}

// Drops the launcher (it lives in the reader's applications folder, not in
// the install root), marks the first run of the new version, and moves the
// current installation aside.
int finish_merged_tree(const char* root, const char* merged, const char* old, const char* version)
{
    char launcher[kPathSize];
    char first_run[kPathSize];
    if (join_path(launcher, merged, "Quillgate.app") != 0 || join_path(first_run, merged, kFirstRunName) != 0)
        return -1;
    if (::unlink(launcher) != 0 || remove_tree(first_run) != 0 ||
        write_update_file(first_run, version, std::strlen(version)) != 0)
        return -1;
    ::sync();
    if (remove_tree(old) != 0 || ::rename(root, old) != 0)
        return -1;
    return 0;
}

// A copy of the installation with the previous installation's programs and
// settings default, marked complete.
int build_rollback_tree(const char* root, const char* old, const char* rollback)
{
    char old_bin[kPathSize], old_default[kPathSize];
    char bin[kPathSize], settings_default[kPathSize], first_run[kPathSize], ready[kPathSize];
    if (join_path(old_bin, old, "bin") != 0 || join_path(old_default, old, "quillgate.conf.default") != 0 ||
        join_path(bin, rollback, "bin") != 0 ||
        join_path(settings_default, rollback, "quillgate.conf.default") != 0 ||
        join_path(first_run, rollback, kFirstRunName) != 0 || join_path(ready, rollback, kRollbackReadyName) != 0)
        return -1;
    if (remove_tree(rollback) != 0 || copy_tree(root, rollback) != 0 || remove_tree(bin) != 0 ||
        copy_tree(old_bin, bin) != 0 || remove_tree(settings_default) != 0)
        return -1;
    struct stat st;
    if (::lstat(old_default, &st) == 0 && copy_tree(old_default, settings_default) != 0)
        return -1;
    if (remove_tree(first_run) != 0 || remove_tree(ready) != 0 ||
        write_update_file(ready, kRollbackReadyText, sizeof kRollbackReadyText - 1) != 0)
        return -1;
    ::sync();
    return 0;
}

}  // namespace

int install_update(Settings& settings)
{
    UniqueFd lock(acquire_update_lock());
    if (!lock)
        return -1;
    const char* root = settings.root;
    char staged[kPathSize];
    char old[kPathSize];
    WorkTree merged;
    if (update_path(root, staged, kStagedSuffix) != 0 || merged.form(root, kMergedSuffix) != 0 ||
        update_path(root, old, kOldSuffix) != 0)
        return -1;

    clear_incomplete_staged_update(staged);
    // The tool has no InkView: the request names the reader the update was
    // checked against, and everything is checked again for it.
    InstallRequest request;
    UpdateInfo info;
    char package[kPathSize];
    if (read_install_request(staged, request) != 0 ||
        read_staged_update(root, request.model, request.firmware, info) != 0 ||
        !version_is_newer(info.version, program_version()) || join_path(package, staged, kStagedPackageName) != 0 ||
        verify_package(package, info, request.model, request.firmware, nullptr) != 0)
        return -1;

    ServiceHold services(settings);
    if (services.acquire() != 0)
        return -1;

    if (remove_work_trees(root) != 0 || prepare_merged_tree(root, merged.path()) != 0)
        return report_error("%s", kPrepareFailed);
    if (verify_package(package, info, request.model, request.firmware, merged.path()) != 0)
        return -1;
    if (finish_merged_tree(root, merged.path(), old, info.version) != 0)
        return report_error("%s", kPrepareFailed);

    // FAT has no journal: without a barrier the second rename may reach
    // the medium before the first. Cut between them, the medium holds no
    // root and both trees, and the launcher takes the merged one.
    ::sync();
    if (::rename(merged.path(), root) != 0) {
        if (::rename(old, root) == 0)
            return report_error("Could not install update. Previous installation restored.");
        merged.keep();
        return report_error("Update switch interrupted. Relaunch Quillgate to recover.");
    }
    ::sync();
    remove_tree(staged);
    return 0;
}

int rollback_update(Settings& settings)
{
    UniqueFd lock(acquire_update_lock());
    if (!lock)
        return -1;
    const char* root = settings.root;
    char old[kPathSize];
    char failed[kPathSize];
    WorkTree rollback;
    if (update_path(root, old, kOldSuffix) != 0 || update_path(root, failed, kFailedSuffix) != 0 ||
        rollback.form(root, kRollbackSuffix) != 0)
        return -1;

    char first_run[kPathSize];
    struct stat st;
    if (join_path(first_run, root, kFirstRunName) != 0 || ::lstat(first_run, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;

    ServiceHold services(settings);
    if (services.acquire() != 0)
        return -1;

    if (remove_work_trees(root) != 0 || build_rollback_tree(root, old, rollback.path()) != 0)
        return -1;
    if (remove_tree(failed) != 0 || ::rename(root, failed) != 0)
        return -1;
    ::sync();
    if (::rename(rollback.path(), root) != 0) {
        if (::rename(failed, root) != 0)
            rollback.keep();
        return -1;
    }

    char staged[kPathSize];
    if (update_path(root, staged, kStagedSuffix) == 0)
        remove_tree(staged);
    ::sync();
    char ready[kPathSize];
    if (join_path(ready, root, kRollbackReadyName) == 0)
        ::unlink(ready);
    ::sync();
    return 0;
}

}  // namespace qg
