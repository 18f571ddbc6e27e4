// The Reports page: the report list and its preview.
#include "app/reports/reports_page.h"

#include <QApplication>
#include <QFile>
#include <QGraphicsItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleOptionGraphicsItem>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "app/theme/theme.h"
#include "app/widgets/flow_layout.h"
#include "engine/report_text.h"
#include "engine/settings_manager.h"
#include "engine/transfer_report.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace fs = std::filesystem;

namespace {

const QColor kShadow(0x1a, 0x1a, 0x1a);
const QColor kPageOutline(0xcc, 0xcc, 0xcc);
constexpr int kShadowOffset = 4;  // down and right
// How long the canvas size must hold still before the pages are measured again.
constexpr int kResizeDelayMs = 200;

// The order must match the header labels and the strings each row is built from in
// refresh_reports.
enum Column { kDate = 0, kDevice = 1, kResult = 2, kFilename = 3 };

// Goes through UTF-8 in both directions, since the narrow encoding of a path differs between
// platforms.
QString utf8(const fs::path& path) {
    return QString::fromStdString(platform::path_to_utf8(path));
}

// The list and the preview side by side: the list at its requested width (or the width the
// user dragged it to), never more than half, and the preview takes the rest, so a wider or
// maximised window gives its room to the preview.
class PreviewSplitter : public QSplitter {
  public:
    explicit PreviewSplitter(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
        connect(this, &QSplitter::splitterMoved, this, [this] {
            // The dragged width is taken first, clamped to half, and then read back. Without the
            // second read a drag to 700 of 1000 would show 500 but still remember 700, and the
            // list would jump wider when the window grows.
            wanted_list_ = sizes()[0];
            keep_preview_half();
            wanted_list_ = sizes()[0];
        });
    }

    // Only the first request counts; once a width is known, from here or from a drag, later calls
    // change nothing.
    void set_requested_list_width(int width) {
        if (wanted_list_ <= 0) {
            wanted_list_ = width;
        }
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QSplitter::resizeEvent(event);
        keep_preview_half();
    }

  private:
    // Sets the list to the wanted width or half the total, whichever is less. With 500 wanted, a
    // total of 800 gives 400 and a total of 1200 gives 500 again, because the wish itself is not
    // lowered by a small window. It does nothing until both panes are added and a width is known.
    void keep_preview_half() {
        const QList<int> now = sizes();
        if (now.size() != 2 || wanted_list_ <= 0) {
            return;
        }
        const int total = now[0] + now[1];
        const int left = std::clamp(wanted_list_, 0, total / 2);
        if (left != now[0]) {
            setSizes({left, total - left});
        }
    }

    int wanted_list_ = 0;
};

}  // namespace

// ---- report names ----

ReportName parse_report_name(const QString& filename) {
    QString base = filename;
    base.replace(QStringLiteral(".pdf"), QString());
    const QStringList parts = base.split(QStringLiteral("_report_"));
    if (parts.size() != 2) {
        return {QStringLiteral("-"), QStringLiteral("Unknown")};
    }
    QString date = QStringLiteral("-");
    if (parts[0].contains(QStringLiteral("_transfer"))) {
        date = parts[0];
        date.replace(QStringLiteral("_transfer"), QString());
    }
    // The label's escapes (characters a file name cannot hold) are undone for the column.
    return {date, QString::fromStdString(
                      engine::report::unescape_file_name_label(parts[1].toStdString()))};
}

// Builds a row from the file name first, then lets the engine's side file override it. A missing
// side file leaves the result at "-", and one with a single line gives the result while the device
// still comes from the name.
ReportRow report_row(const fs::path& folder, const QString& filename) {
    const ReportName parsed = parse_report_name(filename);
    ReportRow row{parsed.date, parsed.device, QStringLiteral("-")};
    // The result and label the engine wrote beside the report; the PDF is not opened.
    const fs::path report = folder / platform::path_from_utf8(filename.toStdString());
    QFile side(utf8(engine::report_result_path(report)));
    if (side.open(QIODevice::ReadOnly)) {
        // At most 4096 bytes are read, however large the side file is. Empty lines are skipped, so
        // the first line with text is the result and the second is the device.
        const QStringList lines =
            QString::fromUtf8(side.read(4096)).split(u'\n', Qt::SkipEmptyParts);
        if (!lines.isEmpty()) {
            row.result = lines[0].trimmed();
        }
        if (lines.size() > 1) {
            row.device = lines[1];
            return row;
        }
    }
    // A name made unique by "_N" names the card without it when the plain name is there too.
    static const QRegularExpression counter(QStringLiteral("_(\\d+)$"));
    // For "CardA_2" the plain name is "CardA", and the suffix goes only if the report of the same
    // date for "CardA" exists in the folder. A card really called "CardA_2" therefore keeps its
    // name when it stands alone.
    const QRegularExpressionMatch m = counter.match(parsed.device);
    if (m.hasMatch() && parsed.date != QLatin1String("-")) {
        const QString plain = parsed.device.left(m.capturedStart());
        const QString sibling =
            parsed.date + QStringLiteral("_transfer_report_") + plain + QStringLiteral(".pdf");
        std::error_code ec;
        if (fs::exists(folder / platform::path_from_utf8(sibling.toStdString()), ec)) {
            row.device = plain;
        }
    }
    return row;
}

