// dropbearkey: makes the server's ed25519 host key and shows the public
// half of a key with its fingerprint.
#include "diag.hpp"
#include "key_file.hpp"

#include "foundation/files.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <openssl/crypto.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using namespace qg::ssh;

namespace {

// The two forms exclude each other; main tells them apart by whether -y or -t was given.
constexpr const char* kUsage = "usage: dropbearkey -t ed25519 -f FILE | dropbearkey -y -f FILE";

using Key = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// "Public key portion is:", the public key line and the fingerprint line.
int print_public(ssh_key key)
{
    // Only the derived public half is encoded and printed below; the key passed in still belongs
    // to the caller.
    ssh_key public_key = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key, &public_key) != SSH_OK)
        return complain("cannot derive the public key");
    // Takes ownership at once so that the error returns below free the derived key.
    Key owned(public_key);
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(public_key, &base64) != SSH_OK)
        return complain("cannot encode the public key");
    // Builds the line in the form authorized_keys expects, such as "ssh-ed25519 AAAA...". The
    // base64 text is copied into it, so libssh's buffer can go right after.
    std::string line = std::string(ssh_key_type_to_char(ssh_key_type(public_key))) + " " + base64;
    ssh_string_free_char(base64);
    char fingerprint[128];
    if (key_fingerprint(public_key, fingerprint, sizeof fingerprint) != 0)
        return complain("cannot compute the fingerprint");
    std::printf("Public key portion is:\n%s\nFingerprint: %s\n", line.c_str(), fingerprint);
    // printf may only fill a buffer, so a full disk can first show up at the flush.
    return std::fflush(stdout) == 0 ? 0 : complain("cannot write to standard output");
}

// The key file is ours alone from the moment it exists: created
// exclusively with its final mode, never through the umask, and only
// reported done once it is on storage.
int generate(const char* path)
{
    ssh_key generated = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &generated) != SSH_OK)
        return complain("cannot generate an ed25519 key");
    Key key(generated);
    char* text = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &text) != SSH_OK)
        return complain("cannot encode the new key");
    // A view of libssh's buffer, not a second copy of the private key; it ends when text is freed.
    std::string_view contents(text);

    // With O_EXCL an existing file or link at path is an error, so a key already in use is never
    // overwritten.
    qg::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        // Saved first, because the cleanup calls below may change errno.
        int error = errno;
        OPENSSL_cleanse(text, contents.size());
        ssh_string_free_char(text);
        return complain("cannot create %s: %s", path, std::strerror(error));
    }
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    // Each step runs only while ok holds, so nothing is synced after a failed write.
    ok = ok && qg::write_all(fd.get(), contents.data(), contents.size());
    ok = ok && ::fsync(fd.get()) == 0;
    // The close stands left of && so that it runs even after an earlier failure, and its own error
    // still counts.
    ok = fd.close() && ok;
    OPENSSL_cleanse(text, contents.size());
    ssh_string_free_char(text);
    // The incomplete file is removed; left in place, it would make O_EXCL refuse the next attempt.
    if (!ok) {
        int error = errno;
        ::unlink(path);
        return complain("cannot write %s: %s", path, std::strerror(error));
    }

    // The new name must survive a power cut too.
    std::string directory(path);
    // dirname may modify its argument, hence the copy. For "/a/key" this opens "/a", for a plain
    // "key" it opens ".".
    qg::UniqueFd dir(::open(::dirname(directory.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
    return print_public(key.get());
}

int show(const char* path)
{
    ssh_key loaded = nullptr;
    if (load_private_key(path, &loaded) != 0)
        return -1;
    Key key(loaded);
    return print_public(key.get());
}

}  // namespace

int main(int argc, char** argv)
{
    set_program_name("dropbearkey");
    const char* type = nullptr;
    const char* file = nullptr;
    bool public_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "-y") {
            public_only = true;
        } else if (word == "-t" || word == "-f") {
            // Without this check a trailing -t or -f would take argv[argc], a null pointer, as its
            // value.
            if (i + 1 >= argc) {
                complain("option %s needs a value", argv[i]);
                return 1;
            }
            (word == "-t" ? type : file) = argv[++i];
        } else {
            complain("argument %s is not understood", argv[i]);
            complain("%s", kUsage);
            return 1;
        }
    }
    // Exactly one of -y and -t is required: with both, or with neither, the two sides compare
    // equal and the usage is shown.
    if (file == nullptr || public_only == (type != nullptr)) {
        complain("%s", kUsage);
        return 1;
    }
    if (type != nullptr && std::strcmp(type, "ed25519") != 0) {
        complain("unsupported key type %s; only ed25519 is made", type);
        return 1;
    }
    return (public_only ? show(file) : generate(file)) == 0 ? 0 : 1;
}
