// The transfer report's page as a PDF document.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/transfer_report_layout.h"

namespace vostrel::engine::report {

// The TrueType font embedded for text beyond the standard fonts' code page: DejaVu Sans in the
// resource folder's assets.
std::filesystem::path unicode_font_file();

// Draws the cells on one A4 page and returns the finished PDF file's bytes; throws
// std::runtime_error with the PDF writer's error. The page content is left uncompressed: it is
// small, and readable in the file.
std::string render_report_pdf(const std::vector<Cell>& cells);

}  // namespace vostrel::engine::report
