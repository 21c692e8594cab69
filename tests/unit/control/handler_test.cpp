// How the controller answers one request, driven without a socket and with
// recording stand-ins for the service routines.
#include "control/server.hpp"
#include "foundation/report.hpp"
#include "services/service_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The fakes are plain functions in a table, so they share state with the tests through these
// globals. The globals outlive a single test, which is why SetUp resets them.
std::vector<std::string> calls;
int reload_result = 0;
int start_result = 0;

int fake_reload(qg::Settings& settings, const qg::Session&)
{
    // Recorded before the result is chosen, so a reload that fails still shows up in calls.
    calls.push_back("reload");
    if (reload_result != 0)
        return qg::report_error("reload failed");
    // 2999 differs from the 2121 that SetUp stores, so the port in an answer tells whether a
    // reload took effect before the answer was filled in.
    settings.ftp_port = 2999;
    return 0;
}

int fake_start(const qg::Settings&, qg::Session& session, const char* service)
{
    calls.push_back(std::string("start ") + service);
    if (start_result != 0)
        return qg::report_error("%s start failed", service);
    // slot is a pointer to a Session member, so one fake serves ssh, ftp and web: "start ftp"
    // turns ftp_pid from 77 into 4242. The name has to be one that find_service knows, because its
    // result is dereferenced at once.
    session.*qg::find_service(service)->slot = 4242;
    return 0;
}

int fake_stop(qg::Session& session, const char* service)
{
    calls.push_back(std::string("stop ") + service);
    session.*qg::find_service(service)->slot = 0;
    return 0;
}

constexpr qg::ControllerActions kFakes = {fake_reload, fake_start, fake_stop};

class HandleRequest : public testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        reload_result = 0;
        start_result = 0;
        std::memset(&settings, 0, sizeof settings);
        std::strcpy(settings.root, "/install");
        std::strcpy(settings.runtime_dir, "/tmp/quillgate-1/session.abcdef");
        settings.ftp_port = 2121;
        session = qg::Session{0, 77, 0, 5};
        std::memset(&request, 0, sizeof request);
        request.magic = qg::kControlMagic;
        std::strcpy(request.root, "/install");
        // Nonzero filler instead of zeros: a checked field that handle_request leaves unwritten
        // keeps its 0xaa bytes and fails the comparison.
        std::memset(&response, 0xaa, sizeof response);
    }

    // Runs one request through the fakes and returns whether the handler reports a commit. The
    // cast lets codes outside the known operations through, and the capture keeps messages of
    // failing cases out of the test output.
    bool handle(std::uint32_t code)
    {
        request.operation = static_cast<qg::ControlOperation>(code);
        testing::internal::CaptureStderr();
        bool committed = qg::handle_request(settings, session, request, kFakes, response);
        testing::internal::GetCapturedStderr();
        return committed;
    }

    qg::Settings settings;
    qg::Session session;
    qg::ControlRequest request;
    qg::ControlResponse response;
};

struct OperationCase {
    std::uint32_t code;
    std::vector<std::string> calls;
    bool committed;
    std::int32_t ssh_pid;
    std::int32_t ftp_pid;
    std::uint32_t ftp_port;
    std::int32_t web_pid = 0;
};

class Operations : public HandleRequest, public testing::WithParamInterface<OperationCase> {};

TEST_P(Operations, ActAnswerAndCommit)
{
    const OperationCase& c = GetParam();
    EXPECT_EQ(handle(c.code), c.committed);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(response.magic, qg::kControlMagic);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.owner_pid, ::getpid());
    EXPECT_EQ(response.ssh_pid, c.ssh_pid);
    EXPECT_EQ(response.ftp_pid, c.ftp_pid);
    EXPECT_EQ(response.web_pid, c.web_pid);
    EXPECT_EQ(response.settings.ftp_port, c.ftp_port);
    EXPECT_EQ(settings.ftp_port, c.ftp_port);
    EXPECT_STREQ(response.settings.runtime_dir, "/tmp/quillgate-1/session.abcdef");
    // Compares the whole buffer, since a C string comparison would stop at the first NUL and miss
    // filler bytes behind it.
    EXPECT_EQ(std::string(response.message, sizeof response.message), std::string(sizeof response.message, '\0'));
}

// Codes 1, 2, 3 and 6 reload first and so answer with port 2999; the stops, 4, 5 and 7, leave
// 2121. Code 1 starts and stops nothing, and it is the one row that does not commit.
INSTANTIATE_TEST_SUITE_P(Table, Operations,
                         testing::Values(OperationCase{1, {"reload"}, false, 0, 77, 2999},
                                         OperationCase{2, {"reload", "start ssh"}, true, 4242, 77, 2999},
                                         OperationCase{3, {"reload", "start ftp"}, true, 0, 4242, 2999},
                                         OperationCase{4, {"stop ssh"}, true, 0, 77, 2121},
                                         OperationCase{5, {"stop ftp"}, true, 0, 0, 2121},
                                         OperationCase{6, {"reload", "start web"}, true, 0, 77, 2999, 4242},
                                         OperationCase{7, {"stop web"}, true, 0, 77, 2121, 0}));

