/*
 * Keeps a checked update beside the installation until it is installed. Staging fills a temporary
 * sibling folder with a copy of the package and its description, then renames it into place, so
 * other code finds either a whole update or none. Readers parse the stored description again for
 * the current device, and stricter callers add a version comparison and a full package check. An
 * install request is a small file put inside the staged folder. The remaining functions remove
 * what interrupted or finished updates leave behind.
 */
#include "update/staging.hpp"

#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "update/layout.hpp"
#include "update/package.hpp"
#include "update/reader.hpp"
#include "update/tree.hpp"
#include "update/update_file.hpp"
#include "update/version.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr const char* kStageFailed = "Could not stage the update. Check free storage.";
constexpr const char* kNothingStaged = "No update is staged any more. Check for updates to download it again.";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A name mkdtemp makes from the staging pattern: its prefix and six
// letters or digits.
bool staging_folder_name(std::string_view name, std::string_view prefix)
{
    constexpr std::size_t kUnique = 6;
    // With prefix "app-ota-download.", the name "app-ota-download.a1B2c3" passes, while
    // "app-ota-download.zip" has only three characters after the prefix and does not.
    if (name.size() != prefix.size() + kUnique || !name.starts_with(prefix))
        return false;
    for (char c : name.substr(prefix.size()))
        if (std::isalnum(static_cast<unsigned char>(c)) == 0)
            return false;
    return true;
}

// Everything staging does inside its temporary folder; the caller removes
// the folder when this fails.
int fill_staging_folder(const char* folder, const char* staged, const char* package, const UpdateInfo& info,
                        const char* model, const char* firmware)
{
    char copy[kPathSize];
    char ready[kPathSize];
    if (join_path(copy, folder, kStagedPackageName) != 0 || join_path(ready, folder, kReadyName) != 0)
        return -1;
    if (copy_tree(package, copy) != 0)
        return -1;
    // The copy is what gets installed, so it is checked again as written.
    if (verify_package(copy, info, model, firmware, nullptr) != 0)
        return -1;
    // The description is written only after the copy has been verified, and it holds the original
    // text so that later readers can parse it again.
    if (write_update_file(ready, info.text, std::strlen(info.text)) != 0)
        return -1;
    // A rename cannot replace a directory that still has entries, so the earlier staged update is
    // removed first. Between the two calls nothing is staged.
    if (remove_tree(staged) != 0 || ::rename(folder, staged) != 0)
        return -1;
    ::sync();
    return 0;
}

// Because lstat does not follow links, a symbolic link with the right name does not count as the
// file.
bool regular_file_in(const char* dir, const char* name)
{
    char path[kPathSize];
    struct stat st;
    return fits_path(path, dir, name) && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Staging renames a folder holding both into place, so a staged update
// that lacks one of them is what an interrupted removal left.
bool staged_update_complete(const char* staged)
{
    return regular_file_in(staged, kReadyName) && regular_file_in(staged, kStagedPackageName);
}

}  // namespace

void clear_incomplete_staged_update(const char* staged)
{
    struct stat st;
    // A missing path, a symbolic link or a plain file is left as it is; only a real directory
    // lacking one of its two files is removed.
    if (::lstat(staged, &st) == 0 && S_ISDIR(st.st_mode) && !staged_update_complete(staged))
        remove_tree(staged);
}

