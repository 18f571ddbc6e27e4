#include "engine/transfer_report.h"

#include <hpdf.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/drive_watcher.h"
#include "engine/transfer_report_layout.h"
#include "platform/durable_file.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace report;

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
    void check(const char* action) const {
        if (errors_.code == HPDF_OK) {
            return;
        }
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(errors_.code));
        throw std::runtime_error(std::string("PDF writer error ") + code + " (" +
                                 hpdf_error_name(errors_.code) + ", detail " +
                                 std::to_string(errors_.detail) + ") while " + action);
    }

  private:
    HpdfErrorState errors_;  // before doc_: the library holds its address
    HPDF_Doc doc_;
};

float unit(int channel) {
    return static_cast<float>(channel) / 255.0f;
}

// Draws the cells on one A4 page and returns the finished PDF file's bytes. The page content
// is left uncompressed: it is small, and readable in the file.
std::string render_pdf(const std::vector<Cell>& cells) {
    PdfDocument pdf;
    HPDF_Page page = HPDF_AddPage(pdf.get());
    pdf.check("adding the page");
    const auto pt = [](double mm) { return static_cast<HPDF_REAL>(mm * kPointsPerMm); };
    HPDF_Page_SetWidth(page, pt(kPageWidthMm));
    HPDF_Page_SetHeight(page, pt(kPageHeightMm));
    pdf.check("sizing the page");

    const HPDF_Font regular = HPDF_GetFont(pdf.get(), "Helvetica", "WinAnsiEncoding");
    const HPDF_Font bold = HPDF_GetFont(pdf.get(), "Helvetica-Bold", "WinAnsiEncoding");
    const HPDF_Font italic = HPDF_GetFont(pdf.get(), "Helvetica-Oblique", "WinAnsiEncoding");
    pdf.check("loading the fonts");

    const double page_h = kPageHeightMm * kPointsPerMm;
    Rgb current = kBlack;  // a page starts with a black fill colour
    const auto set_fill = [&](Rgb c) {
        if (c != current) {
            HPDF_Page_SetRGBFill(page, unit(c.r), unit(c.g), unit(c.b));
            current = c;
        }
    };

    for (const Cell& cell : cells) {
        const std::string text = to_win_ansi(cell.text);
        if (cell.fill) {
            set_fill(kHeadingFill);
            HPDF_Page_Rectangle(page, pt(cell.x),
                                static_cast<HPDF_REAL>(page_h) - pt(cell.y + cell.h), pt(cell.w),
                                pt(cell.h));
            HPDF_Page_Fill(page);
        }
        set_fill(cell.color);
        const HPDF_Font font = cell.style == FontStyle::Bold     ? bold
                               : cell.style == FontStyle::Italic ? italic
                                                                 : regular;
        HPDF_Page_BeginText(page);
        HPDF_Page_SetFontAndSize(page, font, static_cast<HPDF_REAL>(cell.size_pt));
        const double width = HPDF_Page_TextWidth(page, text.c_str());
        const double dx =
            cell.align == Align::Center ? (pt(cell.w) - width) / 2.0 : kCellMarginMm * kPointsPerMm;
        // Baseline placement that centres a line of capitals and lower case in the cell.
        const double baseline = page_h - (pt(cell.y) + pt(cell.h) / 2.0 + 0.3 * cell.size_pt);
        HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(pt(cell.x) + dx),
                          static_cast<HPDF_REAL>(baseline), text.c_str());
        HPDF_Page_EndText(page);
        pdf.check("drawing a text");
    }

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

// --- Files ----------------------------------------------------------------------------------

// Writes the document under a temporary name and gives it the first free final name only when
// it is complete, so a failure never leaves a partial report and never replaces another one.
fs::path save_report(const fs::path& folder, const std::string& today, const std::string& label,
                     const std::string& bytes) {
    // A failure is a platform::FileError naming the step's path.
    return platform::write_file_new(folder, ".transfer_report.tmp-", bytes, [&](int counter) {
        return path_from_utf8(report_file_name(today, label, counter));
    });
}

}  // namespace

fs::path resolve_report_directory(const SettingsManager& settings) {
    const fs::path dir = path_from_utf8(settings.get(keys::report_directory));
    if (dir.is_absolute()) {
        return dir;
    }
    return platform::resource_dir() / dir;
}

fs::path report_result_path(const fs::path& report) {
    return report.parent_path() /
           platform::path_from_utf8("." + path_to_utf8(report.filename()) + ".result");
}

std::string report_result_word(const ReportInput& input) {
    const JobStats& s = input.stats;
    const std::string word = fold_verification("PASSED", input.verification_text);
    if (word == "PASSED" && s.files_failed + s.files_not_copied > 0) {
        return "FAILED";
    }
    return word;
}

namespace {

// The report stands without it: a failure is logged only.
void write_result_file(const fs::path& report, const std::string& text) {
    try {
        platform::write_file_replacing(report_result_path(report), text);
    } catch (const std::exception& e) {
        log::error(std::string("Failed to write the report's result file: ") + e.what());
    }
}

}  // namespace

void write_transfer_report(const SettingsManager& settings, const ReportInput& input,
                           const ReportTimes& times) {
    try {
        const fs::path folder = resolve_report_directory(settings);
        try {
            fs::create_directories(folder);
        } catch (const fs::filesystem_error& e) {
            throw platform::FileError(platform::FileError::Step::MakeFolder, e.code().value(),
                                      e.path1());
        }
        check_label_for_file_name(input.label, platform::get_os_type());
        const std::string pdf = render_pdf(layout_report(input, times));
        const fs::path path = save_report(folder, times.today, input.label, pdf);
        log::info("Transfer report saved to: " + path_to_utf8(path));
        write_result_file(path, report_result_word(input) + "\n" + input.label + "\n");
    } catch (const std::exception& e) {
        log::error(std::string("Failed to generate transfer report: ") + e.what());
    } catch (...) {
        log::error("Failed to generate transfer report: unknown error");
    }
}

void write_transfer_report(const SettingsManager& settings, const ReportInput& input) {
    ReportTimes times;
    try {
        times = current_report_times();
    } catch (const std::exception& e) {
        log::error(std::string("Failed to generate transfer report: ") + e.what());
        return;
    }
    write_transfer_report(settings, input, times);
}

}  // namespace vostrel::engine
