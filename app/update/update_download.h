// The body of the update download thread: fetch, integrity check, then the archive or the
// installer steps. It touches no widget; everything it shows goes through DownloadSink.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/update/update_http.h"
#include "engine/update/archive.h"

namespace vostrel::app {

inline constexpr qint64 kDownloadChunk = 65536;
// The most a download may bring when the manifest names no installer_size.
inline constexpr qint64 kMaxDownloadBytes = qint64{1} << 30;
inline const QByteArray kDownloadUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

// What to fetch and how to check it.
struct DownloadRequest {
    QString download_url;
    QString sha256;                        // hex digest named by the manifest
    QString signature;                     // base64 Ed25519 signature named by the manifest
    qint64 max_bytes = kMaxDownloadBytes;  // more fails the download
    QByteArray public_key;
    HttpsOptions https;  // time-out 10 s unless a test shortens it
    std::filesystem::path temp_folder;
    // The running executable when the program runs packaged; none otherwise.
    std::optional<std::filesystem::path> running_executable;
    engine::update::ExtractLimits limits;
};

// Where the thread's results go; each is called on the download thread.
struct DownloadSink {
    std::function<void(const QString&)> status;
    std::function<void(int)> progress;
    std::function<void(const QString& title, const QString& text)> info;
    std::function<void(const QString& err_msg)> failed;  // "Download Failed"
    std::function<void()> quit;                          // end the event loop 100 ms later
};

// "Vostrel_Update.zip" for an address ending in ".zip", else "Vostrel_Update.exe".
QString download_file_name(const QString& download_url);

// "Downloading update: 2% (0MB / 2MB)", or "Downloading update: 0MB" without a total.
QString download_status(qint64 downloaded, qint64 total);

// The download thread's body. Returns when it is done, failed or cancelled.
void start_download(const DownloadRequest& request, const std::atomic<bool>& cancelled,
                    const DownloadSink& sink);

}  // namespace vostrel::app
