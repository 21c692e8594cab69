#pragma once

// The QR code the Browser card shows, as a bitmap the platform draws.

#include <inkview.h>

namespace qg {

// Four modules of white around the code, as readers of the code expect.
inline constexpr int kQrQuietModules = 4;
// Smaller modules blur on the panel and in a photo of it.
inline constexpr int kQrLeastModulePixels = 3;

// The code of text as an 8-bit grey bitmap, quiet zone included: black
// modules of whole pixels, as many as fit across side pixels. One block,
// to be released with release_qr_bitmap. Null after a report.
InkBitmap* make_qr_bitmap(const char* text, int side);

// Wipes and frees a bitmap of make_qr_bitmap: the codes the card shows let
// a browser in. Null is fine.
void release_qr_bitmap(InkBitmap* bitmap);

}  // namespace qg
