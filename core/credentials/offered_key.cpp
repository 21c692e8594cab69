/*
 * Finds a public key file in the state folder that is not yet authorized and, as a separate step,
 * appends its line to authorized_keys. find_offered_key goes through the candidates in name order,
 * parses each into the caller's OfferedKey and looks for its base64 word in authorized_keys.
 * authorize_key writes the line of such a record as it stands, without parsing it again, so the
 * record has to come from a search that returned 1.
 */
#include "credentials/offered_key.hpp"

#include "foundation/fields.hpp"
#include "foundation/files.hpp"
#include "foundation/replace.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qg {

namespace {

constexpr std::string_view kBlanks = " \t";

// The whole of a small regular file, not followed through a link; false
// when it is missing, of another kind or larger than limit.
bool read_regular(const char* path, std::size_t limit, std::string& out)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO. The kind and size are then taken from the
    // open descriptor, so they belong to the file that is read even if the name changes hands.
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit)
        return false;
    // The size seen by fstat bounds the read, so bytes appended meanwhile are left out.
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::read(fd.get(), out.data() + done, out.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return true;
}

// Splits at runs of spaces and tabs, so "a  b " gives "a" and "b". The views point into the text
// behind line, which must outlive them.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> found;
    while (!line.empty()) {
        std::size_t start = line.find_first_not_of(kBlanks);
        if (start == std::string_view::npos)
            break;
        std::size_t end = line.find_first_of(kBlanks, start);
        // npos as the length takes the rest of the line, for a last word with no blank after it.
        found.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    }
    return found;
}

// The key blob of a base64 text, which names its own type first as an SSH
// string; empty when the text is not such a key of that type.
std::vector<unsigned char> key_blob(std::string_view base64, std::string_view type)
{
    // Base64 comes in groups of four characters, and each group gives three bytes. The upper limit
    // also keeps the cast to int below in range.
    if (base64.empty() || base64.size() % 4 != 0 || base64.size() > kKeyLineSize)
        return {};
    std::vector<unsigned char> blob(base64.size() / 4 * 3);
    int length = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                 static_cast<int>(base64.size()));
    if (length < 0)
        return {};
    // EVP_DecodeBlock counts padding as zero bytes: "QUI=" holds two bytes but is reported as 3,
    // so one is taken off again.
    std::size_t padding = base64.ends_with("==") ? 2 : base64.ends_with('=') ? 1 : 0;
    blob.resize(static_cast<std::size_t>(length) - padding);
    if (blob.size() < 4 + type.size())
        return {};
    // The length comes first, high byte first: 00 00 00 0b is 11, the length of "ssh-ed25519". The
    // size check above makes these reads and the compare stay inside the blob.
    std::size_t named = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) | (std::size_t{blob[2]} << 8) | blob[3];
    if (named != type.size() || std::memcmp(blob.data() + 4, type.data(), type.size()) != 0)
        return {};
    return blob;
}

// "SHA256:" and the unpadded base64 of the blob's digest.
void fingerprint_of(const std::vector<unsigned char>& blob, char (&out)[64])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(blob.data(), blob.size(), digest, &size, EVP_sha256(), nullptr);
    unsigned char text[64];
    // A 32-byte digest becomes 44 characters, the last of them "=". The 43 that remain make 50
    // with "SHA256:", which fits out.
    int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
    std::string_view encoded(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    while (encoded.ends_with('='))
        encoded.remove_suffix(1);
    std::snprintf(out, sizeof out, "SHA256:%.*s", static_cast<int>(encoded.size()), encoded.data());
}

// One key line as ssh-keygen writes a .pub file.
bool parse_key_file(std::string_view text, OfferedKey& key)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    // One line end is already gone, so another one means a second line. Letting it through would
    // put that line into authorized_keys along with the key.
    if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return false;
    std::vector<std::string_view> fields = words(text);
    // The type must be the first word and the base64 text the second; key_blob then refuses a line
    // whose blob names another type.
    if (fields.size() < 2 || !store(key.line, text) || !store(key.type, fields[0]))
        return false;
    std::vector<unsigned char> blob = key_blob(fields[1], fields[0]);
    if (blob.empty())
        return false;
    fingerprint_of(blob, key.fingerprint);
    // fields[1] is a view into text, so the pointer difference is the offset just past the key: 16
    // for "ssh-ed25519 AAAA me".
    std::size_t after_key = static_cast<std::size_t>(fields[1].data() + fields[1].size() - text.data());
    return store(key.comment, strip_blanks(text.substr(after_key)));
}

// Whether a line of authorized_keys holds the key's base64 text, after
// whatever options come first.
bool already_authorized(std::string_view authorized, std::string_view base64)
{
    while (!authorized.empty()) {
        std::size_t end = authorized.find('\n');
        std::string_view line = authorized.substr(0, end);
        for (std::string_view word : words(line))
            if (word == base64)
                return true;
        authorized = end == std::string_view::npos ? std::string_view{} : authorized.substr(end + 1);
    }
    return false;
}

}  // namespace

int find_offered_key(const Settings& settings, OfferedKey& out)
{
    DIR* dir = ::opendir(settings.state_dir);
    if (dir == nullptr)
        return 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // More than 4 characters means that something stands before ".pub".
        if (name.size() > 4 && name.ends_with(".pub") && name.front() != '.')
            names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes repeated searches offer the same file first.
    std::sort(names.begin(), names.end());

    char path[kPathSize];
    std::string authorized;
    // If this file is missing or refused, authorized stays empty and the first well-formed key is
    // offered.
    if (fits_path(path, settings.state_dir, "authorized_keys"))
        read_regular(path, kSmallFileLimit, authorized);
    for (const std::string& name : names) {
        std::string text;
        // A file that fails one of these steps is passed over. Each candidate overwrites out, so
        // its content means something only after a return of 1.
        if (!fits_path(path, settings.state_dir, name.c_str()) || !read_regular(path, kKeyLineSize, text) ||
            !parse_key_file(text, out) || !store(out.name, name))
            continue;
        // Index 1 exists because parse_key_file accepts only lines with at least two words.
        if (!already_authorized(authorized, words(out.line)[1]))
            return 1;
    }
    return 0;
}

int authorize_key(const Settings& settings, const OfferedKey& key)
{
    char path[kPathSize], temporary[kPathSize];
    if (join_path(path, settings.state_dir, "authorized_keys") != 0 ||
        join_path(temporary, settings.state_dir, ".authorized_keys.XXXXXX") != 0)
        return -1;
    std::string text;
    struct stat st;
    // An existing file that read_regular refuses ends the call here; going on would replace it
    // with the new key alone.
    if (::lstat(path, &st) == 0 && !read_regular(path, kSmallFileLimit, text))
        return report_error("cannot authorize the key: %s is not a regular file", path);
    // Without this a last line lacking its newline would run into the new key and spoil both.
    if (!text.empty() && !text.ends_with('\n'))
        text += '\n';
    text += key.line;
    text += '\n';
    if (replace_file(temporary, path, text) != ReplaceResult::ok)
        return report_error("cannot authorize the key: %s", std::strerror(errno));
    return 0;
}

bool authorized_keys_is_folder(const Settings& settings)
{
    char path[kPathSize];
    struct stat st;
    // lstat does not follow links, so a link to a folder gives false.
    return fits_path(path, settings.state_dir, "authorized_keys") && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qg