// On Windows "A.PDF" counts as a report too; elsewhere the ending must be in lower case.
bool is_report_file_name(const QString& filename, const std::string& os_type) {
    const Qt::CaseSensitivity cs = platform::os_from_name(os_type) == platform::Os::windows
                                       ? Qt::CaseInsensitive
                                       : Qt::CaseSensitive;
    return filename.endsWith(QStringLiteral(".pdf"), cs);
}

// ---- one page image on the canvas ----

class ReportsPage::PageImageItem : public QGraphicsItem {
  public:
    PageImageItem(ReportsPage* page, int index, const QRect& rect)
        : page_(page), index_(index), size_(rect.size()) {
        setPos(rect.topLeft());
        // Without this flag exposedRect is the whole item, and each small scroll would redraw a
        // full page.
        setFlag(QGraphicsItem::ItemUsesExtendedStyleOption);
    }

    QRectF boundingRect() const override { return {QPointF(0, 0), QSizeF(size_)}; }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) override {
        const QImage& image = page_->report_images.at(index_);
        if (image.isNull()) {
            // Only starts a timer, so neither the scene nor the image list changes in the middle
            // of a paint. This is also how an image dropped for the budget is asked for again when
            // its page comes back into view.
            page_->schedule_page_renders();  // the white page shows meanwhile
            return;
        }
        const QRectF target = option->exposedRect & boundingRect();
        if (target.isEmpty()) {
            return;
        }
        // Image pixels per logical pixel, for each axis on its own. An image 1640 wide on a page
        // 820 wide gives 2, so the exposed strip from x 100 to 200 is taken from 200 to 400. A
        // coarser image gives less than 1 and is stretched to the same page box.
        const double sx = image.width() / static_cast<double>(size_.width());
        const double sy = image.height() / static_cast<double>(size_.height());
        const QRectF source(target.x() * sx, target.y() * sy, target.width() * sx,
                            target.height() * sy);
        painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter->drawImage(target, image, source);
    }

  private:
    ReportsPage* page_;
    int index_;
    QSize size_;
};

// ---- the page ----

