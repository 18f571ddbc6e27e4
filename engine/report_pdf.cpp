// The report's PDF page through libharu: the standard Helvetica fonts for Latin-1, and an
// embedded TrueType font, loaded on first use, for every other script.
#include "engine/report_pdf.h"

#include <hpdf.h>
#include <hpdf_fontdef.h>
#include <hpdf_pages.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/report_text.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::report {
namespace fs = std::filesystem;

namespace {

// --- PDF document -------------------------------------------------------------------------

const char* hpdf_error_name(HPDF_STATUS code) {
    switch (code) {
        case HPDF_FAILD_TO_ALLOC_MEM:
            return "out of memory";
        case HPDF_FILE_IO_ERROR:
            return "file input/output error";
        case HPDF_FILE_OPEN_ERROR:
            return "cannot open file";
        case HPDF_INVALID_FONT_NAME:
            return "unknown font";
        case HPDF_INVALID_ENCODING_NAME:
            return "unknown encoding";
        case HPDF_INVALID_DOCUMENT:
            return "invalid document";
        case HPDF_INVALID_PARAMETER:
            return "invalid parameter";
        case HPDF_PAGE_INVALID_SIZE:
            return "invalid page size";
        case HPDF_PAGE_INVALID_FONT_SIZE:
            return "invalid font size";
        case HPDF_PAGE_INVALID_GMODE:
            return "operation not allowed in the current drawing state";
        case HPDF_PAGE_FONT_NOT_FOUND:
            return "no font selected";
        case HPDF_REAL_OUT_OF_RANGE:
            return "number out of range";
        case HPDF_STRING_OUT_OF_RANGE:
            return "text too long";
        case HPDF_STREAM_EOF:
            return "unexpected end of stream";
        case HPDF_ZLIB_ERROR:
            return "compression error";
        default:
            return "internal error";
    }
}

struct HpdfErrorState {
    HPDF_STATUS code = HPDF_OK;
    HPDF_STATUS detail = 0;
};

// Called by the library on every error; keeps the first one. The library's own C frames are
// not unwound through, so the error is raised from the next check() instead of from here.
void HPDF_STDCALL record_hpdf_error(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
    auto* state = static_cast<HpdfErrorState*>(user);
    if (state->code == HPDF_OK) {
        state->code = code;
        state->detail = detail;
    }
}

class PdfDocument {
  public:
    PdfDocument() : doc_(HPDF_New(record_hpdf_error, &errors_)) {
        if (doc_ == nullptr) {
            throw std::runtime_error("cannot start a PDF document: out of memory");
        }
    }
    ~PdfDocument() { HPDF_Free(doc_); }
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    HPDF_Doc get() const { return doc_; }

    // Raises the first error the library reported, with a readable text.
    void check(const std::string& action) const {
        if (errors_.code == HPDF_OK) {
            return;
        }
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(errors_.code));
        throw std::runtime_error(std::string("PDF writer error ") + code + " (" +
                                 hpdf_error_name(errors_.code) + ", detail " +
                                 std::to_string(errors_.detail) + ") while " + action);
    }

    // Forgets a reported error, here and in the library, after it was handled.
    void clear_error() {
        errors_ = HpdfErrorState{};
        HPDF_ResetError(doc_);
    }

  private:
    HpdfErrorState errors_;  // before doc_: the library holds its address
    HPDF_Doc doc_;
};

float unit(int channel) {
    return static_cast<float>(channel) / 255.0f;
}

// The finished document's bytes, written to memory.
std::string saved_bytes(PdfDocument& pdf) {
    HPDF_SaveToStream(pdf.get());
    pdf.check("writing the document");
    HPDF_UINT32 size = HPDF_GetStreamSize(pdf.get());
    std::string bytes(size, '\0');
    HPDF_UINT32 read = size;
    HPDF_ReadFromStream(pdf.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &read);
    pdf.check("reading the document back");
    if (read != size) {
        throw std::runtime_error("PDF writer returned a short document");
    }
    return bytes;
}

constexpr std::uint64_t kMaxFontBytes = 64ULL << 20;

