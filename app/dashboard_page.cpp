// The Dashboard page: the monitoring button bar and the Activity Log.
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/theme.h"
#include "app/widgets/rounded_field.h"

namespace vostrel::app {

// Fills tab_dashboard, which build_tabs must have created. The constructor runs this before
// setup_logging, so txt_log exists by then.
void VostrelGUI::setup_dashboard() {
    auto* page = new QVBoxLayout(tab_dashboard);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* bar = new QWidget(tab_dashboard);
    bar->setObjectName(QStringLiteral("dashboard_bar"));
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(10, 10, 10, 10);
    bar_layout->setSpacing(0);
    btn_start = new QPushButton(QStringLiteral("Start Monitoring"), bar);
    btn_start->setObjectName(QStringLiteral("btn_start"));
    btn_start->setProperty("inner_pad", true);  // 10 px wider each side, 2 px taller
    connect(btn_start, &QPushButton::clicked, this, [this] { toggle_monitoring(); });
    bar_layout->addWidget(btn_start);
    bar_layout->addSpacing(15);
    lbl_status = new QLabel(QStringLiteral("Status: Idle"), bar);
    lbl_status->setObjectName(QStringLiteral("lbl_status"));
    bar_layout->addWidget(lbl_status);
    bar_layout->addSpacing(15);
    // The stretch takes the spare width and keeps button and status at the left.
    bar_layout->addStretch(1);
    page->addWidget(bar);
    // Comes after both widgets are made: show_monitoring_state skips a null button or label, so an
    // earlier call would leave them unstyled.
    show_monitoring_state(false);  // Idle: "Action.TButton", red status text

    auto* frame = new QGroupBox(QStringLiteral("Activity Log"), tab_dashboard);
    frame->setObjectName(QStringLiteral("activity_log_frame"));
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(5, 5, 5, 5);
    txt_log = new RoundedText(frame);
    txt_log->setObjectName(QStringLiteral("txt_log"));
    // Read-only stops the user's typing only; code can still insert text through a cursor on the
    // document.
    txt_log->text_widget->setReadOnly(true);
    frame_layout->addWidget(txt_log);

    auto* frame_holder = new QHBoxLayout();
    frame_holder->setContentsMargins(10, 0, 10, 10);
    frame_holder->addWidget(frame);
    // The only stretch in the page's layout, so the log takes all height the bar leaves.
    page->addLayout(frame_holder, 1);
}

}  // namespace vostrel::app
