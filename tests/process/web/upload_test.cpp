// Uploads in chunks: each written into a hidden partial file, the file
// taking its name only once it is whole, and a cut connection costing only
// what had not arrived.
#include "support/install_root.hpp"
#include "support/process.hpp"
#include "support/web_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

using qgtest::HttpReply;
using qgtest::RawConnection;
using qgtest::WebServer;
using qgtest::http_as;

namespace fs = std::filesystem;

namespace {

// 4194304 bytes, half the 8 MiB the server takes in one chunk.
constexpr std::size_t kChunk = 4u << 20;

// The fixed seed gives the same bytes on each run, so a failure can be repeated. A shorter result
// is the start of a longer one, so two calls do not give unrelated contents.
std::string random_bytes(std::size_t size)
{
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Logs in once and gives the tests two ways to send: put for a finished request, start_put for one
// that hangs. The id c0ffee is the default in put, received and partial, so calls without an id
// speak of the same upload.
class WebUpload : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(server.root("books"));
        ASSERT_TRUE(server.start()) << server.log();
        cookie = server.log_in();
        scratch = server.session("chunk");
    }

    // The path is not escaped, so it has to be free of characters such as & and %. The offset is
    // left out because received sends none; put adds it.
    std::string query(const std::string& path, std::size_t size, const std::string& id)
    {
        return "path=" + path + "&size=" + std::to_string(size) + "&id=" + id;
    }

    // Sends one slice but names the whole size: with 20 bytes, offset 10 and length 5, bytes 10 to
    // 14 go out under size=20. The offset may not pass the end of bytes, or substr throws.
    HttpReply put(const std::string& path, const std::string& bytes, std::size_t offset, std::size_t length,
                  const std::string& id = "c0ffee")
    {
        qgtest::write_file(scratch, bytes.substr(offset, length));
        return http_as(server, cookie, "PUT",
                       "/api/upload?" + query(path, bytes.size(), id) + "&offset=" + std::to_string(offset),
                       {"--data-binary", "@" + scratch});
    }

    HttpReply received(const std::string& path, std::size_t size, const std::string& id = "c0ffee")
    {
        return http_as(server, cookie, "GET", "/api/upload?" + query(path, size, id));
    }

    // A PUT whose body stops after part of its bytes, its connection
    // left open.
    std::unique_ptr<RawConnection> start_put(const std::string& path, std::size_t size, std::size_t offset,
                                             std::size_t length, const std::string& part, const std::string& id)
    {
        // Content-Length promises more than part holds, so the server goes on waiting for the
        // rest. Host, Origin and Cookie are spelled out by hand, as the request has to pass the
        // same checks as one from the page.
        auto raw = std::make_unique<RawConnection>(server.port());
        raw->send("PUT /api/upload?" + query(path, size, id) + "&offset=" + std::to_string(offset) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nOrigin: " + server.origin() +
                  "\r\nCookie: qg_session=" + cookie + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                  part);
        return raw;
    }

    // The dot at the front keeps the partial file out of listings.
    std::string partial(const std::string& id = "c0ffee") { return server.root("books/.qg-" + id + ".part"); }

    WebServer server;
    std::string cookie;
    std::string scratch;
};