void clear_spent_staged_update(const char* root, const char* model, const char* firmware)
{
    char staged[kPathSize];
    struct stat st;
    // Looking first avoids taking the lock when nothing is staged.
    if (update_path(root, staged, kStagedSuffix) != 0 || ::lstat(staged, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // Held until this function returns, so no other holder of the lock can be replacing the folder
    // during the checks and removals.
    UniqueFd lock(acquire_update_lock());
    if (!lock)
        return;
    // Must come before the read below, which fails for an incomplete folder and would leave it in
    // place.
    clear_incomplete_staged_update(staged);
    UpdateInfo info;
    // An update is spent once the running program has its version or a later one. A description
    // that cannot be read, or does not admit this reader, does not lead to removal here.
    if (read_staged_update(root, model, firmware, info) == 0 && !version_is_newer(info.version, program_version()))
        remove_tree(staged);
}

int read_staged_update(const char* root, const char* model, const char* firmware, UpdateInfo& out)
{
    char staged[kPathSize];
    if (update_path(root, staged, kStagedSuffix) != 0)
        return -1;
    struct stat st;
    // Completeness is checked before the description is opened, so a description without its
    // package is not reported as an update.
    if (::lstat(staged, &st) != 0 || !S_ISDIR(st.st_mode) || !staged_update_complete(staged))
        return -1;
    char ready_path[kPathSize];
    if (join_path(ready_path, staged, kReadyName) != 0)
        return -1;
    char text[kUpdateTextMax + 1];
    if (read_small_file(ready_path, text, sizeof text) != 0)
        return -1;
    return parse_update_info(text, model, firmware, out);
}

int staged_update_is_newer(const char* root, const char* model, const char* firmware, UpdateInfo& out)
{
    // Parsed into a local first, so out changes only on success.
    UpdateInfo staged;
    if (read_staged_update(root, model, firmware, staged) != 0 ||
        !version_is_newer(staged.version, program_version()))
        return -1;
    out = staged;
    return 0;
}

int verified_staged_update(const char* root, const char* model, const char* firmware, UpdateInfo& out)
{
    UpdateInfo staged;
    char folder[kPathSize];
    char package[kPathSize];
    if (staged_update_is_newer(root, model, firmware, staged) != 0 || update_path(root, folder, kStagedSuffix) != 0 ||
        join_path(package, folder, kStagedPackageName) != 0)
        return -1;
    // The entire folder goes, not just the package, because a description without a valid package
    // would offer the same unusable update again.
    if (verify_package(package, staged, model, firmware, nullptr) != 0) {
        remove_tree(folder);
        return -1;
    }
    out = staged;
    return 0;
}

void clear_update_leftovers(const char* root, bool keep_download)
{
    char download[kPathSize];
    if (update_path(root, download, kDownloadSuffix) != 0)
        return;
    // The result is ignored because there is often no such file.
    if (!keep_download)
        ::unlink(download);

    // The staging folders: siblings of the root named by the pattern's
    // fixed part and six unique characters.
    std::string_view pattern(kStagingPattern);
    std::string fixed(pattern.substr(0, pattern.find('X')));
    char stem[kPathSize];
    // With root "/mnt/app" the stem is "/mnt/app-ota-download.", which splits into the parent
    // "/mnt" and the prefix "app-ota-download.". The prefix contains the root's own name, so
    // folders of a neighbouring installation do not match.
    if (update_path(root, stem, fixed.c_str()) != 0)
        return;
    std::string_view path(stem);
    std::size_t slash = path.rfind('/');
    // A root directly below "/" has its only slash at position 0, where the substring would be an
    // empty path.
    std::string parent = slash == 0 ? "/" : std::string(path.substr(0, slash));
    std::string_view prefix = path.substr(slash + 1);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(parent.c_str()));
    if (!dir)
        return;
    char folder[kPathSize];
    while (const struct dirent* entry = ::readdir(dir.get())) {
        struct stat st;
        // A symbolic link of that name is not one of ours: left alone.
        if (staging_folder_name(entry->d_name, prefix) && fits_path(folder, parent.c_str(), entry->d_name) &&
            ::lstat(folder, &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(folder);
    }
}

int stage_update(const char* root, const char* package, const UpdateInfo& info, const char* model,
                 const char* firmware)
{
    // Parsing the text again proves that the version and checksum in info belong to the text that
    // will be stored. Otherwise a later reader of the staged folder could see different values
    // from those checked here.
    UpdateInfo again;
    if (parse_update_info(info.text, model, firmware, again) != 0 ||
        std::strcmp(again.checksum, info.checksum) != 0 || std::strcmp(again.version, info.version) != 0 ||
        !version_is_newer(again.version, program_version()))
        return report_error("Update is not newer than this installation.");

    // Checked before anything is removed or created, so a bad package leaves an existing staged
    // update untouched.
    if (verify_package(package, info, model, firmware, nullptr) != 0)
        return -1;

    // The download is kept because the package argument may name that very file.
    clear_update_leftovers(root, true);
    char folder[kPathSize];
    char staged[kPathSize];
    // mkdtemp replaces the six X characters in folder itself, so from here on it holds the name of
    // the created directory.
    if (update_path(root, folder, kStagingPattern) != 0 || update_path(root, staged, kStagedSuffix) != 0 ||
        ::mkdtemp(folder) == nullptr)
        return report_error("Cannot create update staging folder.");

    // On failure the folder still has its temporary name, since the rename is the last step that
    // can fail.
    if (fill_staging_folder(folder, staged, package, info, model, firmware) != 0) {
        remove_tree(folder);
        return report_error("%s", kStageFailed);
    }
    return 0;
}

int request_install(const char* root, const char* model, const char* firmware)
{
    // The request holds one value per line, so a line break inside either text would shift the
    // fields.
    if (model == nullptr || firmware == nullptr || !reader_supported(model, firmware) ||
        std::strchr(model, '\n') != nullptr || std::strchr(firmware, '\n') != nullptr)
        return -1;
    UpdateInfo staged;
    if (read_staged_update(root, model, firmware, staged) != 0)
        return report_error("%s", kNothingStaged);

    char request[kInstallRequestCapacity];
    int length = std::snprintf(request, sizeof request, "%s\n%s\n", model, firmware);
    // A request that was cut short is refused, never written.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof request)
        return -1;
    char staged_path[kPathSize];
    char request_path[kPathSize];
    if (update_path(root, staged_path, kStagedSuffix) != 0 ||
        join_path(request_path, staged_path, kInstallRequestName) != 0)
        return -1;
    // An earlier request is removed so that the new one replaces it; finding none is the normal
    // case.
    if (::unlink(request_path) != 0 && errno != ENOENT)
        return -1;
    return write_update_file(request_path, request, static_cast<std::size_t>(length));
}

}  // namespace qg
