/*
 * Fetches the update manifest, compares its version with the running one and takes the user from
 * the question to a download or a web page. run_check does the network work and touches no widget:
 * it posts each outcome through the relay to the window thread. There announce fills the latest_
 * fields before it asks, because the download and the header link both read them later. The
 * functions left unset in UpdaterHost fall back to defaults here, such as a detached thread for
 * the manual check.
 */
#include "app/update/updater.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QTimer>
#include <stdexcept>
#include <thread>

#include "app/update/download_dialog.h"
#include "engine/settings_manager.h"
#include "engine/update/signature.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace {

// 1,048,576 bytes, passed to https_get with the version.json request.
constexpr qsizetype kMaxManifestBytes = 1 << 20;

// parse_manifest gets its extra hosts as standard strings, so the Qt ones are converted to UTF-8,
// in the same order.
std::vector<std::string> utf8_list(const QStringList& texts) {
    std::vector<std::string> out;
    for (const QString& text : texts) {
        out.push_back(text.toStdString());
    }
    return out;
}

}  // namespace

Updater::Updater(UpdaterHost host, QObject* parent) : QObject(parent), host_(std::move(host)) {}

void Updater::check_for_updates(bool auto_check) {
    // The automatic check is already on a background thread, so it runs in place and leaves the
    // status label alone: widgets belong to the window thread. The manual check starts there and
    // may write the label before it hands over.
    if (auto_check) {
        run_check(true);
        return;
    }
    set_status(QStringLiteral("Checking for updates..."));
    auto body = [this] { run_check(false); };
    if (host_.start_thread) {
        host_.start_thread(body);
    } else {
        std::thread(body).detach();
    }
}

void Updater::run_check(bool auto_check) {
    const PostToWindow post = relay_.poster();
    // The posted lambdas hold version, manifest and error by value, since run_check may have
    // returned before the window thread runs them.
    const QString version = host_.version;
    try {
        const std::string server = engine::update::update_server(*host_.settings);
        const QByteArray body = https_get(QUrl(QString::fromStdString(server + "/version.json")),
                                          host_.https, kMaxManifestBytes);
        const engine::update::Manifest manifest = engine::update::parse_manifest(
            std::string_view(body.constData(), static_cast<std::size_t>(body.size())), server,
            utf8_list(host_.download_hosts));
        if (engine::update::update_available(manifest, version.toStdString())) {
            // The announced addresses are stored on the window thread, before the question.
            post([self = this, manifest] { self->announce(manifest); });
            return;
        }
        post([self = this, version, auto_check] {
            self->set_status("Vostrel is up to date (v" + version + ")");
            if (!auto_check) {
                self->host_.hooks.message(self->host_.window, BoxKind::Information,
                                          QStringLiteral("Up to Date"),
                                          "Vostrel is up to date!\n\nVersion " + version +
                                              " is the latest version available.");
            }
        });
    } catch (const std::exception& e) {
        // The text is copied because e ends with this handler while the posted box still needs it.
        // Catching here also matters for the thread: an exception that left its body would end the
        // program.
        const QString error = QString::fromUtf8(e.what());
        log::warning(std::string("Failed to check for updates: ") + log::escape(e.what()));
        post([self = this, error, auto_check] {
            self->set_status(QStringLiteral("Failed to check for updates."));
            // A failed automatic check changes only the status line; a box appears only when the
            // user asked for the check.
            if (!auto_check) {
                self->host_.hooks.message(self->host_.window, BoxKind::Error,
                                          QStringLiteral("Check Failed"),
                                          "Could not connect to update server.\n\nError: " + error);
            }
        });
    }
}

void Updater::announce(const engine::update::Manifest& manifest) {
    const engine::update::ManifestAsset& chosen =
        engine::update::installer_for(manifest, platform::host_os());
    // Stored before the question is asked: on a yes, download_and_install_update looks up the
    // digest, signature and size here by address.
    latest_installer =
        UpdateAsset{QString::fromStdString(chosen.url), QString::fromStdString(chosen.sha256),
                    QString::fromStdString(chosen.signature), chosen.size};
    latest_download_url = QString::fromStdString(manifest.download_url);
    latest_installer_url = latest_installer->url;
    _show_update_available(QString::fromStdString(manifest.version), latest_download_url,
                           latest_installer_url);
}

void Updater::_show_update_available(const QString& latest_version, const QString& download_url,
                                     const QString& installer_url) {
    set_status("Update Available! (v" + latest_version + ")");
    if (host_.status_label) {
        host_.status_label->setStyleSheet(QStringLiteral("color: %1;").arg(kAnnouncedStatusColour));
    }
    if (host_.link_label) {
        host_.link_label->setText("Update Available (v" + latest_version + ")");
    }
    // A no ends here, but the announced addresses stay stored, so the header link can still start
    // the update later.
    const bool yes =
        host_.hooks.confirm(host_.window, QStringLiteral("Update Available"),
                            "A new version of Vostrel is available (v" + latest_version +
                                ").\n\nWould you like to download and install the update now?");
    if (!yes) {
        return;
    }
    // Only Windows downloads and installs from inside the program; other systems get the download
    // page in the browser.
    if (platform::host_os() == platform::Os::windows) {
        download_and_install_update(installer_url);
    } else {
        open_browser(download_url);
    }
}

