/*
 * Walks the enabled destination folders, reads the GPS position of photos the coordinate cache
 * does not hold yet, and hands the cache to the plot callback. run_atlas_scan copies the settings,
 * loads the cache file, lets scan_destinations add to it, and writes it back only when something
 * was added. One mutex covers all of this, so two scans cannot overwrite each other's additions. A
 * failed save is logged and the plot still follows; other errors end in the failed callback.
 */
#include "engine/atlas/scan.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include "engine/settings_keys.h"
#include "engine/transfer_report.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::atlas {

namespace fs = std::filesystem;

ScanSettings read_scan_settings(const SettingsManager& settings) {
    ScanSettings out;
    out.target_drives = settings.get(keys::target_drives);
    out.report_folder = resolve_report_directory(settings);
    out.destination_root = settings.get(keys::destination_root);
    const Json disabled = settings.get(keys::atlas_disabled_dests);
    // A setting of another type disables nothing, and items that are not strings are passed over.
    if (disabled.is_array()) {
        for (const Json& item : disabled) {
            if (item.is_string()) {
                out.disabled_destinations.push_back(item.get<std::string>());
            }
        }
    }
    return out;
}

std::vector<fs::path> collect_destinations(const ScanSettings& settings) {
    std::vector<fs::path> out;
    if (!settings.target_drives.is_object()) {
        return out;
    }
    const std::unordered_set<std::string> disabled(settings.disabled_destinations.begin(),
                                                   settings.disabled_destinations.end());
    std::unordered_set<std::string> seen;
    // Resolves one configured folder and keeps it unless it is disabled or already taken. With
    // root "/photos" and folder "A", a disabled entry of either "A" or "/photos/A" excludes it.
    // seen is shared by all cards, so a folder named by two of them is walked once, at its first
    // place.
    auto take = [&](const std::string& text) {
        fs::path folder = platform::path_from_utf8(text);
        if (folder.is_relative() && !settings.destination_root.empty()) {
            folder = platform::path_from_utf8(settings.destination_root) / folder;
        }
        const std::string joined = platform::path_to_utf8(folder);
        if (disabled.count(text) != 0 || disabled.count(joined) != 0) {
            return;
        }
        if (seen.insert(joined).second) {
            out.push_back(std::move(folder));
        }
    };
    for (const auto& [label, folders] : settings.target_drives.items()) {
        if (folders.is_string()) {
            take(folders.get<std::string>());
        } else if (folders.is_array()) {
            for (const Json& folder : folders) {
                if (folder.is_string()) {
                    take(folder.get<std::string>());
                }
            }
        }
    }
    return out;
}

bool is_atlas_photo(const fs::path& path) {
    const auto& name = path.native();
    const auto dot = name.rfind('.');
    // ".jpeg" and ".tiff" are the longest endings wanted, five characters with the dot; anything
    // longer is turned away here.
    if (dot == name.npos || name.size() - dot > 5) {
        return false;
    }
    // The dot must lie in the last component and not begin it.
    const auto slash = name.find_last_of(fs::path::string_type{'/', fs::path::preferred_separator});
    // In "/a/.jpg" the slash is at 2 and the dot at 3, so a name that is only an extension is
    // refused. In "/a.b/c" the dot at 2 lies before the last slash at 4 and belongs to a folder.
    if (slash != name.npos && dot <= slash + 1) {
        return false;
    }
    if (slash == name.npos && dot == 0) {
        return false;
    }
    std::string ext;
    for (std::size_t i = dot; i < name.size(); ++i) {
        // Where char is signed, bytes above 127 would be negative: they would pass the ASCII test,
        // and tolower is undefined for such values.
        const auto c = static_cast<std::make_unsigned_t<fs::path::value_type>>(name[i]);
        if (c > 127) {
            return false;
        }
        ext += static_cast<char>(std::tolower(static_cast<int>(c)));
    }
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tif" || ext == ".tiff" ||
           ext == ".heic";
}

namespace {

// Every file under root, subfolders included; folders that cannot be read are skipped.
// Links to folders are not followed.
template <typename Fn>
void walk_files(const fs::path& root, Fn&& on_file) {
    // A list of folders still to visit takes the place of recursion, so deep trees do not use up
    // the call stack. The folder found last is visited first.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        // An error on opening or advancing sets ec and ends this folder only; the loop outside
        // goes on with the other pending ones.
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            // The listing's own file types answer these without a call per file.
            const fs::directory_entry& entry = *it;
            std::error_code type_ec;
            // This test follows links, so a link to a file is reported like the file itself. Links
            // to folders are refused below, which keeps a link to a parent folder from causing an
            // endless walk.
            if (entry.is_regular_file(type_ec)) {
                on_file(entry);
            } else if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
                pending.push_back(entry.path());
            }
        }
    }
}

