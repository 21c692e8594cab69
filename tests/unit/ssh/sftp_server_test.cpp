// The SFTP engine on its own: packet framing, replies and their layout,
// and what happens to malformed or hostile requests.
#include "sftp_server.hpp"

#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace qg::ssh::sftp;

namespace {

// Drives the SFTP server in memory: a test builds a request packet with Writer, hands it to
// Server::handle and takes the reply apart with Reader, with no connection involved. The fixture
// sends the opening version packet first, because the server refuses other requests before it, and
// then numbers its requests through last_id so that a reply can be matched to its request.
// request() strips length, type and id, leaving a body that status_of() reads as a status code and
// open() as a handle. The files behind the requests are real ones in a temporary folder.
struct Reply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;  // after type and id
};

class SftpEngine : public testing::Test {
protected:
    // The opening packet carries a version number where later requests carry an id, so it is built
    // by hand here instead of through request(). The raw reply is kept, length bytes included, for
    // the test of the version reply.
    SftpEngine() : server(dir.path())
    {
        std::string init;
        Writer out(init);
        out.begin(1);
        out.u32(3);
        out.finish();
        std::string reply;
        EXPECT_TRUE(server.handle(init, reply));
        version = reply;
    }

    // Sends one request whose arguments build() writes; returns the reply.
    template <typename Build>
    Reply request(std::uint8_t type, Build build)
    {
        std::string packet;
        Writer out(packet);
        out.begin(type);
        out.u32(++last_id);
        build(out);
        out.finish();
        std::string raw;
        EXPECT_TRUE(server.handle(packet, raw));
        // The server must answer with exactly one packet: the size announced by its length field
        // has to account for all the bytes returned.
        EXPECT_EQ(complete_packet(raw), static_cast<long>(raw.size()));
        Reply reply;
        Reader in(raw);
        std::uint32_t length = 0;
        in.u32(length);
        in.u8(reply.type);
        in.u32(reply.id);
        EXPECT_EQ(reply.id, last_id);
        // The body starts after four bytes of length, one of type and four of id: 4 + 1 + 4 = 9.
        reply.body = raw.substr(9);
        return reply;
    }
    static std::uint32_t status_of(const Reply& reply)
    {
        EXPECT_EQ(reply.type, 101);
        // Starts at a code that no test expects, so that a value left unread is not mistaken for
        // 0, which is success.
        std::uint32_t code = 99;
        Reader(reply.body).u32(code);
        return code;
    }
    // Returns the handle, or an empty string if the server answers with something else. The last
    // number written is the attribute flags; zero means that no attributes follow.
    std::string open(const std::string& path, std::uint32_t flags)
    {
        Reply reply = request(3, [&](Writer& out) {
            out.string(path);
            out.u32(flags);
            out.u32(0);
        });
        if (reply.type != 102)
            return {};
        std::string_view handle;
        Reader in(reply.body);
        in.string(handle);
        // The view points into the local reply, so the handle has to be copied before that goes
        // away.
        return std::string(handle);
    }

    // Must stay declared before server: members are built in this order, and server is constructed
    // from dir.path().
    qgtest::TempDir dir;
    Server server;
    std::string version;
    std::uint32_t last_id = 0;
};

TEST(SftpFraming, CompletePacket)
{
    // Zero means that more bytes are needed, a positive result is the packet's full size with its
    // length field, and -1 rejects the length.
    EXPECT_EQ(complete_packet(""), 0);
    EXPECT_EQ(complete_packet(std::string("\0\0\0", 3)), 0);
    EXPECT_EQ(complete_packet(std::string("\0\0\0\x05\x01\0\0", 7)), 0);
    // Announced length 5 plus the four length bytes gives 9; the tenth byte belongs to whatever
    // follows and is not counted.
    EXPECT_EQ(complete_packet(std::string("\0\0\0\x05\x01\0\0\0\x03\x99", 10)), 9);
    // Type and id alone take five bytes, so a length of 4 is rejected without waiting for the
    // rest.
    EXPECT_EQ(complete_packet(std::string("\0\0\0\x04", 4)), -1);
    EXPECT_EQ(complete_packet(std::string("\0\x04\0\x01", 4)), -1);  // one byte over 256 KiB
    EXPECT_EQ(complete_packet(std::string("\0\x04\0\0", 4)), 0);     // exactly 256 KiB: wait for it
}

TEST_F(SftpEngine, VersionReplyAnnouncesExtensions)
{
    Reader in(version);
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint32_t number = 0;
    ASSERT_TRUE(in.u32(length) && in.u8(type) && in.u32(number));
    EXPECT_EQ(length, version.size() - 4);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(number, 3u);
    EXPECT_NE(version.find("posix-rename@openssh.com"), std::string::npos);
    EXPECT_NE(version.find("limits@openssh.com"), std::string::npos);
}

