/*
 * Plays a short completion sound with whatever the host offers. play_system_chime beeps directly
 * on Windows; elsewhere it asks chime_command for a player with its arguments and starts that
 * program detached. On hosts other than macOS the choice depends on which players PATH holds and
 * which sound files exist, looked up afresh on each call.
 */
#include "platform/sound.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/win32_api.h"

namespace vostrel::platform {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // fs::status follows symbolic links, so a link to a player counts, while a folder of the same
    // name does not.
    if (ec || !fs::is_regular_file(status)) {
        return false;
    }
    const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // One execute bit of the three is enough; whether the current user may run the file is not
    // examined here.
    return (status.permissions() & exec) != fs::perms::none;
}

// The first executable file called name in a folder of PATH; empty when there is none.
std::string find_executable(std::string_view name) {
    const std::string search = environment_variable("PATH").value_or("");
    std::size_t start = 0;
    // For "/usr/bin:/bin", 13 characters long, start takes the values 0, 9 and 14, and 14 ends the
    // loop after the last folder.
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) {
            end = search.size();
        }
        const std::string folder = search.substr(start, end - start);
        if (!folder.empty()) {
            const fs::path candidate = path_from_utf8(folder) / path_from_utf8(name);
            if (is_executable_file(candidate)) {
                return path_to_utf8(candidate);
            }
        }
        start = end + 1;
    }
    return {};
}

bool exists(const char* path) {
    std::error_code ec;
    return fs::exists(path_from_utf8(path), ec);
}

}  // namespace

std::optional<ChimeCommand> chime_command(Os os) {
    if (os == Os::macos) {
        // Nothing is looked up here; a player that cannot be started shows up in
        // play_system_chime's error callback.
        return ChimeCommand{"afplay", {"/System/Library/Sounds/Glass.aiff"}};
    }
    static const char* const kSounds[] = {
        "/usr/share/sounds/freedesktop/stereo/complete.oga",
        "/usr/share/sounds/freedesktop/stereo/bell.oga",
        "/usr/share/sounds/freedesktop/stereo/message.oga",
    };
    static const char* const kPlayers[] = {"paplay", "pw-play"};
    // The first installed player takes the first sound that exists. With none of the sounds
    // present, the search moves on to aplay and its wave file.
    for (const char* player : kPlayers) {
        const std::string program = find_executable(player);
        if (program.empty()) {
            continue;
        }
        for (const char* sound : kSounds) {
            if (exists(sound)) {
                return ChimeCommand{program, {sound}};
            }
        }
    }
    // aplay plays only plain wave files.
    const std::string aplay = find_executable("aplay");
    const char* const wave = "/usr/share/sounds/alsa/Front_Center.wav";
    if (!aplay.empty() && exists(wave)) {
        return ChimeCommand{aplay, {"-q", wave}};
    }
    return std::nullopt;
}

void play_system_chime() {
    const Os os = host_os();
    if (os == Os::windows) {
        if (!win32_api()->message_beep()) {
            log::debug("Failed to play sound: MessageBeep failed");
        }
        return;
    }
    const auto command = chime_command(os);
    if (!command) {
        log::debug("Failed to play sound: no sound player found");
        return;
    }
    // Detached: the window thread never waits for the player; its exit status is ignored.
    ProcessRequest request{.argv = {command->program}, .capture_output = false};
    request.argv.insert(request.argv.end(), command->arguments.begin(), command->arguments.end());
    // The callback keeps its own copy of the name, because it may run after this function has
    // returned and command is gone.
    const std::string program = command->program;
    run_process_detached(std::move(request), [program](const std::exception&) {
        log::debug("Failed to play sound: could not start " + log::escape(program));
    });
}

}  // namespace vostrel::platform