ReportsPage::ReportsPage(ReportsPageHost host, QWidget* parent)
    : QWidget(parent), host_(std::move(host)) {
    // Comes first, as the hooks filled in here are called without a check later on. The timers and
    // connections follow the panes because they use the widgets built there, and the list is
    // filled last.
    fill_host_defaults();
    setObjectName(QStringLiteral("reports_page"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(5, 5, 5, 5);
    paned = new PreviewSplitter(this);
    paned->setObjectName(QStringLiteral("reports_paned"));
    paned->setChildrenCollapsible(false);
    outer->addWidget(paned);

    QWidget* left = build_list_pane();
    QWidget* frame = build_preview_pane();
    // Either pane may be dragged narrow.
    left->setMinimumWidth(120);
    frame->setMinimumWidth(120);
    paned->addWidget(left);
    paned->addWidget(frame);
    paned->setStretchFactor(0, 0);
    paned->setStretchFactor(1, 1);
    // Requested width of the list: its three columns.
    const int scrollbar = tree_reports->verticalScrollBar()->sizeHint().width();
    static_cast<PreviewSplitter*>(paned)->set_requested_list_width(
        std::max(left->sizeHint().width(), 100 + 120 + 250 + scrollbar + 12));

    build_timers();
    connect_signals();
    // The wheel scrolls the preview from anywhere in the application.
    qApp->installEventFilter(this);
    refresh_reports();
}

// Fills in only the hooks the caller left empty, so a caller can replace any of them. The settings
// get no default: they are used unchecked as soon as the list is filled, so the caller has to
// supply them.
void ReportsPage::fill_host_defaults() {
    if (!host_.open_file_or_folder) {
        host_.open_file_or_folder = [](const std::string& path) {
            return platform::open_file_or_folder(path);
        };
    }
    if (!host_.message) {
        host_.message = DialogHooks::standard().message;
    }
    if (!host_.choose_folder) {
        host_.choose_folder = DialogHooks::standard().choose_folder;
    }
    if (!host_.renderer) {
        host_.renderer = make_pdf_renderer();
    }
}

// The buttons above the list, which wrap onto a second line when the pane is dragged narrow.
QLayout* ReportsPage::build_buttons(QWidget* pane) {
    // Made without a parent; the pane's layout takes it over when build_list_pane adds it. The
    // buttons get the pane as their parent right away.
    auto* buttons = new FlowLayout;
    buttons->setContentsMargins(5, 5, 5, 5);
    buttons->setSpacing(10);
    btn_refresh = new QPushButton(QStringLiteral("Refresh List"), pane);
    btn_refresh->setObjectName(QStringLiteral("btn_refresh_reports"));
    set_button_style(btn_refresh, kActionButton);
    btn_open = new QPushButton(QStringLiteral("Open in System Viewer"), pane);
    btn_open->setObjectName(QStringLiteral("btn_open_report"));
    btn_folder = new QPushButton(QStringLiteral("Open Reports Folder"), pane);
    btn_folder->setObjectName(QStringLiteral("btn_open_report_dir"));
    buttons->addWidget(btn_refresh);
    buttons->addWidget(btn_open);
    btn_verify = new QPushButton(QStringLiteral("Verify Backup..."), pane);
    btn_verify->setObjectName(QStringLiteral("btn_verify_backup"));
    buttons->addWidget(btn_folder);
    buttons->addWidget(btn_verify);
    return buttons;
}

QWidget* ReportsPage::build_list_pane() {
    auto* left = new QWidget(paned);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);
    left_layout->addLayout(build_buttons(left));
    lbl_verify = new QLabel(left);
    lbl_verify->setObjectName(QStringLiteral("lbl_verify_backup"));
    lbl_verify->setContentsMargins(10, 0, 10, 0);
    lbl_verify->setWordWrap(true);
    // Takes no room until the first backup check shows it.
    lbl_verify->hide();
    left_layout->addWidget(lbl_verify);
    backup_check_ = new BackupCheck(this);

    tree_reports = new QTreeWidget(left);
    tree_reports->setObjectName(QStringLiteral("tree_reports"));
    tree_reports->setColumnCount(4);
    tree_reports->setHeaderLabels({QStringLiteral("Date"), QStringLiteral("Device"),
                                   QStringLiteral("Result"), QStringLiteral("Filename")});
    tree_reports->setRootIsDecorated(false);
    tree_reports->setItemsExpandable(false);
    tree_reports->setUniformRowHeights(true);
    // Several rows may be selected, but the preview and the open button use only the topmost one;
    // see selected_file_name.
    tree_reports->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_reports->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree_reports->header()->setDefaultAlignment(Qt::AlignCenter);
    tree_reports->header()->setSectionsMovable(false);
    tree_reports->setColumnWidth(kDate, 100);
    tree_reports->setColumnWidth(kDevice, 120);
    tree_reports->setColumnWidth(kResult, 80);
    tree_reports->setColumnWidth(kFilename, 250);
    auto* tree_holder = new QHBoxLayout;
    tree_holder->setContentsMargins(5, 5, 5, 5);
    tree_holder->addWidget(tree_reports);
    // The stretch gives the list the spare height, so the buttons and the label keep to what they
    // need.
    left_layout->addLayout(tree_holder, 1);
    return left;
}

QWidget* ReportsPage::build_preview_pane() {
    auto* frame = new QGroupBox(QStringLiteral("Report Preview"), paned);
    frame->setObjectName(QStringLiteral("report_preview_frame"));
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(5, 5, 5, 5);
    canvas = new PreviewCanvas(frame);
    scene = new QGraphicsScene(this);
    // The whole scene is thrown away and filled again for each layout and holds few items, so a
    // search tree would cost more upkeep than it saves.
    scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    canvas->setScene(scene);
    frame_layout->addWidget(canvas);
    return frame;
}

// Both timers are single shots that fold many events into one call. The resize timer waits for a
// pause, so dragging the window edge measures the pages once at the end. The render timer has no
// delay and fires when control returns to the event loop, so a burst of paints and scroll steps
// leads to one pass over the pages.
void ReportsPage::build_timers() {
    _resize_job = new QTimer(this);
    _resize_job->setSingleShot(true);
    _resize_job->setInterval(kResizeDelayMs);
    connect(_resize_job, &QTimer::timeout, this, [this] { render_pdf_preview(); });
    render_job_ = new QTimer(this);
    render_job_->setSingleShot(true);
    render_job_->setInterval(0);
    connect(render_job_, &QTimer::timeout, this, [this] { render_visible_pages(); });
}

void ReportsPage::connect_signals() {
    connect(btn_refresh, &QPushButton::clicked, this, [this] { refresh_reports(); });
    connect(btn_open, &QPushButton::clicked, this, [this] { open_selected_report(); });
    connect(btn_folder, &QPushButton::clicked, this, [this] { open_report_dir(); });
    connect(btn_verify, &QPushButton::clicked, this, [this] { verify_backup(); });
    connect(tree_reports, &QTreeWidget::itemSelectionChanged, this,
            [this] { on_report_selected(); });
    connect(tree_reports, &QTreeWidget::itemDoubleClicked, this,
            [this] { open_selected_report(); });
    connect(canvas, &PreviewCanvas::resized, this, [this] { on_viewer_resize(); });
    connect(canvas->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { schedule_page_renders(); });
}

ReportsPage::~ReportsPage() {
    // Done before the members are destroyed, so that no event enters the filter while the page is
    // coming apart.
    qApp->removeEventFilter(this);
}

QString ReportsPage::report_folder() const {
    return utf8(engine::resolve_report_directory(*host_.settings));
}

// Lists the folder afresh: it collects the report files, sorts them newest first and builds a row
// for each. The selection goes with the old rows, but the preview stays. A folder that does not
// exist gives an empty list without an error.
void ReportsPage::refresh_reports() {
    tree_reports->clear();
    const fs::path folder = engine::resolve_report_directory(*host_.settings);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return;
    }
    const std::string os = platform::get_os_type();
    struct Entry {
        fs::file_time_type mtime;
        QString name;
    };
    std::vector<Entry> entries;
    fs::directory_iterator it(folder, ec);
    // A failed step sets ec and ends the loop; the entries read up to then are still shown, and
    // the failure is logged below.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const QString name = utf8(it->path().filename());
        if (!is_report_file_name(name, os)) {
            continue;
        }
        // Separate from ec, so that one unreadable file is passed over instead of ending the
        // listing.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) {
            continue;
        }
        const auto mtime = it->last_write_time(entry_ec);
        if (entry_ec) {
            continue;  // gone since it was listed
        }
        entries.push_back({mtime, name});
    }
    if (ec) {
        log::error("Failed to list reports: " + log::escape(ec.message()));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Equal times fall back to the name, which keeps the order the same from one refresh to
        // the next.
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.name < b.name;
    });
    QList<QTreeWidgetItem*> rows;
    for (const Entry& entry : entries) {
        const ReportRow r = report_row(folder, entry.name);
        auto* row = new QTreeWidgetItem(QStringList{r.date, r.device, r.result, entry.name});
        row->setTextAlignment(kDate, Qt::AlignCenter);
        row->setTextAlignment(kResult, Qt::AlignCenter);
        rows.append(row);
    }
    // Added in one go, which spares the view an update for each row. The tree owns the rows from
    // here on.
    tree_reports->addTopLevelItems(rows);
}

