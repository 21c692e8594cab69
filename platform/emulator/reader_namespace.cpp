#include "reader_namespace.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qgemu {

namespace {

// Where the new root is put together: the emulated reader replaces the
// machine's /mnt anyway, so covering it hides nothing the program may see.
constexpr const char* kAssembly = "/mnt";

bool fail(std::string& error, const std::string& what)
{
    error = what + ": " + std::strerror(errno);
    return false;
}

bool write_text(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

bool enter_namespaces(std::string& error)
{
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0)
        return ::unshare(CLONE_NEWNS) == 0 || fail(error, "cannot make a mount namespace");
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return fail(error, "cannot make a user and mount namespace");
    // The same ids inside, so that the account, "not root" and the per-user
    // folder under /tmp stay what they are outside.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return fail(error, "cannot map the user and group id");
    return true;
}

bool bind(const std::string& from, const std::string& to, std::string& error)
{
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail(error, "cannot bind " + from + " to " + to);
    return true;
}

// Mirrors every entry of the machine's root into the new root, except the
// folders the emulated reader brings.
bool mirror_root(const std::string& root, std::string& error)
{
    DIR* dir = ::opendir("/");
    if (dir == nullptr)
        return fail(error, "cannot read /");
    bool ok = true;
    while (ok) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "mnt" || name == "ebrmain")
            continue;
        std::string from = "/" + name;
        std::string to = root + "/" + name;
        struct stat st;
        if (::lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
            if (n < 0)
                continue;
            target[n] = '\0';
            ok = ::symlink(target, to.c_str()) == 0 || fail(error, "cannot link " + to);
        } else if (S_ISDIR(st.st_mode)) {
            ok = (::mkdir(to.c_str(), 0755) == 0 || fail(error, "cannot make " + to)) && bind(from, to, error);
        } else if (S_ISREG(st.st_mode)) {
            int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ok = (fd >= 0 || fail(error, "cannot make " + to)) && ::close(fd) == 0 && bind(from, to, error);
        }
    }
    ::closedir(dir);
    return ok;
}

bool switch_root(const std::string& root, std::string& error)
{
    if (::chdir(root.c_str()) != 0)
        return fail(error, "cannot enter " + root);
    // Stacking the old root under the new one and detaching it leaves the
    // process nothing of the old tree but what was bound in.
    // Where the machine's root is no mount of its own (a chroot), only
    // chroot can switch.
    if (::syscall(SYS_pivot_root, ".", ".") == 0) {
        if (::umount2(".", MNT_DETACH) != 0)
            return fail(error, "cannot detach the old root");
    } else if (::chroot(".") != 0) {
        return fail(error, "cannot switch to the new root");
    }
    return ::chdir("/") == 0 || fail(error, "cannot enter the new root");
}

}  // namespace

bool enter_emulated_reader(const std::string& reader_dir, std::string& error)
{
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        std::strcpy(cwd, "/");
    char* resolved = ::realpath(reader_dir.c_str(), nullptr);
    if (resolved == nullptr)
        return fail(error, "cannot find " + reader_dir);
    std::string reader = resolved;
    std::free(resolved);
    if (!enter_namespaces(error))
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(error, "cannot make the mounts private");
    // Held open, as the machine's /mnt is covered before they are bound;
    // opened in the new namespace, where alone they can be bound.
    int storage = ::open((reader + "/mnt/ext1").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int firmware = ::open((reader + "/ebrmain").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto close_both = [&] {
        if (storage >= 0)
            ::close(storage);
        if (firmware >= 0)
            ::close(firmware);
    };
    if (storage < 0 || firmware < 0) {
        fail(error, reader + " needs the folders mnt/ext1 and ebrmain");
        close_both();
        return false;
    }
    std::string root = kAssembly;
    bool ok = (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 ||
               fail(error, "cannot mount the new root")) &&
              mirror_root(root, error) &&
              (::mkdir((root + "/mnt").c_str(), 0755) == 0 || fail(error, "cannot make /mnt")) &&
              (::mkdir((root + "/mnt/ext1").c_str(), 0755) == 0 || fail(error, "cannot make /mnt/ext1")) &&
              (::mkdir((root + "/ebrmain").c_str(), 0755) == 0 || fail(error, "cannot make /ebrmain")) &&
              bind("/proc/self/fd/" + std::to_string(storage), root + "/mnt/ext1", error) &&
              bind("/proc/self/fd/" + std::to_string(firmware), root + "/ebrmain", error) &&
              switch_root(root, error);
    close_both();
    if (!ok)
        return false;
    if (::chdir(cwd) != 0 && ::chdir("/") != 0)
        return fail(error, "cannot enter a working folder");
    const char* libraries = std::getenv("LD_LIBRARY_PATH");
    std::string path = "/ebrmain/lib";
    if (libraries != nullptr && *libraries != '\0')
        path += std::string(":") + libraries;
    ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    return true;
}

}  // namespace qgemu
