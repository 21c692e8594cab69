/*
 * Writes the display list as one escaped, TAB-separated line per record. open must succeed before
 * record has any effect; until then records are dropped silently, so callers need not check.
 * record passes each field through escape_field, which keeps a TAB or line feed inside a text from
 * breaking the line apart. The object owns the stream and closes it when destroyed.
 */
#include "display_list.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace inkemu {

DisplayList::~DisplayList()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool DisplayList::open(const std::string& path)
{
    // An earlier list is emptied, a symbolic link as the last part of the path is refused, and a
    // newly created file is open to its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    file_ = ::fdopen(fd, "w");
    // fdopen takes over the descriptor only on success, so on failure it is still ours to close.
    if (file_ == nullptr) {
        ::close(fd);
        return false;
    }
    return true;
}

void DisplayList::record(std::string_view kind, std::initializer_list<std::string_view> fields)
{
    if (file_ == nullptr)
        return;
    std::string line(kind);
    for (std::string_view field : fields) {
        line += '\t';
        line += escape_field(field);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file_);
    // Written line by line so that a run that crashes still tells what it drew.
    std::fflush(file_);
}

std::string escape_field(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string colour_field(int colour)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(6, '0');
    // Fills from the right, four bits at a time: 0x00FF80 gives "00ff80" with its leading zeros.
    // Bits above the lowest 24 are ignored.
    for (int i = 5; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[colour & 0xF];
        colour >>= 4;
    }
    return out;
}

}  // namespace inkemu
