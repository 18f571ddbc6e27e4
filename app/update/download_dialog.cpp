/*
 * Shows a fixed-size modal window and starts an update download behind it, all from the
 * constructor. The download body runs off the window thread and touches no widget: make_sink wraps
 * its results in closures that the host's post function carries to the window thread. There a
 * QPointer and a visibility test decide whether a status or progress update still applies. The
 * atomic flag is shared by both sides: cancel_download sets it and the download polls it.
 */
#include "app/update/download_dialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <thread>

#include "app/settings/settings_style.h"
#include "app/theme/theme.h"

namespace vostrel::app {

namespace {

struct DialogColours {
    QString background;
    const char* text;
    const char* trough;
    const char* bar;
};

DialogColours colours(const QString& theme) {
    if (theme == QLatin1String("dark")) {
        return {kDarkBackground, "white", "#404040", "#00a3ff"};
    }
    return {kLightBackground, "black", "#e0e0e0", "#007acc"};
}

// "Update.Horizontal.TProgressbar": a flat bar of thickness 15.
QString progress_style(const DialogColours& c) {
    return QStringLiteral(
               "QProgressBar { background-color: %1; border: none; }"
               " QProgressBar::chunk { background-color: %2; }")
        .arg(QLatin1String(c.trough), QLatin1String(c.bar));
}

}  // namespace

UpdateDownloadDialog::UpdateDownloadDialog(QWidget* parent, const QString& dialog_theme,
                                           DownloadRequest request, DownloadDialogHost host)
    : QDialog(parent),
      download_url(request.download_url),
      theme(dialog_theme),
      host_(std::move(host)) {
    setWindowTitle(QStringLiteral("Downloading Update"));
    setFixedSize(450, 180);
    const DialogColours c = colours(theme);
    // The background comes from the theme this dialog was given, which need not be the one
    // currently applied; add_window gets the same name so that both agree.
    paint_dialog_background(this, c.background);
    AppTheme::instance().add_window(this, theme);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(build_status(QLatin1String(c.text)));
    layout->addLayout(build_progress(progress_style(c)));
    layout->addLayout(build_cancel());
    layout->addStretch(1);

    setWindowModality(Qt::ApplicationModal);
    center_on_screen(parent);
    show();
    // Last, because the posted closures use lbl_status and progress, which the build functions
    // above create. The request is moved away here; download_url was copied from it in the
    // initialiser list.
    start_thread(std::move(request));
}

// "Connecting to update server..." in the dialog's text colour.
QLayout* UpdateDownloadDialog::build_status(const QString& text_colour) {
    lbl_status = new QLabel(QStringLiteral("Connecting to update server..."), this);
    lbl_status->setObjectName(QStringLiteral("lbl_status"));
    lbl_status->setFont(theme_font(11));
    lbl_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lbl_status->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(text_colour));
    auto* label_row = new QHBoxLayout;
    label_row->setContentsMargins(20, 20, 20, 10);
    label_row->addWidget(lbl_status);
    return label_row;
}

QLayout* UpdateDownloadDialog::build_progress(const QString& style) {
    progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("Update.Horizontal.TProgressbar"));
    // Whole percents, as fetch sends them. When the response gives no length no progress arrives,
    // and the bar stays at 0 while the status text counts megabytes.
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setFixedHeight(15);
    progress->setStyleSheet(style);
    auto* bar_row = new QHBoxLayout;
    bar_row->setContentsMargins(20, 10, 20, 10);
    bar_row->addWidget(progress);
    return bar_row;
}

// "Cancel", centred; the dark theme draws it as a stop button.
QLayout* UpdateDownloadDialog::build_cancel() {
    btn_cancel = make_button(QStringLiteral("Cancel"), this,
                             theme == QLatin1String("dark") ? "Stop.TButton" : nullptr);
    connect(btn_cancel, &QPushButton::clicked, this, &UpdateDownloadDialog::cancel_download);
    auto* button_row = new QHBoxLayout;
    button_row->setContentsMargins(0, 10, 0, 10);
    button_row->addStretch(1);
    button_row->addWidget(btn_cancel);
    button_row->addStretch(1);
    return button_row;
}

// Centred on the parent's screen, or the primary one.
void UpdateDownloadDialog::center_on_screen(const QWidget* parent) {
    // With no screen at all the dialog stays where the window system puts it.
    if (const QScreen* screen = parent != nullptr && parent->screen() != nullptr
                                    ? parent->screen()
                                    : QGuiApplication::primaryScreen()) {
        // The area's own origin is added because a second screen does not start at 0,0. On a 1920
        // x 1080 screen at the origin the 450 x 180 dialog goes to x = 960 - 225 = 735 and y = 540
        // - 90 = 450.
        const QRect area = screen->geometry();
        move(area.x() + area.width() / 2 - width() / 2,
             area.y() + area.height() / 2 - height() / 2);
    }
}

void UpdateDownloadDialog::start_thread(DownloadRequest request) {
    // The body owns everything it uses: the request, a share of the flag and a sink with its own
    // copies of the host's functions. It may therefore go on running after the dialog is
    // destroyed, so do not capture this here.
    auto body = [request = std::move(request), flag = cancelled, sink = make_sink()] {
        start_download(request, *flag, sink);
    };
    if (host_.start_thread) {
        host_.start_thread(std::move(body));
    } else {
        // Detached: the download never keeps the process alive.
        std::thread(std::move(body)).detach();
    }
}

// The flag is set before closing so that a failure already queued for the window finds it and
// stays silent. The thread is not stopped here: fetch notices the flag between two reads.
void UpdateDownloadDialog::cancel_download() {
    *cancelled = true;
    close();
}

DownloadSink UpdateDownloadDialog::make_sink() {
    // Copied into the closures on the download thread but tested and dereferenced only in posted
    // code on the window thread, where the dialog also lives. It turns null when the dialog is
    // destroyed.
    const QPointer<UpdateDownloadDialog> self(this);
    const PostToWindow post = host_.post;
    const auto flag = cancelled;
    DownloadSink sink;
    // The text is captured by value, since the reference ends with the call while the posted
    // closure runs later. A closed dialog may still exist, so visibility is tested as well as the
    // pointer.
    sink.status = [post, self](const QString& text) {
        post([self, text] {
            if (self && self->isVisible()) {
                self->lbl_status->setText(text);
            }
        });
    };
    sink.progress = [post, self](int value) {
        post([self, value] {
            if (self && self->isVisible()) {
                self->progress->setValue(value);
            }
        });
    };
    // Does not depend on the dialog, so the message appears even when the window has gone.
    sink.info = [post, show = host_.show_info](const QString& title, const QString& text) {
        post([show, title, text] { show(title, text); });
    };
    // The flag is read when the closure runs, not when it is posted, so a cancel that falls
    // between the two still suppresses the box. The pointer is tested after show returns, as the
    // dialog may have gone by then.
    sink.failed = [post, self, flag, show = host_.show_failure](const QString& err_msg) {
        post([self, flag, show, err_msg] {
            if (*flag) {
                return;
            }
            show(err_msg);
            if (self) {
                self->close();
            }
        });
    };
    sink.quit = [post, quit = host_.quit] { post(quit); };
    return sink;
}

}  // namespace vostrel::app
