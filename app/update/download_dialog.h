// The modal progress dialog of an update download. It starts the download thread and shows
// what the thread posts; updates that arrive after it has closed are dropped.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "app/shell/window_relay.h"
#include "app/update/update_download.h"

class QLabel;
class QLayout;
class QProgressBar;
class QPushButton;

namespace vostrel::app {

// What the dialog needs from its opener. Every function runs on the window thread.
struct DownloadDialogHost {
    PostToWindow post;  // onto an object that outlives the dialog
    std::function<void(const QString& err_msg)> show_failure;  // the "Download Failed" box
    std::function<void(const QString& title, const QString& text)> show_info;
    std::function<void()> quit;  // ends the event loop 100 ms later
    // Runs the download thread's body; by default on a new detached thread.
    std::function<void(std::function<void()> body)> start_thread;
};

class UpdateDownloadDialog : public QDialog {
    Q_OBJECT
  public:
    // Builds the dialog centred on the screen, shows it modal over parent and starts the
    // download of request.download_url.
    UpdateDownloadDialog(QWidget* parent, const QString& theme, DownloadRequest request,
                         DownloadDialogHost host);

    // The Cancel button: sets the flag and closes the dialog at once.
    void cancel_download();

    QString download_url;
    QString theme;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    QLabel* lbl_status = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* btn_cancel = nullptr;

  private:
    QLayout* build_status(const QString& text_colour);
    QLayout* build_progress(const QString& style);
    QLayout* build_cancel();
    void center_on_screen(const QWidget* parent);
    void start_thread(DownloadRequest request);
    DownloadSink make_sink();
    DownloadDialogHost host_;
};

}  // namespace vostrel::app
