/*
 * Turns the text of an update manifest into a Manifest and decides whether its version is newer
 * than the running one. update_server cleans and checks the server setting; parse_manifest appends
 * paths to such a server for its default addresses. A broken rule throws std::runtime_error
 * through fail, whereas a version that cannot be compared only yields false. The functions keep no
 * state, but the version and trimming helpers return views into their caller's text, which must
 * outlive them.
 */
#include "engine/update/manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "engine/case_fold.h"
#include "engine/report_text.h"  // next_code_point
#include "engine/settings_manager.h"
#include "engine/update/https_address.h"

namespace vostrel::engine::update {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_utf8(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!report::next_code_point(text, i, cp)) {
            return false;
        }
    }
    return true;
}

// The white space QString::trimmed takes away: C0 blanks, NEL and the Unicode separators.
bool is_blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string text_member(const nlohmann::json& object, const std::string& key,
                        const std::string& fallback) {
    const auto it = object.find(key);
    // An explicit null counts as absent and takes the fallback; empty text does not and is
    // returned as it is.
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_string()) {
        fail("the manifest's " + key + " is not text");
    }
    return it->get<std::string>();
}

std::optional<std::int64_t> size_member(const nlohmann::json& object, const std::string& key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    // A number with a fraction part, even 5.0, is no integer to the parser. An unsigned value
    // above the signed 64-bit range turns negative in the conversion and is refused as well.
    if (!it->is_number_integer() || it->get<std::int64_t>() <= 0) {
        fail("the manifest's " + key + " is not a positive whole number");
    }
    return it->get<std::int64_t>();
}

ManifestAsset asset(const nlohmann::json& object, const std::string& prefix,
                    const std::string& fallback_url) {
    return {text_member(object, prefix + "installer_url", fallback_url),
            text_member(object, prefix + "installer_sha256", {}),
            text_member(object, prefix + "installer_signature", {}),
            size_member(object, prefix + "installer_size")};
}

nlohmann::json manifest_object(std::string_view body) {
    if (!is_utf8(body)) {
        fail("the manifest is not UTF-8 text");
    }
    if (body.starts_with(kBom)) {
        body.remove_prefix(kBom.size());
    }
    nlohmann::json json;
    // The parser's exceptions are not std::runtime_error, so they are turned into the type that
    // fail throws for every other fault in the body.
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        fail(std::string("the manifest is not JSON: ") + e.what());
    }
    if (!json.is_object()) {
        fail("the manifest is not a JSON object");
    }
    return json;
}

// The download page is handed to the desktop's opener: only a web page on a known host.
void check_download_url(const std::string& address, const std::string& server,
                        const std::vector<std::string>& other_hosts) {
    const std::optional<std::string> host = https_host(address, true);
    if (!host) {
        fail("the manifest's download_url is not an HTTPS address: " + address);
    }
    // host holds a value here, so a server that yields no host cannot match it. https_host returns
    // lower case, which makes the first comparison independent of case; the names in other_hosts
    // are folded for the same reason.
    const bool known =
        host == https_host(server, false) ||
        std::any_of(other_hosts.begin(), other_hosts.end(),
                    [&](const std::string& other) { return fold_case(other) == fold_case(*host); });
    if (!known) {
        fail("the manifest's download_url is not on the update server: " + address);
    }
}

// The pieces of a version, or none when one piece is not a decimal integer. Leading zeros are
// dropped so that pieces compare by length and then by digits, at any size.
std::optional<std::vector<std::string_view>> version_pieces(std::string_view version) {
    std::vector<std::string_view> pieces;
    while (true) {
        const std::size_t dot = version.find('.');
        std::string_view piece = version.substr(0, dot);
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_digit)) {
            return std::nullopt;
        }
        // The last digit stays, so "000" becomes "0" and "007" becomes "7".
        while (piece.size() > 1 && piece.front() == '0') {
            piece.remove_prefix(1);
        }
        pieces.push_back(piece);
        if (dot == std::string_view::npos) {
            return pieces;
        }
        version.remove_prefix(dot + 1);
    }
}

// Without leading zeros the longer number is the larger one: "10" beats "9" although '1' sorts
// before '9'. Nothing is converted to an integer, so no length of piece can overflow.
int compare_piece(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
    // Sets next to the byte after the character at i. Malformed text is not a blank and ends the
    // trimming.
    const auto blank_at = [&](std::size_t i, std::size_t& next) {
        char32_t cp = 0;
        next = i;
        return report::next_code_point(text, next, cp) && is_blank(cp);
    };
    std::size_t next = 0;
    while (!text.empty() && blank_at(0, next)) {
        text.remove_prefix(next);
    }
    // The last character starts at the last byte that is no continuation byte.
    while (!text.empty()) {
        // For "1.2" followed by the bytes C2 A0, start goes from 4 back to 3, the pair decodes to
        // U+00A0 and both bytes go. The test of next makes sure that the decoded character reaches
        // the end of the text.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        if (!blank_at(start, next) || next != text.size()) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return text;
}

Manifest parse_manifest(std::string_view body, const std::string& server,
                        const std::vector<std::string>& other_hosts) {
    const nlohmann::json json = manifest_object(body);
    Manifest m;
    m.version = std::string(trim_blanks(text_member(json, "version", {})));
    m.download_url = text_member(json, "download_url", server + "/vostrel");
    // The default goes through the same check as an address from the manifest.
    check_download_url(m.download_url, server, other_hosts);
    m.installer = asset(json, "", server + "/Vostrel_Setup.exe");
    m.mac_installer = asset(json, "mac_", server + "/Vostrel_macOS.zip");
    return m;
}

const ManifestAsset& installer_for(const Manifest& manifest, platform::Os os) {
    return os == platform::Os::macos ? manifest.mac_installer : manifest.installer;
}

// For 1.10 against 1.9 the first pieces are equal, then "10" is longer than "9", so the candidate
// is newer. 1.2.0 is newer than 1.2, since the shared pieces match and it has one more. A running
// version that cannot be split gives false too.
bool is_newer_version(std::string_view candidate, std::string_view running) {
    const auto a = version_pieces(candidate);
    const auto b = version_pieces(running);
    if (!a || !b) {
        return false;
    }
    for (std::size_t i = 0; i < a->size() && i < b->size(); ++i) {
        if (const int c = compare_piece((*a)[i], (*b)[i]); c != 0) {
            return c > 0;
        }
    }
    return a->size() > b->size();
}

bool update_available(const Manifest& manifest, std::string_view running) {
    return !manifest.version.empty() && manifest.version != running &&
           is_newer_version(manifest.version, running);
}

std::string update_server(const SettingsManager& settings) {
    const std::string stored = settings.get(keys::update_server);
    std::string_view server = trim_blanks(stored);
    while (server.ends_with('/')) {
        server.remove_suffix(1);
    }
    if (!https_host(server, false)) {
        fail("the update_server setting is not an HTTPS address: " + std::string(server));
    }
    return std::string(server);
}

}  // namespace vostrel::engine::update
