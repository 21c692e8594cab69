// The session's announcer: "quillgate serve" in the reader's namespace, and
// a computer in the other one that knows nothing but the name it finds.
#include "support/install_root.hpp"
#include "support/network_pair.hpp"
#include "support/process.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"
#include "support/temp_dir.hpp"

#include "credentials/verifier.hpp"
#include "settings/settings.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using qgtest::Child;
using qgtest::NetworkPair;

namespace {

// Runs the installed program in the reader's namespace of a NetworkPair and questions it from the
// client's, through a Python mDNS client. The fixture prepares the install root and a login key. A
// test then writes the configuration, starts the service and waits for state/mdns-id, because the
// expected host name is built from that file. Announcements arrive some time after the servers
// listen, so positive checks poll, while checks made after a stop ask once.
const std::string kClient = std::string(QG_SOURCE_DIR) + "/tests/support/mdns_client.py";

class MdnsSession : public ::testing::Test {
protected:
    // The private key stays in the client folder for ssh -i, and its public half becomes the
    // authorized key of the installation. The assertion is fatal, so a failed ssh-keygen skips the
    // test body.
    void SetUp() override
    {
        for (const char* program : {"dropbear", "dropbearkey", "vsftpd"})
            root.install(program);
        ASSERT_EQ(qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client.path("id")}).status, 0);
        root.write("state/authorized_keys", qgtest::read_file(client.path("id.pub")));
    }

    // Puts the words after the fixed part of the command line: {"browse", "_ssh._tcp"} ends up
    // behind the interpreter, the script and the client's address. net.client then turns the
    // result into a command for the client's side.
    std::vector<std::string> asking(const std::vector<std::string>& words) const
    {
        std::vector<std::string> argv = {"/usr/bin/python3", kClient, NetworkPair::kClientAddress};
        argv.insert(argv.end(), words.begin(), words.end());
        return net.client(argv);
    }
    // Runs one query to its end and keeps only standard output, so callers compare whole answers,
    // including the newline.
    std::string ask(const std::vector<std::string>& words) const { return qgtest::run(asking(words)).out; }

    // "quillgate serve both" once both servers listen.
    std::unique_ptr<Child> serve()
    {
        auto child = std::make_unique<Child>(
            net.reader({root.path("bin/quillgate"), "--root", root.path(), "serve", "both"}));
        // An early exit also ends the wait, so a server that dies at startup does not use up the
        // timeout. Callers find out from their next check, which prints the child's stderr.
        EXPECT_TRUE(qgtest::eventually([&] { return child->out().find("ftp listening") != std::string::npos ||
                                                    child->exited(); }))
            << child->err();
        return child;
    }

    // The child that serve() returns is a local of the test body, so it is destroyed before these
    // members, whose folders and namespaces it uses.
    NetworkPair net;
    qgtest::ServiceRoot root;
    qgtest::TempDir client;
    qgtest::TempDir files;
};

