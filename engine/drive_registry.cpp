/*
 * Keeps the destinations of each drive label in the settings, along with one list of destinations
 * switched off for the atlas. collect_drive_entry() turns edited rows into an entry,
 * register_drive() stores it, and camera_rows() reads everything back as table rows. The settings
 * are the only state shared between these functions. Stored values of an unexpected JSON type are
 * treated as empty, so the readers still return a result.
 */
#include "engine/drive_registry.h"

#include <algorithm>

namespace vostrel::engine {

namespace {

// ASCII white space only; a non-breaking space, for example, is not trimmed.
constexpr const char* kWhite = " \t\n\r\f\v";

// Compares exact text, so two spellings of one folder count as different destinations.
bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Lookups by key and erase() need an object; a missing or mistyped setting becomes an empty one
// here.
Json object_or_empty(const Json& value) {
    return value.is_object() ? value : Json::object();
}

// Strings are taken out directly because dump() would put quotes around them; a number such as 12
// becomes "12". The fallback covers only a missing key, so a stored null shows as "null".
std::string text_field(const Json& record, const char* key, const std::string& fallback) {
    auto it = record.find(key);
    if (it == record.end()) {
        return fallback;
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(kWhite);
    if (first == std::string::npos) {
        return {};
    }
    // At least one character is not white space here, so a last position exists. For "  a b "
    // first is 2 and last is 4, which gives the 3 characters "a b".
    const auto last = text.find_last_not_of(kWhite);
    return text.substr(first, last - first + 1);
}

// Rows with a blank path are ignored. The result is empty when no label or no destination remains,
// so register_drive() gets a usable entry from here.
std::optional<DriveEntry> collect_drive_entry(const std::string& name,
                                              const std::vector<DestinationRow>& rows) {
    DriveEntry entry;
    entry.label = trim(name);
    for (const auto& row : rows) {
        std::string path = trim(row.path);
        if (path.empty()) {
            continue;
        }
        // The path is copied into the disabled list before the move below empties it.
        if (!row.scan_for_atlas) {
            entry.disabled.push_back(path);
        }
        entry.dests.push_back(std::move(path));
    }
    if (entry.label.empty() || entry.dests.empty()) {
        return std::nullopt;
    }
    return entry;
}

// With three destinations and one disabled, two are scanned and the mark is "Mixed". An empty list
// counts as not scanned: without the empty() test, 0 == 0 would give it the check mark.
std::string atlas_mark(const std::vector<std::string>& dests,
                       const std::vector<std::string>& disabled) {
    const auto scanned = std::count_if(
        dests.begin(), dests.end(), [&](const std::string& d) { return !contains(disabled, d); });
    if (!dests.empty() && static_cast<std::size_t>(scanned) == dests.size()) {
        return "\u2714";
    }
    if (scanned == 0) {
        return "\u2716";
    }
    return "Mixed";
}

// Accepts both stored forms, a single string or an array of strings. Array items of other types
// are dropped, and an unknown label gives an empty list.
std::vector<std::string> destinations_of(const Json& target_drives, const std::string& label) {
    std::vector<std::string> out;
    if (!target_drives.is_object()) {
        return out;
    }
    auto it = target_drives.find(label);
    if (it == target_drives.end()) {
        return out;
    }
    if (it->is_string()) {
        out.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto& d : *it) {
            if (d.is_string()) {
                out.push_back(d.get<std::string>());
            }
        }
    }
    return out;
}

// Keeps the first of any repeated paths, in stored order.
std::vector<std::string> disabled_dests(const SettingsManager& settings) {
    std::vector<std::string> out;
    const Json stored = settings.get(keys::atlas_disabled_dests);
    if (!stored.is_array()) {
        return out;
    }
    for (const auto& d : stored) {
        if (d.is_string() && !contains(out, d.get<std::string>())) {
            out.push_back(d.get<std::string>());
        }
    }
    return out;
}

std::vector<CameraRow> camera_rows(const SettingsManager& settings) {
    const Json drives = object_or_empty(settings.get(keys::target_drives));
    const Json metadata = object_or_empty(settings.get(keys::drive_metadata));
    const auto disabled = disabled_dests(settings);

    std::vector<CameraRow> rows;
    for (const auto& [label, value] : drives.items()) {
        (void)value;
        // Goes through destinations_of() so that a drive stored as a single string is shown like
        // one with a list.
        const auto dests = destinations_of(drives, label);
        // Without a metadata object for the label the record stays empty, and the row shows
        // "Never", "0" and "-".
        Json record = Json::object();
        if (auto it = metadata.find(label); it != metadata.end() && it->is_object()) {
            record = *it;
        }
        rows.push_back(CameraRow{
            label,
            join(dests, ", "),
            atlas_mark(dests, disabled),
            text_field(record, "last_synced", "Never"),
            "Idle",
            text_field(record, "files", "0"),
            text_field(record, "verification", "-"),
        });
    }
    return rows;
}

void register_drive(SettingsManager& settings, const DriveEntry& entry,
                    const std::optional<std::string>& old_label) {
    Json drives = object_or_empty(settings.get(keys::target_drives));
    // A rename removes the old label so the drive is not listed twice. An entry already stored
    // under the new label is replaced.
    if (old_label && *old_label != entry.label) {
        drives.erase(*old_label);
    }
    drives[entry.label] = entry.dests;
    settings.set(keys::target_drives, drives);

    // The disabled list is shared by all drives, so only this entry's paths are settled anew:
    // first all of them are taken out, then the ones switched off are added. With X and Y stored,
    // and an entry of X and Z with Z off, the result is Y and Z. A path used by two drives changes
    // its mark for both.
    std::vector<std::string> disabled;
    for (const auto& d : disabled_dests(settings)) {
        if (!contains(entry.dests, d)) {
            disabled.push_back(d);
        }
    }
    for (const auto& d : entry.disabled) {
        if (!contains(disabled, d)) {
            disabled.push_back(d);
        }
    }
    settings.set(keys::atlas_disabled_dests, disabled);
}

std::vector<std::string> remove_drives(SettingsManager& settings,
                                       const std::vector<std::string>& labels) {
    Json drives = object_or_empty(settings.get(keys::target_drives));
    std::vector<std::string> removed;
    for (const auto& label : labels) {
        // erase() returns 0 for an unknown label and for one repeated in the request, so each
        // label is returned only if it was really removed, and once.
        if (drives.erase(label) > 0) {
            removed.push_back(label);
        }
    }
    // Nothing is written when no label matched. Only the label map changes; the disabled list and
    // the metadata stay as they are.
    if (!removed.empty()) {
        settings.set(keys::target_drives, drives);
    }
    return removed;
}

}  // namespace vostrel::engine