// Returns the topmost selected row's file name, or an empty string when nothing is selected, which
// callers take as nothing to do.
QString ReportsPage::selected_file_name() const {
    for (int i = 0; i < tree_reports->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree_reports->topLevelItem(i);
        if (row->isSelected()) {
            return row->text(kFilename);
        }
    }
    return {};
}

void ReportsPage::on_report_selected() {
    const QString name = selected_file_name();
    // Clearing the list or the selection ends up here too, and it leaves the preview as it is.
    if (name.isEmpty()) {
        return;
    }
    const QString path = utf8(engine::resolve_report_directory(*host_.settings) /
                              platform::path_from_utf8(name.toStdString()));
    std::error_code ec;
    if (!fs::exists(platform::path_from_utf8(path.toStdString()), ec)) {
        return;  // the preview keeps what it shows
    }
    // Remembered beyond this call: a resize draws this report again, whatever is selected by then.
    current_report_path = path;
    render_pdf_preview();
}

// Empties the preview and cuts it off from work still under way. Raising the generation makes
// answers already on their way to the window count as stale, which cancelling the worker alone
// cannot do. The scene deletes its items, so the pointers in page_items_ are dropped right after
// it, and the images go only once the items that look them up are gone.
void ReportsPage::clear_preview() {
    render_job_->stop();
    if (worker_) {
        worker_->cancel_renders();
    }
    ++generation_;
    has_document_ = false;
    pending_.clear();
    too_long_.clear();
    scene->clear();
    page_items_.clear();
    report_images.clear();
}

