// Stands in for dropbearkey -y -f KEY. The first word of the key file picks
// what it does:
//   flood  200 KiB of other output before the usual report
//   fail   the usual report, then exit status 3
//   nofp   the public key line only
//   long   a fingerprint of 200 characters
//   crlf   the usual report with CR LF line ends
// Anything else gives the usual report, with a fingerprint derived from the
// key file so that two keys differ.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string base64(const unsigned char* data, std::size_t size)
{
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string fingerprint(const std::string& key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text = base64(digest, length);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[1], "-y") != 0 || std::strcmp(argv[2], "-f") != 0) {
        std::fputs("usage: dropbearkey -y -f KEY\n", stderr);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Couldn't read key '%s'\n", argv[3]);
        return 1;
    }
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string mode = key.substr(0, key.find_first_of(" \n"));

    const char* end = mode == "crlf" ? "\r\n" : "\n";
    if (mode == "flood")
        for (int i = 0; i < 2048; ++i)
            std::printf("%0100d\n", i);
    std::printf("Public key portion is:%sssh-ed25519 %s quillgate@reader%s", end,
                base64(reinterpret_cast<const unsigned char*>(key.data()), key.size()).c_str(), end);
    if (mode == "long")
        std::printf("Fingerprint: SHA256:%s%s", std::string(193, 'L').c_str(), end);
    else if (mode != "nofp")
        std::printf("Fingerprint: %s%s", fingerprint(key).c_str(), end);
    return mode == "fail" ? 3 : 0;
}