// The size and time that tell copies of one photo apart from other photos of its name.
std::optional<CoordinateCache::FileStamp> stamp_of(const fs::directory_entry& entry) {
    std::error_code ec;
    const std::uintmax_t size = entry.file_size(ec);
    if (ec) {
        return std::nullopt;
    }
    const auto modified = entry.last_write_time(ec);
    if (ec) {
        return std::nullopt;
    }
    // The file clock's tick differs between platforms, so the time is brought to nanoseconds
    // first: 1,500,000,000 becomes 1.5 seconds.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
    return CoordinateCache::FileStamp{size, static_cast<double>(ns.count()) / 1e9};
}

std::mutex& scan_mutex() {
    // Created at the first call, which C++ makes safe between threads, and shared by every scan in
    // the process.
    static std::mutex mutex;
    return mutex;
}

std::optional<GeoPoint> usable_position(const GpsCoordinates& gps) {
    // NaN and infinity count as no position; JSON has no number for them.
    if (gps.has_position() && std::isfinite(*gps.latitude) && std::isfinite(*gps.longitude)) {
        return GeoPoint{*gps.latitude, *gps.longitude};
    }
    return std::nullopt;
}

// Positions of the photos not yet in the cache: the callbacks' reader, else a GpsProbe started
// at the first such photo, so a rescan that finds every photo cached starts none.
class NewPhotoReader {
  public:
    explicit NewPhotoReader(const ScanCallbacks& callbacks) : callbacks_(callbacks) {}

    // nullopt when no reader can be started: the photo is left for a later scan.
    std::optional<GpsCoordinates> read(const fs::path& file) {
        if (callbacks_.read_gps) {
            return callbacks_.read_gps(file);
        }
        if (!probe_) {
            probe_.emplace(callbacks_.gps_probe);
        }
        const GpsCoordinates gps = probe_->read(file);
        // Asked after the read. Without a working probe the result is dropped, since caching it as
        // a photo without a position would keep later scans from reading the photo again.
        if (!probe_->available()) {
            return std::nullopt;
        }
        return gps;
    }

  private:
    // Only a reference, so the callbacks must outlive the reader.
    const ScanCallbacks& callbacks_;
    std::optional<GpsProbe> probe_;
};

// The photos of the destination folders into the cache; true when entries were added.
bool scan_destinations(const ScanSettings& scan, CoordinateCache& cache,
                       const ScanCallbacks& callbacks) {
    NewPhotoReader reader(callbacks);
    bool changed = false;
    std::size_t count = 0;
    for (const fs::path& folder : collect_destinations(scan)) {
        std::error_code ec;
        // A folder that is absent, such as one on an unplugged drive, is skipped; its cached
        // entries stay, as nothing here removes any.
        if (!fs::is_directory(folder, ec)) {
            continue;
        }
        walk_files(folder, [&](const fs::directory_entry& found) {
            const fs::path& file = found.path();
            if (!is_atlas_photo(file)) {
                return;
            }
            std::string text;
            try {
                text = platform::path_to_utf8(file);
            } catch (const std::exception&) {
                return;  // a name without a text form
            }
            if (!cache.contains(text)) {
                // Such a photo is neither read, stamped nor counted.
                if (!CoordinateCache::storable(text)) {
                    return;
                }
                const std::optional<GpsCoordinates> gps = reader.read(file);
                if (!gps) {
                    return;
                }
                // A photo without a usable position is added too, so the next scan finds it in the
                // cache and does not read it again.
                cache.add(text, usable_position(*gps));
                changed = true;
            }
            // Stamps are not saved, so photos already cached get theirs anew on each scan. This
            // must follow add, because set_stamp ignores unknown paths, and it leaves changed
            // alone because the file would be no different.
            if (auto stamp = stamp_of(found)) {
                cache.set_stamp(text, *stamp);
            }
            // Counts cached photos as well as new ones: 250 photos give calls at 100 and 200.
            if (++count % 100 == 0 && callbacks.progress) {
                callbacks.progress(count);
            }
        });
    }
    return changed;
}

}  // namespace

void run_atlas_scan(const SettingsManager& settings, const ScanCallbacks& callbacks) {
    try {
        // One scan at a time: a second one waits for the first to write its cache.
        std::lock_guard lock(scan_mutex());
        const ScanSettings scan = read_scan_settings(settings);
        fs::create_directories(scan.report_folder);
        const fs::path cache_file = scan.report_folder / kCoordinateCacheName;
        CoordinateCache cache = CoordinateCache::load(cache_file);
        if (scan_destinations(scan, cache, callbacks)) {
            // Caught separately so that a failed write loses only the saved copy and the plot
            // still gets the positions.
            try {
                platform::write_file_replacing(cache_file, cache.serialize());
            } catch (const std::exception& e) {
                log::error(std::string("Failed to save GPS cache: ") + log::escape(e.what()));
            }
        }
        // Still under the lock: the next scan waits until plot returns. An exception from plot is
        // reported through failed.
        if (callbacks.plot) {
            callbacks.plot(std::move(cache));
        }
    } catch (const std::exception& e) {
        log::error(std::string("Atlas thread error: ") + log::escape(e.what()));
        // The lock was released when the try block was left, so failed runs without it.
        if (callbacks.failed) {
            callbacks.failed();
        }
    }
}

}  // namespace vostrel::engine::atlas