// Starts a new round for the current report: cancel the old renders, measure the pages, then lay
// them out in show_pages. The old pages stay on the canvas until the new sizes arrive. Selecting a
// report and resizing the canvas both come through here.
void ReportsPage::render_pdf_preview() {
    if (current_report_path.isEmpty()) {
        return;
    }
    ++render_count_;
    if (!worker_ || worker_path_ != current_report_path) {
        // Another report gets a new worker. Destroying the old one does not wait for its thread,
        // so a slow page of the last report does not hold up this one. For the same report the
        // worker is kept, and with it the open document.
        worker_ = std::make_unique<PreviewWorker>(host_.renderer, relay_.poster());
        worker_path_ = current_report_path;
    } else {
        worker_->cancel_renders();
    }
    // The answer is used only if no later round has begun. After two quick resizes the first
    // answer finds a higher generation and is ignored, and measuring_ stays true for the second.
    const unsigned generation = ++generation_;
    measuring_ = true;
    // A canvas 900 wide leaves 820 for the page.
    const int target = preview_canvas_width(canvas->canvas_width()) - 2 * kPreviewPageMargin;
    worker_->measure(current_report_path, target, [this, generation](PreviewPages pages) {
        if (generation == generation_) {
            measuring_ = false;
            show_pages(std::move(pages));
        }
    });
}

// Replaces the preview with the measured pages: papers and shadows at once, images as they are
// drawn. The lists indexed by page are all rebuilt here together and must keep the same order.
void ReportsPage::show_pages(PreviewPages pages) {
    if (!pages.error.empty()) {
        show_preview_error(pages.error);
        return;
    }
    if (pages.pixels.empty()) {
        return;  // the preview keeps what it shows
    }
    // Comes after the checks above, so the earlier pages are not wiped before there is something
    // to put in their place.
    clear_preview();
    layout_ = layout_preview(canvas->canvas_width(), pages.pixels);
    // Read once for each layout, so every image of it is asked for at the same density.
    render_dpr_ = canvas->devicePixelRatioF();
    points_ = std::move(pages.points);
    // The layout may hold fewer pages than were measured, since it leaves out those too far down.
    // Its count sizes the lists, not that of the measured sizes.
    const int count = static_cast<int>(layout_.pages.size());
    has_document_ = true;
    report_images = QList<QImage>(count);
    pending_.assign(static_cast<std::size_t>(count), 0);
    too_long_.assign(static_cast<std::size_t>(count), 0);
    for (int i = 0; i < count; ++i) {
        const QRect& r = layout_.pages[static_cast<std::size_t>(i)];
        // Items of equal height in the scene stack in the order they are added, so the shadow, the
        // paper and the image must come in this order.
        auto* shadow =
            scene->addRect(QRectF(r.translated(kShadowOffset, kShadowOffset)), Qt::NoPen, kShadow);
        shadow->setData(0, QStringLiteral("shadow"));
        // A pen of width 0 is cosmetic and stays one pixel wide at any scale.
        auto* paper = scene->addRect(QRectF(r), QPen(kPageOutline, 0), Qt::white);
        paper->setData(0, QStringLiteral("page"));
        auto* image = new PageImageItem(this, i, r);
        image->setData(0, QStringLiteral("image"));
        // The scene owns the item; page_items_ only borrows the pointer.
        scene->addItem(image);
        page_items_.push_back(image);
    }
    scene->setSceneRect(QRectF(layout_.scroll_region));
    render_visible_pages();
}

// True while the sizes are awaited or at least one page image is asked for and not answered. A
// page that took too long is not pending and does not count.
bool ReportsPage::preview_busy() const {
    return measuring_ || std::find(pending_.begin(), pending_.end(), 1) != pending_.end();
}

