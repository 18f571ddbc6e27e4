// The update check, the announcement of a newer version, the header link and the start of a
// download. The check's network request always runs on a background thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/shell/dialog_hooks.h"
#include "app/shell/window_relay.h"
#include "app/update/update_http.h"
#include "engine/update/archive.h"
#include "engine/update/manifest.h"

class QLabel;
class QWidget;

namespace vostrel::engine {
class SettingsManager;
}

namespace vostrel::app {

inline const QString kAnnouncedStatusColour = QStringLiteral("#00a3ff");

// An installer address with the digest and signature the manifest gives for it.
struct UpdateAsset {
    QString url;
    QString sha256;
    QString signature;
    std::optional<qint64> size;  // installer_size: the download stops there
};

struct UpdaterHost {
    engine::SettingsManager* settings = nullptr;
    QWidget* window = nullptr;  // parent of the boxes and the download dialog
    QString version;
    QPointer<QLabel> status_label;  // the Settings tab's update status line
    QPointer<QLabel> link_label;    // the header's update link
    DialogHooks hooks = DialogHooks::standard();
    std::function<void(const QUrl&)> open_browser;  // none: the desktop's web browser
    std::function<void()> quit;                     // none: the event loop ends 100 ms later
    // Hosts besides the update server's that the download page may be on.
    QStringList download_hosts;

    // Seams for tests; the program keeps the defaults.
    HttpsOptions https;  // the check's client (5 s time-out)
    std::chrono::milliseconds download_timeout{10000};
    std::optional<QByteArray> public_key;  // none: the key built in
    std::filesystem::path temp_folder;     // empty: the system's temporary folder
    std::optional<std::filesystem::path> running_executable;  // packaged program only
    engine::update::ExtractLimits limits;
    std::function<void(std::function<void()> body)> start_thread;  // none: a detached thread
};

class Updater : public QObject {
    Q_OBJECT
  public:
    explicit Updater(UpdaterHost host, QObject* parent = nullptr);

    // auto_check true: the automatic check, called on a background thread. false: the manual
    // check from the window thread; it shows its status and goes on on a new thread.
    void check_for_updates(bool auto_check);
    // Window thread: announces the update and asks the user.
    void _show_update_available(const QString& latest_version, const QString& download_url,
                                const QString& installer_url);
    // Window thread: the modal download dialog for the address; returns when it has closed.
    void download_and_install_update(const QString& installer_url);
    // Window thread: the header link's click.
    void open_update_page();

    // The announced update (window thread only); empty until a check found one.
    QString latest_download_url;
    QString latest_installer_url;
    std::optional<UpdateAsset> latest_installer;

  private:
    void run_check(bool auto_check);
    void announce(const engine::update::Manifest& manifest);
    void set_status(const QString& text) const;
    void open_browser(const QString& address) const;
    std::filesystem::path temp_folder() const;
    void quit_application();

    UpdaterHost host_;
    bool info_open_ = false;
    bool quit_waiting_ = false;
    WindowRelay relay_{this};
};

}  // namespace vostrel::app
