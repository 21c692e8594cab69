#include "update/staging.hpp"

#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "foundation/report.hpp"
#include "update/layout.hpp"
#include "update/package.hpp"
#include "update/reader.hpp"
#include "update/tree.hpp"
#include "update/update_file.hpp"
#include "update/version.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr const char* kStageFailed = "Could not stage the update. Check free storage.";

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
    if (write_update_file(ready, info.text, std::strlen(info.text)) != 0)
        return -1;
    if (remove_tree(staged) != 0 || ::rename(folder, staged) != 0)
        return -1;
    ::sync();
    return 0;
}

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
    if (::lstat(staged, &st) == 0 && S_ISDIR(st.st_mode) && !staged_update_complete(staged))
        remove_tree(staged);
}

int read_staged_update(const char* root, const char* model, const char* firmware, UpdateInfo& out)
{
    char staged[kPathSize];
    if (update_path(root, staged, kStagedSuffix) != 0)
        return -1;
    struct stat st;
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
    UpdateInfo staged;
    if (read_staged_update(root, model, firmware, staged) != 0 ||
        !version_is_newer(staged.version, program_version()))
        return -1;
    out = staged;
    return 0;
}

int stage_update(const char* root, const char* package, const UpdateInfo& info, const char* model,
                 const char* firmware)
{
    UpdateInfo again;
    if (parse_update_info(info.text, model, firmware, again) != 0 ||
        std::strcmp(again.checksum, info.checksum) != 0 || std::strcmp(again.version, info.version) != 0 ||
        !version_is_newer(again.version, program_version()))
        return report_error("Update is not newer than this installation.");

    if (verify_package(package, info, model, firmware, nullptr) != 0)
        return -1;

    char folder[kPathSize];
    char staged[kPathSize];
    if (update_path(root, folder, kStagingPattern) != 0 || update_path(root, staged, kStagedSuffix) != 0 ||
        ::mkdtemp(folder) == nullptr)
        return report_error("Cannot create update staging folder.");

    if (fill_staging_folder(folder, staged, package, info, model, firmware) != 0) {
        remove_tree(folder);
        return report_error("%s", kStageFailed);
    }
    return 0;
}

int request_install(const char* root, const char* model, const char* firmware)
{
    if (model == nullptr || firmware == nullptr || !reader_supported(model, firmware) ||
        std::strchr(model, '\n') != nullptr || std::strchr(firmware, '\n') != nullptr)
        return -1;
    UpdateInfo staged;
    if (read_staged_update(root, model, firmware, staged) != 0)
        return -1;

    char request[kInstallRequestCapacity];
    int length = std::snprintf(request, sizeof request, "%s\n%s\n", model, firmware);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof request)
        return -1;
    char staged_path[kPathSize];
    char request_path[kPathSize];
    if (update_path(root, staged_path, kStagedSuffix) != 0 ||
        join_path(request_path, staged_path, kInstallRequestName) != 0)
        return -1;
    if (::unlink(request_path) != 0 && errno != ENOENT)
        return -1;
    return write_update_file(request_path, request, static_cast<std::size_t>(length));
}

}  // namespace qg
