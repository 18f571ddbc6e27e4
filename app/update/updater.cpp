#include "app/update/updater.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QStringDecoder>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app/update/download_dialog.h"
#include "engine/settings_manager.h"
#include "engine/update/signature.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace {

constexpr qsizetype kMaxManifestBytes = 1 << 20;

[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

QString text_member(const nlohmann::json& object, const char* key, const QString& fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_string()) {
        fail(std::string("the manifest's ") + key + " is not text");
    }
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> size_member(const nlohmann::json& object, const std::string& key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_number_integer() || it->get<std::int64_t>() <= 0) {
        fail("the manifest's " + key + " is not a positive whole number");
    }
    return it->get<qint64>();
}

UpdateAsset asset(const nlohmann::json& object, const std::string& prefix,
                  const QString& fallback_url) {
    return {text_member(object, (prefix + "installer_url").c_str(), fallback_url),
            text_member(object, (prefix + "installer_sha256").c_str(), {}),
            text_member(object, (prefix + "installer_signature").c_str(), {}),
            size_member(object, prefix + "installer_size")};
}

// The download page is handed to the desktop's opener: only a web page on a known host.
void check_download_url(const QString& address, const QString& server,
                        const QStringList& other_hosts) {
    const QUrl url(address, QUrl::StrictMode);
    const QString host = url.host().toLower();
    if (!url.isValid() || url.scheme() != QLatin1String("https") || host.isEmpty()) {
        fail("the manifest's download_url is not an HTTPS address: " + address.toStdString());
    }
    if (host != QUrl(server).host().toLower() && !other_hosts.contains(host, Qt::CaseInsensitive)) {
        fail("the manifest's download_url is not on the update server: " + address.toStdString());
    }
}

// The pieces of a version, or none when one piece is not a decimal integer. Leading zeros are
// dropped so that pieces compare by length and then by digits, at any size.
std::optional<QStringList> version_pieces(const QString& version) {
    QStringList pieces = version.split(QLatin1Char('.'));
    for (QString& piece : pieces) {
        if (piece.isEmpty()) {
            return std::nullopt;
        }
        for (QChar c : piece) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return std::nullopt;
            }
        }
        while (piece.size() > 1 && piece.front() == QLatin1Char('0')) {
            piece.remove(0, 1);
        }
    }
    return pieces;
}

int compare_piece(const QString& a, const QString& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

}  // namespace

UpdateManifest parse_manifest(const QByteArray& body, const QString& server,
                              const QStringList& other_hosts) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(body);
    if (utf8.hasError()) {
        fail("the manifest is not UTF-8 text");
    }
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text.toStdString());
    } catch (const nlohmann::json::exception& e) {
        fail(std::string("the manifest is not JSON: ") + e.what());
    }
    if (!json.is_object()) {
        fail("the manifest is not a JSON object");
    }
    UpdateManifest m;
    m.version = text_member(json, "version", {}).trimmed();
    m.download_url = text_member(json, "download_url", server + "/vostrel");
    check_download_url(m.download_url, server, other_hosts);
    m.installer = asset(json, "", server + "/Vostrel_Setup.exe");
    m.mac_installer = asset(json, "mac_", server + "/Vostrel_macOS.zip");
    return m;
}

bool is_newer_version(const QString& candidate, const QString& running) {
    const auto a = version_pieces(candidate);
    const auto b = version_pieces(running);
    if (!a || !b) {
        return false;
    }
    for (qsizetype i = 0; i < a->size() && i < b->size(); ++i) {
        if (const int c = compare_piece(a->at(i), b->at(i)); c != 0) {
            return c > 0;
        }
    }
    return a->size() > b->size();
}

bool update_available(const UpdateManifest& manifest, const QString& running) {
    return !manifest.version.isEmpty() && manifest.version != running &&
           is_newer_version(manifest.version, running);
}

QString update_server(const engine::SettingsManager& settings) {
    QString server = QString::fromStdString(settings.get(engine::keys::update_server)).trimmed();
    while (server.endsWith(QLatin1Char('/'))) {
        server.chop(1);
    }
    const QUrl url(server);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        fail("the update_server setting is not an HTTPS address: " + server.toStdString());
    }
    return server;
}

Updater::Updater(UpdaterHost host, QObject* parent) : QObject(parent), host_(std::move(host)) {}

void Updater::check_for_updates(bool auto_check) {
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
    const QString version = host_.version;
    try {
        const QString server = update_server(*host_.settings);
        const QByteArray body =
            https_get(QUrl(server + "/version.json"), host_.https, kMaxManifestBytes);
        const UpdateManifest manifest = parse_manifest(body, server, host_.download_hosts);
        if (update_available(manifest, version)) {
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
        const QString error = QString::fromUtf8(e.what());
        log::warning(std::string("Failed to check for updates: ") + log::escape(e.what()));
        post([self = this, error, auto_check] {
            self->set_status(QStringLiteral("Failed to check for updates."));
            if (!auto_check) {
                self->host_.hooks.message(self->host_.window, BoxKind::Error,
                                          QStringLiteral("Check Failed"),
                                          "Could not connect to update server.\n\nError: " + error);
            }
        });
    }
}

void Updater::announce(const UpdateManifest& manifest) {
    const bool mac = platform::host_os() == platform::Os::macos;
    latest_installer = mac ? manifest.mac_installer : manifest.installer;
    latest_download_url = manifest.download_url;
    latest_installer_url = latest_installer->url;
    _show_update_available(manifest.version, latest_download_url, latest_installer_url);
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
    const bool yes =
        host_.hooks.confirm(host_.window, QStringLiteral("Update Available"),
                            "A new version of Vostrel is available (v" + latest_version +
                                ").\n\nWould you like to download and install the update now?");
    if (!yes) {
        return;
    }
    if (platform::host_os() == platform::Os::windows) {
        download_and_install_update(installer_url);
    } else {
        open_browser(download_url);
    }
}

void Updater::download_and_install_update(const QString& installer_url) {
    const engine::Json stored = host_.settings->get(engine::keys::theme.key, "light");
    const QString theme =
        stored.is_string() ? QString::fromStdString(stored.get<std::string>()) : "light";

    DownloadRequest request;
    request.download_url = installer_url;
    if (latest_installer && latest_installer->url == installer_url) {
        request.sha256 = latest_installer->sha256;
        request.signature = latest_installer->signature;
        if (latest_installer->size) {
            request.max_bytes = *latest_installer->size;
        }
    }
    request.public_key = host_.public_key
                             ? *host_.public_key
                             : QByteArray::fromStdString(engine::update::built_in_update_key());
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
        info_open_ = true;
        host_.hooks.message(host_.window, BoxKind::Information, title, text);
        info_open_ = false;
        if (quit_waiting_) {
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

    UpdateDownloadDialog dialog(host_.window, theme, std::move(request), std::move(dialog_host));
    host_.hooks.run(dialog);
}

void Updater::open_update_page() {
    if (platform::host_os() == platform::Os::windows && latest_installer) {
        download_and_install_update(latest_installer_url);
        return;
    }
    if (!latest_download_url.isEmpty()) {
        open_browser(latest_download_url);
        return;
    }
    try {
        open_browser(update_server(*host_.settings) + "/vostrel");
    } catch (const std::exception& e) {
        log::warning(std::string("Failed to open the download page: ") + log::escape(e.what()));
    }
}

void Updater::quit_application() {
    if (host_.quit) {
        host_.quit();
    } else {
        QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
    }
}

void Updater::set_status(const QString& text) const {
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
    return platform::path_from_utf8(QDir::tempPath().toStdString());
}

}  // namespace vostrel::app
