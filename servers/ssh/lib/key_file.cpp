/*
 * Loads a private key through libssh and renders a key's SHA-256 fingerprint. Loading checks the
 * open descriptor, not the path, so the file checked is the file read. Its failures are reported
 * through complain, while key_fingerprint only returns -1.
 */
#include "key_file.hpp"

#include "diag.hpp"

#include "foundation/files.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qg::ssh {

int load_private_key(const char* path, ssh_key* key)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, which the fstat check then
    // rules out.
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return complain("cannot read key %s: %s", path, std::strerror(errno));
    struct stat st;
    bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kSmallFileLimit;
    // One byte of room beyond the size seen, to notice a file that grows.
    std::string text(regular ? static_cast<std::size_t>(st.st_size) + 1 : 0, '\0');
    std::size_t used = 0;
    for (;;) {
        // Also catches a file that failed the checks, as its buffer is empty. A 400-byte file gets
        // 401 bytes, which fill up only if it grew.
        if (used == text.size())
            return complain("key %s must be a regular file of at most 1 MiB", path);
        ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return complain("cannot read key %s: %s", path, std::strerror(errno));
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, key);
    // Wiped before rc is tested, so the text is cleared whether or not the import worked.
    OPENSSL_cleanse(text.data(), text.size());
    if (rc != SSH_OK)
        return complain("key %s holds no usable private key", path);
    return 0;
}

int key_fingerprint(ssh_key key, char* out, unsigned size)
{
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
        return -1;
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr)
        return -1;
    // Strictly less, to leave room for the terminator: 50 characters need a size of 51.
    bool fits = std::strlen(text) < size;
    if (fits)
        std::strcpy(out, text);
    ssh_string_free_char(text);
    return fits ? 0 : -1;
}

}  // namespace qg::ssh
