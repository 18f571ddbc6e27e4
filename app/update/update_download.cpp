/*
 * Carries an update from download to launch on the calling thread: fetch streams the file into the
 * temp folder, the digest and signature are checked, then the archive or the installer steps run.
 * Steps report failure by throwing, and the one handler in start_download turns that into a log
 * entry and a sink.failed call, or into silence after a cancel. Cancelling stops the work only
 * during the fetch; once the check begins, the steps run to their end or to an exception. Only a
 * run without failure reaches sink.quit.
 */
#include "app/update/update_download.h"

#include <QUrl>
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/update/signature.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "platform/win32_api.h"

namespace vostrel::app {

namespace fs = std::filesystem;

namespace {

constexpr qint64 kMiB = 1048576;

// Fetches into path; false when cancelled.
bool fetch(const DownloadRequest& request, const fs::path& path, const std::atomic<bool>& cancelled,
           const DownloadSink& sink) {
    HttpsStream stream(QUrl(request.download_url), request.https);
    // A missing length counts as 0: it passes the test below and turns the percentage off, and the
    // size is then bounded only by the check inside the loop.
    const qint64 total = stream.content_length().value_or(0);
    if (total > request.max_bytes) {
        throw std::runtime_error("the download is larger than its bound of " +
                                 std::to_string(request.max_bytes) + " bytes");
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + platform::path_to_utf8(path));
    }
    std::vector<char> buffer(kDownloadChunk);
    qint64 downloaded = 0;
    while (true) {
        // Tested once per piece, so a cancel takes effect when the current read returns.
        if (cancelled) {
            return false;
        }
        // One byte more than the bound tells a download that runs past it.
        const qint64 room = request.max_bytes - downloaded + 1;
        // HttpsStream::read returns a short piece only at the end of the body, so n can equal room
        // only when the body exceeds the bound. With max_bytes 100000, the first read takes 65536
        // and room becomes 34465: 34464 more bytes are accepted, 34465 fail before they are
        // written.
        const qint64 n = stream.read(buffer.data(), std::min(kDownloadChunk, room));
        if (n == 0) {
            break;
        }
        if (n == room) {
            throw std::runtime_error("the download runs past its bound of " +
                                     std::to_string(request.max_bytes) + " bytes");
        }
        out.write(buffer.data(), n);
        if (!out) {
            throw std::runtime_error("cannot write " + platform::path_to_utf8(path));
        }
        downloaded += n;
        sink.status(download_status(downloaded, total));
        if (total > 0) {
            sink.progress(static_cast<int>(downloaded * 100 / total));
        }
    }
    // Closing flushes what the stream still buffers, so a full disk may show only here. It must
    // happen before the file is checked or started.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + platform::path_to_utf8(path));
    }
    // Catches a cancel that came during the last piece, so that a complete file is not installed
    // against the user's wish.
    return !cancelled;
}

void archive_steps(const DownloadRequest& request, const fs::path& archive,
                   const DownloadSink& sink) {
    sink.status(QStringLiteral("Extracting update..."));
    const fs::path folder = request.temp_folder / "Vostrel_Extracted";
    std::error_code ignored;
    // Clears what an earlier update unpacked, so old files do not mix with the new ones. An error
    // here is ignored, while create_directories throws if the folder cannot be made.
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    engine::update::extract_update_archive(archive, folder, request.limits);

    const fs::path new_bundle = folder / "Vostrel.app";
    std::optional<fs::path> running;
    if (request.running_executable) {
        running = engine::update::find_running_bundle(*request.running_executable);
    }
    // The swap needs both a bundle to replace and a new one in the archive. Otherwise the user is
    // told where the files are; in both cases start_download goes on to sink.quit.
    if (running && fs::exists(new_bundle)) {
        sink.status(QStringLiteral("Installing update..."));
        const fs::path script = request.temp_folder / "update_mac.sh";
        engine::update::write_swap_script(
            script, engine::update::swap_script(platform::path_to_utf8(*running),
                                                platform::path_to_utf8(new_bundle)));
        platform::start_detached_process({"/bin/bash", platform::path_to_utf8(script)});
        return;
    }
    sink.info(QStringLiteral("Update Downloaded"),
              QStringLiteral("The update has been downloaded and extracted to:\n") +
                  QString::fromStdString(platform::path_to_utf8(new_bundle)));
}

void installer_steps(const fs::path& installer, const DownloadSink& sink) {
    sink.status(QStringLiteral("Launching installer..."));
    const std::string path = platform::path_to_utf8(installer);
    if (platform::host_os() == platform::Os::windows) {
        platform::win32_api()->shell_open(path);
    } else {
        // A file written through ofstream has no execute permission on Unix-like systems, so it is
        // added before the start. A failure to add it is ignored here.
        std::error_code ignored;
        fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add, ignored);
        platform::start_detached_process({path});
    }
}

}  // namespace

// The ending is compared exactly, so "a.zip" gives the archive name while "a.ZIP" or "a.zip?v=2"
// gives the installer name. The extension chosen here also selects the steps in start_download.
QString download_file_name(const QString& download_url) {
    return download_url.endsWith(QLatin1String(".zip")) ? QStringLiteral("Vostrel_Update.zip")
                                                        : QStringLiteral("Vostrel_Update.exe");
}

// Divisions round down: 65536 of 2097152 bytes reads "3% (0MB / 2MB)". A total of 0 means unknown
// and also avoids dividing by zero.
QString download_status(qint64 downloaded, qint64 total) {
    if (total > 0) {
        return QStringLiteral("Downloading update: %1% (%2MB / %3MB)")
            .arg(downloaded * 100 / total)
            .arg(downloaded / kMiB)
            .arg(total / kMiB);
    }
    return QStringLiteral("Downloading update: %1MB").arg(downloaded / kMiB);
}

void start_download(const DownloadRequest& request, const std::atomic<bool>& cancelled,
                    const DownloadSink& sink) {
    const fs::path file =
        request.temp_folder /
        platform::path_from_utf8(download_file_name(request.download_url).toStdString());
    // Tells the handler whether the failure came during the fetch or after the file was complete.
    bool fetched = false;
    try {
        if (!fetch(request, file, cancelled, sink)) {
            return;
        }
        fetched = true;
        // Nothing is unpacked or started before the file proves to be the maker's.
        engine::update::verify_update_file(file, request.sha256.toStdString(),
                                           request.signature.toStdString(),
                                           request.public_key.toStdString());
        if (file.extension() == ".zip") {
            archive_steps(request, file, sink);
        } else {
            installer_steps(file, sink);
        }
    } catch (const std::exception& e) {
        // A complete file that fails its check or a later step is removed even after a cancel. A
        // fetch that fails without a cancel loses its partial file too.
        if (fetched || !cancelled) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
        if (cancelled) {
            return;
        }
        log::error(std::string("Failed to download update: ") + log::escape(e.what()));
        sink.failed(QString::fromUtf8(e.what()));
        return;
    }
    sink.quit();
}

}  // namespace vostrel::app
