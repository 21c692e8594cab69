// The owner's way from the Browser card to books on the reader, with a real
// browser and nothing typed: a camera reads the code off the app's screen,
// chromium opens it, uploads three books while the big one's connections
// are cut, downloads one, makes a folder and deletes a file; another
// browser comes in with the PIN the card shows. The browser's side is
// tests/support/browser_transfer.py.
#include "app_support.hpp"

#include "support/install_root.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

const std::string kDriver = std::string(QG_SOURCE_DIR) + "/tests/support/browser_transfer.py";
const std::regex kLoginUrl("http://10\\.213\\.0\\.1:8080/login\\?token=[0-9a-f]{32}");

// What the card draws under its "PIN" label.
std::string pin_shown(const qgtest::DisplayList& frame)
{
    std::vector<std::string> shown = apptest::texts(frame);
    for (std::size_t i = 0; i + 1 < shown.size(); ++i)
        if (shown[i] == "PIN")
            return shown[i + 1];
    return "";
}

// size bytes from /dev/urandom: a book that no chunk boundary or pattern
// can pass for.
void write_random(const std::string& path, std::size_t size)
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(size, '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(size));
    ASSERT_EQ(random.gcount(), static_cast<std::streamsize>(size));
    qgtest::write_file(path, bytes, 0644);
}

std::string sha256_of(const std::string& path) { return qgtest::sha256_hex(qgtest::read_file(path)); }

// Hidden partial files of uploads anywhere in the storage.
std::vector<std::string> partials(const std::string& storage)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage))
        if (entry.path().filename().string().rfind(".qg-", 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

TEST(BrowserTransfer, FromTheCardsCodeToBooksInTheStorageThroughACutConnectionAndInWithThePin)
{
    ReaderApp app(apptest::Network::connected);
    qgtest::write_file(app.reader().storage("old.epub"), "a book to delete\n", 0644);
    qgtest::TempDir work;
    ::chmod(work.path().c_str(), 0755);
    std::filesystem::create_directories(work.path("books"));
    std::filesystem::create_directories(work.path("browser"));
    // The big book is not a whole number of the page's 4 MiB chunks.
    const std::vector<std::string> books = {work.path("books/Atlas of the World.pdf"),
                                            work.path("books/Les Misérables.epub"), work.path("books/notes.txt")};
    write_random(books[0], 100 * 1024 * 1024 + 12345);
    write_random(books[1], 3 * 1024 * 1024 + 7);
    qgtest::write_file(books[2], "Read the Atlas first.\n", 0644);
    const std::string shot = work.path("card.png");
    const std::string finished = work.path("finished");

    qgtest::Child& running = app.start(apptest::tap(ControlId::web_tab) + "wait-text 5000 Browser service\n" +
                                       apptest::tap(ControlId::start) +
                                       "wait-text 20000 RUNNING\nwait-text 10000 Scan the code\nscreenshot " + shot +
                                       "\nwait-file 180000 " + finished + "\n");
    ASSERT_TRUE(qgtest::eventually(
        [&] {
            auto list = app.display_list();
            return qgtest::find_record(list, "screenshot", shot) != list.size() || running.exited();
        },
        std::chrono::seconds(60)))
        << "the card never showed its code";
    ASSERT_FALSE(running.exited()) << running.err();

    const std::string url = apptest::read_code(shot);
    ASSERT_TRUE(std::regex_match(url, kLoginUrl)) << url;
    const std::string pin = pin_shown(apptest::frame_at(app.display_list(), "screenshot " + shot));
    ASSERT_TRUE(std::regex_match(pin, std::regex("[0-9]{6}"))) << pin;

    std::vector<std::string> driver = {"python3", kDriver, "--url", url, "--pin", pin, "--work", work.path("browser"),
                                       "--books"};
    driver.insert(driver.end(), books.begin(), books.end());
    driver.insert(driver.end(),
                  {"--download", "Atlas of the World.pdf", "--folder", "Shelf", "--delete", "old.epub", "--server-log",
                   app.session_dir() + "/web.log"});
    auto browser = qgtest::run(app.in_network_as_root(driver), {}, std::chrono::seconds(150));
    const std::string web_log = qgtest::read_file(app.session_dir() + "/web.log");
    qgtest::write_file(finished, "");
    auto r = running.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(browser.status, 0) << browser.out << "\n" << browser.err << "\nweb.log:\n" << web_log;
    auto said = [&](const std::string& text) { return browser.out.find(text) != std::string::npos; };
    EXPECT_TRUE(said("\"ok\": true"));
    EXPECT_TRUE(said("\"console_errors\": []"));
    // A chunk broke for the cut, or came again on a new connection, and the
    // upload went on from what the server had kept instead of starting again.
    EXPECT_TRUE(said("\"resumed_where_it_stopped\": true"));
    EXPECT_TRUE(said("\"downloaded\": \"" + sha256_of(books[0]) + "\""));
    EXPECT_TRUE(said("\"prompt\": \"Name of the new folder:\""));
    EXPECT_TRUE(said("\"confirm\": \"Delete the file “old.epub” from the reader?\""));

    for (const std::string& book : books) {
        const std::string name = std::filesystem::path(book).filename();
        const std::string stored = app.reader().storage(name);
        ASSERT_TRUE(qgtest::exists(stored)) << name << "\nweb.log:\n" << web_log;
        EXPECT_EQ(sha256_of(stored), sha256_of(book)) << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(app.reader().storage("Shelf")));
    EXPECT_FALSE(qgtest::exists(app.reader().storage("old.epub")));
    EXPECT_EQ(partials(app.reader().storage()), std::vector<std::string>{});
}

}  // namespace