TEST_F(HandleRequest, UnknownOperationsFailWithoutActingOrCommitting)
{
    // 0 and 8 lie just outside the table's codes 1 to 7, and 0xffffffff is the largest 32-bit
    // value.
    for (std::uint32_t code : {0u, 8u, 0xffffffffu}) {
        calls.clear();
        EXPECT_FALSE(handle(code)) << code;
        EXPECT_TRUE(calls.empty()) << code;
        EXPECT_EQ(response.status, -1);
        EXPECT_STREQ(response.message, "unknown background controller operation");
        EXPECT_EQ(response.ftp_pid, 77);
    }
}

TEST_F(HandleRequest, AnotherInstallationChangesNothing)
{
    // "/install" is a prefix of "/install2", so a comparison that stopped at the shorter length
    // would accept this request.
    std::strcpy(request.root, "/install2");
    for (std::uint32_t code : {1u, 2u, 3u, 4u, 5u}) {
        EXPECT_FALSE(handle(code)) << code;
        EXPECT_TRUE(calls.empty()) << code;
        EXPECT_EQ(response.status, -1);
        EXPECT_STREQ(response.message, "background services belong to another Quillgate installation");
        EXPECT_STREQ(response.settings.root, "/install");
        EXPECT_EQ(response.ftp_pid, 77);
        EXPECT_EQ(session.ftp_pid, 77);
    }
}

TEST_F(HandleRequest, FailedReloadSkipsTheStartButCommits)
{
    reload_result = -1;
    EXPECT_TRUE(handle(2));
    EXPECT_EQ(calls, (std::vector<std::string>{"reload"}));
    EXPECT_EQ(response.status, -1);
    EXPECT_STREQ(response.message, "reload failed");
    EXPECT_EQ(response.settings.ftp_port, 2121u);
}

TEST_F(HandleRequest, FailedStartAnswersTheLauncherMessageAndCommits)
{
    start_result = -1;
    EXPECT_TRUE(handle(3));
    EXPECT_EQ(response.status, -1);
    EXPECT_STREQ(response.message, "ftp start failed");
    // fake_start returns before it writes the slot, so the old pid 77 stays in the answer.
    EXPECT_EQ(response.ftp_pid, 77);
}

TEST_F(HandleRequest, LongMessageIsCutAndTerminated)
{
    // Without captures the lambda converts to the plain function pointer the table needs. The
    // temporary string lives until the full expression ends, so its c_str() is valid throughout
    // the report_error call.
    auto failing = [](qg::Settings&, const qg::Session&) {
        return qg::report_error("%s", std::string(600, 'z').c_str());
    };
    qg::ControllerActions actions = {failing, fake_start, fake_stop};
    request.operation = qg::ControlOperation::op_status;
    testing::internal::CaptureStderr();
    qg::handle_request(settings, session, request, actions, response);
    testing::internal::GetCapturedStderr();
    // Of the 600 characters 507 survive, at indexes 0 to 506, and the terminator sits at index
    // 507.
    EXPECT_EQ(std::string(response.message), std::string(507, 'z'));
    EXPECT_EQ(response.message[507], '\0');
    EXPECT_EQ(response.web_pid, 0);
}

TEST(DecodeRequest, AcceptsOnlyWholeTerminatedRequestsWithTheMagic)
{
    qg::ControlRequest good;
    std::memset(&good, 0, sizeof good);
    good.magic = qg::kControlMagic;
    // 9 is not in the table of operations above, yet decoding succeeds: judging the code is left
    // to handle_request.
    good.operation = static_cast<qg::ControlOperation>(9);
    std::strcpy(good.root, "/r");
    std::vector<unsigned char> bytes(sizeof good);
    std::memcpy(bytes.data(), &good, sizeof good);

    qg::ControlRequest decoded;
    EXPECT_TRUE(qg::decode_request(bytes, decoded));
    EXPECT_EQ(static_cast<std::uint32_t>(decoded.operation), 9u);
    EXPECT_STREQ(decoded.root, "/r");

    EXPECT_FALSE(qg::decode_request(std::span(bytes).first(bytes.size() - 1), decoded));
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(qg::decode_request(longer, decoded));

    std::vector<unsigned char> wrong_magic = bytes;
    wrong_magic[0] = 'Q';
    EXPECT_FALSE(qg::decode_request(wrong_magic, decoded));

    std::vector<unsigned char> unterminated = bytes;
    // Only the last byte changes and the NUL right after "/r" is still there, so what decoding
    // insists on is a NUL in the final byte.
    unterminated.back() = 'x';
    EXPECT_FALSE(qg::decode_request(unterminated, decoded));
}

}  // namespace
