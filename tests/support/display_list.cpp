/*
 * Reads the emulator's output back for tests: display lists as records that can be filtered and
 * searched, and screenshots as grey pixels. A list is split into lines and tab-separated fields
 * first and unescaped afterwards; visible_frame then narrows it to what is on screen, and the
 * result can go on to records_of or find_record.
 */
#include "support/display_list.hpp"

#include <cstdio>
#include <fstream>
#include <png.h>
#include <stdexcept>

namespace qgtest {

const std::string& DisplayRecord::field(std::size_t i) const
{
    if (i >= fields.size())
        throw std::out_of_range("display record " + kind + " has no field " + std::to_string(i));
    return fields[i];
}

// std::stoi throws when the field does not start with a number, and ignores what follows one:
// "12px" gives 12.
int DisplayRecord::number(std::size_t i) const { return std::stoi(field(i)); }

namespace {

// A backslash before n or t gives a newline or tab; before any other character it gives that
// character, so two backslashes become one. A lone backslash at the end is kept.
std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

DisplayList read_display_list(const std::string& path)
{
    DisplayList list;
    // A file that cannot be opened gives an empty list, not an error.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        DisplayRecord record;
        std::size_t start = 0;
        bool first = true;
        for (;;) {
            std::size_t tab = line.find('\t', start);
            // Splitting comes before unescaping, so an escaped tab inside a field does not divide
            // it. For the last field tab is npos, and substr cuts the oversized length at the end
            // of the line.
            std::string part = unescape(std::string_view(line).substr(start, tab - start));
            if (first)
                record.kind = part;
            else
                record.fields.push_back(part);
            first = false;
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        list.push_back(std::move(record));
    }
    return list;
}

// For the kinds clear, text, clear, text, update, clear, text the update is at 4 and the clear
// before it at 2, so records 2 and 3 are returned. The drawing after the update is not on screen
// yet. Without an update the frame is empty; without a clear it starts at record 0.
DisplayList visible_frame(const DisplayList& list)
{
    std::size_t update = list.size();
    for (std::size_t i = list.size(); i-- > 0;) {
        if (list[i].kind == "update") {
            update = i;
            break;
        }
    }
    if (update == list.size())
        return {};
    std::size_t clear = update;
    while (clear > 0 && list[clear].kind != "clear")
        --clear;
    return DisplayList(list.begin() + static_cast<std::ptrdiff_t>(clear), list.begin() + static_cast<std::ptrdiff_t>(update));
}

DisplayList records_of(const DisplayList& list, std::string_view kind)
{
    DisplayList out;
    for (const DisplayRecord& r : list)
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

// An empty text accepts the first record of the kind, even one without fields.
std::size_t find_record(const DisplayList& list, std::string_view kind, std::string_view text)
{
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].kind == kind &&
            (text.empty() || (!list[i].fields.empty() && list[i].fields.back().find(text) != std::string::npos)))
            return i;
    return list.size();
}

// The rectangle is clipped at the right and bottom edges only, so x and y must not be negative.
int GreyPicture::count(int x, int y, int w, int h, int low, int high) const
{
    int n = 0;
    for (int row = y; row < y + h && row < height; ++row)
        for (int column = x; column < x + w && column < width; ++column)
            n += at(column, row) >= low && at(column, row) <= high;
    return n;
}

GreyPicture read_png(const std::string& path)
{
    GreyPicture picture;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return picture;
    // The format has to be set before PNG_IMAGE_SIZE, which depends on it; libpng then converts
    // whatever the file holds to one grey byte per pixel.
    image.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without padding, which the y * width + x in at() relies on.
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0)
        return picture;
    // The size is set only after a complete read, so a failure at either stage leaves width 0.
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.pixels = std::move(pixels);
    return picture;
}

}  // namespace qgtest
