// The log sink both servers write through: lines from many processes stay
// whole, and a log that would grow past its cap keeps its first and last
// parts.
#include "bounded_log.hpp"

#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include "foundation/unique_fd.hpp"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a child whose standard error is fd; its exit status.
template <typename Body>
int in_child(int fd, Body body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, STDERR_FILENO);
        body();
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

std::string line(int writer, int number)
{
    char text[128];
    std::snprintf(text, sizeof text, "writer %d line %06d %s\n", writer, number, std::string(60, 'x').c_str());
    return text;
}

// Opened the way the service launcher opens a log: truncated, not
// appending.
qg::UniqueFd open_log(const std::string& path)
{
    return qg::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

TEST(BoundedLog, AFloodFromManyProcessesKeepsTheStartTheEndAndWholeLines)
{
    qgtest::TempDir dir;
    std::string path = dir.path("server.log");
    qg::UniqueFd log = open_log(path);
    constexpr int kWriters = 4;
    constexpr int kLines = 4000;  // about 1.4 MiB in all
    constexpr int kLast = 100;
    // The server's first line comes before it forks.
    int status = in_child(log.get(), [&] {
        qg::servers::write_log("listening\n");
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            pid_t pid = ::fork();
            if (pid == 0) {
                for (int i = 0; i < kLines; ++i)
                    qg::servers::write_log(line(w, i));
                ::_exit(0);
            }
            writers.push_back(pid);
        }
        for (pid_t pid : writers)
            ::waitpid(pid, nullptr, 0);
        for (int i = 0; i < kLast; ++i)
            qg::servers::write_log(line(kWriters, i));
    });
    ASSERT_EQ(status, 0);

    std::string text = qgtest::read_file(path);
    EXPECT_LE(text.size(), qg::servers::kLogCap);
    EXPECT_GT(text.size(), qg::servers::kLogKept);
    EXPECT_TRUE(text.starts_with("listening\nwriter ")) << text.substr(0, 200);
    std::size_t marker = text.find(qg::servers::kLogCutMarker);
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(text.find(qg::servers::kLogCutMarker, marker + 1), std::string::npos);
    EXPECT_LE(marker, qg::servers::kLogHead);

    // Every line is whole, and on each side of the cut each writer's lines
    // follow each other without a gap: nothing is lost but the middle.
    std::istringstream lines(text);
    std::string row;
    std::getline(lines, row);
    int next[kWriters + 1] = {};
    bool past_cut = false;
    std::regex numbered("writer ([0-4]) line ([0-9]{6}) x{60}");
    std::string cut(qg::servers::kLogCutMarker.substr(0, qg::servers::kLogCutMarker.size() - 1));
    while (std::getline(lines, row)) {
        std::smatch m;
        if (row == cut) {
            ASSERT_FALSE(past_cut);
            past_cut = true;
            std::fill(std::begin(next), std::end(next), -1);
            continue;
        }
        ASSERT_TRUE(std::regex_match(row, m, numbered)) << row;
        int w = std::stoi(m[1]), i = std::stoi(m[2]);
        if (next[w] >= 0) {
            EXPECT_EQ(i, next[w]) << row;
        }
        next[w] = i + 1;
    }
    EXPECT_EQ(next[kWriters], kLast);
    EXPECT_TRUE(text.ends_with(line(kWriters, kLast - 1)));
}

TEST(BoundedLog, ASmallLogIsWrittenAsItIs)
{
    qgtest::TempDir dir;
    std::string path = dir.path("server.log");
    qg::UniqueFd log = open_log(path);
    ASSERT_EQ(in_child(log.get(), [] {
                  qg::servers::write_log("first\n");
                  qg::servers::write_log("second\n");
              }),
              0);
    EXPECT_EQ(qgtest::read_file(path), "first\nsecond\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
