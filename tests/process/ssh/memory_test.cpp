// What a transfer costs the connection's process: its buffers are bounded
// by design, whatever the client asks for (the largest reads and writes the
// server allows, and a thousand requests in flight).
#include "ssh_server.hpp"

#include <random>
#include <sstream>
#include <thread>

using sshtest::SshServer;

namespace {

// Private dirty memory of every process below pid, in KiB.
long private_dirty_below(int pid)
{
    std::istringstream children(
        qgtest::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    long total = 0;
    for (int child = 0; children >> child;) {
        std::istringstream rollup(qgtest::read_file("/proc/" + std::to_string(child) + "/smaps_rollup"));
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Private_Dirty:", 0) == 0)
                total += std::stol(line.substr(14));
        total += private_dirty_below(child);
    }
    return total;
}

TEST(SshMemory, TransfersStayWithinTheirBuffers)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory dwarfs the buffers";
#endif
    // Two MiB: the buffers, at most about 0.4 MiB, and the connection's
    // share of the libraries' data, about 1 MiB; the server held several
    // times that when its buffers grew with what the client asked.
    constexpr long kLimitKib = 2048;
    SshServer server;
    qgtest::TempDir files;
    std::string data(32 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : data)
        c = static_cast<char>(random());
    qgtest::write_file(files.path("book"), data);
    const std::vector<std::string> batches = {
        "get " + files.path("book") + " " + files.path("down") + "\n",
        "put " + files.path("book") + " " + files.path("up") + "\n",
    };
    for (const std::string& batch : batches) {
        qgtest::write_file(files.path("batch"), batch);
        qgtest::Child client(server.copier("sftp", {"-b", files.path("batch"), server.user() + "@127.0.0.1"},
                                           {"-R", "1024", "-B", "261120"}));
        long peak = 0;
        while (!client.exited()) {
            peak = std::max(peak, private_dirty_below(server.process().pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(client.wait().status, 0) << client.err();
        EXPECT_LT(peak, kLimitKib) << batch;
    }
    EXPECT_TRUE(qgtest::read_file(files.path("down")) == data);
    EXPECT_TRUE(qgtest::read_file(files.path("up")) == data);
}

}  // namespace
