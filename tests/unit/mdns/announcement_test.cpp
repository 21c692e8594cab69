// The announcer's command line: what the session hands it, and what it
// refuses before anything reaches the network.
#include "announcement.hpp"

#include "foundation/report.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using qg::mdns::Announcement;
using qg::mdns::numbered_name;
using qg::mdns::parse_announcement;

namespace {

// Builds an argument vector as main would get it and hands on the parser's result. The pointers
// lead into words, which is gone on return, so out must not keep any of them.
int parse(std::vector<std::string> words, Announcement& out)
{
    // Stands in the place of argv[0]. It has to go in before the pointers are collected, since
    // inserting moves the strings and would leave earlier pointers stale.
    words.insert(words.begin(), "mdns-announcer");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    // The vector ends in a null pointer as main's does, and argc, taken from words, does not count
    // it.
    argv.push_back(nullptr);
    return parse_announcement(static_cast<int>(words.size()), argv.data(), out);
}

TEST(MdnsAnnouncement, TakesHostAddressAndEachServer)
{
    // The same record goes through every parse of this test, so the later checks also show that
    // nothing lingers from an earlier call.
    Announcement a;
    ASSERT_EQ(parse({"--host", "quillgate-3f9a", "--bind", "0.0.0.0", "--ssh", "2222", "--ftp", "2121", "/mnt/ext1"},
                    a),
              0);
    EXPECT_EQ(a.host, "quillgate-3f9a");
    EXPECT_EQ(a.bind_address, "0.0.0.0");
    EXPECT_EQ(a.services.ssh_port, 2222);
    EXPECT_EQ(a.services.ftp_port, 2121);
    EXPECT_EQ(a.services.ftp_path, "/mnt/ext1");
    EXPECT_EQ(a.services.ssh_user, "");
    EXPECT_EQ(a.services_file, "");

    // The options come in another order and --ssh is absent, so its port has to fall from 2222
    // back to 0. --ftp takes two words, a port and a path.
    ASSERT_EQ(parse({"--bind", "192.168.1.20", "--ftp", "2121", "/", "--host", "quillgate-2"}, a), 0);
    EXPECT_EQ(a.services.ssh_port, 0);
    EXPECT_EQ(a.services.ftp_path, "/");
    EXPECT_EQ(a.name_file, "");

    // What file managers read: the account to log in as and the folder to
    // open; and the file that tells of a new set.
    ASSERT_EQ(parse({"--host", "quillgate-2", "--bind", "0.0.0.0", "--ssh", "2222", "--ssh-user", "reader",
                     "--sftp-path", "/mnt/ext1", "--ftp", "2121", "/mnt/ext1/Books", "--ftp-user", "reader",
                     "--services-file", "/tmp/s/mdns-services"},
                    a),
              0);
    // The expected set is compared as a whole with what the command line gave, then reused below
    // as the target of a second parse.
    qg::mdns::Services services;
    services.ssh_port = 2222;
    services.ssh_user = "reader";
    services.sftp_path = "/mnt/ext1";
    services.ftp_port = 2121;
    services.ftp_path = "/mnt/ext1/Books";
    services.ftp_user = "reader";
    EXPECT_EQ(a.services, services);
    EXPECT_EQ(a.services_file, "/tmp/s/mdns-services");
    // This call takes the service options alone, without program name, host or address. services
    // still holds reader from above, so the empty account shows that the parse starts afresh.
    ASSERT_EQ(qg::mdns::parse_services({"--ftp", "2121", "/", "--ssh", "2222"}, services), 0);
    EXPECT_EQ(services.ftp_path, "/");
    EXPECT_EQ(services.ssh_port, 2222);
    EXPECT_EQ(services.ssh_user, "");

    ASSERT_EQ(parse({"--host", "quillgate-2", "--bind", "0.0.0.0", "--ssh", "2222", "--name-file", "/tmp/s/mdns-name"},
                    a),
              0);
    EXPECT_EQ(a.name_file, "/tmp/s/mdns-name");
}

TEST(MdnsAnnouncement, RefusesWhatCannotBeAnnounced)
{
    // Words that must be refused, without the program name, and the exact text they must leave in
    // last_error.
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // With host and address given but no server, the message says what is lacking; without --bind
    // the usage text comes instead. The name of 64 letters is one over the 63 bytes a DNS label
    // may have, and a name with a dot would be more than one label.
    const Case cases[] = {
        {{"--host", "quillgate-1", "--bind", "0.0.0.0"}, "nothing to announce: no --ssh, --ftp or --web"},
        {{"--host", "quillgate-1", "--ssh", "2222"},
         "usage: quillgate mdns-announcer --host NAME --bind ADDRESS [--ssh PORT [--ssh-user NAME] [--sftp-path "
         "PATH]] [--ftp PORT PATH [--ftp-user NAME]] [--web PORT] [--name-file PATH] [--services-file PATH]"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--ssh", "2222", "--ssh-user", "two words"},
         "invalid account: two words"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--ssh", "2222", "--sftp-path", "books"},
         "invalid SFTP path: books"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--ssh", "2222", "--services-file", "mdns-services"},
         "invalid services file: mdns-services"},
        {{"--host", "-quillgate", "--bind", "0.0.0.0", "--ssh", "2222"}, "invalid host name: -quillgate"},
        {{"--host", "quillgate.local", "--bind", "0.0.0.0", "--ssh", "2222"}, "invalid host name: quillgate.local"},
        {{"--host", std::string(64, 'q'), "--bind", "0.0.0.0", "--ssh", "2222"},
         "invalid host name: " + std::string(64, 'q')},
        {{"--host", "quillgate-1", "--bind", "localhost", "--ssh", "2222"}, "invalid bind address: localhost"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--ftp", "2121"}, "option --ftp needs a port and a path"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--ftp", "2121", "files"}, "invalid FTP path: files"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--ssh"}, "option --ssh needs a value"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--ssh", "22"}, "invalid unprivileged port: 22"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--telnet", "23"}, "unknown option: --telnet"},
        {{"--host", "quillgate-1", "--bind", "0.0.0.0", "--ssh", "2222", "--name-file", "mdns-name"},
         "invalid name file: mdns-name"},
    };
    for (const Case& c : cases) {
        // A fresh record for each row, so that no value from an earlier row can change the
        // outcome.
        Announcement a;
        // words[1] is the value of --host. Most rows share it, so the message compared next is
        // what tells them apart in a failure.
        EXPECT_EQ(parse(c.words, a), -1) << c.words[1];
        EXPECT_EQ(std::string(qg::last_error), c.message) << c.words[1];
    }
}

// A suffix after the identifier, whether it ends in a digit or a letter;
// never the identifier counted up.
TEST(MdnsAnnouncement, NextNamesTakeASuffixAfterTheIdentifier)
{
    // Number 1 stands for the plain name; suffixes begin with 2.
    EXPECT_EQ(numbered_name("quillgate-3024", 1), "quillgate-3024");
    EXPECT_EQ(numbered_name("quillgate-3024", 2), "quillgate-3024-2");
    EXPECT_EQ(numbered_name("quillgate-3024", 3), "quillgate-3024-3");
    EXPECT_EQ(numbered_name("quillgate-a3f1", 2), "quillgate-a3f1-2");
    EXPECT_EQ(numbered_name("quillgate-a3f1", 10), "quillgate-a3f1-10");
    // Still one label, cut where it would pass 63 bytes.
    std::string long_label(63, 'a');
    // 63 letters and the two bytes of -2 would make 65, so the label gives up its last two
    // letters: 61 + 2 = 63.
    EXPECT_EQ(numbered_name(long_label, 2), std::string(61, 'a') + "-2");
}

}  // namespace
