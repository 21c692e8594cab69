/*
 * Exercises the record of refused logins: how refusals merge per address, which survive when the
 * slots run out, how a reason is worded and how the record is read from a file. The merging and
 * flood tests feed a cleared record through note_refusal and inspect it through
 * refusals_newest_first and newest_refusal. The last test writes the raw record to a file and lets
 * a second process lock it, to see that read_login_record gives up instead of waiting.
 */
#include "diagnostics/login_record.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

qg::LoginEntry refusal(const std::string& address, std::int64_t time,
                       qg::RefusalReason reason = qg::RefusalReason::wrong_password)
{
    // Zeroing leaves attempts at 0, since counting is note_refusal's work. It also ends the
    // address: strncpy below fills at most all but the last byte, which stays NUL.
    qg::LoginEntry entry{};
    entry.time = time;
    entry.reason = reason;
    entry.method = qg::LoginMethod::password;
    std::strncpy(entry.address, address.c_str(), sizeof entry.address - 1);
    return entry;
}

std::string reason_of(const qg::LoginEntry& entry)
{
    char text[256];
    qg::format_refusal_reason(entry, text, sizeof text);
    return text;
}

TEST(LoginRecord, OneEntryPerAddressUpdatedInPlace)
{
    qg::LoginRecord record;
    qg::clear_login_record(record);
    qg::note_refusal(record, refusal("10.0.0.7", 100));
    qg::note_refusal(record, refusal("10.0.0.8", 101));
    qg::note_refusal(record, refusal("10.0.0.7", 102, qg::RefusalReason::key_not_authorized));
    const qg::LoginEntry* newest[qg::kRefusalSlots];
    ASSERT_EQ(qg::refusals_newest_first(record, newest), 2u);
    EXPECT_STREQ(newest[0]->address, "10.0.0.7");
    EXPECT_EQ(newest[0]->attempts, 2u);
    EXPECT_EQ(newest[0]->time, 102);
    EXPECT_EQ(reason_of(*newest[0]), "key not authorized");
    EXPECT_STREQ(newest[1]->address, "10.0.0.8");
    EXPECT_EQ(newest[1]->attempts, 1u);
    // Compares pointers: both functions point into the record itself, so their results are usable
    // only as long as the record is.
    EXPECT_EQ(qg::newest_refusal(record), newest[0]);
}

// Addresses that keep trying give up their slots first; the owner's one
// refusal outlasts a flood of them, and the newest refusal is always kept.
TEST(LoginRecord, AFloodOfAddressesLeavesTheOwnersRefusal)
{
    qg::LoginRecord record;
    qg::clear_login_record(record);
    // The oldest entry of all, at time 50, so dropping entries by age alone would lose it first.
    qg::note_refusal(record, refusal("192.168.1.20", 50, qg::RefusalReason::key_not_authorized));
    std::int64_t now = 100;
    for (int address = 0; address < 200; ++address)
        for (int attempt = 0; attempt < 3; ++attempt)
            qg::note_refusal(record, refusal("10.1." + std::to_string(address / 250) + "." +
                                                 std::to_string(address % 250),
                                             now++));
    const qg::LoginEntry* kept[qg::kRefusalSlots];
    ASSERT_EQ(qg::refusals_newest_first(record, kept), qg::kRefusalSlots);
    bool owner = false;
    for (const qg::LoginEntry* entry : kept)
        owner = owner || (std::string(entry->address) == "192.168.1.20" && entry->attempts == 1 &&
                          entry->reason == qg::RefusalReason::key_not_authorized);
    EXPECT_TRUE(owner);
    EXPECT_EQ(qg::newest_refusal(record)->time, now - 1);
    EXPECT_STREQ(qg::newest_refusal(record)->address, "10.1.0.199");
}

TEST(LoginRecord, ReasonsInTheOwnersWords)
{
    // offered matters only to the algorithm row and seconds only to the row about too many
    // failures; the others leave them empty or 0.
    struct Case {
        qg::RefusalReason reason;
        const char* offered;
        std::uint32_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {qg::RefusalReason::key_not_authorized, "", 0, "key not authorized"},
        {qg::RefusalReason::wrong_password, "", 0, "wrong password"},
        {qg::RefusalReason::password_login_off, "", 0, "password login is off"},
        {qg::RefusalReason::no_common_algorithm, "ssh-rsa", 0, "no common algorithm (client offers only ssh-rsa)"},
        {qg::RefusalReason::too_many_failures, "", 12, "too many failed attempts; try again in 12 s"},
        {qg::RefusalReason::unknown_user, "", 0, "unknown user"},
        {qg::RefusalReason::anonymous_login_off, "", 0, "anonymous login is off"},
    };
    for (const Case& c : cases) {
        qg::LoginEntry entry = refusal("10.0.0.7", 1, c.reason);
        std::strcpy(entry.offered, c.offered);
        entry.seconds = c.seconds;
        EXPECT_EQ(reason_of(entry), c.text);
    }
}

TEST(LoginRecord, AClearedRecordIsValidAndEmpty)
{
    qg::LoginRecord record;
    qg::clear_login_record(record);
    EXPECT_TRUE(qg::valid_login_record(record));
    EXPECT_EQ(qg::newest_refusal(record), nullptr);
    record.version = 2;
    EXPECT_FALSE(qg::valid_login_record(record));
}

// The application reads the record while it draws its screen: a server
// stopped while it holds the record's lock must not stop the application.
TEST(LoginRecord, AReaderDoesNotWaitForALockHeldLong)
{
    qgtest::TempDir dir;
    const std::string path = dir.path("ssh-logins");
    qg::LoginRecord record;
    qg::clear_login_record(record);
    qg::note_refusal(record, refusal("10.0.0.7", 100));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, &record, sizeof record), static_cast<ssize_t>(sizeof record));
    qg::LoginRecord read;
    // Reads the file once without a lock, so that the 0 further down can be put down to the lock
    // and not to the file.
    EXPECT_EQ(qg::read_login_record(path.c_str(), read), 1);

    // Record locks belong to a process: another one holds it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        // The zeroed start and length cover the whole file, because a length of 0 reaches to its
        // end.
        struct flock region {};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        char done = ::fcntl(fd, F_SETLKW, &region) == 0 ? 'y' : 'n';
        ssize_t ignored = ::write(ready[1], &done, 1);
        (void)ignored;
        ::pause();
        ::_exit(0);
    }
    // Blocks until the child has reported, so the lock is already held when the clock starts.
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ASSERT_EQ(done, 'y');
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(qg::read_login_record(path.c_str(), read), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Killing the holder drops its lock, and waitpid makes sure it is gone before this read, which
    // succeeds again.
    EXPECT_EQ(qg::read_login_record(path.c_str(), read), 1);
    ::close(fd);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
