// Feeds arbitrary bytes to the channel description parser and the reader
// identity routines, and checks what an accepted description must satisfy.
#include "update/channel.hpp"
#include "update/reader.hpp"
#include "update/version.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Aborting works with NDEBUG too, unlike assert, and libFuzzer keeps the input as a crash.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

// strchr also finds the terminator of its set, so a zero character needs its own test to count as
// no digit.
bool lower_hex(const char* text, std::size_t length)
{
    if (std::strlen(text) != length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::strchr("0123456789abcdef", text[i]) == nullptr || text[i] == '\0')
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    // The first line doubles as a model, firmware and version text.
    std::string first = text.substr(0, text.find('\n'));
    // The results of these two calls are dropped: they only have to survive the text.
    qg::firmware_api(first.c_str());
    qg::find_reader_model(first.c_str());
    qg::VersionNumber version;
    if (qg::parse_version(first.c_str(), version))
        require(!qg::version_is_newer(first.c_str(), first.c_str()));

    // Static, so it still holds the last accepted description, and bytes that a parse leaves
    // behind can show in the memcmp below.
    static qg::UpdateInfo info;
    const char* models[] = {"PocketBook InkPad 4 (PB743G)", "PB632", first.c_str()};
    const char* firmwares[] = {"U743.6.10.1", "U743.7.0.1", first.c_str()};
    // Models and firmwares pair by index; the third pair uses the input's first line for both.
    for (int i = 0; i < 3; ++i) {
        if (qg::parse_update_info(std::string_view(text), models[i], firmwares[i], info) != 0)
            continue;
        require(size >= 1 && size <= qg::kUpdateTextMax);
        // Without a zero byte, text.c_str() ends where the input does, so the second parse below
        // gets the same bytes.
        require(std::memchr(data, '\0', size) == nullptr);
        require(std::string(info.text) == text);
        require(qg::parse_version(info.version, version));
        require(lower_hex(info.checksum, 64));
        require(qg::reader_supported(models[i], firmwares[i]));
        qg::UpdateInfo again;
        require(qg::parse_update_info(text.c_str(), models[i], firmwares[i], again) == 0);
        require(std::memcmp(&again, &info, sizeof info) == 0);
    }
    return 0;
}
