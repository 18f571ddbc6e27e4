// The one settings store of a process: an ordered JSON map kept in memory and written
// whole to the settings file on every change.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/settings_keys.h"

namespace vostrel::engine {

class SettingsManager {
  public:
    // Uses the running host's system name and home folder for the defaults.
    explicit SettingsManager(std::filesystem::path settings_file);
    SettingsManager(std::filesystem::path settings_file, std::string os_type,
                    std::filesystem::path home);

    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // settings.json, or settings_mac.json on macOS.
    static std::string file_name_for(const std::string& os_type);
    // The settings file of the application folder for this host.
    static std::filesystem::path default_path();

    void load();
    void save();

    std::optional<Json> get(const std::string& key) const;
    Json get(const std::string& key, Json fallback) const;
    // A path with a NUL character (in destination_root, report_directory, target_drives or
    // atlas_disabled_dests) is refused here and when the file is loaded: an ERROR line, and
    // the key keeps its value.
    void set(const std::string& key, Json value);

    // Typed access through the key constants of settings_keys.h.
    bool get(const Setting<bool>& setting) const;
    std::string get(const Setting<std::string>& setting) const;
    Json get(const Setting<Json>& setting) const;
    template <typename T, typename V>
    void set(const Setting<T>& setting, V&& value) {
        set(std::string(setting.key), Json(std::forward<V>(value)));
    }

    const std::filesystem::path& path() const { return path_; }
    // The name under which a settings file that failed to load is kept beside it
    // ("settings.json.damaged-YYYYMMDD-HHMMSS"), copied before the first write over it;
    // empty when the file loaded (or there was none).
    std::string damaged_copy_name() const;
    // A copy of the whole map.
    Json snapshot() const;
    // The exact text that save() writes.
    static std::string serialize(const Json& data);

  private:
    void save_locked();
    void write_text(const std::string& text);
    bool keep_damaged_file();

    std::string damaged_name_;   // set by a failed load (under save_mutex_)
    bool damaged_kept_ = false;  // its copy is written (under save_mutex_)

    std::filesystem::path path_;
    Json data_;
    mutable std::mutex mutex_;       // guards data_
    mutable std::mutex save_mutex_;  // orders writes of the file
};

// The table a settings file's text holds (a card's single destination text made a list).
// Throws on text that is no JSON object or nests deeper than 256 levels.
Json parse_settings_text(const std::string& text);

// The user's word on a damaged settings file kept under `kept_name`.
std::string damaged_settings_message(const std::string& kept_name);

// How a stored value reads as a switch: false, null, 0 and empty texts, lists and tables are
// off; everything else is on (a hand-edited file may hold "yes" or 1).
bool is_truthy(const Json& value);

}  // namespace vostrel::engine
