// The Reports page on real transfer reports written by the engine, and on small hand-made
// PDFs where a report cannot show a case (two pages, odd page shapes, long documents).
#include <cmath>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsItem>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWheelEvent>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/reports/reports_page.h"
#include "app/settings/settings_page.h"
#include "app/shell/main_window.h"
#include "app/theme/theme.h"
#include "engine/mhl/history.h"
#include "engine/settings_manager.h"
#include "engine/transfer_report.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "tests/app/event_loop_watchdog.h"
#include "tests/support/files.h"

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

using namespace vostrel::app;
using vostrel::engine::SettingsManager;
namespace fs = std::filesystem;
namespace vlog = vostrel::log;

namespace {

// A PDF of plain pages of the given sizes in points, each with a filled square.
QByteArray simple_pdf(const std::vector<QSizeF>& pages) {
    QByteArray out = "%PDF-1.4\n";
    // Collects the byte position of each object in the order written, so entry k belongs to object
    // k + 1. The cross-reference table below is printed straight from it.
    std::vector<qsizetype> offsets;
    // An object gets its number from the count of offsets, its own included, so the order of the
    // calls fixes the numbers that the hand-written references rely on. The offset is taken before
    // the text is appended because the table must point at the first byte of "N 0 obj".
    auto object = [&](const QByteArray& body) {
        offsets.push_back(out.size());
        out += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    QByteArray kids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Page i is object 3 + 2i and its content stream is 4 + 2i, after the catalog (1) and the
        // page tree (2). Two pages give kids "3 0 R 5 0 R " with contents in 4 and 6. The loop
        // further down must write page and content in turn to match.
        kids += QByteArray::number(3 + 2 * i) + " 0 R ";
    }
    // declared_pages searches for the exact text "/Count 1" that this line writes for a single
    // page, so a change of spacing here would make its replacement find nothing.
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) +
           " >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // QByteArray::number keeps six significant digits of a double, enough for the sizes used
        // here: 595.28 stays "595.28" and 14400 stays "14400".
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
               QByteArray::number(pages[i].width()) + " " + QByteArray::number(pages[i].height()) +
               "] /Contents " + QByteArray::number(4 + 2 * i) + " 0 R >>");
        // A blue square from (2, 2) to (8, 8), small enough to fit even the page 10 points wide in
        // page_images_are_bounded.
        const QByteArray content = "0 0 1 rg 2 2 6 6 re f";
        object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
               "\nendstream");
    }
    const qsizetype xref = out.size();
    // The table has one entry more than there are objects, because entry 0 heads the list of free
    // objects. With two pages there are six objects and the header reads "0 7".
    out += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets) {
        // Each entry has to be exactly 20 bytes, as readers find entries by multiplication: ten
        // digits padded with zeros, then " 00000 n " and the newline. The blank before the newline
        // is part of that length.
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    }
    // startxref gets the position saved before the word "xref" was appended. Reading out.size() at
    // this point would point past the table.
    out += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

// A4 portrait in points. The geometry tests scale by this ratio for the engine's reports as well
// as for the hand-made pages.
const QSizeF kA4(595.28, 841.89);

