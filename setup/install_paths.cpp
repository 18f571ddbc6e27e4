/*
 * Prepares and judges the install folder. normalise_folder and join_path work on the text alone,
 * while default_install_dir and install_folder_problem also look at the disk. The job normalises
 * the chosen path first and then has it judged. That verdict rests on the names the job creates
 * and on the exact bytes of uninstaller_script_text, so a change to what the job installs has to
 * be matched here.
 */
#include "setup/install_paths.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/host_seam.h"
#include "platform/paths.h"
#include "setup/install_job.h"

namespace vostrel::setup {
namespace {

std::string lower_ascii(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold for UTF-8 bytes above
    // 127; hence the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What the job itself puts into the install folder.
bool is_footprint_name(const std::string& name) {
    // An install stopped between two steps leaves only these names, so its folder is accepted on
    // the next try. The literals must be lower case to match.
    const std::string n = lower_ascii(name);
    return n == "vostrel.exe" || n == "assets" || n == "uninstall.bat";
}

bool holds_our_uninstaller(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (lower_ascii(platform::path_to_utf8(entry.path().filename())) != "uninstall.bat") {
            continue;
        }
        const std::string& expected = uninstaller_script_text();
        // On an error file_size returns the largest possible value, which also differs from the
        // expected size, so an unreadable entry ends as false.
        if (entry.file_size(ec) != expected.size()) {
            return false;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened has only failbit set, so neither test holds and the
        // answer is false.
        return in.good() || in.eof() ? bytes == expected : false;
    }
    return false;
}

}  // namespace

std::string normalise_folder(std::string_view text, char separator) {
    const bool windows = separator == '\\';
    auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };

    std::string prefix;
    std::string_view rest = text;
    if (windows && rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
        rest[1] == ':') {
        prefix = std::string(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    bool rooted = !rest.empty() && is_sep(rest[0]);
    // Exactly two leading separators mark a share: \\server\docs keeps both, while \\\docs counts
    // as rooted and becomes \docs. rooted is cleared because the prefix already carries its
    // separators.
    if (windows && prefix.empty() && rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1]) &&
        (rest.size() == 2 || !is_sep(rest[2]))) {
        prefix = "\\\\";
        rooted = false;
    } else if (rooted) {
        prefix += separator;
    }

    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_sep(rest[i])) {
            ++i;
        }
        std::size_t j = i;
        while (j < rest.size() && !is_sep(rest[j])) {
            ++j;
        }
        const std::string_view part = rest.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // C:\Apps\Old\..\New drops Old and gives C:\Apps\New. With nothing left to drop, ".."
            // vanishes after a root, so C:\..\New gives C:\New, but is kept in a relative path,
            // where ..\..\New must still climb twice.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (rooted || prefix == "\\\\") {
                continue;
            }
        }
        parts.push_back(part);
    }

    std::string out = prefix;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out += separator;
        }
        out += parts[k];
    }
    return out.empty() ? std::string(".") : out;
}

std::string join_path(const std::string& folder, std::string_view name, char separator) {
    if (folder.empty()) {
        return std::string(name);
    }
    std::string out = folder;
    if (out.back() != separator && !(separator == '\\' && out.back() == '/')) {
        out += separator;
    }
    out += name;
    return out;
}

std::string default_install_dir(platform::Registry& registry, const std::string& profile,
                                char separator) {
    try {
        const auto value = registry.read_value(uninstall_key, "InstallLocation");
        if (value && value->type == platform::RegistryValue::Type::string && !value->text.empty()) {
            std::error_code ec;
            if (std::filesystem::exists(platform::path_from_utf8(value->text), ec)) {
                return value->text;
            }
        }
    } catch (const std::exception&) {
        // No earlier install to offer.
    }
    std::string out = profile;
    for (const char* part : {"AppData", "Local", "Programs", "Vostrel"}) {
        out = join_path(out, part, separator);
    }
    return out;
}

std::string profile_folder() {
    if (auto profile = platform::environment_variable("USERPROFILE");
        profile && !profile->empty()) {
        return *profile;
    }
    return platform::path_to_utf8(platform::home_folder());
}

std::optional<std::string> install_folder_problem(const std::string& folder) {
    if (folder.empty()) {
        return "Choose a destination folder.";
    }
    const std::filesystem::path path = platform::path_from_utf8(folder);
    if (!path.is_absolute()) {
        return "The destination folder must be a full path, starting with a drive.";
    }
    // A drive holds whatever comes onto it later; the uninstaller would empty it.
    if (!path.has_relative_path()) {
        return "A drive's top folder cannot be the destination folder. Choose a folder on it.";
    }
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Asked before ec, because status may set ec for a missing folder too, and a missing folder is
    // a valid choice.
    if (status.type() == std::filesystem::file_type::not_found) {
        return std::nullopt;
    }
    if (ec) {
        return folder + " cannot be read: " + ec.message();
    }
    if (status.type() != std::filesystem::file_type::directory) {
        return folder + " is a file, not a folder.";
    }
    bool only_ours = true;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) {
        return folder + " cannot be read: " + ec.message();
    }
    for (const auto& entry : it) {
        if (!is_footprint_name(platform::path_to_utf8(entry.path().filename()))) {
            only_ours = false;
            break;
        }
    }
    // An empty folder never enters the loop, so only_ours stays true. With other files present,
    // only an unchanged uninstall.bat of ours lets the folder through.
    if (only_ours || holds_our_uninstaller(path)) {
        return std::nullopt;
    }
    return std::string(
        "This folder already holds other files, and uninstalling Vostrel deletes "
        "its whole folder. Choose an empty or new folder.");
}

}  // namespace vostrel::setup
