/*
 * Writes a framebuffer to a file as a greyscale PNG through libpng. The size is checked before the
 * file is opened, so an empty framebuffer does not touch an existing file.
 */
#include "png_writer.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace inkemu {

namespace {

// Frees whatever libpng has allocated on every way out of write_png; a pointer that is still null
// is accepted.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

}  // namespace

bool write_png(const std::string& path, const Framebuffer& fb, std::string& error)
{
    if (fb.width <= 0 || fb.height <= 0) {
        error = "nothing to write";
        return false;
    }
    // The flags are the reason for open plus fdopen: O_NOFOLLOW refuses a path whose last part is
    // a symbolic link, and 0600 gives a new file to its owner alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (file == nullptr) {
        // Read errno before close, which may change it.
        error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    PngWrite w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    w.info = w.png == nullptr ? nullptr : png_create_info_struct(w.png);
    if (w.info == nullptr) {
        std::fclose(file);
        error = "libpng could not start";
        return false;
    }
    // libpng reports failures by longjmp; nothing below owns resources that
    // the jump would skip.
    if (setjmp(png_jmpbuf(w.png)) != 0) {
        std::fclose(file);
        error = path + ": libpng failed to write";
        return false;
    }
    png_init_io(w.png, file);
    // Screens are large flat areas with a little text: the fastest level
    // already packs them well.
    png_set_compression_level(w.png, 1);
    // Stores each pixel as the difference from its left neighbour, which turns flat areas into
    // runs of zeros.
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(fb.width), static_cast<png_uint_32>(fb.height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    for (int y = 0; y < fb.height; ++y)
        png_write_row(w.png, fb.pixels.data() + static_cast<std::size_t>(y) * fb.width);
    png_write_end(w.png, w.info);
    // fclose flushes the buffered rest, so a full disk may show up only here.
    if (std::fclose(file) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace inkemu
