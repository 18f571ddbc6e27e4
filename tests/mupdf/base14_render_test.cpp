// MuPDF as the report preview builds it renders the standard PDF fonts that the reports use
// without embedding them: a page of libharu text in each base-14 family comes out with dark
// glyph pixels where the text is and none elsewhere.
#include <gtest/gtest.h>
#include <hpdf.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using vostrel::test_support::TempDir;

constexpr float kPageWidth = 400;
constexpr float kPageHeight = 200;
constexpr float kTextLeft = 20;
constexpr float kTextBaseline = 120;  // from the bottom, in points
constexpr float kTextSize = 36;

void ignore_haru_error(HPDF_STATUS, HPDF_STATUS, void*) {}

// One page with one line of FONT at the baseline, written by libharu.
std::string haru_page(const char* font_name, const std::string& path) {
    HPDF_Doc pdf = HPDF_New(ignore_haru_error, nullptr);
    if (pdf == nullptr) {
        return "HPDF_New failed";
    }
    HPDF_Page page = HPDF_AddPage(pdf);
    HPDF_Page_SetWidth(page, kPageWidth);
    HPDF_Page_SetHeight(page, kPageHeight);
    HPDF_Font font = HPDF_GetFont(pdf, font_name, nullptr);
    std::string error;
    if (font == nullptr) {
        error = std::string("no font ") + font_name;
    } else {
        HPDF_Page_BeginText(page);
        HPDF_Page_SetFontAndSize(page, font, kTextSize);
        HPDF_Page_TextOut(page, kTextLeft, kTextBaseline, "Transfer 0123");
        HPDF_Page_EndText(page);
        if (HPDF_SaveToFile(pdf, path.c_str()) != HPDF_OK) {
            error = "cannot save " + path;
        }
    }
    HPDF_Free(pdf);
    return error;
}

struct Counts {
    int dark_in_text = 0;    // in the band of the text line
    int dark_elsewhere = 0;  // in the rest of the page
    int width = 0;
    int height = 0;
    std::string messages;  // the library's warnings and caught errors (a missing font's)
    std::string error;
};

void note_message(void* user, const char* message) {
    static_cast<Counts*>(user)->messages += std::string(message) + "\n";
}

// The page rendered at 1 pixel per point, its dark pixels counted.
Counts render(const std::string& path) {
    Counts counts;
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx == nullptr) {
        counts.error = "no context";
        return counts;
    }
    fz_set_warning_callback(ctx, note_message, &counts);
    fz_set_error_callback(ctx, note_message, &counts);
    pdf_document* doc = nullptr;
    fz_pixmap* pix = nullptr;
    fz_var(doc);
    fz_var(pix);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, path.c_str());
        pix = fz_new_pixmap_from_page_number(ctx, &doc->super, 0, fz_identity,
                                             fz_device_rgb(ctx), 0);
        counts.width = fz_pixmap_width(ctx, pix);
        counts.height = fz_pixmap_height(ctx, pix);
        const unsigned char* samples = fz_pixmap_samples(ctx, pix);
        const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
        // The line's band in pixel rows (top-down): ascenders to descenders.
        const int band_top = static_cast<int>(kPageHeight - kTextBaseline - kTextSize);
        const int band_bottom = static_cast<int>(kPageHeight - kTextBaseline + kTextSize / 3);
        for (int y = 0; y < counts.height; ++y) {
            for (int x = 0; x < counts.width; ++x) {
                const unsigned char* p = samples + y * stride + x * 3;
                if (p[0] < 96 && p[1] < 96 && p[2] < 96) {
                    (y >= band_top && y < band_bottom ? counts.dark_in_text
                                                      : counts.dark_elsewhere)++;
                }
            }
        }
    }
    fz_always(ctx) {
        fz_drop_pixmap(ctx, pix);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        counts.error = fz_caught_message(ctx);
    }
    fz_drop_context(ctx);
    return counts;
}

class Base14Render : public testing::TestWithParam<const char*> {};

TEST_P(Base14Render, StandardFontTextRendersDark) {
    TempDir dir("vostrel-mupdf");
    const std::string path = (dir / "page.pdf").string();
    ASSERT_EQ(haru_page(GetParam(), path), "");
    // Not embedded: the file names the font and carries no font program.
    const std::string bytes = vostrel::test_support::read_file(path);
    EXPECT_NE(bytes.find(std::string("/BaseFont /") + GetParam()), std::string::npos);
    EXPECT_EQ(bytes.find("/FontFile"), std::string::npos);

    const Counts c = render(path);
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.width, static_cast<int>(kPageWidth));
    EXPECT_EQ(c.height, static_cast<int>(kPageHeight));
    EXPECT_EQ(c.messages, "");
    // 13 glyphs at 36 points darken a thousand pixels or more; a missing font draws none.
    EXPECT_GT(c.dark_in_text, 800);
    EXPECT_EQ(c.dark_elsewhere, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, Base14Render,
                         testing::Values("Helvetica", "Helvetica-Bold", "Times-Roman",
                                         "Courier", "Helvetica-Oblique"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

}  // namespace
