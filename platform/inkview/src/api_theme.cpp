// The caption, the theme's values and bitmaps, and the device's texts, all
// taken from the profile with the faults a test asked for.
#include "emulator.hpp"
#include "icons.hpp"

#include <cstdlib>
#include <cstring>

using namespace inkemu;

namespace {

constexpr std::string_view kLeftIndentKey = "application.caption.button.left.indent.horizontal";
constexpr std::string_view kRightIndentKey = "application.caption.button.right.indent.horizontal";

}  // namespace

extern "C" {

int GetCaptionHeight(void) { return emulator().profile.caption_height; }

// Only the two indent keys have values here; a null or other key gives back the caller's fallback.
// A fault turns its indent into -1 whatever the profile says.
int GetThemeInt(const char* key, int fallback)
{
    Emulator& e = emulator();
    if (key == nullptr)
        return fallback;
    if (key == kLeftIndentKey)
        return e.faults.negative_left_indent ? -1 : e.profile.left_indent;
    if (key == kRightIndentKey)
        return e.faults.negative_right_indent ? -1 : e.profile.right_indent;
    return fallback;
}

InkBitmap* GetResource(const char* name, InkBitmap* fallback)
{
    Emulator& e = emulator();
    std::string_view wanted = name != nullptr ? name : "";
    int width = e.profile.icon_size;
    // The tall fault makes the bitmap one row higher than the caption: a caption of 80 gives 81
    // rows, while the width stays icon_size.
    int height = wanted == e.faults.tall_bitmap ? e.profile.caption_height + 1 : width;
    std::vector<std::uint8_t> pixels;
    // A resource the fault names keeps no pixels and so takes the same path as a name for which
    // draw_icon returns none: a record, then the fallback.
    if (wanted != e.faults.missing_bitmap)
        pixels = draw_icon(wanted, width, height);
    if (pixels.empty()) {
        record("resource-missing", {wanted});
        return fallback;
    }
    // One block: the header, then the pixels.
    auto* bitmap = static_cast<InkBitmap*>(std::malloc(sizeof(InkBitmap) + pixels.size()));
    if (bitmap == nullptr)
        return fallback;
    bitmap->width = static_cast<std::uint16_t>(width);
    bitmap->height = static_cast<std::uint16_t>(height);
    bitmap->depth = 8;
    // Rows are packed without padding, so an icon 48 wide has 48 bytes per row and the pixels can
    // be copied in one go.
    bitmap->scanline = static_cast<std::uint16_t>(width);
    std::memcpy(bitmap->data, pixels.data(), pixels.size());
    record("resource", {wanted, num(width), num(height)});
    return bitmap;
}

void DrawApplicationCaption(const char* title, const InkRect* rect)
{
    Emulator& e = emulator();
    const int height = e.profile.caption_height;
    // The white band and the line in its last two rows span the screen's width; rect places the
    // title alone.
    fill(e.frame, e.clip, {0, 0, e.width, height}, kWhite);
    fill(e.frame, e.clip, {0, height - 2, e.width, 2}, kBlack);
    std::string text = title != nullptr ? title : "";
    InkRect box = rect != nullptr ? *rect : InkRect{0, 0, e.width, height, INK_CAPTION_CENTERED};
    // The clip is narrowed to the box because draw_text does not cut glyphs at the box itself.
    draw_text(e.frame, intersect(e.clip, {box.x, box.y, box.w, box.h}), *e.caption_face, kBlack,
              {box.x, box.y, box.w, box.h}, text, alignment_from_flags(box.flags));
    e.frame_texts.push_back(text);
    record("caption", {num(box.x), num(box.y), num(box.w), num(box.h), num(box.flags), text});
}

const char* GetDeviceModel(void)
{
    Emulator& e = emulator();
    // Static so that the characters outlive the call; each call assigns it again, so a pointer
    // from an earlier call should not be kept across the next.
    static std::string model;
    model = e.faults.unsupported_model ? kUnsupportedModel : e.profile.model;
    return model.c_str();
}

const char* GetSoftwareVersion(void)
{
    Emulator& e = emulator();
    static std::string firmware;
    firmware = e.faults.unsupported_firmware ? kUnsupportedFirmware : e.profile.firmware;
    return firmware.c_str();
}

}  // extern "C"