// A one-page PDF whose page draws the content, deflated.
QByteArray pdf_with_content(const QByteArray& content) {
    // qCompress puts a four-byte length in front of the zlib data. FlateDecode expects the bare
    // zlib stream, so those four bytes are cut off.
    const QByteArray deflated = qCompress(content, 9).mid(4);  // the zlib stream
    QByteArray out = "%PDF-1.4\n";
    std::vector<qsizetype> offsets;
    auto object = [&](const QByteArray& body) {
        offsets.push_back(out.size());
        out += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>");
    // /Length counts the deflated bytes, since that is what lies between "stream" and "endstream";
    // the size of the plain content would send a reader past the end of the stream.
    object("<< /Length " + QByteArray::number(deflated.size()) +
           " /Filter /FlateDecode >>\nstream\n" + deflated + "\nendstream");
    const qsizetype xref = out.size();
    // The object count is fixed at four, plus the free entry 0, which gives the 5 here and in
    // /Size. Another call of object() would need both numbers raised.
    out += "xref\n0 5\n0000000000 65535 f \n";
    for (qsizetype offset : offsets) {
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    }
    out +=
        "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

// One path of n segments, filled.
QByteArray long_path(int n) {
    QByteArray content = "0 0 m\n";
    for (int i = 0; i < n; ++i) {
        // The remainders keep each point on the 595 x 842 page while the line jumps about: segment
        // 100 goes to (100, 700), segment 121 to (121, 5), because 847 wraps at 842.
        content += QByteArray::number(i % 595) + " " + QByteArray::number((i * 7) % 842) + " l\n";
    }
    return content + "f\n";
}

// n drawing operators.
QByteArray many_operators(int n) {
    QByteArray content;
    // Eight bytes per operator is more than the 14 bytes that three operators take, so the buffer
    // does not grow again while it is filled. For 30,000,000 operators this reserves 240 MB and
    // about 140 MB are used.
    content.reserve(n * 8);
    // One line holds three operators (m, l and S), hence a third of n rounds; an n that is no
    // multiple of three is rounded down.
    for (int i = 0; i < n / 3; ++i) {
        content += "1 1 m 2 2 l S\n";
    }
    return content;
}

// A PDF whose page tree declares far more pages than it has.
QByteArray declared_pages(const QByteArray& count) {
    // The kids array still names the one real page; only the declared number changes, for example
    // to "/Count 100000000".
    return simple_pdf({kA4}).replace("/Count 1", "/Count " + count);
}

// Whether this build renders pages; without the PDF library the preview shows only why not.
bool can_render() {
    // The probe runs once per process, at the first call, and later calls return the stored
    // answer. A probe file that cannot be written counts as "does not render".
    static const bool renders = [] {
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath("probe.pdf");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            return false;
        }
        file.write(simple_pdf({kA4}));
        // Closed before the renderer opens the path, so that the buffered bytes are on disk by
        // then.
        file.close();
        try {
            return make_pdf_renderer()->open(path)->page_count() == 1;
        } catch (const PdfError&) {
            return false;
        }
    }();
    return renders;
}

#ifdef VOSTREL_PDF_RENDERER
// Built with the PDF library: a page it cannot render is a failure, not a skip.
#define REQUIRE_RENDERER() QVERIFY2(can_render(), "the PDF library renders no page")
#else
// QSKIP returns from the function it stands in, so this has to be used directly in a test body and
// not in a helper. The do/while makes the macro one statement that takes a semicolon.
#define REQUIRE_RENDERER()                           \
    do {                                             \
        if (!can_render()) {                         \
            QSKIP("this build has no PDF renderer"); \
        }                                            \
    } while (false)
#endif

// A report folder with reports written by the engine, and a page on it.
class Harness {
  public:
    Harness() {
        // The folder is only named here, not created; write_file makes it when needed.
        // missing_folder_lists_nothing depends on it not existing yet.
        reports = QDir(dir.path()).filePath("reports");
        settings = std::make_unique<SettingsManager>(dir.filePath("settings.json").toStdString(),
                                                     "Linux", dir.path().toStdString());
        settings->set("report_directory", reports.toStdString());
    }

    // Writes a transfer report for the card on the day; returns its file name.
    QString write_report(const std::string& label, const std::string& day = "2024-03-07") {
        vostrel::engine::ReportInput input;
        input.label = label;
        input.destination_base = "/photos/Camera1";
        input.duration = 12.5;
        input.stats.files_copied = 12;
        // 48u << 20 is 50,331,648 bytes, that is 48 MiB for the twelve files.
        input.stats.bytes_copied = 48u << 20;
        input.verification_text = "12/12 Files Verified (SHA256)";
        // The file name is read back from the log, because the writer may change it to keep names
        // unique: a second report for the same label and day gets "_1". The capture must therefore
        // be in place before the writer runs.
        vlog::Capture capture;
        vostrel::engine::write_transfer_report(*settings, input, {day, day + " 14:05:09"});
        for (const auto& line : capture.messages()) {
            const std::string prefix = "Transfer report saved to: ";
            // rfind with position 0 tests whether the line starts with the prefix; what follows is
            // the full path, of which only the last part is returned.
            if (line.rfind(prefix, 0) == 0) {
                return QString::fromStdString(vostrel::platform::path_to_utf8(
                    vostrel::platform::path_from_utf8(line.substr(prefix.size())).filename()));
            }
        }
        // qFatal ends the process, which is why no return value follows. Without a report the
        // tests that call this have nothing to work on.
        qFatal("the report writer wrote no report");
    }

    // A report's path as the page joins it (the system's separator before the name).
    QString path(const QString& name) const {
        namespace platform = vostrel::platform;
        // Joined with std::filesystem rather than by adding "/", because tests compare the result
        // as text with current_report_path and with the paths handed to the opener.
        return QString::fromStdString(
            platform::path_to_utf8(platform::path_from_utf8(reports.toStdString()) /
                                   platform::path_from_utf8(name.toStdString())));
    }

    void write_file(const QString& name, const QByteArray& bytes) {
        QDir().mkpath(reports);
        QFile file(path(name));
        // QVERIFY returns from this helper only. The test is marked as failed, but its body goes
        // on after the call.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Sets a file's modification time, minutes after a fixed moment.
    void set_age(const QString& name, int minutes) {
        // The base is worked out anew at each call, a day before now. Calls in one test lie far
        // closer together than the one-minute steps, so a larger number still means a newer file.
        // The whole range is in the past, so a report written without set_age afterwards is newer
        // than these.
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
        fs::last_write_time(path(name).toStdString(), base + std::chrono::minutes(minutes));
    }

    ReportsPage& page() {
        // Built at the first call, not in the constructor, because the page reads the folder when
        // it is created. Tests first write their reports and install a ScopedHost, then ask for
        // the page. Later files show up only through refresh_reports().
        if (!page_) {
            ReportsPageHost host;
            host.settings = settings.get();
            // The three callbacks stand in for the system's opener, the message box and the folder
            // chooser. They record what was asked and return preset answers, so no dialog can
            // block a test. They hold a pointer to this harness, which must therefore stay where
            // it is while the page lives.
            host.open_file_or_folder = [this](const std::string& p) {
                opened.push_back(p);
                // An empty optional means the file was opened; a text is the reason it was not,
                // which the page shows in a box.
                return open_failure;
            };
            host.message = [this](QWidget*, BoxKind, const QString& title, const QString& text) {
                boxes.push_back(title + ": " + text);
            };
            host.choose_folder = [this](QWidget*, const QString&, const QString&) {
                return chosen_folder;
            };
            page_ = std::make_unique<ReportsPage>(std::move(host), nullptr);
        }
        return *page_;
    }

    // The page as a window of its own, laid out.
    ReportsPage& shown_page(QSize size = {1200, 800}) {
        ReportsPage& p = page();
        p.resize(size);
        p.show();
        // An unexposed window gives only a warning here. The tests that measure the canvas need
        // the layout that follows from show() and the events processed below.
        if (!QTest::qWaitForWindowExposed(&p)) {
            qWarning("window not exposed");
        }
        QApplication::processEvents();
        return p;
    }

    QStringList listed() {
        QStringList names;
        for (int i = 0; i < page().tree_reports->topLevelItemCount(); ++i) {
            names << page().tree_reports->topLevelItem(i)->text(3);
        }
        return names;
    }

    // Selects a listed report and waits until its pages are measured and the pages in view
    // drawn (off the window thread).
    void select(const QString& name) {
        auto* tree = page().tree_reports;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            if (tree->topLevelItem(i)->text(3) == name) {
                // Making the row current is what starts the preview, as a click would. The result
                // comes from another thread, so the method returns only after settle().
                tree->setCurrentItem(tree->topLevelItem(i));
                settle();
                return;
            }
        }
        QFAIL(qPrintable("not listed: " + name));
    }
    // Runs the event loop while it polls, which lets finished drawings reach the page. After 30
    // seconds it records a failure and returns to the caller.
    void settle() { QTRY_VERIFY_WITH_TIMEOUT(!page().preview_busy(), 30000); }

    // The canvas items of one kind ("shadow", "page", "image", "error"), top to bottom.
    QList<QGraphicsItem*> items(const QString& kind) {
        QList<QGraphicsItem*> out;
        // The page tags its canvas items with their kind under data key 0. scene->items() gives
        // stacking order, so the list is sorted by top edge afterwards; that is why index 1 of
        // "page" is the second page of the document.
        for (QGraphicsItem* item : page().scene->items(Qt::AscendingOrder)) {
            if (item->data(0).toString() == kind) {
                out.append(item);
            }
        }
        std::sort(out.begin(), out.end(), [](QGraphicsItem* a, QGraphicsItem* b) {
            return a->sceneBoundingRect().top() < b->sceneBoundingRect().top();
        });
        return out;
    }

    QString error_text() {
        const auto errors = items("error");
        // Empty when no error is shown. The cast relies on the "error" tag being put on simple
        // text items, so a page that tags another item type this way needs a change here too.
        return errors.isEmpty() ? QString()
                                : static_cast<QGraphicsSimpleTextItem*>(errors.front())->text();
    }

    // Members are destroyed in reverse order, and the order matters: the page goes first, while
    // the settings it points to and the lists its callbacks write to still exist. The temporary
    // folder goes last and takes the files with it.
    QTemporaryDir dir;
    QString reports;
    std::unique_ptr<SettingsManager> settings;
    std::vector<std::string> opened;
    std::optional<std::string> open_failure;  // what the system's opener answers
    QStringList boxes;
    QString chosen_folder;  // what the folder chooser answers

  private:
    std::unique_ptr<ReportsPage> page_;
};

QRect rect_of(QGraphicsItem* item) {
    // Uses the item's own rectangle, because its bounding rectangle also includes the width of the
    // pen and would come out larger than the page.
    return static_cast<QGraphicsRectItem*>(item)->rect().toRect();
}

// Pixels of a page edge at a scaled length: the renderer rounds a page's box outwards.
int page_pixels(double length) {
    // The small amount taken off absorbs floating-point noise: 700.0004 gives 700 pixels, not 701,
    // while 700.2 still rounds up to 701.
    return static_cast<int>(std::ceil(length - 0.001));
}

// Drags a splitter handle sideways by dx pixels, as the mouse does.
void drag_handle(QWidget* handle, int dx) {
    const QPointF start(handle->width() / 2.0, handle->height() / 2.0);
    const QPointF end = start + QPointF(dx, 0);
    QMouseEvent press(QEvent::MouseButtonPress, start, handle->mapToGlobal(start), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // A move reports no button of its own but the left one as held; the release below is the
    // reverse. The splitter handle needs press, move and release in this order to treat them as a
    // drag, and sendEvent handles each one before it returns.
    QMouseEvent move(QEvent::MouseMove, end, handle->mapToGlobal(end), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, end, handle->mapToGlobal(end), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    QApplication::sendEvent(handle, &move);
    QApplication::sendEvent(handle, &release);
}

}  // namespace

// Tests that need a page build their own Harness, so no folder, settings or selection carries over
// from one to the next. Only the answer of can_render() is shared.
class ReportsPageTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test calls the private slots as tests. A slot ending in _data is not a test itself: it
    // fills the table of rows for the slot of the same name, which then runs once per row and
    // reads the columns with QFETCH.
    void name_parsing_data();
    void name_parsing();
    void listing_by_host_data();
    void listing_by_host();
    void missing_folder_lists_nothing();
    void layout_and_buttons();
    void report_preview_geometry();
    void two_page_geometry();
    void narrow_canvas_renders_at_600();
    void damaged_and_deleted_reports();
    void opening_reports_and_folder();
    void resize_burst_renders_once();
    void wheel_scrolls_preview_data();
    void wheel_scrolls_preview();
    void page_images_are_bounded();
    void long_document_renders_visible_pages_first();
    void images_follow_device_pixel_ratio();
    void main_window_tab();
    void verify_backup_reports_the_outcome();
    void hostile_reports_never_stall_the_window_data();
    void hostile_reports_never_stall_the_window();
    void layout_of_very_tall_documents();
};

void ReportsPageTest::name_parsing_data() {
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("device");
    QTest::newRow("transfer report") << "2024-03-07_transfer_report_SD_CARD01.pdf"
                                     << "2024-03-07"
                                     << "SD_CARD01";
    // The name alone cannot tell a suffix from a label that ends in "_1", so the parser keeps it.
    // The list gets rid of it by other means, see listing_by_host.
    QTest::newRow("unique-name suffix") << "2024-03-07_transfer_report_CARD_A_1.pdf"
                                        << "2024-03-07"
                                        << "CARD_A_1";
    // Without "_report_" there is nothing to split, and both parts fall back to their
    // placeholders.
    QTest::newRow("foreign name") << "holiday.pdf"
                                  << "-"
                                  << "Unknown";
    // Splitting at "_report_" gives three pieces here ("2024-03-07_transfer", "my", "card").
    // Anything but two pieces is handled as a foreign name, not guessed at.
    QTest::newRow("_report_ twice") << "2024-03-07_transfer_report_my_report_card.pdf"
                                    << "-"
                                    << "Unknown";
    // The part before "_report_" counts as a date only when it contains "_transfer"; "weekly" does
    // not, yet the device is still taken. The date text itself is not checked, as the rows giving
    // "a" and "x" show.
    QTest::newRow("no _transfer") << "weekly_report_CARD.pdf"
                                  << "-"
                                  << "CARD";
    // Removal of ".pdf" respects case, so the capital extension ends up in the device name.
    QTest::newRow("capital extension kept") << "2024-03-07_transfer_report_CARD.PDF"
                                            << "2024-03-07"
                                            << "CARD.PDF";
    QTest::newRow("every .pdf removed") << "a.pdf_transfer_report_b.pdf.pdf"
                                        << "a"
                                        << "b";
    QTest::newRow("every _transfer removed") << "x_transfer_transfer_report_C.pdf"
                                             << "x"
                                             << "C";
    // Percent escapes are decoded after the split: %3A is ":", %2F is "/", %25 is "%" and %09 is a
    // tab.
    QTest::newRow("escaped label") << "2024-03-07_transfer_report_A%3AB%2F%25%09.pdf"
                                   << "2024-03-07"
                                   << "A:B/%\t";
    QTest::newRow("escaped label, suffix") << "2024-03-07_transfer_report_A%3F_2.pdf"
                                           << "2024-03-07"
                                           << "A?_2";
    // A percent sign needs two hexadecimal digits after it to be an escape. "%_" and "%G" do not
    // qualify and stay as they are.
    QTest::newRow("not an escape") << "2024-03-07_transfer_report_100%_%G1.pdf"
                                   << "2024-03-07"
                                   << "100%_%G1";
    QTest::newRow("non-Latin label")
        << QString::fromUtf8("2024-03-07_transfer_report_Žďár_日本.pdf") << "2024-03-07"
        << QString::fromUtf8("Žďár_日本");
}

void ReportsPageTest::name_parsing() {
    QFETCH(QString, filename);
    QFETCH(QString, date);
    QFETCH(QString, device);
    const ReportName parsed = parse_report_name(filename);
    QCOMPARE(parsed.date, date);
    QCOMPARE(parsed.device, device);
}

void ReportsPageTest::listing_by_host_data() {
    QTest::addColumn<QString>("os");
    QTest::addColumn<bool>("capitals_listed");
    // Only the Windows row expects a file ending in ".PDF" in the list; the other hosts match the
    // extension by case.
    QTest::newRow("Windows") << "Windows" << true;
    QTest::newRow("macOS") << "Darwin" << false;
    QTest::newRow("Linux") << "Linux" << false;
}

void ReportsPageTest::listing_by_host() {
    QFETCH(QString, os);
    QFETCH(bool, capitals_listed);
    REQUIRE_RENDERER();
    Harness h;
    const QString first = h.write_report("SD_CARD01");
    const QString second = h.write_report("SD_CARD01");  // made unique with _1
    const QString other = h.write_report("CARD_B", "2024-03-08");
    QCOMPARE(second, "2024-03-07_transfer_report_SD_CARD01_1.pdf");
    QFile::copy(h.path(first), h.path("2024-03-09_transfer_report_CAPS.PDF"));
    QFile::copy(h.path(first), h.path("holiday.pdf"));
    h.write_file("notes.txt", "not a report");
    // A directory with a matching name must be left out, just like the text file above.
    QDir(h.reports).mkdir("folder.pdf");
    // The ages are given out of the order of writing, so the list can only match when it sorts by
    // modification time, newest first: 5, 4, 3, 2, 1 minutes.
    h.set_age(first, 1);
    h.set_age(second, 3);
    h.set_age(other, 2);
    h.set_age("2024-03-09_transfer_report_CAPS.PDF", 5);
    h.set_age("holiday.pdf", 4);

    // Must be in place before h.page(), since the page lists the folder on creation and asks the
    // host then. It stays in force until the end of the test.
    vostrel::platform::ScopedHost host({.os_type = os.toStdString()});
    h.page();
    QStringList expected{"holiday.pdf", second, other, first};
    if (capitals_listed) {
        expected.prepend("2024-03-09_transfer_report_CAPS.PDF");
    }
    QCOMPARE(h.listed(), expected);

    // Rows: date, device, result, file name; the date centred. The device is the card's
    // label without the "_1" that made the name unique.
    QTreeWidgetItem* row = h.page().tree_reports->topLevelItem(expected.indexOf(second));
    QCOMPARE(row->text(0), "2024-03-07");
    QCOMPARE(row->text(1), "SD_CARD01");
    QCOMPARE(row->text(2), "PASSED");  // from the engine's file beside the report
    QCOMPARE(row->textAlignment(0), int(Qt::AlignCenter));
    row = h.page().tree_reports->topLevelItem(expected.indexOf("holiday.pdf"));
    QCOMPARE(row->text(0), "-");
    QCOMPARE(row->text(1), "Unknown");
    QCOMPARE(row->text(2), "-");  // no result file beside it

    // A new report appears at the next refresh only; the preview is left alone.
    h.select(first);
    const QString previewed = h.page().current_report_path;
    // Written just now, while the other files were dated a day back, so it has to come first after
    // the refresh.
    const QString newest = h.write_report("CARD_C", "2024-03-10");
    QVERIFY(!h.listed().contains(newest));
    h.page().refresh_reports();
    QCOMPARE(h.listed().front(), newest);
    QCOMPARE(h.page().current_report_path, previewed);
    QCOMPARE(h.items("image").size(), 1);
}

void ReportsPageTest::missing_folder_lists_nothing() {
    Harness h;
    // Started before the page is built, so that a message logged during construction would be
    // caught too.
    vlog::Capture capture;
    QCOMPARE(h.page().tree_reports->topLevelItemCount(), 0);
    QVERIFY(capture.messages().empty());
    QVERIFY(h.boxes.isEmpty());
    QVERIFY(!QFileInfo::exists(h.reports));
}

void ReportsPageTest::layout_and_buttons() {
    Harness h;
    ReportsPage& p = h.shown_page({1200, 700});
    QCOMPARE(p.btn_refresh->text(), "Refresh List");
    QCOMPARE(p.btn_open->text(), "Open in System Viewer");
    QCOMPARE(p.btn_folder->text(), "Open Reports Folder");
    QCOMPARE(p.btn_verify->text(), "Verify Backup...");
    QCOMPARE(button_style(p.btn_refresh), kActionButton);
    QCOMPARE(p.tree_reports->headerItem()->text(0), "Date");
    QCOMPARE(p.tree_reports->headerItem()->text(1), "Device");
    QCOMPARE(p.tree_reports->headerItem()->text(3), "Filename");
    QCOMPARE(p.tree_reports->columnWidth(0), 100);
    QCOMPARE(p.tree_reports->columnWidth(1), 120);
    QVERIFY(!p.tree_reports->rootIsDecorated());
    auto* frame = qobject_cast<QGroupBox*>(p.canvas->parentWidget());
    QVERIFY(frame != nullptr);
    QCOMPARE(frame->title(), "Report Preview");
    QCOMPARE(p.canvas->backgroundBrush().color(), QColor("#333333"));
    QCOMPARE(p.canvas->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(p.canvas->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    // Extra width goes to the preview; a narrow window or a drag keeps the preview half.
    const QList<int> before = p.paned->sizes();
    // The starting sizes already keep the preview at half or more; the later checks compare
    // against them.
    QVERIFY(before[1] >= before[0]);
    p.resize(1500, 700);
    QApplication::processEvents();
    const QList<int> after = p.paned->sizes();
    QCOMPARE(after[0], before[0]);
    QVERIFY(after[1] > before[1]);
    // A drag of 1000 pixels would leave the preview far below half of a 1500 pixel window. The
    // list may grow, but must end at no more than half.
    drag_handle(p.paned->handle(1), 1000);
    QVERIFY(p.paned->sizes()[0] > before[0]);  // the drag moved the handle
    // Gives the page a turn of the event loop, so that a correction made after the drag has taken
    // effect before the sizes are read.
    QApplication::processEvents();
    QVERIFY(p.paned->sizes()[1] >= p.paned->sizes()[0]);
    p.resize(800, 700);
    QApplication::processEvents();
    QVERIFY(p.paned->sizes()[1] >= p.paned->sizes()[0]);
    // ...and the list is not squeezed below its half either.
    QVERIFY(p.paned->sizes()[0] >= (p.paned->sizes()[0] + p.paned->sizes()[1]) / 2 - 1);

    // A list pane dragged narrow wraps its buttons instead of cutting their texts.
    for (const int width : {after[0], 340, 200}) {
        // The two sizes always add up to the same total. QSplitter spreads any difference from its
        // real width over both panes, so width is the size asked for, not necessarily the one
        // reached.
        p.paned->setSizes({width, after[0] + after[1] - width});
        QApplication::processEvents();
        const QWidget* pane = p.tree_reports->parentWidget();
        for (const QPushButton* button : {p.btn_refresh, p.btn_open, p.btn_folder, p.btn_verify}) {
            const QString what =
                QStringLiteral("%1 at a pane of %2").arg(button->text()).arg(width);
            // Three conditions together mean "wrapped, not cut": the button is as wide as its text
            // needs, lies inside the pane, and ends above the list, so extra button rows push the
            // list down.
            QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(what));
            QVERIFY2(pane->rect().contains(button->geometry()), qPrintable(what));
            QVERIFY2(button->geometry().bottom() < p.tree_reports->geometry().top(),
                     qPrintable(what));
        }
    }
}

void ReportsPageTest::report_preview_geometry() {
    REQUIRE_RENDERER();
    Harness h;
    const QString name = h.write_report("SD_CARD01");
    ReportsPage& p = h.shown_page();
    h.select(name);
    QCOMPARE(p.current_report_path, h.path(name));

    const int w = p.canvas->viewport()->width();
    // The page takes the canvas width less 40 pixels on each side. A viewport of 680 gives t = 600
    // and a height of 600 / 595.28 * 841.89 = 848.57, rounded up to 849.
    const int t = w - 80;
    const int ph = page_pixels(t / kA4.width() * kA4.height());
    const QRect page((w - t) / 2, 20, t, ph);
    QCOMPARE(h.items("page").size(), 1);
    QCOMPARE(rect_of(h.items("page")[0]), page);
    QCOMPARE(static_cast<QGraphicsRectItem*>(h.items("page")[0])->pen().color(), QColor("#cccccc"));
    QCOMPARE(rect_of(h.items("shadow")[0]), page.translated(4, 4));
    QCOMPARE(static_cast<QGraphicsRectItem*>(h.items("shadow")[0])->brush().color(),
             QColor("#1a1a1a"));
    QCOMPARE(h.items("image")[0]->sceneBoundingRect().toRect(), page);
    // A gap of 30 follows the last page as well, and then the bottom margin of 20. With a page
    // height of 849 the scene is 20 + 849 + 30 + 20 = 919 high.
    QCOMPARE(p.scene->sceneRect().toRect(), QRect(0, 0, w, 20 + ph + 30 + 20));
    QCOMPARE(p.report_images.size(), 1);
    QCOMPARE(p.report_images[0].size(), page.size());

    // The page shows the report: dark title text on white near the top.
    const QImage& image = p.report_images[0];
    QCOMPARE(image.pixelColor(2, 2), QColor(Qt::white));
    int dark = 0;
    // Looks at the top eighth of the page only, where the title stands, and counts pixels darker
    // than gray 100. More than a quarter of the image width is asked for, 150 pixels at a width of
    // 600, so a few stray dots do not pass.
    for (int y = 0; y < image.height() / 8; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            dark += qGray(image.pixel(x, y)) < 100;
        }
    }
    QVERIFY2(dark > image.width() / 4, "no title drawn");
}

void ReportsPageTest::two_page_geometry() {
    REQUIRE_RENDERER();
    Harness h;
    // As wide as A4 but about half as high. Both pages scale to the same width, so only the
    // heights and the second top edge can differ.
    const QSizeF a5_landscape(595.28, 419.53);
    h.write_file("two.pdf", simple_pdf({kA4, a5_landscape}));
    ReportsPage& p = h.shown_page();
    h.select("two.pdf");

    const int w = p.canvas->viewport()->width();
    const int t = w - 80;
    const int h1 = page_pixels(t / kA4.width() * kA4.height());
    const int h2 = page_pixels(t / a5_landscape.width() * a5_landscape.height());
    const auto pages = h.items("page");
    QCOMPARE(pages.size(), 2);
    QCOMPARE(rect_of(pages[0]).top(), 20);
    QCOMPARE(rect_of(pages[1]).top(), 20 + h1 + 30);
    QCOMPARE(rect_of(pages[0]).height(), h1);
    QCOMPARE(rect_of(pages[1]).height(), h2);
    QCOMPARE(p.scene->sceneRect().toRect(), QRect(0, 0, w, 20 + h1 + 30 + h2 + 30 + 20));
    QCOMPARE(p.preview_layout().pages.size(), std::size_t{2});

    // The pure layout agrees, with the x position rounded down.
    const PreviewLayout layout = layout_preview(601, {QSize(520, 700), QSize(521, 300)});
    QCOMPARE(layout.pages[0], QRect(40, 20, 520, 700));
    QCOMPARE(layout.pages[1], QRect(40, 750, 521, 300));
    QCOMPARE(layout.scroll_region, QRect(0, 0, 601, 1100));
}

void ReportsPageTest::narrow_canvas_renders_at_600() {
    REQUIRE_RENDERER();
    Harness h;
    const QString name = h.write_report("SD_CARD01");
    ReportsPage& p = h.page();  // never shown: the canvas is not laid out yet
    // Makes sure the test really meets the narrow case. The expected values below are those of a
    // canvas 600 wide: 600 - 80 = 520 for the page, with 40 to its left.
    QVERIFY(p.canvas->viewport()->width() < 100);
    h.select(name);
    const QRect page = rect_of(h.items("page").front());
    QCOMPARE(page.width(), 520);
    QCOMPARE(page.left(), 40);
    QCOMPARE(p.scene->sceneRect().width(), 600.0);
}

void ReportsPageTest::damaged_and_deleted_reports() {
    REQUIRE_RENDERER();
    Harness h;
    const QString good = h.write_report("SD_CARD01");
    const QString gone = h.write_report("CARD_B");
    // Keeps the good report open for reading through most of the test, so the page must manage to
    // preview a file that another reader holds. It is closed just before the file is removed.
    QFile report(h.path(good));
    QVERIFY(report.open(QIODevice::ReadOnly));
    h.write_file("2024-03-07_transfer_report_DAMAGED.pdf", "%PDF-1.4\nthis is no PDF at all");
    h.write_file("empty.pdf", "");
    ReportsPage& p = h.shown_page();

    // A damaged file: the red error text at (20, 20) and the log line.
    for (const QString name : {"2024-03-07_transfer_report_DAMAGED.pdf", "empty.pdf"}) {
        // Goes back to the good report each time, so there is a drawn page that the damaged one
        // has to clear away.
        h.select(good);
        QCOMPARE(h.items("image").size(), 1);
        // Begins after the good report was drawn, so the line found below belongs to the damaged
        // file.
        vlog::Capture capture;
        h.select(name);
        const QString text = h.error_text();
        QVERIFY2(text.startsWith("Error loading preview: ") &&
                     text.size() > QString("Error loading preview: ").size(),
                 qPrintable(text));
        auto* item = static_cast<QGraphicsSimpleTextItem*>(h.items("error").front());
        QCOMPARE(item->pos(), QPointF(20, 20));
        QCOMPARE(item->brush().color(), QColor(Qt::red));
        QVERIFY(h.items("page").isEmpty());
        QVERIFY(p.report_images.isEmpty());
        // The canvas and the log must give the same reason, so the text after the prefix is cut
        // out and looked up in the captured messages.
        const std::string error = text.mid(QString("Error loading preview: ").size()).toStdString();
        QVERIFY(capture.contains("Failed to render PDF preview: " + error));
        QCOMPARE(p.current_report_path, h.path(name));
    }

    // A report deleted after the list was filled: the preview stays as it was.
    h.select(good);
    QVERIFY(QFile::remove(h.path(gone)));
    const int renders = p.render_count();
    // The row is still there because deleting a file does not refresh the list. Selecting it must
    // neither render nor change the current report.
    h.select(gone);
    QCOMPARE(p.current_report_path, h.path(good));
    QCOMPARE(p.render_count(), renders);
    QCOMPARE(h.items("image").size(), 1);
    // Works on the selected row, which is the deleted report, not on the one still previewed. It
    // reports the missing file and never reaches the opener.
    p.open_selected_report();
    QCOMPARE(h.boxes, QStringList{"Error: Could not find report file: " + gone});
    QVERIFY(h.opened.empty());

    // The previewed report deleted: the next re-render shows why. (Windows removes no file
    // that is still open.)
    report.close();
    QVERIFY(QFile::remove(h.path(good)));
    // Renders current_report_path again, which is still the good report because selecting the
    // deleted one did not replace it.
    p.render_pdf_preview();
    h.settle();
    QVERIFY(h.error_text().startsWith("Error loading preview: "));
}

void ReportsPageTest::opening_reports_and_folder() {
    Harness h;
    const QString name = h.write_report("SD_CARD01");
    ReportsPage& p = h.page();
    p.open_selected_report();  // nothing selected
    QVERIFY(h.opened.empty());
    // Opening a report does not depend on drawing it, so this test runs in builds without a
    // renderer too.
    h.select(name);
    p.btn_open->click();
    // Emits the signal directly in place of a real double click. Together with the button this
    // gives the report's path twice in the expected list, followed by the folder.
    emit p.tree_reports->itemDoubleClicked(p.tree_reports->topLevelItem(0), 0);
    p.btn_folder->click();
    const std::vector<std::string> expected{h.path(name).toStdString(), h.path(name).toStdString(),
                                            h.reports.toStdString()};
    QCOMPARE(h.opened, expected);
    QVERIFY(h.boxes.isEmpty());

    // A system without an opener: each button says why instead of doing nothing.
    h.open_failure = "No program to open files was found (xdg-open could not be started).";
    p.btn_open->click();
    p.btn_folder->click();
    QCOMPARE(h.boxes, QStringList({"Error: Could not open " + h.path(name) + ": " +
                                       QString::fromStdString(*h.open_failure),
                                   "Error: Could not open " + h.reports + ": " +
                                       QString::fromStdString(*h.open_failure)}));
}

void ReportsPageTest::resize_burst_renders_once() {
    Harness h;
    const QString name = h.write_report("SD_CARD01");
    ReportsPage& p = h.shown_page({1000, 700});

    // Without a current report a size change renders nothing.
    p.resize(1010, 700);
    QApplication::processEvents();
    QVERIFY(!p._resize_job->isActive());

    h.select(name);
    // Selecting a report counts as one render, whether or not this build can draw the page.
    QCOMPARE(p.render_count(), 1);
    for (int i = 1; i <= 6; ++i) {
        p.resize(1000 + 20 * i, 700 + 5 * i);
        // Delivers each size change separately, as a user's drag would. Without it the six changes
        // might reach the page together and prove nothing about the delay.
        QApplication::processEvents();
        QCOMPARE(p.render_count(), 1);
    }
    QVERIFY(p._resize_job->isActive());
    QCOMPARE(p._resize_job->interval(), 200);
    QVERIFY(p._resize_job->isSingleShot());
    QTRY_COMPARE(p.render_count(), 2);
    // Twice the timer's interval, long enough for an unwanted second render to show up in the
    // count.
    QTest::qWait(400);
    QCOMPARE(p.render_count(), 2);
    // Rendered at the last width.
    if (can_render()) {
        QCOMPARE(p.scene->sceneRect().width(), double(p.canvas->viewport()->width()));
    }
}

void ReportsPageTest::wheel_scrolls_preview_data() {
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("units");
    // A wheel step is 120, and the sign turns over because a positive delta scrolls up, towards
    // smaller bar values. Fractions are dropped towards zero: -250 / 120 is -2.08 and gives 2
    // units down, 60 gives none.
    QTest::newRow("120 up one") << 120 << -1;
    QTest::newRow("-120 down one") << -120 << 1;
    QTest::newRow("60 nothing") << 60 << 0;
    QTest::newRow("-60 nothing") << -60 << 0;
    QTest::newRow("240 up two") << 240 << -2;
    QTest::newRow("-250 down two") << -250 << 2;
}

void ReportsPageTest::wheel_scrolls_preview() {
    QFETCH(int, delta);
    QFETCH(int, units);
    // The conversion is checked before the renderer is asked for, so builds without one still test
    // it.
    QCOMPARE(wheel_units(delta), units);
    REQUIRE_RENDERER();

    Harness h;
    h.write_file("long.pdf", simple_pdf(std::vector<QSizeF>(8, kA4)));
    ReportsPage& p = h.shown_page({1000, 600});
    h.select("long.pdf");
    QScrollBar* bar = p.canvas->verticalScrollBar();
    // Starts in the middle so that the bar has room both ways; at an end, a scroll of up to four
    // units would be cut short.
    bar->setValue(bar->maximum() / 2);
    const int start = bar->value();
    // One unit is a tenth of the visible height. With a viewport of 500, a delta of -250 moves the
    // bar by 2 * 50 = 100.
    const int unit = p.canvas->viewport()->height() / 10;

    // Over a table in another window, as the window system delivers it: the preview scrolls
    // by whole units, once, however the table passes the event on.
    QWidget other;
    auto* table = new QTreeWidget(&other);
    table->resize(200, 200);
    other.resize(200, 200);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    auto wheel_over = [&](QWidget* widget) {
        const QPointF local = widget->window()->mapFromGlobal(
            widget->mapToGlobal(QPointF(widget->width() / 2.0, widget->height() / 2.0)));
        QWheelEvent event(local, widget->mapToGlobal(local), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // Sent to the window and not to the widget, so that Qt itself finds the receiver and
        // passes the event on from there. A direct send to the table would skip part of that path,
        // and a preview that scrolls twice could go unnoticed.
        QApplication::sendEvent(widget->window()->windowHandle(), &event);
    };
    wheel_over(table->viewport());
    QCOMPARE(bar->value(), start + units * unit);

    // Over the canvas itself.
    wheel_over(p.canvas->viewport());
    // Both wheel events add up, so the distance from the start is now twice that of one event.
    QCOMPARE(bar->value(), start + 2 * units * unit);
}

void ReportsPageTest::page_images_are_bounded() {
    REQUIRE_RENDERER();
    Harness h;
    // A sliver of a page: 10 points wide, 14400 high.
    h.write_file("sliver.pdf", simple_pdf({QSizeF(10, 14400), kA4}));
    ReportsPage& p = h.shown_page();
    h.select("sliver.pdf");
    // With t = 600 the sliver is laid out 600 / 10 * 14400 = 864,000 pixels high, far too much to
    // hold as one image. Layout size and image size therefore have to be kept apart.
    const int t = p.canvas->viewport()->width() - 80;
    const QRect first = rect_of(h.items("page")[0]);
    // The geometry keeps the page's shape ...
    QCOMPARE(first.width(), t);
    QCOMPARE(first.height(), qRound(t / 10.0 * 14400));
    QCOMPARE(rect_of(h.items("page")[1]).top(), 20 + first.height() + 30);
    // ... drawn from an image within the bounds.
    const QImage& image = p.report_images[0];
    QVERIFY(!image.isNull());
    // Widened to 64 bits before the multiplication, so the check itself cannot overflow.
    QVERIFY(std::int64_t(image.width()) * image.height() <= kMaxPageImagePixels);
    QVERIFY(image.height() <= kMaxPageImageSide);
    // Shrinking such a tall page to the height limit could round its width to zero, which would
    // leave no image at all.
    QVERIFY(image.width() >= 1);
}

void ReportsPageTest::long_document_renders_visible_pages_first() {
    REQUIRE_RENDERER();
    Harness h;
    h.write_file("long.pdf", simple_pdf(std::vector<QSizeF>(300, kA4)));
    ReportsPage& p = h.shown_page({1800, 800});
    p.paned->setSizes({300, 1500});  // pages of about 11 MB each
    QApplication::processEvents();
    h.select("long.pdf");
    // There is one entry per page from the start; a page not drawn yet, or given up again, has a
    // null image in its place.
    QCOMPARE(p.report_images.size(), 300);
    QVERIFY(!p.report_images[0].isNull());
    QVERIFY(p.report_images[299].isNull());

    // The others follow while the window is idle, nearest first, until the budget is full.
    const auto page_bytes = std::size_t(p.report_images[0].sizeInBytes());
    // The budget counts as full when one more page of this size would not fit. The strict upper
    // limit is checked on the next line.
    QTRY_VERIFY_WITH_TIMEOUT(p.image_bytes() + page_bytes > kPageImageBudget, 60000);
    QVERIFY(p.image_bytes() <= kPageImageBudget);
    QVERIFY(p.report_images[299].isNull());

    // Scrolled to the end, the last pages are drawn and far ones given up.
    p.canvas->verticalScrollBar()->setValue(p.canvas->verticalScrollBar()->maximum());
    // The budget is already used up at this point, so the last page can only appear if images far
    // from the view are dropped for it.
    QTRY_VERIFY(!p.report_images[299].isNull());
    QVERIFY(p.image_bytes() <= kPageImageBudget);
    QVERIFY(p.report_images[0].isNull());
    // Dropping images must not change the length of the document, or the scroll bar would jump.
    QCOMPARE(p.scene->sceneRect().height(), double(p.preview_layout().scroll_region.height()));
}

void ReportsPageTest::images_follow_device_pixel_ratio() {
    REQUIRE_RENDERER();
    Harness h;
    const QString name = h.write_report("SD_CARD01");
    ReportsPage& p = h.shown_page();
    h.select(name);
    const double dpr = p.canvas->devicePixelRatioF();
    // When a run sets a scale factor, this proves that it took effect; otherwise the checks below
    // would pass at a ratio of 1 without testing anything.
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        QCOMPARE(dpr, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    }
    const QRect page = rect_of(h.items("page").front());
    const QImage& image = p.report_images[0];
    // The page rectangle is in logical pixels and the image in device pixels. A width of 521 at a
    // ratio of 1.5 is 781.5, so both 781 and 782 are accepted.
    QVERIFY(qAbs(image.width() - page.width() * dpr) <= 1);
    QVERIFY(qAbs(image.height() - page.height() * dpr) <= 1);
    QVERIFY(qAbs(image.devicePixelRatio() - dpr) < 0.01);
}

void ReportsPageTest::main_window_tab() {
    Harness h;
    const QString first = h.write_report("SD_CARD01");
    h.settings->set("auto_update_check", false);
    h.settings->set("target_drives", vostrel::engine::Json{{"SD_CARD01", {"/photos"}}});
    // Declared before the host, whose runner writes into it, so that it is destroyed after the
    // host.
    std::vector<std::vector<std::string>> runs;
    vostrel::platform::ScopedHost host(
        {.os_type = "Linux", .process_runner = [&](const vostrel::platform::ProcessRequest& r) {
             // Records the command and reports exit code 0 without starting anything. The final
             // comparison covers the whole test, so any other program started along the way would
             // also make it fail.
             runs.push_back(r.argv);
             return vostrel::platform::ProcessResult{0, {}, {}};
         }});
    QMainWindow root;
    GuiHooks hooks;
    // Replaces the chime with a function that does nothing, as the completed cards below would
    // otherwise ask for it.
    hooks.play_chime = [] {};
    VostrelGUI gui(&root, *h.settings, hooks);
    QVERIFY(gui.reports_page() != nullptr);
    QCOMPARE(gui.reports_page()->parentWidget(), gui.tab_reports());
    QCOMPARE(gui.reports_page()->tree_reports->topLevelItemCount(), 1);

    // Every completed card refreshes the list, with auto_scan_atlas off as well as on.
    h.set_age(first, 1);
    h.write_report("SD_CARD01");
    gui._apply_drive_status("SD_CARD01", "Completed", 12, QStringLiteral("PASSED"));
    QCOMPARE(gui.reports_page()->tree_reports->topLevelItemCount(), 2);
    h.write_report("SD_CARD01");
    h.settings->set("auto_scan_atlas", true);
    gui._apply_drive_status("SD_CARD01", "Completed", 12, QStringLiteral("PASSED"));
    QCOMPARE(gui.reports_page()->tree_reports->topLevelItemCount(), 3);

    // The Settings tab's report-folder link opens the resolved folder.
    QLabel* link = gui.settings_page()->lbl_report_dir();
    QVERIFY(link != nullptr);
    // Only a press is sent, no release: the link has to open the folder on the press already.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(link, &press);
    const std::vector<std::vector<std::string>> expected{{"xdg-open", h.reports.toStdString()}};
    QCOMPARE(runs, expected);
}

// A backup folder with a hash list history of two files, checked from the page.
void ReportsPageTest::verify_backup_reports_the_outcome() {
    namespace mhl = vostrel::engine::mhl;
    Harness h;
    ReportsPage& p = h.page();
    const fs::path backup = fs::path(h.dir.path().toStdString()) / "backup";
    mhl::Generation g = mhl::new_generation(mhl::Process::Transfer);
    for (const std::string name : {"2024/a.jpg", "2024/b.jpg"}) {
        vostrel::test_support::write_file(backup / name, "bytes of " + name);
        // The recorded size is that of the text written above: "bytes of " has 9 characters, so
        // "2024/a.jpg" with its 10 gives 19. The hash is taken from the same text, so the three
        // must change together.
        g.files.push_back({name,
                           9 + name.size(),
                           g.creation_date,
                           {{mhl::HashFormat::Xxh128, mhl::xxh128_hex("bytes of " + name),
                             mhl::Action::Original, g.creation_date}}});
    }
    mhl::add_generation(backup, g);

    // chosen_folder is still empty, which is how the chooser reports a cancel. No check may start
    // and no box may appear.
    p.verify_backup();  // the chooser cancelled
    QCOMPARE(h.boxes, QStringList());

    h.chosen_folder = QString::fromStdString(backup.string());
    QTest::mouseClick(p.btn_verify, Qt::LeftButton);
    // The check runs in the background and its result needs the event loop, which has not run
    // since the click. The button must be off during that time, so that a second check cannot
    // start from it.
    QVERIFY(!p.btn_verify->isEnabled());
    QTRY_COMPARE(h.boxes, QStringList({"Verify Backup: All 2 files verified"}));
    QVERIFY(p.btn_verify->isEnabled());
    QCOMPARE(p.lbl_verify->text(), "All 2 files verified");

    // Changes only the last letter, so the length stays the same and only the hash can reveal the
    // change. c.jpg below is not in the history and has to be listed as new.
    vostrel::test_support::write_file(backup / "2024/b.jpg", "bytes of 2024/b.jpG");
    vostrel::test_support::write_file(backup / "c.jpg", "new");
    h.boxes.clear();
    p.verify_backup();
    QTRY_COMPARE(h.boxes, QStringList({"Verify Backup: 1 files verified, 0 missing, 1 modified, "
                                       "1 new\nmodified: 2024/b.jpg\nnew: c.jpg"}));
    // The label keeps the summary line only; the names of the files appear in the box.
    QCOMPARE(p.lbl_verify->text(), "1 files verified, 0 missing, 1 modified, 1 new");
}

// Hostile report files: the window thread never stalls, and the page says what it could not do.
void ReportsPageTest::hostile_reports_never_stall_the_window_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("shows");  // "error: <part>", "too long", "pages" or "" (no end)
    QTest::newRow("30 million operators") << "operators"
                                          << "too long";
    QTest::newRow("a path of 100,000 segments") << "path"
                                                << "";
    QTest::newRow("100,000,000 pages declared") << "count 100000000"
                                                << "pages";
    // The largest value of a 32-bit int, where adding even one to the declared count would
    // overflow.
    QTest::newRow("2,147,483,647 pages declared") << "count 2147483647"
                                                  << "pages";
    QTest::newRow("5 GB sparse file") << "sparse"
                                      << "error: larger than 256 MiB";
#ifdef Q_OS_LINUX
    // Opening a FIFO for reading normally waits until a writer comes, so the file type has to be
    // found out without such an open.
    QTest::newRow("swapped for a FIFO") << "fifo"
                                        << "error: not a regular file";
    QTest::newRow("link to /proc/self/pagemap") << "pagemap"
                                                << "error: not a regular file";
#endif
}

void ReportsPageTest::hostile_reports_never_stall_the_window() {
    QFETCH(QString, kind);
    QFETCH(QString, shows);
    REQUIRE_RENDERER();
    Harness h;
    const QString name = QStringLiteral("hostile.pdf");
    if (kind == "operators") {
        h.write_file(name, pdf_with_content(many_operators(30000000)));
    } else if (kind == "path") {
        h.write_file(name, pdf_with_content(long_path(100000)));
    } else if (kind.startsWith("count ")) {
        // Cuts off "count " and keeps the digits.
        h.write_file(name, declared_pages(kind.mid(6).toLatin1()));
    } else {
        // The special files are put in place after the page has listed this ordinary one, so the
        // page meets a file that has changed since it was listed.
        h.write_file(name, "%PDF-1.4\n");  // listed first, replaced below
    }
    ReportsPage& p = h.shown_page();
    const std::string path = h.path(name).toStdString();
    if (kind == "sparse") {
        // 5 GiB in length, but the added part is a hole, so hardly any disk space is used.
        fs::resize_file(path, std::uintmax_t{5} << 30);
    }
#ifdef Q_OS_LINUX
    if (kind == "fifo") {
        // mkfifo and create_symlink both fail on a path that exists, so the listed file has to go
        // first.
        fs::remove(path);
        QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "pagemap") {
        fs::remove(path);
        fs::create_symlink("/proc/self/pagemap", path);
    }
#endif
    // Started only now, so that building the large files and showing the window do not count as
    // stalls.
    vostrel::testing::EventLoopWatchdog watchdog;
    auto* tree = p.tree_reports;
    // Does not use h.select(), because that waits until the preview is done and one of the rows
    // has no set end.
    tree->setCurrentItem(tree->topLevelItem(0));
    if (shows.startsWith("error: ")) {
        QTRY_VERIFY_WITH_TIMEOUT(!h.error_text().isEmpty(), 30000);
        QVERIFY2(h.error_text().contains(shows.mid(7)), qPrintable(h.error_text()));
    } else if (shows == "too long") {
        // Ends on any outcome, including a wrong one: an error or a drawn page then fails at the
        // checks below at once, not after the full 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!h.items("too long").isEmpty() || !h.error_text().isEmpty() ||
                                     (!p.report_images.isEmpty() && !p.report_images[0].isNull()),
                                 30000);
        QVERIFY2(h.error_text().isEmpty(), qPrintable(h.error_text()));
        QVERIFY(!h.items("too long").isEmpty());
        QCOMPARE(static_cast<QGraphicsSimpleTextItem*>(h.items("too long").front())->text(),
                 QStringLiteral("This page takes too long to draw"));
    } else if (shows == "pages") {
        // At most what the file can hold; the missing pages end the preview with an error.
        QTRY_VERIFY_WITH_TIMEOUT(!p.preview_busy(), 30000);
        const qint64 size = QFileInfo(h.path(name)).size();
        // The bound comes from the file's size, not from the declared count: a page needs at least
        // kMinPageBytes, so a file of this size cannot hold more pages than that.
        QVERIFY(h.items("page").size() <= size / kMinPageBytes);
    } else {
        // No particular result is asked for in this case. The three seconds only give the watchdog
        // time to notice a stall while the path is being drawn.
        QTest::qWait(3000);
    }
    // Another report is taken at once, whatever the worker is still doing.
    h.write_file("calm.pdf", simple_pdf({kA4}));
    // The new file is not listed until the folder is read again.
    p.refresh_reports();
    h.select("calm.pdf");
    QCOMPARE(h.items("page").size(), 1);
    QVERIFY(!p.report_images[0].isNull());
    // Read at the very end, so the change to the next report is covered as well as the first
    // preview.
    const qint64 stall = watchdog.longest_gap_ms();
    qInfo("longest window-thread stall: %lld ms", stall);
    QVERIFY2(stall <= vostrel::testing::EventLoopWatchdog::kMaxStallMs,
             qPrintable(QString::number(stall)));
}

