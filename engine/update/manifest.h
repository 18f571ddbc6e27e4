// The update manifest: its members and their defaults, the download page's address rule, the
// version rule and the update server setting. Pure rules on text; the window fetches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_seam.h"

namespace vostrel::engine {
class SettingsManager;
}

namespace vostrel::engine::update {

// An installer address with the digest and signature the manifest gives for it.
struct ManifestAsset {
    std::string url;
    std::string sha256;
    std::string signature;
    std::optional<std::int64_t> size;  // installer_size: the download stops there
};

struct Manifest {
    std::string version;  // stripped; empty when absent
    std::string download_url;
    ManifestAsset installer;      // installer_url, installer_sha256, installer_signature
    ManifestAsset mac_installer;  // the same with the prefix mac_
};

// Parses the manifest body; absent members take their defaults on server. Throws
// std::runtime_error for a body that is not UTF-8 JSON, not an object, or whose members are
// not text (installer_size: a positive integer), and for a download_url that is not an
// https:// address on the server's host or one of other_hosts.
Manifest parse_manifest(std::string_view body, const std::string& server,
                        const std::vector<std::string>& other_hosts = {});

// The installer the manifest names for the system: mac_installer on macOS, installer on every
// other.
const ManifestAsset& installer_for(const Manifest& manifest, platform::Os os);

// Whether candidate is a newer version than running: both split at "." into decimal integers,
// compared from the left, a longer sequence newer than its own beginning. A piece that is not
// an integer makes candidate not newer.
bool is_newer_version(std::string_view candidate, std::string_view running);

// Whether the manifest announces an update over the running version.
bool update_available(const Manifest& manifest, std::string_view running);

// The update endpoint from the update_server setting, without a trailing "/".
// Throws std::runtime_error when the setting is no HTTPS address.
std::string update_server(const SettingsManager& settings);

// Text without the white space around it (ASCII and Unicode blanks, line and paragraph
// separators).
std::string_view trim_blanks(std::string_view text);

}  // namespace vostrel::engine::update
