// The byte images of the control records as they travel.
#include "control/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies the record's raw memory, padding included, so callers clear the record first to get
// predictable bytes.
template <typename Record>
std::vector<unsigned char> bytes_of(const Record& record)
{
    std::vector<unsigned char> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

TEST(ControlRecords, RequestImage)
{
    qg::ControlRequest request;
    std::memset(&request, 0, sizeof request);
    request.magic = qg::kControlMagic;
    request.operation = qg::ControlOperation::op_stop_ftp;
    std::strcpy(request.root, "/r");

    auto bytes = bytes_of(request);
    // 4 bytes of magic, 4 of operation and 4096 of root make 4104.
    ASSERT_EQ(bytes.size(), 4104u);
    // Little-endian target: "QGG1" as a big-endian number is "1GGQ" in memory.
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 12),
              (std::vector<unsigned char>{'1', 'G', 'G', 'Q', 5, 0, 0, 0, '/', 'r', 0, 0}));
}

TEST(ControlRecords, ResponseImage)
{
    qg::ControlResponse response;
    std::memset(&response, 0, sizeof response);
    response.magic = qg::kControlMagic;
    response.status = -1;
    // The two low bytes of each pid differ, so swapped fields or a wrong byte order would show:
    // 0x0102 appears as 2, 1.
    response.ssh_pid = 0x0102;
    response.ftp_pid = 0x0304;
    response.owner_pid = 0x0506;
    response.settings.ssh_port = 2222;
    response.settings.ftp_auth = qg::FtpAuth::anonymous;
    std::strcpy(response.message, "m");

    auto bytes = bytes_of(response);
    // 20 bytes of leading numbers, 16536 of settings and 512 of message make 17068. The message
    // therefore starts at 20 + 16536 = 16556, and its last byte is 17067.
    ASSERT_EQ(bytes.size(), 17068u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 20),
              (std::vector<unsigned char>{'1', 'G', 'G', 'Q', 0xff, 0xff, 0xff, 0xff, 2, 1, 0, 0, 4, 3, 0, 0, 6, 5,
                                          0, 0}));
    // Offsets inside the settings are counted from byte 20. The port 2222 is 0x08AE, so 0xAE comes
    // first and 0x08 second.
    EXPECT_EQ(bytes[20 + 16512], 2222 & 0xff);
    EXPECT_EQ(bytes[20 + 16513], 2222 >> 8);
    EXPECT_EQ(bytes[20 + 16532], 1);
    EXPECT_EQ(bytes[16556], 'm');
    EXPECT_EQ(bytes[17067], 0);
}

TEST(ControlRecords, OperationCodes)
{
    using qg::ControlOperation;
    // The numbers travel in requests between processes, so renumbering the enumeration would
    // change what a request means to the other side.
    EXPECT_EQ(static_cast<unsigned>(ControlOperation::op_status), 1u);
    EXPECT_EQ(static_cast<unsigned>(ControlOperation::op_start_ssh), 2u);
    EXPECT_EQ(static_cast<unsigned>(ControlOperation::op_start_ftp), 3u);
    EXPECT_EQ(static_cast<unsigned>(ControlOperation::op_stop_ssh), 4u);
    EXPECT_EQ(static_cast<unsigned>(ControlOperation::op_stop_ftp), 5u);
}

TEST(ControlRecords, SettingsTerminated)
{
    qg::Settings settings;
    std::memset(&settings, 0, sizeof settings);
    EXPECT_TRUE(qg::settings_terminated(settings));
    // One list of member pointers works because these four arrays share a type. The two shorter
    // fields have other sizes and are checked one by one below.
    for (auto field : {&qg::Settings::root, &qg::Settings::state_dir, &qg::Settings::runtime_dir,
                       &qg::Settings::ftp_root}) {
        // Starting from a clean copy leaves a single field without a terminator, so a refusal can
        // be put down to that field.
        qg::Settings bad = settings;
        std::memset(bad.*field, 'x', sizeof(bad.*field));
        EXPECT_FALSE(qg::settings_terminated(bad));
    }
    qg::Settings bad = settings;
    std::memset(bad.bind_address, 'x', sizeof bad.bind_address);
    EXPECT_FALSE(qg::settings_terminated(bad));
    bad = settings;
    std::memset(bad.ftp_user, 'x', sizeof bad.ftp_user);
    EXPECT_FALSE(qg::settings_terminated(bad));
}

}  // namespace
