// The completion chime: the message beep on Windows, afplay on macOS, a freedesktop sound
// through an installed player elsewhere. Never blocks the calling thread; failures are logged
// at debug level only.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace vostrel::app {

struct ChimeCommand {
    QString program;
    QStringList arguments;
};

// The player command for a host other than Windows; nothing when no player or sound exists.
std::optional<ChimeCommand> chime_command(const QString& os_type);

void play_system_chime();

}  // namespace vostrel::app
