/*
 * Turns passwords into salted verifier lines that are slow to compute, and checks offered
 * passwords against them. set_password validates its input, draws a salt, has format_verifier
 * build the line and passes it to replace_file. password_matches reads such a line back and runs
 * the same derivation with the salt and iteration count found in it. Because the count travels in
 * the line, files written with another count still match, up to kMaxIterations.
 */
#include "credentials/verifier.hpp"

#include "foundation/paths.hpp"
#include "foundation/replace.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

// A verifier asking for more work than this is not one we wrote; refusing
// it keeps a planted file from tying the server up for minutes per login.
constexpr long kMaxIterations = 10'000'000;

// Wipes a secret buffer when it goes out of scope, whatever the path.
template <std::size_t N>
struct Secret {
    unsigned char bytes[N];
    // A plain memset of memory about to go out of scope may be optimized away; OPENSSL_cleanse is
    // not.
    ~Secret() { OPENSSL_cleanse(bytes, N); }
};

bool derive(std::string_view password, std::span<const unsigned char> salt, long iterations,
            unsigned char (&key)[kKeySize])
{
    // The iteration count fits an int: it is either kVerifierIterations or a parsed count of at
    // most kMaxIterations.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             kKeySize, key) == 1;
}

// Writes two digits for each byte, high half first, and returns the place after them so that the
// caller can go on from there. It adds no terminator and does not check the room.
char* put_hex(char* out, std::span<const unsigned char> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
    }
    return out;
}

// Accepts exactly two lower-case digits for each byte of out. After false, out may be partly
// filled.
bool get_hex(std::string_view text, std::span<unsigned char> out)
{
    if (text.size() != out.size() * 2)
        return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned value = 0;
        for (char c : text.substr(i * 2, 2)) {
            // The earlier digit moves up four bits to make room: "a7" gives 10, then 10 * 16 + 7 =
            // 167.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return false;
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}

bool acceptable_password(std::string_view password)
{
    // Sizes are counted in bytes, so a two-byte UTF-8 letter counts as two.
    return password.size() >= kPasswordMin && password.size() <= kPasswordMax &&
           password.find_first_of("\r\n") == std::string_view::npos;
}

// Checks state_dir as set_password needs it, creating it when missing.
int prepare_state_dir(const char* state_dir)
{
    struct stat st;
    if (lstat_last_component(state_dir, &st) != 0) {
        // Only a missing entry is created; another lstat error is reported. mkdir makes just the
        // last folder, so its parent has to exist.
        if (errno != ENOENT || ::mkdir(state_dir, 0700) != 0)
            return report_error("cannot create credential directory");
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return report_error("credential directory must not be a symlink");
    return 0;
}

}  // namespace

const char* verifier_file_name(std::string_view service)
{
    if (service == "ssh")
        return "password.hash";
    if (service == "ftp")
        return "ftp-password.hash";
    return nullptr;
}

int format_verifier(std::string_view password, std::span<const unsigned char, kSaltSize> salt,
                    std::span<char, kVerifierLineSize + 1> line)
{
    Secret<kKeySize> key;
    if (!derive(password, salt, kVerifierIterations, key.bytes))
        return -1;
    // "qg1$210000$" is 11 characters; 32 for the salt, "$", 64 for the key and the newline make
    // 109. A count with more or fewer digits would change kVerifierLineSize too.
    int head = std::snprintf(line.data(), line.size(), "qg1$%d$", kVerifierIterations);
    char* out = put_hex(line.data() + head, salt);
    *out++ = '$';
    out = put_hex(out, key.bytes);
    *out++ = '\n';
    *out = '\0';
    return 0;
}

int set_password(const Settings& settings, const char* service, const char* password)
{
    // The service and the password are checked before the disk is touched, so refused input
    // creates no folder.
    const char* file_name = verifier_file_name(service);
    if (file_name == nullptr)
        return report_error("unknown password service");
    std::string_view secret(password);
    if (!acceptable_password(secret))
        return report_error("password must contain 12-1024 bytes without newlines");
    if (prepare_state_dir(settings.state_dir) != 0)
        return -1;

    unsigned char salt[kSaltSize];
    char line[kVerifierLineSize + 1];
    // A new random salt for each call gives equal passwords different lines.
    if (RAND_bytes(salt, sizeof salt) != 1 || format_verifier(secret, salt, line) != 0)
        return report_error("could not generate password verifier");

    char temporary[kPathSize];
    char final_path[kPathSize];
    if (join_path(temporary, settings.state_dir, ".password.XXXXXX") != 0 ||
        join_path(final_path, settings.state_dir, file_name) != 0)
        return -1;
    // The view stops after the newline, so the terminator does not reach the file.
    switch (replace_file(temporary, final_path, std::string_view(line, kVerifierLineSize))) {
    case ReplaceResult::ok:
        return 0;
    case ReplaceResult::create_failed:
        return report_error("cannot create password file");
    case ReplaceResult::open_failed:
        return report_error("cannot open password file");
    case ReplaceResult::save_failed:
        break;
    }
    return report_error("could not save password; previous password retained");
}

bool password_configured(const Settings& settings, const char* service)
{
    const char* file_name = verifier_file_name(service);
    char path[kPathSize];
    if (file_name == nullptr || !fits_path(path, settings.state_dir, file_name))
        return false;
    // Only the kind and size are looked at; whether the line is well formed is left to
    // password_matches.
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool password_matches(const char* path, std::string_view password)
{
    if (path == nullptr || password.size() > kPasswordMax)
        return false;
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char text[256];
    // A line from set_password is 109 bytes, so 256 leaves room to spare. A full buffer means the
    // file may go on, and it is refused rather than judged by its beginning.
    ssize_t got = ::read(fd.get(), text, sizeof text);
    if (got <= 0 || static_cast<std::size_t>(got) == sizeof text || text[got - 1] != '\n')
        return false;
    std::string_view line(text, static_cast<std::size_t>(got) - 1);

    // qg1 $ iterations $ salt $ key
    std::string_view fields[4];
    // Three fields end at a "$" and the fourth takes the rest. A further "$" therefore lands in
    // the key field, where get_hex refuses it.
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t end = i < 3 ? line.find('$') : line.size();
        if (end == std::string_view::npos)
            return false;
        fields[i] = line.substr(0, end);
        line.remove_prefix(i < 3 ? end + 1 : end);
    }
    long iterations = 0;
    std::string_view count = fields[1];
    // from_chars stops at the first character that is not part of the number, so the end is
    // compared as well: "210000x" parses as 210000 but is refused.
    auto parsed = std::from_chars(count.data(), count.data() + count.size(), iterations);
    if (fields[0] != "qg1" || count.empty() || count.front() == '0' || parsed.ec != std::errc() ||
        parsed.ptr != count.data() + count.size() || iterations < 1 || iterations > kMaxIterations)
        return false;

    unsigned char salt[kSaltSize];
    Secret<kKeySize> expected;
    Secret<kKeySize> offered;
    // The hex fields are checked first, so a malformed line does not cost a derivation. Their
    // lengths have to be 32 and 64 digits.
    if (!get_hex(fields[2], salt) || !get_hex(fields[3], expected.bytes) ||
        !derive(password, salt, iterations, offered.bytes))
        return false;
    // This compare takes the same time wherever the first difference lies, so its duration does
    // not tell how much of the key agreed.
    return CRYPTO_memcmp(expected.bytes, offered.bytes, kKeySize) == 0;
}

}  // namespace qg
