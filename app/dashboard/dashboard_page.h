// The Dashboard page: the monitoring button bar and the Activity Log.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;
class QMenu;
class QPushButton;

namespace vostrel::app {

class CopyProgressPanel;
class RoundedText;

class DashboardPage : public QWidget {
    Q_OBJECT
  public:
    explicit DashboardPage(QWidget* parent = nullptr);

    // The button's text and style and the status line of the Idle or Monitoring state.
    void show_monitoring_state(bool running);

    QPushButton* btn_start() const { return btn_start_; }
    QLabel* lbl_status() const { return lbl_status_; }
    RoundedText* txt_log() const { return txt_log_; }
    CopyProgressPanel* copy_progress() const { return copy_progress_; }
    // "Show: All / Problems" above the Activity Log.
    QComboBox* log_filter() const { return log_filter_; }
    // The Activity Log's context menu: Copy, Copy All, Save Log As...
    QMenu* make_log_menu(QWidget* parent);
    // Writes the shown log to a file chosen by choose_save_path (default a file chooser);
    // true when written.
    bool save_log();
    std::function<QString()> choose_save_path;

  public slots:
    // Recolours the Activity Log for "dark" or "light".
    void apply_theme(const QString& theme);

  signals:
    // The Start/Stop Monitoring button was pressed.
    void start_stop_clicked();
    // The filter above the Activity Log: problems only, or every line.
    void problems_only_changed(bool problems_only);

  private:
    void color_status();

    QString theme_ = QStringLiteral("dark");
    bool running_ = false;
    QPushButton* btn_start_ = nullptr;
    QLabel* lbl_status_ = nullptr;
    RoundedText* txt_log_ = nullptr;
    CopyProgressPanel* copy_progress_ = nullptr;
    QComboBox* log_filter_ = nullptr;
};

}  // namespace vostrel::app
