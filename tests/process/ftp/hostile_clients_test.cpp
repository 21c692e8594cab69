// The FTP server against clients that try to hold it, flood it or feed it
// odd names: the owner must still get in, the log must stay small and the
// control channel must stay in step. Loopback has a whole /8, so the
// attackers come from 127.0.1.x and the owner from 127.0.0.1.
#include "support/ftp_server.hpp"
#include "support/install_root.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

#include "foundation/unique_fd.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qgtest::FtpClient;
using qgtest::FtpOptions;
using qgtest::FtpServer;

namespace {

std::string code(const std::string& reply) { return reply.substr(0, 3); }

const std::string kNul(1, '\0');

// Connects from source and closes at once, as a flood does.
void touch(unsigned port, const std::string& source)
{
    qg::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST(FtpTimeouts, ATrickledLineAndALoginThatNeverComesAreCutOff)
{
    FtpOptions options;
    options.idle_seconds = 2;
    FtpServer server(options);
    ASSERT_TRUE(server.start()) << server.log();

    // A byte every half second never completes a line: the idle limit runs
    // from the start of the line, not from its last byte.
    FtpClient trickle(server.port(), "127.0.1.1");
    ASSERT_EQ(code(trickle.reply()), "220");
    std::string last;
    for (int i = 0; i < 20 && last.empty(); ++i) {
        trickle.send_raw("N");
        last = trickle.reply(500);
    }
    EXPECT_EQ(last, "421 Timeout.\r\n");
    EXPECT_TRUE(trickle.closed_by_server());

    // Whole commands keep a connection busy but do not log it in; it has
    // until the login deadline (never longer than the idle limit).
    FtpClient chatty(server.port(), "127.0.1.2");
    ASSERT_EQ(code(chatty.reply()), "220");
    for (int i = 0; i < 20; ++i) {
        last = chatty.command("NOOP", 1000);
        if (last != "200 NOOP ok.\r\n")
            break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(last, "421 Timeout.\r\n");
    EXPECT_TRUE(chatty.closed_by_server());
}

TEST(FtpLimits, TheOwnerTakesThePlaceOfAClientThatHasNotLoggedIn)
{
    FtpServer server;
    ASSERT_TRUE(server.start()) << server.log();
    FtpClient waiting(server.port(), "127.0.1.1");
    ASSERT_EQ(code(waiting.reply()), "220");
    FtpClient logged_in(server.port(), "127.0.1.2");
    ASSERT_EQ(code(logged_in.reply()), "220");
    EXPECT_EQ(logged_in.command("USER anonymous"), "230 Login successful.\r\n");
    FtpClient later(server.port(), "127.0.1.3");
    ASSERT_EQ(code(later.reply()), "220");

    // Every place is taken; the client that has waited longest without a
    // login makes room.
    FtpClient owner(server.port(), "127.0.0.1");
    EXPECT_EQ(code(owner.reply()), "220");
    EXPECT_TRUE(waiting.closed_by_server());
    // Coming straight back does not push anybody out in turn.
    FtpClient back(server.port(), "127.0.1.1");
    EXPECT_EQ(back.reply(), "421 There are too many connected users, please try later.\r\n");
    EXPECT_TRUE(back.closed_by_server());
    EXPECT_EQ(owner.command("USER anonymous"), "230 Login successful.\r\n");
    EXPECT_EQ(code(logged_in.command("PWD")), "257");

    // Logged-in sessions are never the ones to go.
    FtpClient newcomer(server.port(), "127.0.1.4");
    EXPECT_EQ(code(newcomer.reply()), "220");
    EXPECT_TRUE(later.closed_by_server());
    EXPECT_EQ(newcomer.command("USER anonymous"), "230 Login successful.\r\n");
    FtpClient full(server.port(), "127.0.1.5");
    EXPECT_EQ(full.reply(), "421 There are too many connected users, please try later.\r\n");
    EXPECT_EQ(code(owner.command("PWD")), "257");

    EXPECT_EQ(server.stop(), 0);
    std::string log = server.log();
    EXPECT_NE(log.find("dropped client \"127.0.1.1\" waiting for a login: max_clients reached"), std::string::npos)
        << log;
}

// RFC 959: a line feed inside a path name travels as NUL on the control
// connection, both ways.
TEST(FtpPaths, ALineFeedInANameTravelsAsNul)
{
    FtpServer server;
    fs::create_directories(server.root("a\nb"));
    qgtest::write_file(server.root("a\nb/x\ny.txt"), "text", 0644);
    ASSERT_TRUE(server.start()) << server.log();
    FtpClient client(server.port());
    client.reply();
    ASSERT_EQ(client.command("USER anonymous"), "230 Login successful.\r\n");

    std::string top = client.command("STAT .");
    EXPECT_NE(top.find(" a" + kNul + "b\r\n"), std::string::npos) << top;
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
    EXPECT_EQ(client.command("CWD a" + kNul + "b"), "250 Directory successfully changed.\r\n");
    EXPECT_EQ(client.command("PWD"), "257 \"/a" + kNul + "b\" is the current directory\r\n");
    EXPECT_EQ(client.command("MKD c" + kNul + "d"), "257 \"/a" + kNul + "b/c" + kNul + "d\" created\r\n");
    EXPECT_TRUE(fs::is_directory(server.root("a\nb/c\nd")));
    std::string mlst = client.command("MLST x" + kNul + "y.txt");
    EXPECT_TRUE(mlst.starts_with("250-Listing /a" + kNul + "b/x" + kNul + "y.txt\r\n")) << mlst;
    EXPECT_TRUE(mlst.ends_with("; /a" + kNul + "b/x" + kNul + "y.txt\r\n250 End.\r\n")) << mlst;
    std::string stat = client.command("STAT .");
    EXPECT_NE(stat.find(" x" + kNul + "y.txt\r\n"), std::string::npos) << stat;
    EXPECT_NE(stat.find(" c" + kNul + "d\r\n"), std::string::npos) << stat;
    EXPECT_EQ(std::regex_search(stat, std::regex("[^\r]\n")), false) << stat;
    EXPECT_EQ(client.command("MDTM c" + kNul + "d"), "550 Could not get file modification time.\r\n");
    // Still in step: the next reply answers the next command.
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
}

// The reader allows 1024 descriptors; a tree can be far deeper than that.
TEST(FtpPaths, TreesDeeperThanTheDescriptorLimitWork)
{
    constexpr int kDepth = 1500;
    FtpServer server;
    {
        qg::UniqueFd dir(::open(server.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kDepth; ++i) {
            ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
            dir.reset(::openat(dir.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(dir);
        }
        qg::UniqueFd file(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        qg::UniqueFd book(::openat(file.get(), "book.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(book.get(), "deep", 4), 4);
    }
    struct rlimit saved;
    ::getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit reader = {std::min<rlim_t>(saved.rlim_cur, 1024), saved.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &reader);
    bool started = server.start();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started) << server.log();
    FtpClient client(server.port());
    client.reply();
    ASSERT_EQ(client.command("USER anonymous"), "230 Login successful.\r\n");

    std::string deep;
    for (int i = 0; i < kDepth; ++i)
        deep += "/d";
    EXPECT_EQ(client.command("SIZE " + deep + "/book.txt"), "213 4\r\n");
    EXPECT_EQ(client.command("CWD " + deep.substr(1)), "250 Directory successfully changed.\r\n");
    EXPECT_EQ(client.command("MKD leaf"), "257 \"" + deep + "/leaf\" created\r\n");
    EXPECT_EQ(client.command("CWD leaf/../../.."), "250 Directory successfully changed.\r\n");
    std::string up = deep.substr(0, deep.size() - 4);
    EXPECT_EQ(client.command("PWD"), "257 \"" + up + "\" is the current directory\r\n");
    EXPECT_EQ(client.command("RMD d/d/leaf"), "250 Remove directory operation successful.\r\n");
    EXPECT_EQ(client.command("CWD /"), "250 Directory successfully changed.\r\n");
}

TEST(FtpLog, AConnectionFloodIsSummarisedAndTheLogStaysSmall)
{
    constexpr int kConnections = 400;
    constexpr auto kWindow = 10s;
    FtpServer server;
    ASSERT_TRUE(server.start()) << server.log();
    auto began = std::chrono::steady_clock::now();
    {
        FtpClient owner(server.port());
        owner.reply();
        ASSERT_EQ(owner.command("USER anonymous"), "230 Login successful.\r\n");
        EXPECT_EQ(owner.command("MKD before"), "257 \"/before\" created\r\n");

        // Connects from twenty addresses by eight clients at once, twenty
        // times from each address, however long that takes; the deadline
        // is only a safety bound.
        auto safety = began + 120s;
        std::atomic<int> made = 0;
        std::vector<std::thread> flood;
        for (int t = 0; t < 8; ++t)
            flood.emplace_back([&, t] {
                for (int i = t; i < kConnections && std::chrono::steady_clock::now() < safety; i += 8, ++made)
                    touch(server.port(), "127.0.1." + std::to_string(1 + i % 20));
            });
        for (std::thread& thread : flood)
            thread.join();
        ASSERT_EQ(made, kConnections);
        EXPECT_EQ(owner.command("MKD after"), "257 \"/after\" created\r\n");
        EXPECT_EQ(owner.command("QUIT"), "221 Goodbye.\r\n");
    }
    EXPECT_EQ(server.stop(), 0);
    // Each window of an address holds its first connection, refusal and
    // drop in full, then a count of each. A flood that outlasts a window
    // opens as many more as the windows that fit in its time.
    auto windows = (std::chrono::steady_clock::now() - began) / kWindow + 1;
    std::string log = server.log();
    std::regex about_one("\"?127\\.0\\.1\\.7[\" ]");
    auto lines = std::distance(std::sregex_iterator(log.begin(), log.end(), about_one), std::sregex_iterator());
    EXPECT_LE(lines, 6 * windows) << windows << " windows: " << log.substr(0, 4096);
    EXPECT_LT(log.size(), 16u * 1024 * windows) << windows << " windows: " << log.substr(0, 4096);
    EXPECT_NE(log.find("] listening on 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("CONNECT: Client \"127.0.0.1\""), std::string::npos);
    EXPECT_NE(log.find("OK LOGIN: Client \"127.0.0.1\", user \"anonymous\""), std::string::npos);
    EXPECT_NE(log.find("CONNECT: Client \"127.0.1.7\""), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] [0-9]+ connections refused from 127\.0\.1\.7 in the last [0-9]+ s\n)")))
        << log.substr(0, 4096);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] stopping\n$)"))) << log.substr(log.size() - 2048);
}

}  // namespace
