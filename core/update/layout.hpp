#pragma once

#include <cstddef>

namespace qg {

// Suffixes of the update paths beside an install root R ("R-ota-SUFFIX").
inline constexpr const char* kStagedSuffix = "new";
inline constexpr const char* kMergedSuffix = "merged";
inline constexpr const char* kOldSuffix = "old";
inline constexpr const char* kRollbackSuffix = "rollback";
inline constexpr const char* kFailedSuffix = "failed";
inline constexpr const char* kStagingPattern = "download.XXXXXX";
inline constexpr const char* kDownloadSuffix = "download.zip";
// The reason the last installation failed, left by the launcher for the
// application to show once.
inline constexpr const char* kInstallErrorSuffix = "install-error";

// Marker and content files inside the update trees.
inline constexpr const char* kStagedPackageName = "package.zip";
inline constexpr const char* kReadyName = ".ready";
inline constexpr const char* kInstallRequestName = ".install";
inline constexpr const char* kFirstRunName = ".ota-first-run";
inline constexpr const char* kRollbackReadyName = ".ota-rollback-ready";
inline constexpr char kRollbackReadyText[] = "ready\n";

inline constexpr std::size_t kInstallRequestCapacity = 512;

// Takes the per-user update lock ("update.lock" in /tmp/quillgate-EUID)
// without waiting. Returns the close-on-exec descriptor that holds it;
// closing it releases the lock.
int acquire_update_lock();

// Writes "ROOT-ota-SUFFIX" into out (4096 bytes). The root must be an
// absolute, real directory (not a symbolic link) without a trailing slash.
int update_path(const char* root, char* out, const char* suffix);

}  // namespace qg