// Replaces the whole preview with the message, whether the document failed to open or a single
// page failed to draw. The report's path is kept, so a later resize tries it again.
void ReportsPage::show_preview_error(const std::string& error) {
    log::error("Failed to render PDF preview: " + log::escape(error));
    clear_preview();
    // Dropping the worker and its path makes the next attempt start with a new worker and a fresh
    // open, even for the same report.
    worker_.reset();
    worker_path_.clear();
    auto* text = scene->addSimpleText(
        QStringLiteral("Error loading preview: ") + QString::fromStdString(error), theme_font(12));
    text->setBrush(QColor(Qt::red));
    text->setPos(20, 20);
    text->setData(0, QStringLiteral("error"));
    // The message is shown from the top of the canvas, whatever was scrolled before.
    const QRectF box = text->sceneBoundingRect();
    // At least as wide as the canvas, and wider for a long message so it can be scrolled: one
    // ending at x 1200 on a canvas of 900 makes the scene 1220 wide.
    scene->setSceneRect(
        0, 0, std::max<qreal>(preview_canvas_width(canvas->canvas_width()), box.right() + 20),
        box.bottom() + 20);
    canvas->verticalScrollBar()->setValue(0);
    canvas->horizontalScrollBar()->setValue(0);
}

void ReportsPage::on_viewer_resize() {
    if (current_report_path.isEmpty()) {
        return;
    }
    _resize_job->start();  // restarts a pending one
}

void ReportsPage::open_selected_report() {
    const QString name = selected_file_name();
    if (name.isEmpty()) {
        return;
    }
    const fs::path path = engine::resolve_report_directory(*host_.settings) /
                          platform::path_from_utf8(name.toStdString());
    std::error_code ec;
    // The list may be older than the folder, so the file is looked for again at the moment it is
    // opened.
    if (fs::exists(path, ec)) {
        open_or_say_why(path);
    } else {
        host_.message(host_.window, BoxKind::Error, QStringLiteral("Error"),
                      QStringLiteral("Could not find report file: ") + name);
    }
}

void ReportsPage::open_report_dir() {
    open_or_say_why(engine::resolve_report_directory(*host_.settings));
}

void ReportsPage::open_or_say_why(const fs::path& path) {
    const std::string text = platform::path_to_utf8(path);
    // The hook returns a reason only when it failed; an empty result means the viewer was started.
    if (const auto reason = host_.open_file_or_folder(text)) {
        // Both texts go in through one arg call, so a "%2" that happens to be part of the path is
        // not replaced by the reason.
        host_.message(host_.window, BoxKind::Error, QStringLiteral("Error"),
                      QStringLiteral("Could not open %1: %2")
                          .arg(QString::fromStdString(text), QString::fromStdString(*reason)));
    }
}

// ---- Verify Backup ----

void ReportsPage::verify_backup() {
    if (backup_check_->running()) {
        return;
    }
    const std::string root = host_.settings->get(engine::keys::destination_root);
    const QString folder =
        host_.choose_folder(host_.window, QStringLiteral("Choose a Backup Folder to Verify"),
                            QString::fromStdString(root));
    if (folder.isEmpty()) {
        return;
    }
    btn_verify->setEnabled(false);
    lbl_verify->setText(QStringLiteral("Verifying %1...").arg(folder));
    lbl_verify->show();
    log::info("Verifying backup " + log::escape(folder.toStdString()) + "...");
    BackupCheck::Sink sink;
    sink.progress = [this](const QString& text) { lbl_verify->setText(text); };
    sink.done = [this, folder](const engine::mhl::VerifyResult& r) { backup_checked(folder, r); };
    backup_check_->start(platform::path_from_utf8(folder.toStdString()), std::move(sink));
}

// Shows the result twice: the first line stays in the label and goes to the log, the full text is
// in the message box. A result that is not fully verified is shown as a warning.
void ReportsPage::backup_checked(const QString& folder, const engine::mhl::VerifyResult& r) {
    btn_verify->setEnabled(true);
    const QString text = backup_check_text(r);
    lbl_verify->setText(text.section(QLatin1Char('\n'), 0, 0));
    log::info("Verified backup " + log::escape(folder.toStdString()) + ": " +
              log::escape(text.section(QLatin1Char('\n'), 0, 0).toStdString()));
    host_.message(host_.window, r.all_verified() ? BoxKind::Information : BoxKind::Warning,
                  QStringLiteral("Verify Backup"), text);
}

// ---- drawing the page images ----

std::size_t ReportsPage::image_bytes() const {
    std::size_t total = 0;
    for (const QImage& image : report_images) {
        total += static_cast<std::size_t>(image.sizeInBytes());
    }
    return total;
}

