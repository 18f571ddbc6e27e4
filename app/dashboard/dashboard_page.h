// The Dashboard page: the monitoring button bar and the Activity Log.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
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

  public slots:
    // Recolours the Activity Log for "dark" or "light".
    void apply_theme(const QString& theme);

  signals:
    // The Start/Stop Monitoring button was pressed.
    void start_stop_clicked();

  private:
    void color_status();

    QString theme_ = QStringLiteral("dark");
    bool running_ = false;
    QPushButton* btn_start_ = nullptr;
    QLabel* lbl_status_ = nullptr;
    RoundedText* txt_log_ = nullptr;
    CopyProgressPanel* copy_progress_ = nullptr;
};

}  // namespace vostrel::app
