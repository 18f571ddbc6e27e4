// The setup wizard's window: a header band over one body area that shows the welcome, the
// progress and the finished screen in turn. The install job runs on a thread of its own and
// reaches the window only through posted calls.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/user_registry.h"
#include "setup/install_job.h"

class QCheckBox;
class QLabel;
class QLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vostrel::setup {

inline constexpr const char* COLOR_BG = "#090b0e";
inline constexpr const char* COLOR_BG_OFFSET = "#0f1319";
inline constexpr const char* COLOR_FG = "#f3f5f7";
inline constexpr const char* COLOR_FG_MUTED = "#94a3b8";
inline constexpr const char* COLOR_PRIMARY = "#00a3ff";
inline constexpr const char* COLOR_PRIMARY_HOVER = "#33b5ff";

// What the window reaches outside itself; tests replace any part.
struct InstallerHost {
    std::filesystem::path resource_dir{};  // icon, logo and payload
    std::shared_ptr<platform::Registry> registry{};
    std::shared_ptr<InstallFiles> files{};
    // The system's folder picker; an empty result means cancelled.
    std::function<QString(QWidget*, const QString& title, const QString& start)> pick_folder{};
    std::function<void(QWidget*, const QString& title, const QString& text)> error_box{};
    // Starts program in working_dir without waiting for it.
    std::function<void(const QString& program, const QString& working_dir)> launch{};
    // A line for standard output.
    std::function<void(const std::string&)> print{};

    // The real system: the registry, file system, dialogs and process start of the host.
    static InstallerHost system(std::filesystem::path resource_dir);
};

class VostrelInstaller : public QWidget {
    Q_OBJECT

  public:
    explicit VostrelInstaller(InstallerHost host, QWidget* parent = nullptr);
    ~VostrelInstaller() override;

    void build_ui();
    void show_welcome_screen();
    void browse_folder();
    void start_installation();
    // Any thread: posts the text, then the value, to the window's thread.
    void update_progress(const QString& text, int value);
    void show_error_and_exit(const QString& err_msg);
    void show_finished_screen();
    void finish_installation();

    QString default_install_dir() const { return default_install_dir_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    class JobBridge;
    enum class Screen { welcome, progress, finished };

    void clear_screen();
    QLayout* build_folder_row();
    QWidget* make_controls_row(bool with_cancel, const QString& primary_text, int primary_pad);
    void job_ended();
    void cancel_clicked();

    InstallerHost host_;
    QString default_install_dir_;
    Screen screen_ = Screen::welcome;

    QVBoxLayout* body_layout_ = nullptr;
    QWidget* screen_area_ = nullptr;
    QWidget* controls_ = nullptr;
    QPointer<QLineEdit> folder_field_;
    QPointer<QLabel> folder_problem_;
    QPointer<QCheckBox> desktop_box_;
    QPointer<QCheckBox> start_box_;
    QPointer<QCheckBox> launch_box_;
    QPointer<QPushButton> cancel_button_;
    QPointer<QPushButton> install_button_;
    QPointer<QLabel> progress_label_;
    QPointer<QProgressBar> progress_bar_;

    // The folder the job installs into, kept once the field is gone.
    QString install_path_;

    std::unique_ptr<JobBridge> bridge_;
    std::unique_ptr<InstallJob> job_;
    std::thread job_thread_;
    bool job_running_ = false;
    bool closing_ = false;
};

// The family to use for one of the wizard's fonts: itself when installed, else its stand-in.
QString installer_font_family(const QString& wanted);

}  // namespace vostrel::setup