TEST_F(WebUpload, GoesOnAfterACutConnectionAndTakesItsNameWhole)
{
    // Two full chunks and 12345 bytes more, 8400953 in total.
    const std::string bytes = random_bytes(2 * kChunk + 12345);
    const std::string path = "/books/big.epub";
    HttpReply none = received(path, bytes.size());
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "{\"received\":0}");

    HttpReply first = put(path, bytes, 0, kChunk);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "{\"received\":4194304}");
    EXPECT_FALSE(qgtest::exists(server.root("books/big.epub")));
    EXPECT_EQ(qgtest::mode_of(partial()), 0644u);
    EXPECT_EQ(http_as(server, cookie, "GET", "/api/list?path=/books").body, "{\"path\":\"/books\",\"entries\":[]}");

    // The second chunk's connection breaks after a megabyte.
    {
        auto cut = start_put(path, bytes.size(), kChunk, kChunk, bytes.substr(kChunk, 1u << 20), "c0ffee");
        // Waits until the megabyte is on disk, 5242880 bytes in all, before the end of the block
        // gives up the connection; a cut sooner could lose bytes that the next step counts on.
        ASSERT_TRUE(qgtest::eventually([&] { return fs::file_size(partial()) == kChunk + (1u << 20); }));
    }
    // Asked, the reader says what it holds; the page goes on from there.
    std::size_t at = 0;
    ASSERT_TRUE(qgtest::eventually([&] {
        HttpReply now = received(path, bytes.size());
        // {"received": is 12 characters long, so the number starts there, and stoul stops at the
        // brace.
        at = std::stoul(now.body.substr(12));
        return now.body == "{\"received\":" + std::to_string(kChunk + (1u << 20)) + "}";
    })) << at;
    HttpReply rest;
    // 3158073 bytes remain after the cut, less than a chunk, so one pass is enough for this size.
    while (at < bytes.size()) {
        rest = put(path, bytes, at, std::min(kChunk, bytes.size() - at));
        ASSERT_EQ(rest.status, 200) << rest.body;
        at += std::min(kChunk, bytes.size() - at);
    }
    EXPECT_EQ(rest.body, "{\"received\":" + std::to_string(bytes.size()) + ",\"done\":true}");
    EXPECT_EQ(qgtest::read_file(server.root("books/big.epub")), bytes);
    EXPECT_EQ(qgtest::mode_of(server.root("books/big.epub")), 0644u);
    EXPECT_FALSE(qgtest::exists(partial()));
    // The finished upload is forgotten: its id starts again at 0.
    HttpReply after = received(path, bytes.size());
    EXPECT_EQ(after.body, "{\"received\":0}");
}

// Walks one upload of 20 bytes from 10 held to 12 to 20, with gaps and repeats between, and
// compares the file at the end to see that they left no trace.
TEST_F(WebUpload, AChunkMustContinueWhatTheReaderHolds)
{
    const std::string bytes = random_bytes(20);
    EXPECT_EQ(put("/books/a.txt", bytes, 0, 10).body, "{\"received\":10}");
    // A gap is refused.
    for (std::size_t offset : {11u, 15u}) {
        // The refusal carries the count held, so the sender knows where to go on; offset 11 misses
        // by a single byte.
        HttpReply reply = put("/books/a.txt", bytes, offset, 5);
        EXPECT_EQ(reply.status, 409) << offset;
        EXPECT_EQ(reply.body,
                  "{\"error\":\"The reader holds 10 bytes of this upload; go on from there.\",\"received\":10}");
    }
    // A chunk sent again, as a browser does once its connection broke,
    // leaves what arrived as it is: held bytes are not written twice.
    EXPECT_EQ(put("/books/a.txt", bytes, 0, 5).body, "{\"received\":10}");
    EXPECT_EQ(put("/books/a.txt", std::string(20, 'x'), 5, 5).body, "{\"received\":10}");
    // Bytes 8 and 9 are held and skipped, 10 and 11 are new, so the count goes from 10 to 12.
    EXPECT_EQ(put("/books/a.txt", bytes, 8, 4).body, "{\"received\":12}");
    EXPECT_EQ(received("/books/a.txt", 20).body, "{\"received\":12}");
    EXPECT_EQ(put("/books/a.txt", bytes, 10, 2).body, "{\"received\":12}");
    // Another file under the same id is refused.
    HttpReply other = received("/books/b.txt", 20);
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.body, "{\"error\":\"This upload's id belongs to another file.\"}");
    EXPECT_EQ(put("/books/a.txt", bytes, 12, 8).body, "{\"received\":20,\"done\":true}");
    EXPECT_EQ(qgtest::read_file(server.root("books/a.txt")), bytes);
}

