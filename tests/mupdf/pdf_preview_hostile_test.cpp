// The report preview's PDF back end on hostile files made here: every call returns within
// its bounds (a file's kind and size, a page count, a time budget). Also built with the
// sanitizers, where the application is not.
#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/reports/pdf_preview.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vostrel::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A PDF of one page per content (deflated), and a page tree that declares `count` pages.
std::string make_pdf(const std::vector<QByteArray>& contents, const std::string& count = "") {
    // Builds the whole file in memory in one pass, because the cross-reference table at the end
    // needs the byte offset at which each object started.
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // The offset is noted before the body is added, and the length of `offsets` after that push is
    // the object's number, so numbers follow the order of the calls from 1. The references written
    // as text rely on this order: catalog 1, page tree 2, then page and content in turn.
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Page i is object 3 + 2i and its content object 4 + 2i: two contents give the kids "3 0 R
        // 5 0 R " with streams 4 and 6.
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    }
    object("<< /Type /Pages /Kids [" + kids + "] /Count " +
           (count.empty() ? std::to_string(contents.size()) : count) + " >>");
    for (std::size_t i = 0; i < contents.size(); ++i) {
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
               std::to_string(4 + 2 * i) + " 0 R >>");
        // qCompress puts a four-byte length before the zlib stream. FlateDecode expects the bare
        // stream, so those bytes are cut off.
        const QByteArray deflated = qCompress(contents[i], 9).mid(4);
        object("<< /Length " + std::to_string(deflated.size()) +
               " /Filter /FlateDecode >>\nstream\n" + deflated.toStdString() + "\nendstream");
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        // Table entries have a fixed width, so the offset is padded to ten digits. The first
        // object starts right after the nine-byte header and becomes "0000000009 00000 n ".
        std::string number = std::to_string(offset);
        out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

QByteArray repeated(const QByteArray& piece, int times) {
    QByteArray out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

QString qpath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Gives the message of a refused open, or an empty string when the file opens. An exception other
// than PdfError passes through and fails the test.
std::string open_error(const fs::path& path) {
    try {
        make_pdf_renderer()->open(qpath(path));
    } catch (const PdfError& e) {
        return e.what();
    }
    return "";
}

TEST(PdfPreviewHostile, FilesThatAreNoReportsAreRefusedUnread) {
    TempDir dir;
    const fs::path sparse = dir / "sparse.pdf";
    test_support::write_file(sparse, make_pdf({"0 0 1 rg 2 2 6 6 re f"}));
    // The cast makes the shift 64 bits wide: 5 << 30 is 5368709120, too much for a 32-bit int. The
    // file still starts with a sound PDF, so its size is the reason for the refusal.
    fs::resize_file(sparse, std::uintmax_t{5} << 30);
    EXPECT_EQ(open_error(sparse), "the file is larger than 256 MiB");
#ifndef _WIN32
    const fs::path fifo = dir / "fifo.pdf";
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so the
    // kind of file has to be known before such an open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(open_error(fifo), "not a regular file");
    // The name ends in .pdf, but the link leads into /proc, where the reported size is no bound on
    // what a read yields.
    const fs::path link = dir / "pagemap.pdf";
    fs::create_symlink("/proc/self/pagemap", link);
    EXPECT_EQ(open_error(link), "not a regular file");
#endif
}

TEST(PdfPreviewHostile, DeclaredPageCountsAreCappedByTheFile) {
    TempDir dir;
    // The second value is the largest a 32-bit int holds.
    for (const char* count : {"100000000", "2147483647"}) {
        SCOPED_TRACE(count);
        const fs::path file = dir / "count.pdf";
        const std::string bytes = make_pdf({"0 0 1 rg 2 2 6 6 re f"}, count);
        test_support::write_file(file, bytes);
        auto doc = make_pdf_renderer()->open(qpath(file));
        // The cap comes from the file's real length, not from the declared count. One page object
        // exists, so page 0 has a size, while the last index within the cap has nothing behind it
        // and throws.
        EXPECT_LE(doc->page_count(), static_cast<int>(bytes.size() / kMinPageBytes));
        EXPECT_GT(doc->page_size(0).width(), 0);
        EXPECT_THROW(doc->page_size(doc->page_count() - 1), PdfError);
    }
}

TEST(PdfPreviewHostile, DrawingStopsAtTheBudgetOrWhenCancelled) {
    TempDir dir;
    const fs::path file = dir / "busy.pdf";
    // Three million copies of a 14-byte stroke make 42 MB of content. The repetition deflates
    // well, so the file stays small enough to open and the work falls to the drawing.
    test_support::write_file(file, make_pdf({repeated("1 1 m 2 2 l S\n", 3000000)}));
    auto doc = make_pdf_renderer()->open(qpath(file));
    EXPECT_THROW(doc->render(0, 1.0, {std::chrono::milliseconds(100), nullptr}), PdfTimeout);
    // The flag is set before the call, so the drawing has to notice it without help from a second
    // thread.
    const std::atomic<bool> cancelled{true};
    try {
        doc->render(0, 1.0, {std::chrono::milliseconds(0), &cancelled});
        ADD_FAILURE() << "drawn although cancelled";
    } catch (const PdfTimeout&) {
        ADD_FAILURE() << "a cancel is no time-out";
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "cancelled");
    }
    // A sound page of the same document is still drawn.
    const fs::path calm = dir / "calm.pdf";
    test_support::write_file(calm, make_pdf({"0 0 1 rg 2 2 6 6 re f"}));
    const QImage image = make_pdf_renderer()->open(qpath(calm))->render(0, 1.0);
    // At scale 1.0 a point becomes a pixel, so the 595 by 842 MediaBox gives the image size.
    EXPECT_EQ(image.size(), QSize(595, 842));
}

}  // namespace
}  // namespace vostrel::app
