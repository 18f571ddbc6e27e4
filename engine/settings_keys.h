// Every key of the settings file, each with the value its readers fall back to, written once.
// The store's default table, the engine and the window all name keys through these constants.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostrel::engine {

using Json = nlohmann::ordered_json;

// The default media extensions, in their stored order.
const std::vector<std::string>& default_media_extensions();

// A settings key and its fallback. bool keys read as switches (is_truthy); std::string keys
// give the fallback for a value that is not a text; Json keys hand out the stored value.
template <typename T>
struct Setting {
    const char* key;
    T fallback;
};

namespace keys {

// The default table, in the order of the settings file.
inline const Setting<Json> target_drives{"target_drives", Json::object()};
// Empty, or the home folder's Pictures/Vostrel_Backup on macOS (the store fills that in).
inline const Setting<std::string> destination_root{"destination_root", ""};
// Any stored value other than "dark" is the light theme: the window reads the raw value.
inline const Setting<std::string> theme{"theme", "dark"};
inline const Setting<bool> run_on_startup{"run_on_startup", false};
inline const Setting<bool> verify_checksum{"verify_checksum", true};
inline const Setting<bool> auto_eject{"auto_eject", true};
inline const Setting<bool> generate_report{"generate_report", true};
// Relative to the resource folder; the store's default is the application folder's reports.
inline const Setting<std::string> report_directory{"report_directory", "reports"};
inline const Setting<bool> enable_atlas{"enable_atlas", true};
inline const Setting<bool> sound_notifications{"sound_notifications", true};
inline const Setting<std::string> conflict_policy{"conflict_policy", "rename"};
inline const Setting<std::string> naming_convention{"naming_convention", "YYYY/M.D.YYYY"};
inline const Setting<bool> auto_scan_atlas{"auto_scan_atlas", false};
inline const Setting<bool> sort_media_types{"sort_media_types", false};
inline const Setting<bool> auto_update_check{"auto_update_check", true};
inline const Setting<Json> media_extensions{"media_extensions", Json(default_media_extensions())};
inline const Setting<Json> drive_metadata{"drive_metadata", Json::object()};

// Outside the default table: absent until first stored.
// With verify_checksum: each card file is read once more from the card after its copy.
inline const Setting<bool> verify_source_reread{"verify_source_reread", false};
// Each ingest adds a media hash list generation (ASC MHL, xxh128) to its destination.
inline const Setting<bool> write_mhl{"write_mhl", true};
inline const Setting<Json> atlas_disabled_dests{"atlas_disabled_dests", Json::array()};
// The Atlas's map tile host, an https address.
inline const Setting<std::string> tile_server{"tile_server", "https://mt0.google.com"};
// The update endpoint, an HTTPS address; the manifest and installers are paths on it.
inline const Setting<std::string> update_server{"update_server", "https://updates.vostrel.app"};

}  // namespace keys

}  // namespace vostrel::engine