TEST_F(WebUpload, TwoUploadsOfOneNameNeverInterleave)
{
    const std::string mine = random_bytes(20);
    const std::string theirs(20, 'x');
    EXPECT_EQ(put("/books/a.txt", mine, 0, 10, "aa").body, "{\"received\":10}");
    // FAT takes both spellings for one file.
    for (const char* path : {"/books/a.txt", "/books/A.TXT"}) {
        HttpReply reply = put(path, theirs, 0, 10, "bb");
        EXPECT_EQ(reply.status, 409) << path;
        EXPECT_EQ(reply.body, "{\"error\":\"Another upload of this name is in progress.\"}");
    }
    // The refused tries did not tie bb to a.txt, so the id is still free for another name, while
    // aa goes on untouched.
    EXPECT_EQ(put("/books/b.txt", theirs, 0, 20, "bb").body, "{\"received\":20,\"done\":true}");
    EXPECT_EQ(put("/books/a.txt", mine, 10, 10, "aa").body, "{\"received\":20,\"done\":true}");
    EXPECT_EQ(qgtest::read_file(server.root("books/a.txt")), mine);
    EXPECT_FALSE(qgtest::exists(server.root("books/.qg-bb.part")));
}

TEST_F(WebUpload, ReplacesAFileOnlyOnceTheNewOneIsWhole)
{
    qgtest::write_file(server.root("books/a.txt"), "the old text");
    const std::string bytes = random_bytes(30);
    EXPECT_EQ(put("/books/a.txt", bytes, 0, 20).body, "{\"received\":20}");
    EXPECT_EQ(qgtest::read_file(server.root("books/a.txt")), "the old text");
    EXPECT_EQ(put("/books/a.txt", bytes, 20, 10).body, "{\"received\":30,\"done\":true}");
    EXPECT_EQ(qgtest::read_file(server.root("books/a.txt")), bytes);

    // With size 0 the first empty chunk is already the whole file.
    EXPECT_EQ(put("/books/empty.txt", "", 0, 0, "ee").body, "{\"received\":0,\"done\":true}");
    EXPECT_EQ(qgtest::read_file(server.root("books/empty.txt")), "");
    EXPECT_TRUE(qgtest::exists(server.root("books/empty.txt")));

    fs::create_directories(server.root("books/folder"));
    HttpReply folder = put("/books/folder", "12", 0, 2, "ff");
    EXPECT_EQ(folder.status, 409);
    EXPECT_EQ(folder.body, "{\"error\":\"A folder of this name exists already; choose another name for the file.\"}");
}