// 400 pages of 1 x 14400 points: the layout's arithmetic does not overflow.
void ReportsPageTest::layout_of_very_tall_documents() {
    // A page of 1 x 14400 points at a width of 1200 - 80 = 1120 is 16,128,000 pixels high. 400 of
    // them come to 6,451,200,000, about three times what an int can hold, so the layout has to
    // stop early and return fewer pages.
    const std::vector<QSize> sizes(400, QSize(1120, 16128000));
    const PreviewLayout layout = layout_preview(1200, sizes);
    QVERIFY(!layout.pages.empty());
    QVERIFY(layout.pages.size() < sizes.size());
    int bottom = 0;
    for (const QRect& page : layout.pages) {
        // Each top must lie below the previous page's end. A sum that had wrapped round would turn
        // negative and fail here.
        QVERIFY(page.top() > bottom);
        QCOMPARE(page.height(), 16128000);
        bottom = page.top() + page.height();
    }
    // The region reaches beyond the last page kept, because the gap and the bottom margin follow
    // it, and still has to stay within the limit.
    QVERIFY(layout.scroll_region.height() > bottom);
    QVERIFY(layout.scroll_region.height() <= kMaxPreviewHeight);
}

// Supplies main() with an application object, which the widgets need. The .moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ReportsPageTest)
#include "reports_page_test.moc"
