/*
 * Receives files in chunks and keeps a list of the uploads under way. For one chunk, begin checks
 * the request, finds or adds the upload and opens its partial file; write is then called for the
 * pieces of the body, and finish or abandon closes the chunk. A serial number ties an upload to
 * its newest chunk, so an older one finds itself replaced and writes no more. How far an upload
 * has come is read from the size of the partial file, not from the list, which is what lets a
 * client resume.
 */
#include "uploads.hpp"

#include "files.hpp"
#include "json.hpp"
#include "messages.hpp"
#include "web_log.hpp"

#include "change_sender.hpp"
#include "foundation/fat_names.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg::web {

namespace {

using servers::Entry;
using servers::Tree;

constexpr mode_t kFileMode = 0644;
// Far beyond any storage, well inside off_t.
constexpr std::uint64_t kMaxSize = 1ull << 50;

// from_chars takes no blanks or sign, and the end test refuses "12x". The cap keeps later sums of
// offset and length far from overflow.
bool parse_size(std::string_view text, std::uint64_t& out)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && out <= kMaxSize;
}

// The id becomes part of a file name, so hex digits alone keep slashes and dots out. The longest
// partial name is 4 + 32 + 5 = 41 bytes.
bool valid_id(std::string_view id)
{
    return !id.empty() && id.size() <= kMaxUploadId && id.find_first_not_of("0123456789abcdefABCDEF") == id.npos;
}

Reply received_reply(std::uint64_t received, bool done = false)
{
    Reply reply;
    reply.body = "{\"received\":" + std::to_string(received) + (done ? ",\"done\":true}" : "}");
    return reply;
}

// Reopens the JSON object by removing its closing brace, so error_json must end with one. The
// result looks like {"error":"...","received":4096}, and the client can go on from that number.
Reply wrong_offset(std::uint64_t received)
{
    char line[160];
    std::snprintf(line, sizeof line, text::kWrongOffset, static_cast<long long>(received));
    Reply reply = refusal(MHD_HTTP_CONFLICT, line);
    reply.body.pop_back();
    reply.body += ",\"received\":" + std::to_string(received) + "}";
    return reply;
}

bool storage_full(int error) { return error == ENOSPC || error == EDQUOT; }

