/*
 * Builds the Dashboard page and keeps its look in step with two pieces of state, the monitoring
 * flag and the theme. A press of the button leaves the page only as a signal; the owner answers by
 * calling show_monitoring_state. That call and apply_theme both end in color_status, which
 * combines flag and theme into the status colour, so the two may come in either order. The log
 * area is filled from outside; this page offers its copying and saving.
 */
#include "app/dashboard/dashboard_page.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"
#include "app/widgets/copy_progress.h"
#include "app/widgets/rounded_field.h"
#include "platform/log.h"

namespace vostrel::app {

// Lays out three parts from top to bottom: the button bar, the copy progress panel and the log
// frame. Only the log frame is added with a stretch, so it takes the spare height.
DashboardPage::DashboardPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dashboard_page"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("dashboard_bar"));
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(10, 10, 10, 10);
    bar_layout->setSpacing(0);
    btn_start_ = new QPushButton(QStringLiteral("Start Monitoring"), bar);
    btn_start_->setObjectName(QStringLiteral("btn_start"));
    btn_start_->setProperty("inner_pad", true);  // 10 px wider each side, 2 px taller
    // Signal to signal: the click changes nothing on the page itself, and the button keeps its
    // text until show_monitoring_state is called.
    connect(btn_start_, &QPushButton::clicked, this, &DashboardPage::start_stop_clicked);
    bar_layout->addWidget(btn_start_);
    bar_layout->addSpacing(15);
    lbl_status_ = new QLabel(QStringLiteral("Status: Idle"), bar);
    lbl_status_->setObjectName(QStringLiteral("lbl_status"));
    bar_layout->addWidget(lbl_status_);
    bar_layout->addSpacing(15);
    bar_layout->addStretch(1);
    page->addWidget(bar);
    // Needs both btn_start_ and lbl_status_, so it comes after the bar is filled.
    show_monitoring_state(false);  // Idle: "Action.TButton", red status text
    copy_progress_ = new CopyProgressPanel(this);
    page->addWidget(copy_progress_);

    auto* frame = new QGroupBox(QStringLiteral("Activity Log"), this);
    frame->setObjectName(QStringLiteral("activity_log_frame"));
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(5, 5, 5, 5);
    auto* filter_row = new QHBoxLayout();
    filter_row->setContentsMargins(0, 0, 0, 0);
    filter_row->addWidget(new QLabel(QStringLiteral("Show:"), frame));
    log_filter_ = new QComboBox(frame);
    log_filter_->setObjectName(QStringLiteral("log_filter"));
    // The order matters: the handler below takes index 1 as "Problems". Adding the items before
    // connecting also keeps the combo box's first selection, index 0, from emitting
    // problems_only_changed.
    log_filter_->addItems({QStringLiteral("All"), QStringLiteral("Problems")});
    connect(log_filter_, &QComboBox::currentIndexChanged, this,
            [this](int index) { emit problems_only_changed(index == 1); });
    filter_row->addWidget(log_filter_);
    filter_row->addStretch(1);
    frame_layout->addLayout(filter_row);
    txt_log_ = new RoundedText(frame);
    txt_log_->setObjectName(QStringLiteral("txt_log"));
    txt_log_->text_widget->setReadOnly(true);
    // Makes Qt emit customContextMenuRequested instead of showing the text widget's built-in menu.
    txt_log_->text_widget->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(txt_log_->text_widget, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) {
                QMenu* menu = make_log_menu(this);
                // popup returns at once, so the menu has to free itself on closing; otherwise each
                // right click would leave another menu as a child of the page.
                menu->setAttribute(Qt::WA_DeleteOnClose);
                // For a scroll area the requested position is in viewport coordinates, hence the
                // mapping through the viewport.
                menu->popup(txt_log_->text_widget->viewport()->mapToGlobal(at));
            });
    frame_layout->addWidget(txt_log_);

    auto* frame_holder = new QHBoxLayout();
    frame_holder->setContentsMargins(10, 0, 10, 10);
    frame_holder->addWidget(frame);
    page->addLayout(frame_holder, 1);
}

// Copy is enabled or disabled by the selection at the moment of the call, so a new menu is needed
// for each opening. Copy All and Save read the text only when they are chosen.
QMenu* DashboardPage::make_log_menu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    QPlainTextEdit* area = txt_log_->text_widget;
    QAction* copy = menu->addAction(QStringLiteral("Copy"), area, &QPlainTextEdit::copy);
    copy->setEnabled(area->textCursor().hasSelection());
    menu->addAction(QStringLiteral("Copy All"), this,
                    [area] { QApplication::clipboard()->setText(area->toPlainText()); });
    menu->addAction(QStringLiteral("Save Log As..."), this, [this] { save_log(); });
    return menu;
}

bool DashboardPage::save_log() {
    const QString path = choose_save_path
                             ? choose_save_path()
                             : QFileDialog::getSaveFileName(window(), QStringLiteral("Save Log"),
                                                            QStringLiteral("vostrel-log.txt"),
                                                            QStringLiteral("Text (*.txt)"));
    // An empty path means the chooser was cancelled: false, with nothing logged.
    if (path.isEmpty()) {
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed
    // write leaves an existing file as it was.
    QSaveFile file(path);
    // The three steps run left to right and stop at the first failure, whose error text is then
    // logged.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) ||
        file.write(txt_log_->text_widget->toPlainText().toUtf8()) < 0 || !file.commit()) {
        log::error("Failed to save the Activity Log: " +
                   log::escape(file.errorString().toStdString()));
        return false;
    }
    return true;
}

void DashboardPage::show_monitoring_state(bool running) {
    btn_start_->setText(running ? QStringLiteral("Stop Monitoring")
                                : QStringLiteral("Start Monitoring"));
    set_button_style(btn_start_, running ? kStopButton : kActionButton);
    lbl_status_->setText(running ? QStringLiteral("Status: Monitoring...")
                                 : QStringLiteral("Status: Idle"));
    // Set before color_status, which reads it to choose between the two colours.
    running_ = running;
    color_status();
}

void DashboardPage::color_status() {
    const ThemePalette& pal = theme_palette(theme_);
    const QColor color = parse_color(running_ ? pal.status_monitoring : pal.status_idle);
    lbl_status_->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
}

// The normalized name is stored first because color_status looks the palette up through theme_.
// The monitoring flag is left alone, so a theme switch while monitoring keeps the monitoring
// colour, in the new palette's shade.
void DashboardPage::apply_theme(const QString& theme) {
    theme_ = normalize_theme(theme);
    const ThemePalette& pal = theme_palette(theme_);
    txt_log_->set_colors(pal.log_surround, pal.log_field, pal.log_text, pal.log_border);
    color_status();
    copy_progress_->apply_theme(theme_);
}

}  // namespace vostrel::app