TEST_F(MdnsSession, ClientsReachTheReaderByTheNameItAnnounces)
{
    root.configure("bind_address=0.0.0.0\nauth=key\nftp_auth=anonymous\nftp_root=" + files.path() + "\n");
    auto server = serve();
    // The identifier is not bound to the "ftp listening" line serve() waits for, so it needs a
    // wait of its own before the file is read.
    ASSERT_TRUE(qgtest::eventually([&] { return root.exists("state/mdns-id"); })) << server->err();
    std::string id = root.read("state/mdns-id");
    ASSERT_EQ(id.size(), 33u);
    EXPECT_EQ(root.mode("state/mdns-id"), 0600u);
    // Only the first four characters go into the name: an identifier that starts with "ab12" gives
    // quillgate-ab12.
    std::string host = "quillgate-" + id.substr(0, 4);
    std::string ssh_port = std::to_string(root.ssh_port), ftp_port = std::to_string(root.ftp_port);

    // A host has to probe for an mDNS name before it may announce it, so early queries can come
    // back empty. The query is repeated for up to 20 seconds.
    EXPECT_TRUE(qgtest::eventually([&] { return ask({"resolve", host + ".local"}) == "10.214.0.1\n"; },
                                   std::chrono::seconds(20)));
    // The name in force, for the card and the diagnostics.
    std::string name_file = qgtest::session_dir_from(server->out()) + "/mdns-name";
    EXPECT_EQ(qgtest::read_file(name_file), host + ".local\n");
    // File managers log in as the account u= names and open the folder
    // path= names.
    const std::string account = qgtest::current_account();
    // An answer line holds the instance, the port, the host, the address and then the TXT entries
    // joined by commas. Comparing the whole line also fails on a second instance or an additional
    // entry.
    EXPECT_EQ(ask({"browse", "_sftp-ssh._tcp"}), host + "._sftp-ssh._tcp.local. " + ssh_port + " " + host +
                                                     ".local. 10.214.0.1 path=" + files.path() + ",u=" + account +
                                                     "\n");
    EXPECT_EQ(ask({"browse", "_ssh._tcp"}),
              host + "._ssh._tcp.local. " + ssh_port + " " + host + ".local. 10.214.0.1 u=" + account + "\n");
    // Anonymous FTP names no account, and its path is / although ftp_root is another folder. With
    // a password the entry differs, as ChangingOneServiceLeavesTheOtherAnnounced shows.
    EXPECT_EQ(ask({"browse", "_ftp._tcp"}),
              host + "._ftp._tcp.local. " + ftp_port + " " + host + ".local. 10.214.0.1 path=/\n");

    // ssh -p PORT USER@quillgate-XXXX.local, the name resolved over mDNS.
    std::string proxy = "ProxyCommand=/usr/bin/python3 " + kClient + " " + NetworkPair::kClientAddress +
                        " connect %h %p";
    // The options cut ssh off from the machine's own setup: no user configuration, no prompts,
    // only the key from SetUp, and a known_hosts file in the temporary folder. accept-new is
    // needed because that file starts without the host's key.
    auto ssh = qgtest::run(net.client({"ssh", "-F", "/dev/null", "-o", proxy, "-o", "BatchMode=yes", "-o",
                                       "IdentitiesOnly=yes", "-i", client.path("id"), "-o",
                                       "UserKnownHostsFile=" + client.path("known_hosts"), "-o",
                                       "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR", "-p", ssh_port,
                                       qgtest::current_account() + "@" + host + ".local", "echo reached"}));
    EXPECT_EQ(ssh.status, 0) << ssh.err;
    EXPECT_EQ(ssh.out, "reached\n");

    // ftp://quillgate-XXXX.local:PORT/, with the address mDNS gives now.
    qgtest::write_file(files.path("book.epub"), "pages");
    // The answer ends in a newline, which has to go before the address is put into curl's
    // --resolve argument. pop_back needs a string that is not empty, hence the fatal check first.
    std::string address = ask({"resolve", host + ".local"});
    ASSERT_FALSE(address.empty());
    address.pop_back();
    // --resolve ties the name and port to the address just found, so curl does no lookup. The
    // slash at the end of the URL asks for a folder listing, in which book.epub must appear.
    auto ftp = qgtest::run(net.client({"curl", "-sS", "--resolve", host + ".local:" + ftp_port + ":" + address,
                                       "ftp://" + host + ".local:" + ftp_port + "/"}));
    EXPECT_EQ(ftp.status, 0) << ftp.err;
    EXPECT_NE(ftp.out.find("book.epub"), std::string::npos) << ftp.out;

    // The name is asked for once after wait() returns, without polling: it must have been
    // withdrawn by the time serve has exited.
    server->signal(SIGTERM);
    server->wait();
    EXPECT_EQ(ask({"resolve", host + ".local"}), "");
    EXPECT_FALSE(std::filesystem::exists(name_file));
    // The same installation keeps its name.
    EXPECT_EQ(root.read("state/mdns-id"), id);
}

TEST_F(MdnsSession, DoctorNamesTheHostWhileServeAnnouncesIt)
{
    root.configure("bind_address=0.0.0.0\nauth=key\nftp_auth=anonymous\nftp_root=" + files.path() + "\n");
    // Each call starts a new doctor process, so the name it prints has to come from what the
    // running service makes available outside its own process.
    auto doctor = [&] {
        return qgtest::run(net.reader({root.path("bin/quillgate"), "--root", root.path(), "doctor"})).out;
    };
    auto server = serve();
    ASSERT_TRUE(qgtest::eventually([&] { return root.exists("state/mdns-id"); })) << server->err();
    std::string line = "Local name: quillgate-" + root.read("state/mdns-id").substr(0, 4) + ".local\n";
    // The identifier exists before the name is in force, so doctor is run again until the line
    // appears.
    EXPECT_TRUE(qgtest::eventually([&] { return doctor().find(line) != std::string::npos; }, std::chrono::seconds(15)))
        << doctor();
    server->signal(SIGTERM);
    server->wait();
    EXPECT_EQ(doctor().find("Local name:"), std::string::npos);
}