// The standard Helvetica fonts, and the embedded Unicode font, loaded on first use so that a
// report in Latin-1 alone carries no font file. A Unicode font that cannot be loaded is logged
// once; its characters are then drawn as '?'.
class ReportFonts {
  public:
    explicit ReportFonts(PdfDocument& pdf) : pdf_(pdf) {
        regular_ = HPDF_GetFont(pdf.get(), "Helvetica", "WinAnsiEncoding");
        bold_ = HPDF_GetFont(pdf.get(), "Helvetica-Bold", "WinAnsiEncoding");
        italic_ = HPDF_GetFont(pdf.get(), "Helvetica-Oblique", "WinAnsiEncoding");
        pdf.check("loading the fonts");
    }

    HPDF_Font standard(FontStyle style) const {
        return style == FontStyle::Bold ? bold_ : style == FontStyle::Italic ? italic_ : regular_;
    }

    HPDF_Font unicode() {
        load();
        return unicode_;
    }

    bool has_glyph(char32_t cp) {
        load();
        return def_ != nullptr && cp <= 0xFFFF &&
               HPDF_TTFontDef_GetGlyphid(def_, static_cast<HPDF_UINT16>(cp)) != 0;
    }

  private:
    void load() {
        if (tried_) {
            return;
        }
        tried_ = true;
        const fs::path file = unicode_font_file();
        try {
            const std::string bytes = platform::read_whole_file(file, kMaxFontBytes);
            def_ = load_font_def(bytes);
            HPDF_UseUTFEncodings(pdf_.get());
            HPDF_SetCompressionMode(pdf_.get(), HPDF_COMP_METADATA);  // the font's streams
            unicode_ = HPDF_GetFont(pdf_.get(), def_->base_font, "UTF-8");
            pdf_.check("loading the font " + path_to_utf8(file));
        } catch (const std::exception& e) {
            log::error(std::string("Failed to load the report font: ") + log::escape(e.what()));
            pdf_.clear_error();
            def_ = nullptr;
            unicode_ = nullptr;
        }
    }

    // Registers a TrueType font from memory, as the library does for a file, so that the
    // file is read through the platform's own paths.
    HPDF_FontDef load_font_def(const std::string& bytes) {
        HPDF_Doc doc = pdf_.get();
        HPDF_Stream stream = HPDF_MemStream_New(doc->mmgr, 64 * 1024);
        if (stream == nullptr) {
            pdf_.check("loading the font");
        }
        if (HPDF_Stream_Write(stream, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                              static_cast<HPDF_UINT>(bytes.size())) != HPDF_OK) {
            HPDF_Stream_Free(stream);
            pdf_.check("loading the font");
        }
        HPDF_FontDef def = HPDF_TTFontDef_Load(doc->mmgr, stream, HPDF_TRUE);  // owns stream
        if (def == nullptr || HPDF_List_Add(doc->fontdef_list, def) != HPDF_OK) {
            if (def != nullptr) {
                HPDF_FontDef_Free(def);
            }
            pdf_.check("reading the font");
            throw std::runtime_error("not a TrueType font");
        }
        std::memcpy(doc->ttfont_tag, "HPDFAA", 6);  // the subset tag of the first font
        HPDF_TTFontDef_SetTagName(def, reinterpret_cast<char*>(doc->ttfont_tag));
        return def;
    }

    PdfDocument& pdf_;
    HPDF_Font regular_ = nullptr;
    HPDF_Font bold_ = nullptr;
    HPDF_Font italic_ = nullptr;
    bool tried_ = false;
    HPDF_FontDef def_ = nullptr;
    HPDF_Font unicode_ = nullptr;
};

