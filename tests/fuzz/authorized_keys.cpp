// Feeds arbitrary text to the SSH server's authorized_keys parsing as the
// lines of a file: the line splitter, the options of a line and the
// address patterns of from="...", for a few client addresses.
#include "authorized_keys.hpp"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::string kPeers[] = {"127.0.0.1", "192.168.1.20", "::1", "fe80::1%wlan0"};
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        for (const std::string& peer : kPeers)
            qg::ssh::address_matches(line, peer);
        qg::ssh::KeyLine parts;
        if (!qg::ssh::split_key_line(line, parts))
            continue;
        for (const std::string& peer : kPeers) {
            qg::ssh::KeyGrant grant;
            std::string why;
            qg::ssh::apply_key_options(parts.options, peer, grant, why);
        }
    }
    return 0;
}
