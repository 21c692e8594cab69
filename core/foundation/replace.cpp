#include "foundation/replace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace qg {

ReplaceResult replace_file(char* temporary_template, const char* final_path, std::string_view text)
{
    int fd = ::mkostemp(temporary_template, O_CLOEXEC);
    if (fd < 0)
        return ReplaceResult::create_failed;
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary_template);
        return ReplaceResult::open_failed;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = !std::ferror(file) && ok;
    ok = std::fflush(file) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok || ::rename(temporary_template, final_path) != 0) {
        ::unlink(temporary_template);
        return ReplaceResult::save_failed;
    }
    return ReplaceResult::ok;
}

}  // namespace qg