// A marked-content span whose text stands in for the glyphs drawn inside it, for text
// extraction and search: "/Span <</ActualText <FEFF...>>> BDC".
std::string actual_text_operator(const std::u32string& text) {
    std::string hex = "/Span <</ActualText <FEFF";
    char buf[8];
    const auto unit16 = [&](unsigned u) {
        std::snprintf(buf, sizeof buf, "%04X", u & 0xFFFF);
        hex += buf;
    };
    for (const char32_t cp : text) {
        if (cp >= 0x10000) {
            unit16(0xD800 + ((cp - 0x10000) >> 10));
            unit16(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit16(cp);
        }
    }
    return hex + ">>> BDC\n";
}

void write_operator(HPDF_Page page, const std::string& op) {
    auto* attr = static_cast<HPDF_PageAttr>(page->attr);
    HPDF_Stream_WriteStr(attr->stream, op.c_str());
}

struct Piece {
    HPDF_Font font;
    std::string bytes;
    std::u32string actual;
};

// The cell's text as pieces of one font each, and their width in points.
std::vector<Piece> text_pieces(ReportFonts& fonts, const Cell& cell, double& width) {
    const std::u32string text = visual_order(clean_report_text(cell.text));
    const auto has = [&](char32_t cp) { return fonts.has_glyph(cp); };
    std::vector<Piece> pieces;
    width = 0;
    for (TextRun& run : split_runs(text, has)) {
        Piece piece{run.unicode_font ? fonts.unicode() : fonts.standard(cell.style),
                    run.unicode_font ? std::move(run.text) : to_win_ansi(run.text),
                    std::move(run.actual)};
        const HPDF_TextWidth w =
            HPDF_Font_TextWidth(piece.font, reinterpret_cast<const HPDF_BYTE*>(piece.bytes.data()),
                                static_cast<HPDF_UINT>(piece.bytes.size()));
        // As the library measures a text, in single precision.
        width += static_cast<HPDF_REAL>(w.width) * static_cast<HPDF_REAL>(cell.size_pt) / 1000;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

void draw_text(PdfDocument& pdf, HPDF_Page page, ReportFonts& fonts, const Cell& cell) {
    const auto pt = [](double mm) { return static_cast<HPDF_REAL>(mm * kPointsPerMm); };
    const auto size = static_cast<HPDF_REAL>(cell.size_pt);
    double width = 0;
    const std::vector<Piece> pieces = text_pieces(fonts, cell, width);
    pdf.check("measuring a text");
    const double dx =
        cell.align == Align::Center ? (pt(cell.w) - width) / 2.0 : kCellMarginMm * kPointsPerMm;
    // Baseline placement that centres a line of capitals and lower case in the cell.
    const double baseline =
        kPageHeightMm * kPointsPerMm - (pt(cell.y) + pt(cell.h) / 2.0 + 0.3 * cell.size_pt);
    HPDF_Page_BeginText(page);
    HPDF_Page_SetFontAndSize(page, pieces.empty() ? fonts.standard(cell.style) : pieces[0].font,
                             size);
    HPDF_Page_MoveTextPos(page, static_cast<HPDF_REAL>(pt(cell.x) + dx),
                          static_cast<HPDF_REAL>(baseline));
    HPDF_Font current = pieces.empty() ? nullptr : pieces[0].font;
    for (const Piece& piece : pieces) {
        if (piece.font != current) {
            HPDF_Page_SetFontAndSize(page, piece.font, size);
            current = piece.font;
        }
        if (!piece.actual.empty()) {
            write_operator(page, actual_text_operator(piece.actual));
        }
        HPDF_Page_ShowText(page, piece.bytes.c_str());
        if (!piece.actual.empty()) {
            write_operator(page, "EMC\n");
        }
    }
    HPDF_Page_EndText(page);
    pdf.check("drawing a text");
}

}  // namespace

fs::path unicode_font_file() {
    return platform::resource_path(fs::path("assets") / "DejaVuSans.ttf");
}

std::string render_report_pdf(const std::vector<Cell>& cells) {
    PdfDocument pdf;
    HPDF_Page page = HPDF_AddPage(pdf.get());
    pdf.check("adding the page");
    const auto pt = [](double mm) { return static_cast<HPDF_REAL>(mm * kPointsPerMm); };
    HPDF_Page_SetWidth(page, pt(kPageWidthMm));
    HPDF_Page_SetHeight(page, pt(kPageHeightMm));
    pdf.check("sizing the page");
    ReportFonts fonts(pdf);

    const double page_h = kPageHeightMm * kPointsPerMm;
    Rgb current = kBlack;  // a page starts with a black fill colour
    const auto set_fill = [&](Rgb c) {
        if (c != current) {
            HPDF_Page_SetRGBFill(page, unit(c.r), unit(c.g), unit(c.b));
            current = c;
        }
    };
    for (const Cell& cell : cells) {
        if (cell.fill) {
            set_fill(kHeadingFill);
            HPDF_Page_Rectangle(page, pt(cell.x),
                                static_cast<HPDF_REAL>(page_h) - pt(cell.y + cell.h), pt(cell.w),
                                pt(cell.h));
            HPDF_Page_Fill(page);
        }
        set_fill(cell.color);
        draw_text(pdf, page, fonts, cell);
    }
    return saved_bytes(pdf);
}

}  // namespace vostrel::engine::report
