/*
 * Verifies a folder on a detached thread and words the outcome for display. start() wraps the
 * caller's callbacks in a shared Sink, and the worker reaches them only through the relay's
 * poster. running_ is a plain bool without a lock, so start() has to be called on the window
 * thread, where finish also clears it.
 */
#include "app/reports/backup_check.h"

#include <memory>
#include <thread>

#include "engine/copy_progress.h"
#include "platform/log.h"

namespace vostrel::app {

QString backup_check_text(const engine::mhl::VerifyResult& r) {
    if (r.all_verified()) {
        return QStringLiteral("All %1 files verified").arg(r.verified);
    }
    const auto lines = engine::mhl::problem_lines(r);
    QStringList out;
    // Without a usable history the counts mean nothing, so only the problem lines are given.
    if (r.history_usable()) {
        out << QStringLiteral("%1 files verified, %2 missing, %3 modified, %4 new")
                   .arg(r.verified)
                   .arg(r.missing.size())
                   .arg(r.modified.size())
                   .arg(r.added.size());
    }
    for (std::size_t i = 0; i < lines.size() && i < static_cast<std::size_t>(kMaxProblemLines);
         ++i) {
        out << QString::fromStdString(lines[i]);
    }
    // With 35 problem lines, 30 are shown and this adds "... and 5 more".
    if (lines.size() > static_cast<std::size_t>(kMaxProblemLines)) {
        out << QStringLiteral("... and %1 more").arg(lines.size() - kMaxProblemLines);
    }
    return out.join(QLatin1Char('\n'));
}

BackupCheck::BackupCheck(QObject* parent) : QObject(parent) {}

bool BackupCheck::start(const std::filesystem::path& folder, Sink sink) {
    if (running_) {
        return false;
    }
    running_ = true;
    const PostToWindow post = relay_.poster();
    auto shared = std::make_shared<Sink>(std::move(sink));
    const auto finish = [this, shared](const engine::mhl::VerifyResult& r) {
        // Cleared before done() runs, so that callback may start the next check.
        running_ = false;
        if (shared->done) {
            shared->done(r);
        }
    };
    std::thread([folder, post, shared, finish] {
        engine::mhl::VerifyOptions options;
        options.progress = [post, shared](const engine::CopyProgress& p) {
            // The text is made on the worker, because p is only borrowed for the length of this
            // call.
            const QString text = QString::fromStdString(engine::progress_text(p));
            post([shared, text] {
                if (shared->progress) {
                    shared->progress(text);
                }
            });
        };
        auto result = std::make_shared<engine::mhl::VerifyResult>(
            engine::mhl::verify_folder(folder, options));
        post([finish, result] { finish(*result); });
    }).detach();
    return true;
}

}  // namespace vostrel::app