// A missing file, a symbolic link or anything else that is not a regular file counts as 0 bytes.
std::uint64_t partial_size(int folder, std::string_view id)
{
    struct stat st;
    std::string name = partial_name(id);
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::string partial_name(std::string_view id) { return ".qg-" + std::string(id) + ".part"; }

std::vector<Uploads::Upload>::iterator Uploads::find(std::string_view id)
{
    return std::find_if(uploads_.begin(), uploads_.end(), [&](const Upload& u) { return u.id == id; });
}

// The unlink comes first because it needs the folder and id that erase destroys. Iterators from
// the erased place on are invalid afterwards.
void Uploads::drop(std::vector<Upload>::iterator upload, bool remove_partial)
{
    if (remove_partial)
        ::unlinkat(upload->folder.get(), partial_name(upload->id).c_str(), 0);
    uploads_.erase(upload);
}

// begin calls this, so old partials go when a later chunk arrives, not by a timer. An upload that
// is receiving is never given up here.
void Uploads::give_up_old(std::int64_t now)
{
    for (auto u = uploads_.begin(); u != uploads_.end();) {
        if (u->receiving == 0 && now - u->last_ms >= kUploadGiveUpMs) {
            drop(u, true);
            u = uploads_.begin();
        } else {
            ++u;
        }
    }
}

// An id that is not in the list is no error: the answer still comes from the disk, and is 0 for a
// new upload.
Reply Uploads::status(const Tree& tree, const UploadQuery& query)
{
    Entry entry;
    Reply refused;
    std::uint64_t size;
    if (!valid_id(query.id))
        return refusal(MHD_HTTP_BAD_REQUEST, text::kUploadId);
    if (!parse_size(query.size, size))
        return refusal(MHD_HTTP_BAD_REQUEST, text::kUploadNumbers);
    if (walk_checked(tree, query.path, true, Tree::Last::nofollow, entry, refused) != 0)
        return refused;
    auto upload = find(query.id);
    struct stat folder;
    if (upload != uploads_.end() &&
        (::fstat(entry.parent.get(), &folder) != 0 || servers::identity_of(folder) != upload->folder_id ||
         upload->name != entry.name || upload->size != size))
        return refusal(MHD_HTTP_CONFLICT, text::kOtherFile);
    return received_reply(partial_size(entry.parent.get(), query.id));
}

int Uploads::begin(const Tree& tree, const UploadQuery& query, long long length, std::int64_t now, Chunk& out,
                   Reply& refused)
{
    std::uint64_t size, offset;
    if (!valid_id(query.id)) {
        refused = refusal(MHD_HTTP_BAD_REQUEST, text::kUploadId);
        return -1;
    }
    if (!parse_size(query.size, size) || !parse_size(query.offset, offset)) {
        refused = refusal(MHD_HTTP_BAD_REQUEST, text::kUploadNumbers);
        return -1;
    }
    if (length > static_cast<long long>(kMaxChunk)) {
        refused = refusal(kStatusTooLarge, text::kChunkTooLarge);
        return -1;
    }
    // Testing offset first keeps size - offset from wrapping. A length of -1 passes, and write
    // then counts the body as it comes.
    if (offset > size || (length > 0 && static_cast<std::uint64_t>(length) > size - offset)) {
        refused = refusal(MHD_HTTP_BAD_REQUEST, text::kPastSize);
        return -1;
    }
    if (receiving_ >= kMaxReceiving) {
        refused = refusal(MHD_HTTP_SERVICE_UNAVAILABLE, text::kBusy);
        refused.retry_after = 2;
        return -1;
    }
    Entry entry;
    if (walk_checked(tree, query.path, true, Tree::Last::nofollow, entry, refused) != 0)
        return -1;
    if (entry.exists() && S_ISDIR(entry.st.st_mode)) {
        refused = refusal(MHD_HTTP_CONFLICT, text::kFolderOfName);
        return -1;
    }
    struct stat folder_st;
    if (::fstat(entry.parent.get(), &folder_st) != 0) {
        refused = refusal_for(errno);
        return -1;
    }
    const servers::Identity folder_id = servers::identity_of(folder_st);

    // Runs before find, so an id idle for an hour starts over: its partial is gone, and an offset
    // above 0 is told to go on from 0.
    give_up_old(now);
    auto upload = find(query.id);
    if (upload != uploads_.end() &&
        (upload->folder_id != folder_id || upload->name != entry.name || upload->size != size)) {
        refused = refusal(MHD_HTTP_CONFLICT, text::kOtherFile);
        return -1;
    }
    if (upload == uploads_.end()) {
        // FAT takes two spellings of a name for one file: they may not
        // be written at once.
        auto same = std::find_if(uploads_.begin(), uploads_.end(), [&](const Upload& u) {
            return u.folder_id == folder_id && fat_may_name(u.name, entry.name);
        });
        if (same != uploads_.end()) {
            // An upload idle for 61 s is dropped with its partial; one idle for 59 s blocks the
            // newcomer.
            if (same->receiving != 0 || now - same->last_ms < kUploadPauseMs) {
                refused = refusal(MHD_HTTP_CONFLICT, text::kSameName);
                return -1;
            }
            drop(same, true);
        }
        if (uploads_.size() >= kMaxUploads) {
            // A receiving upload ranks as active now, so an idle one with an earlier time is
            // chosen before it.
            auto oldest = std::min_element(uploads_.begin(), uploads_.end(), [now](const Upload& a, const Upload& b) {
                return (a.receiving == 0 ? a.last_ms : now) < (b.receiving == 0 ? b.last_ms : now);
            });
            if (oldest->receiving != 0) {
                refused = refusal(MHD_HTTP_SERVICE_UNAVAILABLE, text::kBusy);
                refused.retry_after = 2;
                return -1;
            }
            drop(oldest, true);
        }
        Upload fresh;
        fresh.id = std::string(query.id);
        // The upload needs a descriptor of its own, since entry.parent moves into the chunk and
        // closes with it.
        fresh.folder.reset(::fcntl(entry.parent.get(), F_DUPFD_CLOEXEC, 3));
        fresh.folder_id = folder_id;
        fresh.name = entry.name;
        fresh.size = size;
        fresh.last_ms = now;
        if (!fresh.folder) {
            refused = refusal_for(errno);
            return -1;
        }
        uploads_.push_back(std::move(fresh));
        upload = uploads_.end() - 1;
    }

    std::string partial = partial_name(query.id);
    // There is no O_TRUNC, because the bytes of earlier chunks must survive. O_NOFOLLOW makes a
    // symbolic link of this name fail.
    UniqueFd file(::openat(entry.parent.get(), partial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = file ? EEXIST : errno;
        // Only the list entry goes; whatever has the partial's name stays.
        drop(upload, false);
        refused = refusal_for(error);
        return -1;
    }
    // The process's mask is strict; the file gets the mode FTP gives.
    ::fchmod(file.get(), kFileMode);
    // A browser sends a chunk again by itself when its connection broke,
    // and part or all of it may have arrived: the bytes the partial holds
    // already are the same bytes of the same file, so they are skipped.
    const auto held = static_cast<std::uint64_t>(st.st_size);
    // Writing here would leave a hole in the file. The upload stays listed, so the client can
    // retry from held.
    if (offset > held) {
        refused = wrong_offset(held);
        return -1;
    }
    // With 5 MiB held, a chunk from 4 MiB skips its first 1 MiB.
    out.skip = held - offset;
    if (length >= 0)
        out.skip = std::min<std::uint64_t>(out.skip, static_cast<std::uint64_t>(length));
    out.held = held;
    if (out.skip > 0)
        log_line("a chunk of %s came again from %llu; %llu bytes of it were here already", entry.path.c_str(),
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(out.skip));
    // The newest chunk of an upload is the one that writes: an older one
    // whose connection died unnoticed writes no more.
    upload->receiving = out.serial = ++serial_;
    out.id = upload->id;
    out.file = std::move(file);
    out.folder = std::move(entry.parent);
    out.name = entry.name;
    out.path = entry.path;
    out.real_path = tree.real_path(entry);
    out.size = size;
    out.offset = offset;
    out.written = 0;
    // Counted only on success: a refused begin needs no closing call, while an accepted one needs
    // exactly one finish or abandon.
    ++receiving_;
    return 0;
}

int Uploads::write(Chunk& chunk, const char* data, std::size_t size, Reply& refused)
{
    auto upload = find(chunk.id);
    if (upload == uploads_.end() || upload->receiving != chunk.serial) {
        // The chunk's own descriptor still works if the partial was unlinked meanwhile.
        struct stat st;
        refused = wrong_offset(::fstat(chunk.file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
        return -1;
    }
    // begin could check only a declared length, so a body without one is limited here.
    if (chunk.written + size > kMaxChunk) {
        refused = refusal(kStatusTooLarge, text::kChunkTooLarge);
        return -1;
    }
    // offset + written never exceeds size, because of this very test, so the subtraction cannot
    // wrap.
    if (size > chunk.size - chunk.offset - chunk.written) {
        refused = refusal(MHD_HTTP_BAD_REQUEST, text::kPastSize);
        return -1;
    }
    // Skipped bytes advance written without being stored. With offset 4 MiB and skip 1 MiB, the
    // first pwrite lands at 5 MiB.
    if (chunk.written < chunk.skip) {
        std::size_t known = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.skip - chunk.written));
        chunk.written += known;
        data += known;
        size -= known;
    }
    while (size > 0) {
        ssize_t n = ::pwrite(chunk.file.get(), data, size, static_cast<off_t>(chunk.offset + chunk.written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes counts as full storage; otherwise the loop would never end.
            int error = n < 0 ? errno : ENOSPC;
            if (storage_full(error)) {
                log_line("storage full while receiving %s; its partial file is removed", chunk.path.c_str());
                // Removing the partial gives its space back once the file is closed. The upload is
                // then unknown, so the closing call only lowers receiving_. Other errors keep the
                // partial.
                drop(upload, true);
            }
            refused = refusal_for(error);
            return -1;
        }
        chunk.written += static_cast<std::uint64_t>(n);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

Reply Uploads::finish(Chunk& chunk, std::int64_t now)
{
    // Comes before every return, so a replaced chunk also gives its place back.
    --receiving_;
    auto upload = find(chunk.id);
    if (upload == uploads_.end() || upload->receiving != chunk.serial) {
        struct stat st;
        return wrong_offset(::fstat(chunk.file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
    }
    upload->receiving = 0;
    upload->last_ms = now;
    // A chunk sent again may end before what was held: with 8 MiB held and 4 MiB resent from 0,
    // the answer is still 8 MiB.
    std::uint64_t received = std::max(chunk.offset + chunk.written, chunk.held);
    // An empty file has size 0 and is complete after a chunk without bytes.
    if (received < chunk.size)
        return received_reply(received);

    std::string partial = partial_name(chunk.id);
    // The data must reach the storage before the rename, or a power cut could leave the final name
    // on an incomplete file.
    int error = ::fsync(chunk.file.get()) == 0 && chunk.file.close() ? 0 : errno;
    if (error == 0 && ::renameat(chunk.folder.get(), partial.c_str(), chunk.folder.get(), chunk.name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        // A failure here costs the whole upload: the partial goes and the client starts from 0.
        drop(upload, true);
        if (error == EISDIR || error == ENOTEMPTY || error == EEXIST)
            return refusal(MHD_HTTP_CONFLICT, text::kFolderOfName);
        return refusal_for(error);
    }
    // The partial now has the final name, so there is nothing to unlink. chunk.folder is a
    // separate descriptor and stays open for the sync below.
    drop(upload, false);
    sync_folder(chunk.folder.get());
    servers::notice_change(chunk.real_path);
    log_line("received %s (%llu bytes)", chunk.path.c_str(), static_cast<unsigned long long>(chunk.size));
    return received_reply(chunk.size, true);
}

void Uploads::abandon(Chunk& chunk, std::int64_t now)
{
    --receiving_;
    auto upload = find(chunk.id);
    // A replaced chunk must not clear the mark of the newer one that is writing.
    if (upload == uploads_.end() || upload->receiving != chunk.serial)
        return;
    upload->receiving = 0;
    // The pause and give-up times count from here.
    upload->last_ms = now;
}

// server_main calls this after stopping the HTTP daemon, so that no request adds to a partial
// being removed.
void Uploads::remove_partials()
{
    for (const Upload& upload : uploads_)
        ::unlinkat(upload.folder.get(), partial_name(upload.id).c_str(), 0);
    uploads_.clear();
}

}  // namespace qg::web