TEST_F(WebUpload, RefusesChunksBeyondItsLimits)
{
    const std::string big(8 * 1024 * 1024 + 1, 'x');
    HttpReply large = put("/books/a.txt", big, 0, big.size());
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.body, "{\"error\":\"A chunk may hold at most 8 MiB.\"}");
    // Without a length ahead, the body is refused once it passes the limit.
    qgtest::write_file(scratch, big);
    // The declared size of 9000000 is above the 8388609 bytes sent, so the refusal comes from the
    // chunk limit and not from the file's size.
    HttpReply streamed = http_as(server, cookie, "PUT", "/api/upload?path=/books/a.txt&size=9000000&offset=0&id=ab",
                                 {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + scratch});
    EXPECT_EQ(streamed.status, 413);
    EXPECT_EQ(streamed.body, "{\"error\":\"A chunk may hold at most 8 MiB.\"}");
    HttpReply past = http_as(server, cookie, "PUT", "/api/upload?path=/books/a.txt&size=4&offset=0&id=ab",
                             {"--data-binary", "12345"});
    EXPECT_EQ(past.status, 400);
    EXPECT_EQ(past.body, "{\"error\":\"This chunk goes past the size of the file.\"}");
    // The third id has 33 digits, one too many. Numbers are plain decimal: -4 and 0x0 are refused
    // like a missing one, with the same words.
    const char* queries[][2] = {
        {"path=/books/a.txt&size=4&offset=0&id=", "The upload's id must be 1 to 32 hex digits."},
        {"path=/books/a.txt&size=4&offset=0&id=xyz", "The upload's id must be 1 to 32 hex digits."},
        {"path=/books/a.txt&size=4&offset=0&id=0123456789abcdef0123456789abcdef0",
         "The upload's id must be 1 to 32 hex digits."},
        {"path=/books/a.txt&offset=0&id=ab", "Say the upload's size and offset in bytes: size=N&offset=N."},
        {"path=/books/a.txt&size=4&id=ab", "Say the upload's size and offset in bytes: size=N&offset=N."},
        {"path=/books/a.txt&size=-4&offset=0&id=ab", "Say the upload's size and offset in bytes: size=N&offset=N."},
        {"path=/books/a.txt&size=4&offset=0x0&id=ab", "Say the upload's size and offset in bytes: size=N&offset=N."},
        {"size=4&offset=0&id=ab", "A path starts with /, the top folder."},
    };
    for (const auto& q : queries) {
        HttpReply reply =
            http_as(server, cookie, "PUT", std::string("/api/upload?") + q[0], {"--data-binary", "1234"});
        EXPECT_EQ(reply.status, 400) << q[0];
        EXPECT_EQ(reply.body, std::string("{\"error\":\"") + q[1] + "\"}") << q[0];
    }
    EXPECT_FALSE(qgtest::exists(server.root("books/a.txt")));
}

TEST_F(WebUpload, AFifthUploadAtOnceIsToldToWait)
{
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (int i = 0; i < 4; ++i) {
        std::string id = "b" + std::to_string(i);
        busy.push_back(start_put("/books/" + id + ".txt", 100, 0, 100, "0123456789", id));
        // Ten bytes on disk prove that the server is at work on this upload; without the wait the
        // fifth might get in ahead of it.
        ASSERT_TRUE(qgtest::eventually([&] { return qgtest::exists(partial(id)) && fs::file_size(partial(id)) == 10; }));
    }
    const std::string bytes = "fifth";
    HttpReply waits = put("/books/fifth.txt", bytes, 0, bytes.size(), "f5");
    EXPECT_EQ(waits.status, 503);
    EXPECT_EQ(waits.headers["retry-after"], "2");
    EXPECT_EQ(waits.body, "{\"error\":\"Four uploads are running already; this one waits its turn.\"}");
    busy[0]->close();
    // The server needs a moment to notice the closed connection, so the put is repeated until it
    // gets through.
    ASSERT_TRUE(qgtest::eventually([&] { return put("/books/fifth.txt", bytes, 0, bytes.size(), "f5").status == 200; }));
    EXPECT_EQ(qgtest::read_file(server.root("books/fifth.txt")), bytes);
}

// One upload rests between chunks, the other is in the middle of a request; stopping has to clear
// away both partial files and leave nothing under the name a.txt.
TEST_F(WebUpload, StoppingRemovesWhatIsNotWhole)
{
    const std::string bytes = random_bytes(100);
    EXPECT_EQ(put("/books/a.txt", bytes, 0, 50).body, "{\"received\":50}");
    // Kept in a variable so that the connection is still open when the server is told to stop.
    auto open_put = start_put("/books/b.txt", 100, 0, 100, "01234", "b1");
    ASSERT_TRUE(qgtest::eventually([&] { return qgtest::exists(partial("b1")); }));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(qgtest::exists(partial()));
    EXPECT_FALSE(qgtest::exists(partial("b1")));
    EXPECT_FALSE(qgtest::exists(server.root("books/a.txt")));
    EXPECT_NE(server.log().find("stopping\n"), std::string::npos);
}

}  // namespace
