// Linked into every superuser test program: the cases run in a mount
// namespace of their own with an empty /tmp. Root's Quillgate sessions all
// live in "/tmp/quillgate-0", so a session that root runs elsewhere on the
// machine (scripts/run in another terminal) would otherwise hold the lock
// the cases need, and the cases would change its lock files and folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the cases need from the machine's /tmp: the build and the sources,
// for anybody who keeps them there.
constexpr const char* kKept[] = {QG_PROGRAM_DIR, QG_TEST_DOUBLE_DIR, QG_SOURCE_DIR};

std::string failed(const std::string& step) { return step + ": " + std::strerror(errno); }

std::string enter_private_tmp()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return failed("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("make mounts private");
    int machine_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (machine_tmp < 0)
        return failed("open /tmp");
    std::string failure;
    if (::mount("quillgate-root-tests", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        failure = failed("mount /tmp");
    for (std::string kept : kKept) {
        if (!failure.empty() || kept.rfind("/tmp/", 0) != 0)
            continue;
        std::string top = kept.substr(5, kept.find('/', 5) - 5);
        std::string source = "/proc/self/fd/" + std::to_string(machine_tmp) + "/" + top;
        std::string target = "/tmp/" + top;
        if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
            failure = failed("mkdir " + target);
        else if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            failure = failed("bind " + target);
    }
    ::close(machine_tmp);
    return failure;
}

class PrivateTmp : public testing::Environment {
public:
    void SetUp() override
    {
        // Without the superuser the cases skip themselves.
        if (::geteuid() != 0)
            return;
        ASSERT_EQ(enter_private_tmp(), "");
    }
};

[[maybe_unused]] const testing::Environment* const private_tmp =
    testing::AddGlobalTestEnvironment(new PrivateTmp);

}  // namespace
