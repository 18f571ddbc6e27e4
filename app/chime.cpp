#include "app/chime.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "platform/log.h"
#include "platform/platform_utils.h"

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#endif

namespace vostrel::app {

std::optional<ChimeCommand> chime_command(const QString& os_type) {
    if (os_type == QLatin1String("Darwin")) {
        return ChimeCommand{QStringLiteral("afplay"),
                            {QStringLiteral("/System/Library/Sounds/Glass.aiff")}};
    }
    static const char* const kSounds[] = {
        "/usr/share/sounds/freedesktop/stereo/complete.oga",
        "/usr/share/sounds/freedesktop/stereo/bell.oga",
        "/usr/share/sounds/freedesktop/stereo/message.oga",
    };
    static const char* const kPlayers[] = {"paplay", "pw-play"};
    for (const char* player : kPlayers) {
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(player));
        if (program.isEmpty()) {
            continue;
        }
        for (const char* sound : kSounds) {
            if (QFileInfo::exists(QString::fromLatin1(sound))) {
                return ChimeCommand{program, {QString::fromLatin1(sound)}};
            }
        }
    }
    // aplay plays only plain wave files.
    const QString aplay = QStandardPaths::findExecutable(QStringLiteral("aplay"));
    const QString wave = QStringLiteral("/usr/share/sounds/alsa/Front_Center.wav");
    if (!aplay.isEmpty() && QFileInfo::exists(wave)) {
        return ChimeCommand{aplay, {QStringLiteral("-q"), wave}};
    }
    return std::nullopt;
}

void play_system_chime() {
    const std::string os = platform::get_os_type();
#ifdef _WIN32
    if (os == "Windows") {
        if (!MessageBeep(MB_ICONASTERISK)) {
            log::debug("Failed to play sound: MessageBeep failed");
        }
        return;
    }
#endif
    if (os == "Windows") {
        log::debug("Failed to play sound: no message beep on this build");
        return;
    }
    const auto command = chime_command(QString::fromStdString(os));
    if (!command) {
        log::debug("Failed to play sound: no sound player found");
        return;
    }
    // Detached: the window thread never waits for the player; its exit status is ignored.
    if (!QProcess::startDetached(command->program, command->arguments)) {
        log::debug("Failed to play sound: could not start " + command->program.toStdString());
    }
}

}  // namespace vostrel::app