void Updater::download_and_install_update(const QString& installer_url) {
    // A stored theme that is not a JSON string falls back to light, because get<std::string>()
    // would throw on it.
    const engine::Json stored = host_.settings->get(engine::keys::theme.key, "light");
    const QString theme =
        stored.is_string() ? QString::fromStdString(stored.get<std::string>()) : "light";

    DownloadRequest request;
    request.download_url = installer_url;
    // The digest and signature belong to one announced file, so they go along only when the
    // address matches exactly. For another address the request keeps its own defaults.
    if (latest_installer && latest_installer->url == installer_url) {
        request.sha256 = latest_installer->sha256;
        request.signature = latest_installer->signature;
        if (latest_installer->size) {
            request.max_bytes = *latest_installer->size;
        }
    }
    // A key set in the host wins even when it is an empty array; only an absent one selects the
    // built-in key.
    request.public_key = host_.public_key
                             ? *host_.public_key
                             : QByteArray::fromStdString(engine::update::built_in_update_key());
    // The check's options are copied first and then adjusted; in the other order the copy would
    // overwrite the download's time-out and user agent.
    request.https = host_.https;
    request.https.timeout = host_.download_timeout;
    request.https.user_agent = kDownloadUserAgent;
    request.temp_folder = temp_folder();
    request.running_executable = host_.running_executable;
    request.limits = host_.limits;

    DownloadDialogHost dialog_host;
    dialog_host.post = relay_.poster();
    dialog_host.show_failure = [this](const QString& err_msg) {
        host_.hooks.message(host_.window, BoxKind::Error, QStringLiteral("Download Failed"),
                            "Failed to download update:\n" + err_msg);
    };
    // A quit that arrives while the "Update Downloaded" box is open waits for the box.
    dialog_host.show_info = [this](const QString& title, const QString& text) {
        // The message box runs its own event loop, so the dialog's quit can be called before
        // message() returns. It then only sets quit_waiting_, and the lines below carry it out
        // once the box has closed.
        info_open_ = true;
        host_.hooks.message(host_.window, BoxKind::Information, title, text);
        info_open_ = false;
        if (quit_waiting_) {
            // Cleared before quitting, so one postponed request leads to one quit.
            quit_waiting_ = false;
            quit_application();
        }
    };
    dialog_host.quit = [this] {
        if (info_open_) {
            quit_waiting_ = true;
        } else {
            quit_application();
        }
    };
    dialog_host.start_thread = host_.start_thread;

    // The dialog lives on this stack frame, so run() must not return before it has closed. request
    // and dialog_host are moved from here on.
    UpdateDownloadDialog dialog(host_.window, theme, std::move(request), std::move(dialog_host));
    host_.hooks.run(dialog);
}

void Updater::open_update_page() {
    // Tried in order: the announced installer on Windows, the announced page, then the server's
    // own page. The last serves a click made before a check has found an update.
    if (platform::host_os() == platform::Os::windows && latest_installer) {
        download_and_install_update(latest_installer_url);
        return;
    }
    if (!latest_download_url.isEmpty()) {
        open_browser(latest_download_url);
        return;
    }
    // Working out the server address can throw; the click is then logged instead of letting the
    // exception into Qt's event handling.
    try {
        open_browser(QString::fromStdString(engine::update::update_server(*host_.settings)) +
                     "/vostrel");
    } catch (const std::exception& e) {
        log::warning(std::string("Failed to open the download page: ") + log::escape(e.what()));
    }
}

void Updater::quit_application() {
    if (host_.quit) {
        host_.quit();
    } else {
        // The delay lets the event loop go on for 100 ms, so handlers under way can return first.
        QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
    }
}

void Updater::set_status(const QString& text) const {
    // The label is held by a QPointer, which turns null when the label is destroyed, so a late
    // status is dropped.
    if (host_.status_label) {
        host_.status_label->setText(text);
    }
}

void Updater::open_browser(const QString& address) const {
    const QUrl url(address);
    if (host_.open_browser) {
        host_.open_browser(url);
    } else if (!QDesktopServices::openUrl(url)) {
        log::warning("Failed to open " + log::escape(address.toStdString()));
    }
}

std::filesystem::path Updater::temp_folder() const {
    if (!host_.temp_folder.empty()) {
        return host_.temp_folder;
    }
    // Goes through UTF-8 so that a folder name with non-ASCII letters survives the change from
    // QString to path.
    return platform::path_from_utf8(QDir::tempPath().toStdString());
}

}  // namespace vostrel::app
