/*
 * Picks and starts a short sound for the host the program runs on. play_system_chime settles
 * Windows itself with a message beep; for other hosts it asks chime_command for a program and its
 * arguments, then starts that program detached. chime_command only looks at what is installed and
 * runs nothing.
 */
#include "app/chime.h"

#include <QFileInfo>
#include <QStandardPaths>

#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "platform/win32_api.h"

namespace vostrel::app {

// Walks players first and sounds second, so a later player is tried only when no pairing with an
// earlier one exists. With only pw-play installed and only bell.oga present, the answer is
// pw-play's full path with that one file.
std::optional<ChimeCommand> chime_command(const QString& os_type) {
    if (os_type == QLatin1String("Darwin")) {
        return ChimeCommand{QStringLiteral("afplay"),
                            {QStringLiteral("/System/Library/Sounds/Glass.aiff")}};
    }
    // In order of preference: the first file that exists is taken.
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
    // Must return before chime_command, which would treat "Windows" like a freedesktop host.
    if (os == "Windows") {
        if (!platform::win32_api()->message_beep()) {
            log::debug("Failed to play sound: MessageBeep failed");
        }
        return;
    }
    const auto command = chime_command(QString::fromStdString(os));
    if (!command) {
        log::debug("Failed to play sound: no sound player found");
        return;
    }
    // Detached: the window thread never waits for the player; its exit status is ignored.
    platform::ProcessRequest request{.argv = {command->program.toStdString()},
                                     .capture_output = false};
    for (const QString& argument : command->arguments) {
        request.argv.push_back(argument.toStdString());
    }
    // Copied by value into the failure callback, so that the callback depends on no local of this
    // function.
    const std::string program = command->program.toStdString();
    platform::run_process_detached(std::move(request), [program](const std::exception&) {
        log::debug("Failed to play sound: could not start " + program);
    });
}

}  // namespace vostrel::app