// The visible part of the scene, made taller by the given number of view heights above and below.
// A view from y 1000 to 1600 with a margin of 1 gives 400 to 2200; the sides stay as they are.
QRectF ReportsPage::visible_region(double margin_screens) const {
    QRectF view = canvas->mapToScene(canvas->viewport()->rect()).boundingRect();
    const double margin = margin_screens * view.height();
    return view.adjusted(0, -margin, 0, margin);
}

void ReportsPage::schedule_page_renders() {
    // A timer already waiting is left alone, as a restart on every scroll step would only put the
    // pass off.
    if (has_document_ && !render_job_->isActive()) {
        render_job_->start();
    }
}

// Asks the worker for one page at the scale that fills its box on this screen. A page 612 points
// wide shown 820 wide on a screen of ratio 2 is drawn at about 2.68, which gives 1640 pixels
// across. The caller must have checked that the page is not pending already.
void ReportsPage::request_page_image(int index) {
    const auto i = static_cast<std::size_t>(index);
    const double scale = layout_.target_width / points_[i].width();
    // Device pixels for a sharp page on a dense screen, within the bounds of one image.
    double device_scale = scale * render_dpr_;
    const double w = std::ceil(points_[i].width() * device_scale);
    const double h = std::ceil(points_[i].height() * device_scale);
    double shrink = 1.0;
    if (w * h > double(kMaxPageImagePixels)) {
        // The limit is on the area, so each side shrinks by the square root. A page of 8192 by
        // 8192 has four times the allowed pixels and gets 0.5, which the factor below turns into
        // sides of about 4092.
        shrink = std::sqrt(double(kMaxPageImagePixels) / (w * h));
    }
    // A long thin page can pass the area limit and still be too long on one side: 65534 pixels
    // gives 0.5 here. The smallest of the three factors meets all the limits, and the 1.0 guards
    // the division.
    shrink = std::min({shrink, double(kMaxPageImageSide) / std::max(1.0, w),
                       double(kMaxPageImageSide) / std::max(1.0, h)});
    if (shrink < 1.0) {
        device_scale *= shrink * 0.999;  // room for the rounding of the pixel box
    }
    // Marked before the request, so further passes do not ask for the same page while it is being
    // drawn.
    pending_[i] = 1;
    const unsigned generation = generation_;
    const bool full = shrink >= 1.0;
    worker_->render(index, device_scale, [this, generation, full](PreviewImage answer) {
        if (full && !answer.image.isNull()) {
            const QRect& r = layout_.pages[static_cast<std::size_t>(answer.index)];
            if (r.width() > 0) {
                // An image 1640 pixels wide on a page 820 wide is given the ratio 2. The ratio
                // comes from the sizes at hand and so includes the rounding of the pixel box. A
                // shrunk image is left as it came.
                answer.image.setDevicePixelRatio(double(answer.image.width()) / r.width());
            }
        }
        place_image(generation, std::move(answer));
    });
}

// Takes one answer and starts the next pass, so the pages are filled in one after the other
// without a loop that blocks the window. One page that fails turns the whole preview into the
// error message, while one that takes too long only gets a note.
void ReportsPage::place_image(unsigned generation, PreviewImage answer) {
    // Must come before the index is used: the answer may belong to an earlier layout, whose
    // indexes mean nothing in the present lists.
    if (generation != generation_ || !has_document_) {
        return;
    }
    const auto i = static_cast<std::size_t>(answer.index);
    pending_[i] = 0;
    if (!answer.error.empty()) {
        show_preview_error(answer.error);
        return;
    }
    if (answer.too_long) {
        show_too_long(answer.index);
    } else {
        report_images[answer.index] = std::move(answer.image);
        page_items_[i]->update();
    }
    // Needed even if nothing is scrolled or painted, since this is what moves on to the pages
    // outside the view.
    schedule_page_renders();
}

void ReportsPage::show_too_long(int index) {
    const auto i = static_cast<std::size_t>(index);
    // Keeps the page from being asked for again until the next layout, which resets the flag;
    // otherwise each pass would spend the full time on it again.
    too_long_[i] = 1;
    log::warning("Report preview: page " + std::to_string(index + 1) + " takes too long to draw");
    const QRect& r = layout_.pages[i];
    // Lies above the paper because it is added later, and is deleted with the rest when the scene
    // is cleared.
    auto* text =
        scene->addSimpleText(QStringLiteral("This page takes too long to draw"), theme_font(12));
    text->setBrush(QColor(0x55, 0x55, 0x55));
    text->setPos(r.left() + 20, r.top() + 20);
    text->setData(0, QStringLiteral("too long"));
}

