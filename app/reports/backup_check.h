// The Reports page's backup check: a folder verified against its media hash list history on
// a background thread, its progress and outcome posted to the window thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>

#include "app/shell/window_relay.h"
#include "engine/mhl/verify.h"

namespace vostrel::app {

// "All 12 files verified", or the problems: a count line, then one line each (the first
// kMaxProblemLines of them).
inline constexpr int kMaxProblemLines = 30;
QString backup_check_text(const engine::mhl::VerifyResult& r);

class BackupCheck : public QObject {
  public:
    struct Sink {
        std::function<void(const QString& text)> progress;
        std::function<void(const engine::mhl::VerifyResult& result)> done;
    };

    explicit BackupCheck(QObject* parent);

    bool running() const { return running_; }
    // Starts the check; false (nothing started) while one runs. The sink's calls arrive on
    // the window thread, and not after this object is gone.
    bool start(const std::filesystem::path& folder, Sink sink);

  private:
    WindowRelay relay_{this};
    bool running_ = false;
};

}  // namespace vostrel::app