TEST_F(MdnsSession, DoctorNamesTheHostWhileTheBackgroundControllerAnnouncesIt)
{
    root.configure("bind_address=0.0.0.0\nauth=key\n");
    // Puts the program and --root before the words and runs the command to its end. The services
    // it starts go on after it returns, which is why the tests stop them with background-stop.
    auto quillgate = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv = {root.path("bin/quillgate"), "--root", root.path()};
        argv.insert(argv.end(), words.begin(), words.end());
        return qgtest::run(net.reader(argv));
    };
    auto started = quillgate({"background-start", "ssh"});
    ASSERT_EQ(started.status, 0) << started.err;
    // The announcer makes the identifier once the controller has answered.
    ASSERT_TRUE(qgtest::eventually([&] { return root.exists("state/mdns-id"); }));
    std::string line = "Local name: quillgate-" + root.read("state/mdns-id").substr(0, 4) + ".local\n";
    EXPECT_TRUE(qgtest::eventually([&] { return quillgate({"doctor"}).out.find(line) != std::string::npos; },
                                   std::chrono::seconds(15)))
        << quillgate({"doctor"}).out;
    // doctor runs once after the stop, so the name must be gone when background-stop returns.
    auto stopped = quillgate({"background-stop", "ssh"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(quillgate({"doctor"}).out.find("Local name:"), std::string::npos);
}

// Starting and stopping FTP while SSH runs changes the announced set in
// place: a laptop's browse list never loses SSH meanwhile. FTP with a
// password names its account.
TEST_F(MdnsSession, ChangingOneServiceLeavesTheOtherAnnounced)
{
    root.configure("bind_address=0.0.0.0\nauth=key\nftp_auth=password\nftp_root=" + files.path() + "\n");
    // The test process stores the password itself, in the state folder of the same root the
    // program is given. This has to happen before FTP starts with ftp_auth=password.
    qg::Settings settings{};
    std::strcpy(settings.state_dir, root.path("state").c_str());
    ASSERT_EQ(qg::set_password(settings, "ftp", "a password for the test"), 0);
    auto quillgate = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv = {root.path("bin/quillgate"), "--root", root.path()};
        argv.insert(argv.end(), words.begin(), words.end());
        return qgtest::run(net.reader(argv));
    };
    ASSERT_EQ(quillgate({"background-start", "ssh"}).status, 0);
    ASSERT_TRUE(qgtest::eventually([&] { return root.exists("state/mdns-id"); }));
    std::string host = "quillgate-" + root.read("state/mdns-id").substr(0, 4);
    // SSH must be visible before the watcher starts, so that its first event can be the addition
    // of this service.
    ASSERT_TRUE(qgtest::eventually([&] { return ask({"browse", "_ssh._tcp"}) != ""; }, std::chrono::seconds(20)));
    // The watcher runs through the FTP start and stop below, and its output grows into a log of
    // what a browsing computer saw.
    Child watch(net.client({"/usr/bin/python3", kClient, NetworkPair::kClientAddress, "watch", "_ssh._tcp"}));
    ASSERT_TRUE(qgtest::eventually([&] { return watch.out() == "added " + host + "._ssh._tcp.local.\n"; }))
        << watch.out() << watch.err();

    auto started = quillgate({"background-start", "ftp"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_TRUE(qgtest::eventually(
        [&] {
            return ask({"browse", "_ftp._tcp"}) == host + "._ftp._tcp.local. " + std::to_string(root.ftp_port) + " " +
                                                       host + ".local. 10.214.0.1 path=" + files.path() +
                                                       ",u=" + qgtest::current_account() + "\n";
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(quillgate({"background-stop", "ftp"}).status, 0);
    EXPECT_TRUE(qgtest::eventually([&] { return ask({"browse", "_ftp._tcp"}) == ""; }, std::chrono::seconds(20)));
    // The log must still be the single line from the beginning. If SSH had vanished and come back,
    // further events would follow it and the comparison would fail.
    EXPECT_EQ(watch.out(), "added " + host + "._ssh._tcp.local.\n");
    EXPECT_EQ(quillgate({"background-stop", "ssh"}).status, 0);
}

TEST_F(MdnsSession, NothingIsAnnouncedWhenSwitchedOffOrOnLoopback)
{
    // Two separate reasons for silence: the switch, and an address other computers cannot reach.
    // Both passes use the same root, so the first must leave no identifier behind either.
    for (std::string settings : {"bind_address=0.0.0.0\nmdns=off\n", "bind_address=127.0.0.1\n"}) {
        root.configure(settings + "ftp_auth=anonymous\nftp_root=" + files.path() + "\n");
        auto server = serve();
        std::string dir = qgtest::session_dir_from(server->out());
        ASSERT_FALSE(dir.empty()) << server->out();
        // Long enough for an announcer to start and probe.
        std::string found = ask({"browse", "_ftp._tcp"});
        EXPECT_EQ(found, "") << settings;
        // An empty browse could also mean a slow announcer, so the log and the identifier must be
        // missing as well.
        EXPECT_FALSE(std::filesystem::exists(dir + "/mdns.log")) << settings;
        EXPECT_FALSE(root.exists("state/mdns-id")) << settings;
        // The server has to be gone before the next pass configures the same root and starts
        // another one.
        server->signal(SIGTERM);
        server->wait();
    }
}

}  // namespace
