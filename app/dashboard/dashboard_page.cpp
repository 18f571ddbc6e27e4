#include "app/dashboard/dashboard_page.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"
#include "app/widgets/copy_progress.h"
#include "app/widgets/rounded_field.h"

namespace vostrel::app {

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
    connect(btn_start_, &QPushButton::clicked, this, &DashboardPage::start_stop_clicked);
    bar_layout->addWidget(btn_start_);
    bar_layout->addSpacing(15);
    lbl_status_ = new QLabel(QStringLiteral("Status: Idle"), bar);
    lbl_status_->setObjectName(QStringLiteral("lbl_status"));
    bar_layout->addWidget(lbl_status_);
    bar_layout->addSpacing(15);
    bar_layout->addStretch(1);
    page->addWidget(bar);
    show_monitoring_state(false);  // Idle: "Action.TButton", red status text
    copy_progress_ = new CopyProgressPanel(this);
    page->addWidget(copy_progress_);

    auto* frame = new QGroupBox(QStringLiteral("Activity Log"), this);
    frame->setObjectName(QStringLiteral("activity_log_frame"));
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(5, 5, 5, 5);
    txt_log_ = new RoundedText(frame);
    txt_log_->setObjectName(QStringLiteral("txt_log"));
    txt_log_->text_widget->setReadOnly(true);
    frame_layout->addWidget(txt_log_);

    auto* frame_holder = new QHBoxLayout();
    frame_holder->setContentsMargins(10, 0, 10, 10);
    frame_holder->addWidget(frame);
    page->addLayout(frame_holder, 1);
}

void DashboardPage::show_monitoring_state(bool running) {
    btn_start_->setText(running ? QStringLiteral("Stop Monitoring")
                                : QStringLiteral("Start Monitoring"));
    set_button_style(btn_start_, running ? kStopButton : kActionButton);
    lbl_status_->setText(running ? QStringLiteral("Status: Monitoring...")
                                 : QStringLiteral("Status: Idle"));
    running_ = running;
    color_status();
}

void DashboardPage::color_status() {
    const ThemePalette& pal = theme_palette(theme_);
    const QColor color = parse_color(running_ ? pal.status_monitoring : pal.status_idle);
    lbl_status_->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
}

void DashboardPage::apply_theme(const QString& theme) {
    theme_ = normalize_theme(theme);
    const ThemePalette& pal = theme_palette(theme_);
    txt_log_->set_colors(pal.log_surround, pal.log_field, pal.log_text, pal.log_border);
    color_status();
    copy_progress_->apply_theme(theme_);
}

}  // namespace vostrel::app
