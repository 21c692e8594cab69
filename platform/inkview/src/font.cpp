/*
 * Turns UTF-8 text into grey pixels: FreeType opens a typeface at one pixel size, characters are
 * rendered to coverage maps on first use and kept in the Face, and draw_text wraps, aligns and
 * blends them into a framebuffer. The advances measured for wrapping come from the same kept
 * glyphs that are drawn afterwards, so layout and drawing agree. A face that cannot be opened is
 * reported as null, without a reason.
 */
#include "font.hpp"

#include "text_layout.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>

namespace inkemu {

// Owns the FreeType face, so an opening that fails half way still releases it; null means that no
// file was opened.
struct FaceHandle {
    FT_Face face = nullptr;
    ~FaceHandle()
    {
        if (face != nullptr)
            FT_Done_Face(face);
    }
};

namespace {

// One FreeType library for the process; the event loop is single-threaded.
FT_Library library()
{
    // Set up on the first call. A failure is kept as null too, so it is not tried again and
    // Face::open returns null from then on.
    static FT_Library lib = [] {
        FT_Library created = nullptr;
        if (FT_Init_FreeType(&created) != 0)
            return static_cast<FT_Library>(nullptr);
        return created;
    }();
    return lib;
}

std::string font_path(std::string_view name)
{
    // A slash marks a path that is used as it stands.
    if (name.find('/') != std::string_view::npos)
        return std::string(name);
    return std::string(kFontDirectory) + "/" + std::string(name) + ".ttf";
}

// FreeType measures in 64ths of a pixel. Adding 32 rounds to the nearest pixel: 95 gives 1 and 96
// gives 2.
int pixels(FT_Pos value) { return static_cast<int>((value + 32) >> 6); }

// Tabs are drawn as spaces and other control characters not at all.
bool invisible(std::uint32_t code) { return code < 0x20 && code != '\t'; }
std::uint32_t drawn_as(std::uint32_t code) { return code == '\t' ? ' ' : code; }

}  // namespace

std::unique_ptr<Face> Face::open(std::string_view name, int size)
{
    if (size < 1 || size > 1000 || name.empty() || library() == nullptr)
        return nullptr;
    std::unique_ptr<Face> face(new Face);
    face->handle_ = std::make_unique<FaceHandle>();
    if (FT_New_Face(library(), font_path(name).c_str(), 0, &face->handle_->face) != 0 ||
        FT_Set_Pixel_Sizes(face->handle_->face, 0, static_cast<FT_UInt>(size)) != 0)
        return nullptr;
    const FT_Size_Metrics& metrics = face->handle_->face->size->metrics;
    face->size_ = size;
    face->ascender_ = pixels(metrics.ascender);
    face->line_height_ = pixels(metrics.height);
    return face;
}

Face::~Face() = default;

const Glyph& Face::glyph(std::uint32_t code)
{
    auto found = glyphs_.find(code);
    if (found != glyphs_.end())
        return found->second;
    // The empty entry is stored before rendering, so a character that fails to load stays an empty
    // glyph without advance and is not tried again. References into the map survive its growth.
    Glyph& glyph = glyphs_[code];
    FT_Face face = handle_->face;
    FT_UInt index = FT_Get_Char_Index(face, code);
    if (FT_Load_Glyph(face, index, FT_LOAD_TARGET_LIGHT) != 0 ||
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
        return glyph;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    glyph.left = face->glyph->bitmap_left;
    glyph.top = face->glyph->bitmap_top;
    glyph.advance = pixels(face->glyph->advance.x);
    glyph.width = static_cast<int>(bitmap.width);
    glyph.rows = static_cast<int>(bitmap.rows);
    // The bitmap lives in the face's one glyph slot, which the next load overwrites, so it is
    // copied. Source rows are pitch bytes apart; the copy is packed to width.
    glyph.coverage.resize(static_cast<std::size_t>(glyph.width) * glyph.rows);
    for (int row = 0; row < glyph.rows; ++row)
        for (int column = 0; column < glyph.width; ++column)
            glyph.coverage[static_cast<std::size_t>(row) * glyph.width + column] =
                bitmap.buffer[row * bitmap.pitch + column];
    return glyph;
}

TextAlignment alignment_from_flags(int flags)
{
    TextAlignment a;
    // If both bits of a pair are set, the first one tested wins: 0x2 with 0x4 centres.
    if ((flags & 0x2) != 0)
        a.horizontal = 1;
    else if ((flags & 0x4) != 0)
        a.horizontal = 2;
    if ((flags & 0x20) != 0)
        a.vertical = 1;
    else if ((flags & 0x40) != 0)
        a.vertical = 2;
    return a;
}

int draw_text(Framebuffer& fb, Rect clip, Face& face, std::uint8_t level, Rect box, std::string_view text,
              TextAlignment alignment)
{
    std::vector<Character> characters = decode_utf8(text);
    std::vector<int> advances(characters.size());
    for (std::size_t i = 0; i < characters.size(); ++i)
        advances[i] = invisible(characters[i].code) ? 0 : face.glyph(drawn_as(characters[i].code)).advance;
    std::vector<LineSpan> lines = wrap_lines(characters, advances, box.w);

    const int line_height = face.line_height();
    int shown = static_cast<int>(lines.size());
    while (shown > 1 && shown * line_height > box.h)
        --shown;
    int top = box.y;
    if (alignment.vertical == 1)
        top += (box.h - shown * line_height) / 2;
    else if (alignment.vertical == 2)
        top += box.h - shown * line_height;

    for (int i = 0; i < shown; ++i) {
        const LineSpan& line = lines[static_cast<std::size_t>(i)];
        int pen = box.x;
        if (alignment.horizontal == 1)
            pen += (box.w - line.width) / 2;
        else if (alignment.horizontal == 2)
            pen += box.w - line.width;
        int baseline = top + i * line_height + face.ascender();
        for (std::size_t k = line.begin; k < line.end; ++k) {
            if (invisible(characters[k].code))
                continue;
            const Glyph& g = face.glyph(drawn_as(characters[k].code));
            // A space has nothing to blend but still moves the pen. top counts upwards from the
            // baseline while rows count downwards, hence the subtraction.
            if (!g.coverage.empty())
                blend_coverage(fb, clip, pen + g.left, baseline - g.top,
                               {g.width, g.rows, g.width, g.coverage.data()}, level);
            pen += g.advance;
        }
    }
    return shown;
}

}  // namespace inkemu
