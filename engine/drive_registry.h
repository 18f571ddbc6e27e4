// The registered cards as the Settings page sees them: the rows of the Configured Cameras
// table, the Atlas mark, and the store writes of adding, editing and removing a card.
// Plain functions on the settings store, so they run without a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/settings_manager.h"

namespace vostrel::engine {

// Removes leading and trailing white space.
std::string trim(const std::string& text);

// One destination row of the drive dialog as the user left it.
struct DestinationRow {
    std::string path;
    bool scan_for_atlas = true;
};

// What a confirmed drive dialog hands back.
struct DriveEntry {
    std::string label;                  // trimmed drive name
    std::vector<std::string> dests;     // non-empty trimmed paths, in row order
    std::vector<std::string> disabled;  // those of dests whose Atlas box is cleared
};

// Trims the name and the paths and drops empty rows; nullopt when the name is empty or no
// path is left (the dialog then shows its error and stays open).
std::optional<DriveEntry> collect_drive_entry(const std::string& name,
                                              const std::vector<DestinationRow>& rows);

// "✔" when every path is scanned (and there is one), "✖" when none is, else "Mixed".
std::string atlas_mark(const std::vector<std::string>& dests,
                       const std::vector<std::string>& disabled);

// The card's destinations from a target_drives value: a single string counts as one path,
// anything that is not a string is left out; a missing label gives an empty list.
std::vector<std::string> destinations_of(const Json& target_drives, const std::string& label);

// The stored atlas_disabled_dests, without repeats; empty when absent or malformed.
std::vector<std::string> disabled_dests(const SettingsManager& settings);

// One row of the Configured Cameras table, in column order.
struct CameraRow {
    std::string drive;
    std::string folder;
    std::string atlas;
    std::string last_synced;
    std::string status;
    std::string files;
    std::string verification;
};

// Every card of target_drives, in stored order, with its results or the default record.
std::vector<CameraRow> camera_rows(const SettingsManager& settings);

// Stores a confirmed dialog. A new card (no old_label) of an existing label replaces that
// card's destinations; a changed label drops the old entry, and the card moves to the end
// under its new label. The card's paths leave atlas_disabled_dests, the cleared ones join it.
void register_drive(SettingsManager& settings, const DriveEntry& entry,
                    const std::optional<std::string>& old_label = std::nullopt);

// Takes cards out of target_drives, so they are no longer watched. Their results in
// drive_metadata, their Atlas choices and their backups stay as they are.
// Returns the labels that were actually removed.
std::vector<std::string> remove_drives(SettingsManager& settings,
                                       const std::vector<std::string>& labels);

}  // namespace vostrel::engine
