// The Browser card's code as the platform gets it: whole-pixel modules,
// the quiet zone readers need, as large as its square lets it be.
#include "qr_code.hpp"

#include "foundation/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// At depth 8 a pixel is one byte and 0 is black; rows are scanline bytes apart.
bool dark(const InkBitmap& b, int x, int y) { return b.data[y * b.scanline + x] == 0; }

// Works out the module size from the picture alone, so it holds whatever size of code the text
// needs.
TEST(QrCode, DrawsWholePixelModulesInsideAQuietZoneAsLargeAsTheSquareAllows)
{
    struct Case {
        std::string text;
        int side;
    };
    const Case cases[] = {
        {"http://10.213.0.1:8080/login?token=0123456789abcdef0123456789abcdef", 571},
        {"http://10.213.0.1:8080/login?token=0123456789abcdef0123456789abcdef", 1000},
        // The longest login address there is.
        {"http://255.255.255.255:65535/login?token=ffffffffffffffffffffffffffffffff", 403},
    };
    for (const Case& c : cases) {
        InkBitmap* code = qg::make_qr_bitmap(c.text.c_str(), c.side);
        ASSERT_NE(code, nullptr) << qg::last_error;
        EXPECT_EQ(code->depth, 8);
        EXPECT_EQ(code->width, code->height);
        EXPECT_EQ(code->scanline, code->width);
        // The top left finder: seven dark modules on its first row, after
        // four light ones.
        int first = 0;
        // The quiet zone is equally wide at the top and on the left, so the diagonal first meets
        // dark at the finder's corner.
        while (first < code->width && !dark(*code, first, first))
            ++first;
        int run = 0;
        while (first + run < code->width && dark(*code, first + run, first))
            ++run;
        // With modules of 10 pixels the run would be 70 and the light margin before it 40.
        ASSERT_EQ(run % 7, 0) << c.text;
        const int pixels = run / 7;
        EXPECT_GE(pixels, qg::kQrLeastModulePixels);
        EXPECT_EQ(first, 4 * pixels) << c.side;
        for (int i = 0; i < code->width; ++i)
            for (int edge = 0; edge < first; ++edge) {
                ASSERT_FALSE(dark(*code, i, edge));
                ASSERT_FALSE(dark(*code, edge, i));
                ASSERT_FALSE(dark(*code, i, code->width - 1 - edge));
                ASSERT_FALSE(dark(*code, code->width - 1 - edge, i));
            }
        ASSERT_EQ(code->width % pixels, 0);
        // Without the two quiet zones of four modules, a QR code is 21 modules wide plus a
        // multiple of 4. A total of 45 leaves 37, which is 21 + 16.
        const int modules = code->width / pixels;
        EXPECT_EQ((modules - 8 - 21) % 4, 0) << modules << " modules are no QR code's";
        EXPECT_LE(code->width, c.side);
        // For 45 modules on a side of 571, 12 pixels make 540 and fit, while 13 would make 585.
        EXPECT_GT((pixels + 1) * modules, c.side) << "a larger module would fit";
        qg::release_qr_bitmap(code);
    }
}

TEST(QrCode, RefusesASquareTooSmallForModulesThatScan)
{
    EXPECT_EQ(qg::make_qr_bitmap("http://10.213.0.1:8080/login?token=0123456789abcdef0123456789abcdef", 100),
              nullptr);
    // Null comes with a reason in last_error, and that text points to the PIN as the other way in.
    EXPECT_STREQ(qg::last_error, "The screen is too small for the login code; type the PIN instead.");
}

}  // namespace
