#include "engine/settings_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/durable_file.h"
#include "platform/file_io.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace vostrel::engine {
namespace fs = std::filesystem;

const std::vector<std::string>& default_media_extensions() {
    // The first twenty are the long-standing list; the rest cover more makers' raw and HEIF
    // files and the sidecars that travel with photos. A file that has its own list keeps it.
    static const std::vector<std::string> exts = {
        ".jpg",  ".jpeg", ".png", ".heic", ".tif", ".tiff", ".mp4", ".mov", ".m4v", ".mts",
        ".m2ts", ".mxf",  ".avi", ".mkv",  ".dng", ".nef",  ".arw", ".cr2", ".cr3", ".raf",
        ".hif",  ".orf",  ".rw2", ".pef",  ".srw", ".crw",  ".iiq", ".3fr", ".xmp", ".wav"};
    return exts;
}

bool is_truthy(const Json& v) {
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    if (v.is_null()) {
        return false;
    }
    if (v.is_number()) {
        return v.get<double>() != 0.0;
    }
    if (v.is_string()) {
        return !v.get_ref<const std::string&>().empty();
    }
    if (v.is_array() || v.is_object()) {
        return !v.empty();
    }
    return true;
}

namespace {

// Local time as "YYYYMMDD-HHMMSS".
std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    const std::tm tm = platform::local_time(now);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

Json default_table(const fs::path& app_folder, const std::string& os_type, const fs::path& home) {
    Json d = Json::object();
    auto put = [&d](const auto& setting) { d[setting.key] = setting.fallback; };
    put(keys::target_drives);
    d[keys::destination_root.key] = platform::os_from_name(os_type) == platform::Os::macos
                                        ? (home / "Pictures" / "Vostrel_Backup").string()
                                        : keys::destination_root.fallback;
    put(keys::theme);
    put(keys::run_on_startup);
    put(keys::verify_checksum);
    put(keys::auto_eject);
    put(keys::generate_report);
    d[keys::report_directory.key] = (app_folder / "reports").string();
    put(keys::enable_atlas);
    put(keys::sound_notifications);
    put(keys::conflict_policy);
    put(keys::naming_convention);
    put(keys::auto_scan_atlas);
    put(keys::sort_media_types);
    put(keys::auto_update_check);
    put(keys::media_extensions);
    put(keys::drive_metadata);
    return d;
}

bool holds_nul(const Json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
}

// Whether a value of a key that holds paths (or the card labels the report names files
// after) has a NUL character in one of them: no file system takes such a name, and the C
// library would read only the part before it.
bool path_with_nul(const std::string& key, const Json& v) {
    if (key == keys::destination_root.key || key == keys::report_directory.key) {
        return holds_nul(v);
    }
    if (key == keys::atlas_disabled_dests.key) {
        return v.is_array() && std::any_of(v.begin(), v.end(), holds_nul);
    }
    if (key == keys::target_drives.key && v.is_object()) {
        for (const auto& [label, dests] : v.items()) {
            const bool bad_dest =
                holds_nul(dests) ||
                (dests.is_array() && std::any_of(dests.begin(), dests.end(), holds_nul));
            if (label.find('\0') != std::string::npos || bad_dest) {
                return true;
            }
        }
    }
    return false;
}

// The line for a value refused by path_with_nul.
void log_nul_refused(const std::string& key, const Json& v) {
    log::error("Setting " + log::escape(key) + " refused: a path in it holds a NUL character: " +
               v.dump(-1, ' ', true, Json::error_handler_t::replace));
}

// Nesting a settings file may have; anything deeper is damage (and would take the recursive
// copy and write of the table down with it).
constexpr int kMaxNesting = 256;

// Throws when the text's brackets, outside strings, nest deeper than kMaxNesting.
void check_nesting(const std::string& text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) {
                throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxNesting) +
                                         " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// Writes text beside the target, flushes it to disk and renames it over the target, so a crash
// leaves either the old or the new file, never a torn one.
void write_file_durably(const fs::path& target, const std::string& text) {
    try {
        platform::write_file_replacing(target, text);
    } catch (const platform::DurableFileError& e) {
        throw platform::FileError(e.step(), e.error(), target);  // named by its final name
    }
}

}  // namespace

SettingsManager::SettingsManager(fs::path settings_file)
    : SettingsManager(std::move(settings_file), platform::get_os_type(), platform::home_folder()) {}

SettingsManager::SettingsManager(fs::path settings_file, std::string os_type, fs::path home)
    : path_(std::move(settings_file)) {
    fs::path app_folder = fs::absolute(path_).parent_path();
    data_ = default_table(app_folder, os_type, home);
    load();
}

