#include "foundation/replace.hpp"

#include "foundation/unique_fd.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr std::string_view kUnique = "XXXXXX";

// The folder and the name pattern of a temporary template "DIR/.name.XXXXXX".
struct TemplateParts {
    std::string folder;
    std::string_view prefix;  // ".name."
};

bool split_template(std::string_view temporary_template, TemplateParts& parts)
{
    std::size_t slash = temporary_template.rfind('/');
    if (slash == std::string_view::npos || !temporary_template.ends_with(kUnique))
        return false;
    parts.folder = slash == 0 ? "/" : std::string(temporary_template.substr(0, slash));
    std::string_view name = temporary_template.substr(slash + 1);
    parts.prefix = name.substr(0, name.size() - kUnique.size());
    return !parts.prefix.empty();
}

// A name mkstemp made from the prefix: six letters or digits after it.
bool made_from(std::string_view name, std::string_view prefix)
{
    if (name.size() != prefix.size() + kUnique.size() || !name.starts_with(prefix))
        return false;
    for (char c : name.substr(prefix.size()))
        if (std::isalnum(static_cast<unsigned char>(c)) == 0)
            return false;
    return true;
}

// A save cut short by a crash or a power cut leaves its temporary file,
// holding a verifier perhaps, and every update copies it forward. Only
// regular files of our pattern that belong to us go; the caller holds the
// folder's lock, so none of them is another save's work in progress.
void remove_stale_temporaries(int folder, std::string_view prefix)
{
    int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        struct stat st;
        if (made_from(entry->d_name, prefix) &&
            ::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(dir);
}

// File systems without a directory sync (some FUSE ones) say so; their
// rename is as durable as they can make it.
bool sync_folder(int folder)
{
    return ::fsync(folder) == 0 || errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
}

}  // namespace

ReplaceResult replace_file(char* temporary_template, const char* final_path, std::string_view text)
{
    TemplateParts parts;
    if (!split_template(temporary_template, parts)) {
        errno = EINVAL;
        return ReplaceResult::create_failed;
    }
    UniqueFd folder(::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return ReplaceResult::create_failed;
    // Saves of one folder take turns, so that no save removes the
    // temporary file of another that is still writing.
    bool locked = ::flock(folder.get(), LOCK_EX) == 0;
    if (locked)
        remove_stale_temporaries(folder.get(), parts.prefix);

    int fd = ::mkostemp(temporary_template, O_CLOEXEC);
    if (fd < 0)
        return ReplaceResult::create_failed;
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary_template);
        return ReplaceResult::open_failed;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = !std::ferror(file) && ok;
    ok = std::fflush(file) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok || ::rename(temporary_template, final_path) != 0) {
        ::unlink(temporary_template);
        return ReplaceResult::save_failed;
    }
    // Until the folder reaches storage, a power cut brings back the old
    // file beside the temporary one.
    if (!sync_folder(folder.get()))
        return ReplaceResult::save_failed;
    return ReplaceResult::ok;
}

}  // namespace qg
