#pragma once

#include "reply.hpp"

#include "tree.hpp"
#include "foundation/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qg::web {

// Uploads come in chunks (PUT /api/upload), each written where it belongs
// into a hidden partial file beside the target, ".qg-ID.part". Only a
// complete file takes the target's name (synced, renamed, the folder
// synced), so a cut connection never leaves half a book under its name;
// the page asks how much the partial holds and goes on from there.
inline constexpr std::size_t kMaxChunk = 8u << 20;
inline constexpr std::size_t kMaxReceiving = 4;  // chunks received at once
inline constexpr std::size_t kMaxUploads = 64;   // uploads under way, cut ones included
// An upload that has received nothing for this long gives way to another
// upload of its name.
inline constexpr std::int64_t kUploadPauseMs = 60'000;
// An upload that has received nothing for this long is given up: its
// partial file is removed.
inline constexpr std::int64_t kUploadGiveUpMs = 3'600'000;
inline constexpr std::size_t kMaxUploadId = 32;

// The query of an upload request.
struct UploadQuery {
    std::string_view path;
    std::string_view id;
    std::string_view size;
    std::string_view offset;  // PUT only
};

// One chunk being received: what the request needs from its first call to
// its last.
struct Chunk {
    std::uint64_t serial = 0;
    std::string id;
    UniqueFd file;    // the partial file
    UniqueFd folder;  // O_PATH descriptor of the target's folder
    std::string name;
    std::string path;       // the browser's view, for the log
    std::string real_path;  // for the change notice
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t written = 0;  // of the body, the skipped bytes included
    std::uint64_t skip = 0;     // of the body, what the partial held already
    std::uint64_t held = 0;     // what the partial held when the chunk began
};

class Uploads {
public:
    Uploads() = default;
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    // GET /api/upload: {"received":N}.
    Reply status(const servers::Tree& tree, const UploadQuery& query);

    // The first call of a PUT: 0 with the chunk ready for its body, or -1
    // with the refusal. length is the Content-Length, or -1 without one.
    int begin(const servers::Tree& tree, const UploadQuery& query, long long length, std::int64_t now,
              Chunk& out, Reply& refused);
    // Writes the next bytes of the body: 0, or -1 with the refusal, after
    // which the rest of the body is not written.
    int write(Chunk& chunk, const char* data, std::size_t size, Reply& refused);
    // The body has come whole: {"received":N}, or the file is complete and
    // takes its name.
    Reply finish(Chunk& chunk, std::int64_t now);
    // The request ended without its body: what came is kept for the page
    // to go on from.
    void abandon(Chunk& chunk, std::int64_t now);

    // The partial files of every upload not complete: removed when the
    // service stops, since their sessions die with it.
    void remove_partials();

private:
    struct Upload {
        std::string id;
        UniqueFd folder;
        servers::Identity folder_id;
        std::string name;
        std::uint64_t size = 0;
        std::int64_t last_ms = 0;
        std::uint64_t receiving = 0;  // the chunk that writes now; 0: none
    };
    std::vector<Upload>::iterator find(std::string_view id);
    void drop(std::vector<Upload>::iterator upload, bool remove_partial);
    void give_up_old(std::int64_t now);

    std::vector<Upload> uploads_;
    std::size_t receiving_ = 0;
    std::uint64_t serial_ = 0;
};

// ".qg-ID.part".
std::string partial_name(std::string_view id);

}  // namespace qg::web