std::string SettingsManager::file_name_for(const std::string& os_type) {
    return platform::os_from_name(os_type) == platform::Os::macos ? "settings_mac.json"
                                                                  : "settings.json";
}

fs::path SettingsManager::default_path() {
    return platform::application_folder() / file_name_for(platform::get_os_type());
}

void SettingsManager::load() {
    std::lock_guard save_lock(save_mutex_);
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (!fs::exists(path_, ec)) {
        save_locked();
        return;
    }
    try {
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            throw platform::FileError(platform::FileError::Step::Open, errno ? errno : EIO, path_);
        }
        std::stringstream buf;
        buf << in.rdbuf();
        Json loaded = parse_settings_text(buf.str());
        for (auto& [key, value] : loaded.items()) {
            if (path_with_nul(key, value)) {
                log_nul_refused(key, value);
                continue;  // the default stays
            }
            data_[key] = value;
        }
    } catch (const std::exception& e) {
        log::error(std::string("Failed to load settings: ") + log::escape(e.what()));
        damaged_name_ = path_.filename().string() + ".damaged-" + local_stamp();
        log::warning(damaged_settings_message(damaged_name_));
    }
}

std::string SettingsManager::damaged_copy_name() const {
    std::lock_guard lock(save_mutex_);
    return damaged_name_;
}

std::string damaged_settings_message(const std::string& kept_name) {
    return "Your settings could not be read, so Vostrel started with the defaults. The old "
           "file was kept as " +
           kept_name + ".";
}

// Copies the file that failed to load, byte for byte, before anything is written over it.
// False when it cannot be kept: the file is then left as it is.
bool SettingsManager::keep_damaged_file() {
    const std::string& name = damaged_name_;  // under save_mutex_, as every write
    if (name.empty() || damaged_kept_) {
        return true;
    }
    try {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream bytes;
        if (in) {
            bytes << in.rdbuf();
        }
        if (!in) {
            throw platform::FileError(platform::FileError::Step::Read, errno ? errno : EIO, path_);
        }
        write_file_durably(path_.parent_path() / platform::path_from_utf8(name), bytes.str());
        damaged_kept_ = true;
        return true;
    } catch (const std::exception& e) {
        log::error(std::string("Failed to keep the damaged settings file: ") +
                   log::escape(e.what()));
        return false;
    }
}

Json parse_settings_text(const std::string& text) {
    check_nesting(text);
    Json loaded = Json::parse(text);
    if (!loaded.is_object()) {
        throw std::runtime_error("settings file does not hold a JSON object");
    }
    if (auto it = loaded.find("target_drives"); it != loaded.end() && it->is_object()) {
        for (auto& [label, dests] : it->items()) {
            if (dests.is_string()) {
                dests = Json::array({dests});
            }
        }
    }
    return loaded;
}

std::string SettingsManager::serialize(const Json& data) {
    return data.dump(4, ' ', true, Json::error_handler_t::replace);
}

void SettingsManager::save() {
    std::lock_guard save_lock(save_mutex_);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = serialize(data_);
    }
    write_text(text);
}

void SettingsManager::save_locked() {
    write_text(serialize(data_));
}

void SettingsManager::write_text(const std::string& text) {
    if (!keep_damaged_file()) {
        log::error("Failed to save settings: the damaged settings file could not be kept");
        return;
    }
    try {
        write_file_durably(path_, text);
    } catch (const std::exception& e) {
        log::error(std::string("Failed to save settings: ") + log::escape(e.what()));
    }
}

std::optional<Json> SettingsManager::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) {
        return std::nullopt;
    }
    return *it;
}

Json SettingsManager::get(const std::string& key, Json fallback) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    return it == data_.end() ? std::move(fallback) : *it;
}

bool SettingsManager::get(const Setting<bool>& setting) const {
    return is_truthy(get(setting.key, Json(setting.fallback)));
}

std::string SettingsManager::get(const Setting<std::string>& setting) const {
    const Json value = get(setting.key, Json(setting.fallback));
    return value.is_string() ? value.get<std::string>() : setting.fallback;
}

Json SettingsManager::get(const Setting<Json>& setting) const {
    return get(setting.key, setting.fallback);
}

void SettingsManager::set(const std::string& key, Json value) {
    // Readers are not held up by the disk: the text is taken under the map's lock and written
    // under the save lock, which also keeps saves in the order of their changes.
    if (path_with_nul(key, value)) {
        log_nul_refused(key, value);
        return;
    }
    std::lock_guard save_lock(save_mutex_);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        data_[key] = std::move(value);
        text = serialize(data_);
    }
    write_text(text);
}

Json SettingsManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return data_;
}

}  // namespace vostrel::engine
