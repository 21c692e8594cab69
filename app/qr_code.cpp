/*
 * Encodes a text with libqrencode and paints its modules into an 8-bit grey bitmap sized to whole
 * pixels. The encoder's result lives in a smart pointer, so each way out of make_qr_bitmap wipes
 * and frees it. The bitmap passes to the caller, who hands it back to release_qr_bitmap once it is
 * drawn.
 */
#include "qr_code.hpp"

#include "foundation/report.hpp"
#include "messages.hpp"

#include <openssl/crypto.h>
#include <qrencode.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qg {

namespace {

constexpr std::uint8_t kDark = 0;
constexpr std::uint8_t kLight = 255;

struct FreeCode {
    // The modules spell out the encoded text, so their width times width bytes, one for each
    // module, are wiped while the library still owns them.
    void operator()(QRcode* code) const
    {
        OPENSSL_cleanse(code->data, static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
        QRcode_free(code);
    }
};

}  // namespace

InkBitmap* make_qr_bitmap(const char* text, int side)
{
    // Medium error correction survives a smudge or a glare on the panel;
    // the login address fits at version 5 all the same.
    std::unique_ptr<QRcode, FreeCode> code(QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) {
        report_error(text::kQrFailed, std::strerror(errno));
        return nullptr;
    }
    const int modules = code->width + 2 * kQrQuietModules;
    // Rounds down to keep modules whole. A code of 37 modules is 45 with its quiet zone; a side of
    // 400 gives 8 pixels a module and a bitmap 360 wide, not 400.
    const int pixels = side / modules;
    if (pixels < kQrLeastModulePixels) {
        report_error("%s", text::kQrTooSmall);
        return nullptr;
    }
    const int width = modules * pixels;
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(width);
    auto* bitmap = static_cast<InkBitmap*>(std::malloc(sizeof(InkBitmap) + size));
    if (bitmap == nullptr) {
        report_error(text::kQrFailed, std::strerror(ENOMEM));
        return nullptr;
    }
    bitmap->width = static_cast<std::uint16_t>(width);
    bitmap->height = static_cast<std::uint16_t>(width);
    bitmap->depth = 8;
    bitmap->scanline = static_cast<std::uint16_t>(width);
    // Starts all light, so the quiet zone needs no drawing and the loop paints dark modules alone.
    std::memset(bitmap->data, kLight, size);
    for (int my = 0; my < code->width; ++my) {
        for (int mx = 0; mx < code->width; ++mx) {
            // Bit 0 of a module is its colour; the others say what it is for.
            if ((code->data[my * code->width + mx] & 1) == 0)
                continue;
            const int x = (mx + kQrQuietModules) * pixels;
            const int y = (my + kQrQuietModules) * pixels;
            for (int row = y; row < y + pixels; ++row)
                std::memset(bitmap->data + static_cast<std::size_t>(row) * width + x, kDark,
                            static_cast<std::size_t>(pixels));
        }
    }
    return bitmap;
}

void release_qr_bitmap(InkBitmap* bitmap)
{
    if (bitmap == nullptr)
        return;
    // Must run before the free; scanline times height is the pixel size that make_qr_bitmap
    // allocated.
    OPENSSL_cleanse(bitmap->data, static_cast<std::size_t>(bitmap->scanline) * bitmap->height);
    std::free(bitmap);
}

}  // namespace qg
