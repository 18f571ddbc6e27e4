// The Reports page: the transfer reports in the report folder, newest first, and the selected
// one previewed page by page on a dark canvas.
#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/reports/backup_check.h"
#include "app/reports/pdf_preview.h"
#include "app/reports/preview_canvas.h"
#include "app/reports/preview_worker.h"
#include "app/shell/dialog_hooks.h"
#include "app/shell/window_relay.h"

class QGraphicsScene;
class QLabel;
class QLayout;
class QPushButton;
class QSplitter;
class QTimer;
class QTreeWidget;

namespace vostrel::engine {
class SettingsManager;
}

namespace vostrel::app {

// Date and device columns of a report file name: every ".pdf" removed, the rest split at
// "_report_"; with two pieces the device is the second and the date the first less every
// "_transfer" (or "-" without one), and the device's %XX escapes decoded; otherwise "-" and
// "Unknown".
struct ReportName {
    QString date;
    QString device;
};
ReportName parse_report_name(const QString& filename);

// A row of the report list: the name's date, the card's label without the "_N" that made
// the name unique, and the result word from the engine's file beside the report ("-" when
// there is none).
struct ReportRow {
    QString date;
    QString device;
    QString result;
};
ReportRow report_row(const std::filesystem::path& folder, const QString& filename);

// Whether a directory entry is listed: ends in ".pdf", ignoring letter case on Windows only.
bool is_report_file_name(const QString& filename, const std::string& os_type);

struct ReportsPageHost {
    engine::SettingsManager* settings = nullptr;
    QWidget* window = nullptr;  // parent of the message boxes
    // Opens a file or folder with the system's handler, answering why it could not (nullopt
    // when it could); default the platform's.
    std::function<std::optional<std::string>(const std::string& path)> open_file_or_folder;
    // The message box; default DialogHooks::standard().message.
    decltype(DialogHooks::message) message;
    // The folder chooser of Verify Backup; default DialogHooks::standard().choose_folder.
    decltype(DialogHooks::choose_folder) choose_folder;
    std::shared_ptr<PdfRenderer> renderer;  // default make_pdf_renderer()
};

class ReportsPage : public QWidget {
    Q_OBJECT
  public:
    ReportsPage(ReportsPageHost host, QWidget* parent);
    ~ReportsPage() override;

    void refresh_reports();
    void on_report_selected();
    void render_pdf_preview();
    void on_viewer_resize();
    void open_selected_report();
    void open_report_dir();
    // Asks for a backup folder and checks it against its media hash list history in the
    // background; the outcome shows in a box.
    void verify_backup();

    // Widgets.
    QSplitter* paned = nullptr;
    QPushButton* btn_refresh = nullptr;
    QPushButton* btn_open = nullptr;
    QPushButton* btn_folder = nullptr;
    QPushButton* btn_verify = nullptr;
    QLabel* lbl_verify = nullptr;  // the check's progress, then its outcome
    QTreeWidget* tree_reports = nullptr;
    PreviewCanvas* canvas = nullptr;
    QGraphicsScene* scene = nullptr;

    // The report being previewed (full path); set by a selection of an existing file only.
    QString current_report_path;
    // One entry per page of the preview: its image, or a null image while not drawn.
    QList<QImage> report_images;
    // The pending re-render after a size change.
    QTimer* _resize_job = nullptr;

    // For tests: the geometry of the last successful render and the number of renders.
    const PreviewLayout& preview_layout() const { return layout_; }
    // Whether the document is being measured or a page drawn.
    bool preview_busy() const;
    int render_count() const { return render_count_; }
    std::size_t image_bytes() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Opens a file or folder with the system; an error box tells why it could not.
    void open_or_say_why(const std::filesystem::path& path);
    class PageImageItem;

    // The constructor's steps, in order.
    void fill_host_defaults();
    QWidget* build_list_pane();
    QLayout* build_buttons(QWidget* pane);
    QWidget* build_preview_pane();
    void build_timers();
    void connect_signals();

    QString report_folder() const;
    QString selected_file_name() const;
    void show_preview_error(const std::string& error);
    void show_pages(PreviewPages pages);
    void place_image(unsigned generation, PreviewImage answer);
    void show_too_long(int index);
    void clear_preview();
    // Draws the missing images of the pages in and around the view; then, a page per
    // pass, the others nearest the view while the budget lasts.
    void render_visible_pages();
    void schedule_page_renders();
    void request_page_image(int index);
    void trim_images(const QRectF& keep);
    QRectF visible_region(double margin_screens) const;

    void backup_checked(const QString& folder, const engine::mhl::VerifyResult& r);

    ReportsPageHost host_;
    BackupCheck* backup_check_ = nullptr;
    WindowRelay relay_{this};
    std::unique_ptr<PreviewWorker> worker_;  // of the document at worker_path_
    QString worker_path_;
    unsigned generation_ = 0;  // answers of an earlier one are dropped
    bool measuring_ = false;
    bool has_document_ = false;  // pages laid out, images to draw
    std::vector<QSizeF> points_;
    std::vector<char> pending_;   // a page image asked for
    std::vector<char> too_long_;  // a page past its time budget
    std::vector<PageImageItem*> page_items_;
    PreviewLayout layout_;
    double render_dpr_ = 1.0;
    QTimer* render_job_ = nullptr;
    int render_count_ = 0;
};

}  // namespace vostrel::app
