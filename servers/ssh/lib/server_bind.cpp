#include "server_bind.hpp"

#include "diag.hpp"
#include "key_file.hpp"

#include <openssl/evp.h>

namespace qg::ssh {

namespace {

// Modern algorithms only: no SHA-1, no DSA, no NIST curves for the key
// exchange.
constexpr const char* kKeyExchange = "curve25519-sha256,curve25519-sha256@libssh.org";
constexpr const char* kHostKeyAlgorithms = "ssh-ed25519";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
constexpr const char* kClientKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";
constexpr int kMinRsaBits = 1024;

int configure_bind(ssh_bind bind, ssh_key host_key)
{
    // Options are passed by address, so these two must outlive the loop below. Setting
    // PROCESS_CONFIG to false keeps libssh from reading its configuration file, so the lists here
    // are what counts.
    bool no_config = false;
    int min_rsa = kMinRsaBits;
    struct Setting {
        ssh_bind_options_e option;
        const void* value;
    };
    const Setting settings[] = {
        {SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_config},
        {SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange},
        {SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kHostKeyAlgorithms},
        {SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers},
        {SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers},
        {SSH_BIND_OPTIONS_HMAC_C_S, kMacs},
        {SSH_BIND_OPTIONS_HMAC_S_C, kMacs},
        {SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, kClientKeyTypes},
        {SSH_BIND_OPTIONS_RSA_MIN_SIZE, &min_rsa},
    };
    for (const Setting& setting : settings)
        if (ssh_bind_options_set(bind, setting.option, setting.value) != SSH_OK)
            return complain("cannot configure the server: %s", ssh_get_error(bind));
    // The bind owns the key from here on.
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK)
        return complain("cannot use the host key: %s", ssh_get_error(bind));
    return 0;
}

// OpenSSL builds its tables of algorithms the first time a process uses
// one of a kind (a digest, a cipher, a key exchange, ...), some 250 KiB of
// it on this server's few algorithms. Built once in the listener, before
// it forks, the tables are shared by the processes of the clients who
// logged in instead of being built again in each.
void build_algorithm_tables()
{
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr));
    EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "X25519", nullptr));
    EVP_KEYEXCH_free(EVP_KEYEXCH_fetch(nullptr, "X25519", nullptr));
    EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, "ED25519", nullptr));
}

}  // namespace

int make_bind(const std::string& host_key, Bind& bind)
{
    ssh_key key = nullptr;
    if (load_private_key(host_key.c_str(), &key) != 0)
        return -1;
    if (ssh_key_type(key) != SSH_KEYTYPE_ED25519) {
        ssh_key_free(key);
        return complain("host key %s is not an ed25519 key", host_key.c_str());
    }
    build_algorithm_tables();
    bind.reset(ssh_bind_new());
    if (!bind) {
        ssh_key_free(key);
        return complain("out of memory");
    }
    return configure_bind(bind.get(), key);
}

}  // namespace qg::ssh