TEST_F(SftpEngine, ProtocolBreachesEndTheSubsystem)
{
    std::string reply;
    std::string second_init("\0\0\0\x05\x01\0\0\0\x03", 9);
    // A false result ends the session, unlike a request with bad arguments, which gets a status
    // reply. Here the version packet comes a second time, then a request comes before it, and last
    // a packet has no room for an id that a reply could name.
    EXPECT_FALSE(server.handle(second_init, reply));
    Server fresh(dir.path());
    std::string before_init("\0\0\0\x05\x11\0\0\0\x01", 9);
    EXPECT_FALSE(fresh.handle(before_init, reply));
    std::string no_id("\0\0\0\x01\x11", 5);
    EXPECT_FALSE(server.handle(no_id, reply));
}

TEST_F(SftpEngine, ShortRequestsGetBadMessage)
{
    // OPEN without its flags, a string longer than the packet, a name with
    // a NUL byte inside.
    EXPECT_EQ(status_of(request(3, [](Writer& out) { out.string("x"); })), 5u);
    // The number is read as a string length, promising 1000 bytes that the packet does not hold.
    EXPECT_EQ(status_of(request(17, [](Writer& out) { out.u32(1000); })), 5u);
    // System calls stop at the NUL, so passing this name on would look up "a" instead.
    EXPECT_EQ(status_of(request(17, [](Writer& out) { out.string(std::string("a\0b", 3)); })), 5u);
    EXPECT_EQ(status_of(request(77, [](Writer&) {})), 8u);  // unknown request
}

TEST_F(SftpEngine, WriteReadAndEndOfFile)
{
    // The flags ask for writing, creating and truncating.
    std::string handle = open(dir.path("book"), 0x2 | 0x8 | 0x10);
    ASSERT_EQ(handle.size(), 8u);
    EXPECT_EQ(status_of(request(6, [&](Writer& out) {
                  out.string(handle);
                  // Writing at offset 4 of an empty file leaves a gap of four zero bytes in front
                  // of the text, which the read below must return.
                  out.u64(4);
                  out.string("tail");
              })),
              0u);
    EXPECT_EQ(status_of(request(4, [&](Writer& out) { out.string(handle); })), 0u);
    EXPECT_EQ(status_of(request(4, [&](Writer& out) { out.string(handle); })), 4u);  // handle is gone

    handle = open(dir.path("book"), 0x1);
    Reply data = request(5, [&](Writer& out) {
        out.string(handle);
        out.u64(0);
        out.u32(1024 * 1024);
    });
    ASSERT_EQ(data.type, 103);
    // Four length bytes holding 8, the four zeros of the gap and "tail" make 12 bytes, although a
    // whole mebibyte was asked for.
    EXPECT_EQ(data.body, std::string("\0\0\0\x08\0\0\0\0tail", 12));
    Reply end = request(5, [&](Writer& out) {
        out.string(handle);
        // Offset 8 is the exact end of the file, where the answer is the end-of-file status and
        // not an empty data reply.
        out.u64(8);
        out.u32(10);
    });
    EXPECT_EQ(status_of(end), 1u);
}