// Drops images until the total is within the budget, starting with the page whose centre is
// farthest from that of the kept region. With that centre at 1000, a page at 9000 goes before one
// at 3000. Pages touching the region are spared.
void ReportsPage::trim_images(const QRectF& keep) {
    const double centre = keep.center().y();
    while (image_bytes() > kPageImageBudget) {
        int farthest = -1;
        double distance = -1;
        for (int i = 0; i < report_images.size(); ++i) {
            const QRect& r = layout_.pages[static_cast<std::size_t>(i)];
            if (report_images[i].isNull() || keep.intersects(QRectF(r))) {
                continue;
            }
            const double d = std::abs(QRectF(r).center().y() - centre);
            if (d > distance) {
                distance = d;
                farthest = i;
            }
        }
        // Only pages in the kept region are left, so the total may stay above the budget. Without
        // this return the loop would not end.
        if (farthest < 0) {
            return;
        }
        report_images[farthest] = QImage();
    }
}

// One pass of drawing. Pages in or near the view are all asked for at once; the rest follow one
// for each pass, and only while the worker has nothing else to do. Each answer schedules another
// pass, so this goes on until no page is wanted or the budget is used up.
void ReportsPage::render_visible_pages() {
    if (!has_document_) {
        return;
    }
    // A page is wanted if it has no image, is not being drawn and has not been given up as too
    // slow. An image dropped by trim_images makes its page wanted again.
    auto wanted = [this](int i) {
        const auto k = static_cast<std::size_t>(i);
        return report_images[i].isNull() && pending_[k] == 0 && too_long_[k] == 0;
    };
    // 1. Every page in and around the view.
    const QRectF near = visible_region(1.0);
    for (int i = 0; i < report_images.size(); ++i) {
        if (wanted(i) && near.intersects(QRectF(layout_.pages[static_cast<std::size_t>(i)]))) {
            request_page_image(i);
        }
    }
    // Runs before the return below, so images left behind by scrolling are freed even while new
    // pages are being drawn.
    trim_images(near);
    if (preview_busy()) {
        return;  // the others once these are drawn
    }
    // 2. Then the nearest of the others, one at a time, while the budget lasts.
    const double centre = near.center().y();
    int nearest = -1;
    double distance = std::numeric_limits<double>::max();
    for (int i = 0; i < report_images.size(); ++i) {
        if (!wanted(i)) {
            continue;
        }
        const double d =
            std::abs(QRectF(layout_.pages[static_cast<std::size_t>(i)]).center().y() - centre);
        if (d < distance) {
            distance = d;
            nearest = i;
        }
    }
    // Every page is drawn, or was given up as too slow, and the chain of passes ends here.
    if (nearest < 0) {
        return;
    }
    const QRect& r = layout_.pages[static_cast<std::size_t>(nearest)];
    // An estimate at four bytes a pixel, made before drawing. A page of 820 by 1061 at ratio 2
    // comes to 3,480,080 pixels or 13,920,320 bytes, so the budget holds 14 of them.
    const double expected = std::min<double>(double(kMaxPageImagePixels),
                                             r.width() * r.height() * render_dpr_ * render_dpr_) *
                            4.0;
    // Checked before asking, because a page that went over the budget would make the next trim
    // drop an image, which would then be wanted again, and drawing and dropping could go on
    // without end. If the nearest page does not fit, no farther one is tried.
    if (double(image_bytes()) + expected <= double(kPageImageBudget)) {
        request_page_image(nearest);
    }
}

// ---- wheel ----

bool ReportsPage::eventFilter(QObject* watched, QEvent* event) {
    // Each turn of the wheel reaches the window under the pointer once, before the window
    // hands it to its widgets (which may pass it on to parents and scroll bars).
    if (event->type() == QEvent::Wheel && watched->isWindowType()) {
        // A full notch is 120, so a turn of -240 scrolls two units down. A turn of less than a
        // notch, say 60, gives 0 and leaves the canvas where it is; such parts are not added up.
        const int units = wheel_units(static_cast<QWheelEvent*>(event)->angleDelta().y());
        if (units != 0) {
            canvas->scroll_units(units);
        }
    }
    return false;  // the widget under the pointer scrolls as well
}

}  // namespace vostrel::app
