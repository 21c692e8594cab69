#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qgtest {

// One line of the emulator's display list: its kind ("text", "dialog",
// "event", ...) and its fields, unescaped.
struct DisplayRecord {
    std::string kind;
    std::vector<std::string> fields;

    const std::string& field(std::size_t i) const;
    int number(std::size_t i) const;
};

using DisplayList = std::vector<DisplayRecord>;

DisplayList read_display_list(const std::string& path);

// The records of the frame the user sees: from the last "clear" that a
// FullUpdate ("update") followed, up to that update.
DisplayList visible_frame(const DisplayList& list);

// The records of one kind, in order.
DisplayList records_of(const DisplayList& list, std::string_view kind);

// Where the record that first satisfies the text check lies: index of the
// first record of kind whose last field contains text; list.size() when none.
std::size_t find_record(const DisplayList& list, std::string_view kind, std::string_view text = {});

// An 8-bit grey PNG as the emulator writes its screenshots.
struct GreyPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // How many pixels of the rectangle lie in [low, high].
    int count(int x, int y, int w, int h, int low, int high) const;
};

// Empty (width 0) when the file is no PNG.
GreyPicture read_png(const std::string& path);

}  // namespace qgtest