// One process serves every channel of a connection, so an open must never
// wait: only regular files and folders open, for reading or writing. The
// FIFO has a reader and a writer here, so that an open that does go ahead
// returns instead of hanging the test.
TEST_F(SftpEngine, OnlyFilesAndFoldersOpen)
{
    qgtest::write_file(dir.path("book"), "text");
    ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
    int both_ends = ::open(dir.path("pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(both_ends, 0);
    ASSERT_EQ(::symlink("pipe", dir.path("to-pipe").c_str()), 0);
    struct Case {
        std::string path;
        std::uint32_t flags;
        bool opens;
    };
    // The link to the FIFO shows that the target's kind decides, not the link's own. The last row
    // adds create and truncate, which must not get a device past the check.
    const Case cases[] = {
        {dir.path("book"), 0x1, true},       {dir.path("book"), 0x2, true},
        {dir.path(), 0x1, true},             {dir.path("pipe"), 0x1, false},
        {dir.path("pipe"), 0x2, false},      {dir.path("to-pipe"), 0x1, false},
        {"/dev/null", 0x1, false},           {"/dev/null", 0x2 | 0x8 | 0x10, false},
    };
    for (const Case& c : cases) {
        Reply reply = request(3, [&](Writer& out) {
            out.string(c.path);
            out.u32(c.flags);
            out.u32(0);
        });
        if (c.opens)
            EXPECT_EQ(reply.type, 102) << c.path << " " << c.flags;
        else
            EXPECT_EQ(status_of(reply), 8u) << c.path << " " << c.flags;
    }
    ::close(both_ends);
}

TEST_F(SftpEngine, LongReadsAreCutShort)
{
    // The file is longer than the limit, so the cut cannot come from reaching its end.
    qgtest::write_file(dir.path("big"), std::string(kMaxReadLength + 5000, 'x'));
    std::string handle = open(dir.path("big"), 0x1);
    Reply data = request(5, [&](Writer& out) {
        out.string(handle);
        out.u64(0);
        out.u32(0xffffffff);
    });
    ASSERT_EQ(data.type, 103);
    EXPECT_EQ(data.body.size(), 4 + kMaxReadLength);
}

TEST_F(SftpEngine, HandlesAreBoundedAndForgeryProof)
{
    qgtest::write_file(dir.path("f"), "");
    std::vector<std::string> handles;
    // Opening the same file again still uses up a handle, so one file is enough to fill the table.
    for (std::size_t i = 0; i < kMaxHandles; ++i)
        handles.push_back(open(dir.path("f"), 0x1));
    EXPECT_EQ(handles.back().size(), 8u);
    // Listing the folder holds a descriptor of its own, but it does so in both counts, so they can
    // be compared.
    auto open_descriptors = [] {
        auto list = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(begin(list), end(list));
    };
    auto before = open_descriptors();
    EXPECT_EQ(open(dir.path("f"), 0x1), "");
    EXPECT_EQ(open_descriptors(), before);  // the refused file is closed again
    // A closed slot's old handle does not reach the file opened in it next.
    EXPECT_EQ(status_of(request(4, [&](Writer& out) { out.string(handles[0]); })), 0u);
    // With the table full but for the slot just closed, this open has to land there, so a handle
    // must hold more than its slot number to differ from the old one.
    std::string reused = open(dir.path("f"), 0x1);
    EXPECT_NE(reused, handles[0]);
    EXPECT_EQ(status_of(request(4, [&](Writer& out) { out.string(handles[0]); })), 4u);
    // This text has the eight bytes of a real handle, so it has to be refused for its content and
    // not its length.
    EXPECT_EQ(status_of(request(4, [&](Writer& out) { out.string("garbage!"); })), 4u);
}

TEST_F(SftpEngine, RenameKeepsExistingTargetsPosixRenameReplaces)
{
    qgtest::write_file(dir.path("a"), "A");
    qgtest::write_file(dir.path("b"), "B");
    EXPECT_EQ(status_of(request(18, [&](Writer& out) {
                  out.string(dir.path("a"));
                  out.string(dir.path("b"));
              })),
              4u);
    EXPECT_EQ(qgtest::read_file(dir.path("b")), "B");
    // An extended request names its operation in its first string; the arguments follow.
    EXPECT_EQ(status_of(request(200, [&](Writer& out) {
                  out.string("posix-rename@openssh.com");
                  out.string(dir.path("a"));
                  out.string(dir.path("b"));
              })),
              0u);
    EXPECT_EQ(qgtest::read_file(dir.path("b")), "A");
    EXPECT_FALSE(std::filesystem::exists(dir.path("a")));
}

TEST_F(SftpEngine, DirectoryListingEndsWithEof)
{
    qgtest::write_file(dir.path("one"), "1");
    Reply opened = request(11, [&](Writer& out) { out.string(dir.path()); });
    ASSERT_EQ(opened.type, 102);
    std::string_view handle;
    Reader(opened.body).string(handle);
    std::string names;
    // A listing may take several replies, so reading goes on until a status arrives, and that
    // status has to be end of file. The handle is a view into opened, which must outlive the loop.
    for (;;) {
        Reply batch = request(12, [&](Writer& out) { out.string(handle); });
        if (batch.type == 101) {
            EXPECT_EQ(status_of(batch), 1u);
            break;
        }
        ASSERT_EQ(batch.type, 104);
        names += batch.body;
    }
    EXPECT_NE(names.find("one"), std::string::npos);
    EXPECT_NE(names.find("-rw"), std::string::npos);
}

// The long names clients show as they are: the columns of "ls -l" with
// owner names and local time, special bits as ls shows them.
TEST_F(SftpEngine, LongNamesHaveTheLsLayout)
{
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    qgtest::write_file(dir.path("old.epub"), "12345", 0644);
    // Set by chmod, since the umask does not apply to it. 04754 is set-user-ID with rwx, r-x and
    // r--, shown as rwsr-xr--.
    ASSERT_EQ(::chmod(dir.path("old.epub").c_str(), 04754), 0);
    ASSERT_EQ(::mkdir(dir.path("box").c_str(), 0700), 0);
    // 03776 adds set-group-ID and sticky. The group has execute, hence a small s; others have not,
    // hence a capital T: rwxrwsrwT.
    ASSERT_EQ(::chmod(dir.path("box").c_str(), 03776), 0);
    ASSERT_EQ(::symlink("old.epub", dir.path("link").c_str()), 0);
    const struct timespec old_times[2] = {{981173106, 0}, {981173106, 0}};  // 2001-02-03 04:05:06 UTC
    // Without the no-follow flag the link's own date would stay at the present and its target
    // would be dated twice.
    for (const char* name : {"old.epub", "box", "link"})
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.path(name).c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    std::time_t now = std::time(nullptr);
    // An hour ago is recent enough for the time of day to be shown; the dates from 2001 show the
    // year in its place.
    std::time_t recent = now - 3600;
    const struct timespec recent_times[2] = {{recent, 0}, {recent, 0}};
    qgtest::write_file(dir.path("new.txt"), "", 0600);
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.path("new.txt").c_str(), recent_times, 0), 0);

    Reply opened = request(11, [&](Writer& out) { out.string(dir.path()); });
    ASSERT_EQ(opened.type, 102);
    std::string_view handle;
    Reader(opened.body).string(handle);
    std::map<std::string, std::string> long_names;
    for (;;) {
        Reply batch = request(12, [&](Writer& out) { out.string(handle); });
        if (batch.type != 104)
            break;
        Reader in(batch.body);
        std::uint32_t count = 0;
        ASSERT_TRUE(in.u32(count));
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string_view name, long_name;
            std::uint32_t flags = 0, u32 = 0;
            std::uint64_t size = 0;
            ASSERT_TRUE(in.string(name) && in.string(long_name) && in.u32(flags) && in.u64(size));
            // User, group, permissions and two times follow the size. They must be read past, or
            // the next entry would start at the wrong byte.
            for (int field = 0; field < 5; ++field)
                ASSERT_TRUE(in.u32(u32));
            long_names[std::string(name)] = std::string(long_name);
        }
    }
    char ids[32];
    // Names are padded and cut to eight characters, so longer account names still match the
    // columns.
    std::snprintf(ids, sizeof ids, "%-8.8s %-8.8s", ::getpwuid(::getuid())->pw_name, ::getgrgid(::getgid())->gr_name);
    struct tm t;
    ::gmtime_r(&recent, &t);
    char when[32];
    std::strftime(when, sizeof when, "%b %e %H:%M", &t);
    EXPECT_EQ(long_names["old.epub"], "-rwsr-xr--   1 " + std::string(ids) + "        5 Feb  3  2001 old.epub");
    // The box is compared in pieces because a folder's link count and size depend on the file
    // system.
    EXPECT_EQ(long_names["box"].substr(0, 10), "drwxrwsrwT");
    EXPECT_NE(long_names["box"].find(" Feb  3  2001 box"), std::string::npos) << long_names["box"];
    // A link's size is the length of its target text: "old.epub" has 8 characters.
    EXPECT_EQ(long_names["link"], "lrwxrwxrwx   1 " + std::string(ids) + "        8 Feb  3  2001 link");
    EXPECT_EQ(long_names["new.txt"], "-rw-------   1 " + std::string(ids) + "        0 " + when + " new.txt");
}

// Relative names start in the working folder, which the connection sets to
// the home folder; "~" names the home folder whatever the working folder.
TEST_F(SftpEngine, RealpathOfHomeAndOfANewName)
{
    // Resolved first, since the path of the temporary folder may itself run through a link, which
    // the server's answer would not show.
    std::string home = std::filesystem::canonical(dir.path()).string();
    auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Reply here = request(16, [](Writer& out) { out.string("."); });
    Reply fresh = request(16, [](Writer& out) { out.string("not-yet"); });
    // Moving away from the home folder shows that "~" does not depend on the working folder.
    std::filesystem::current_path("/");
    Reply tilde = request(16, [](Writer& out) { out.string("~/x"); });
    // Put back before the assertions, since a failing one returns at once and would leave later
    // tests in the wrong folder.
    std::filesystem::current_path(before);
    for (const Reply* reply : {&here, &fresh, &tilde})
        ASSERT_EQ(reply->type, 104);
    EXPECT_NE(here.body.find(home), std::string::npos);
    EXPECT_NE(fresh.body.find(home + "/not-yet"), std::string::npos);
    EXPECT_NE(tilde.body.find(home + "/x"), std::string::npos);
}

}  // namespace
