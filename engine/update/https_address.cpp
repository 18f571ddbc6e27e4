/*
 * Takes an address apart and gives back its host, or none as soon as a part breaks a rule.
 * https_host cuts off the scheme and then the path, query and fragment; authority_host removes the
 * user part, splits host from port and checks both. The small character tests use ASCII ranges and
 * no locale. Nothing is kept between calls.
 */
#include "engine/update/https_address.h"

#include <algorithm>

namespace vostrel::engine::update {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
constexpr long kMaxPort = 65535;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
    return lower(c) >= 'a' && lower(c) <= 'z';
}

bool is_hex(char c) {
    return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

bool is_https_scheme(std::string_view scheme) {
    // The size test comes first because std::equal reads as many characters of "https" as scheme
    // has.
    return scheme.size() == 5 && std::equal(scheme.begin(), scheme.end(), "https",
                                            [](char a, char b) { return lower(a) == b; });
}

// No control character, blank or unsafe sign, and every '%' starts an escape.
bool is_clean(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed and would
        // pass for a control character.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || kUnsafe.find(text[i]) != std::string_view::npos) {
            return false;
        }
        if (c == '%' && (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))) {
            return false;
        }
    }
    return true;
}

bool is_label_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// A host name: dot-separated labels of letters, digits, '-' (not at either end) and '_', or
// non-ASCII characters; a dot may end the name.
bool is_host_name(std::string_view host) {
    // Only this local copy loses the dot; the host that authority_host returns keeps it.
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-' || !std::all_of(label.begin(), label.end(), is_label_char)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        host.remove_prefix(dot + 1);
    }
}

// The colon is required, so an IPv4 address in brackets is refused.
bool is_ip_literal(std::string_view host) {
    return host.find(':') != std::string_view::npos &&
           std::all_of(host.begin(), host.end(),
                       [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

// ":" and up to five digits of a port number, or nothing.
bool is_port(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    // Six characters are ":" and five digits, which keeps std::stol at 99999 or less, far from
    // overflow. ":65535" passes, ":65536" does not, and a lone ":" counts as no port.
    if (text.front() != ':' || text.size() > 6) {
        return false;
    }
    text.remove_prefix(1);
    if (!std::all_of(text.begin(), text.end(), is_digit)) {
        return false;
    }
    return text.empty() || std::stol(std::string(text)) <= kMaxPort;
}

// The host of an authority ("user@host:port"), or none.
std::optional<std::string> authority_host(std::string_view authority, bool strict) {
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        if (strict && !is_clean(authority.substr(0, at))) {
            return std::nullopt;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        // "[::1]:8443" splits into the host ::1 and the port ":8443"; the colons inside the
        // brackets are why this form is handled apart.
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !is_ip_literal(authority.substr(1, close - 1))) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (!is_host_name(host)) {
            return std::nullopt;
        }
    }
    if (!is_port(port)) {
        return std::nullopt;
    }
    std::string out(host);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

}  // namespace

std::optional<std::string> https_host(std::string_view address, bool strict) {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos || !is_https_scheme(address.substr(0, colon))) {
        return std::nullopt;
    }
    std::string_view rest = address.substr(colon + 1);
    if (!rest.starts_with("//")) {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    if (strict && end != std::string_view::npos && !is_clean(rest.substr(end))) {
        return std::nullopt;
    }
    return authority_host(rest.substr(0, end), strict);
}

}  // namespace vostrel::engine::update
