// The update manifest's rules: members and defaults, malformed bodies, the download page's
// address, the version rule and the update server setting.
#include "engine/update/manifest.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/settings_manager.h"
#include "engine/update/https_address.h"
#include "tests/support/temp_dir.h"

using namespace vostrel::engine;
using namespace vostrel::engine::update;

namespace {

// Feeds small JSON bodies to parse_manifest and checks the manifest that comes back, or the
// message of the exception when the body is refused. Parsed manifests then go on to
// update_available and installer_for, which pick the version outcome and the installer per system.
// The two large tables drive parameterized tests, so a new rule usually needs only a new row. The
// last tests check the pieces underneath: reading the host from an address and cleaning the server
// setting. Nearly all manifest cases share one server address, whose host decides which download
// pages are accepted.
const std::string kServer = "https://u.test";
const std::string kRunning = "1.3.2";

// The argument is pasted in as raw JSON, so a caller must bring its own quotes around a string.
std::string manifest_for(const std::string& version_json) {
    return "{\"version\": " + version_json + "}";
}

struct VersionCase {
    const char* name;
    const char* version_json;
    bool newer;
};

const VersionCase kVersionCases[] = {
    {"v1_3_10", "\"1.3.10\"", true},
    {"v1_4", "\"1.4\"", true},
    {"one_more_piece_1_3_2_0", "\"1.3.2.0\"", true},
    {"v2", "\"2\"", true},
    {"v1_3", "\"1.3\"", false},
    {"equal", "\"1.3.2\"", false},
    {"equal_with_space", "\"  1.3.2 \\n\"", false},
    {"equal_with_unicode_blanks", "\"\\u00a0\\u30001.3.2\\u2028\"", false},
    {"newer_with_unicode_blanks", "\"\\u20031.4\\u00a0\"", true},
    {"leading_zero_01_3_2", "\"01.3.2\"", false},
    {"older_1_2_99", "\"1.2.99\"", false},
    {"beta_1_4_0_beta", "\"1.4.0-beta\"", false},
    {"rc_1_4_rc1", "\"1.4-rc1\"", false},
    {"empty_piece_1__4", "\"1..4\"", false},
    {"empty", "\"\"", false},
    {"huge_piece", "\"1.3.99999999999999999999999\"", true},
};

class VersionRule : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionRule, DecidesTheUpdate) {
    const VersionCase& c = GetParam();
    const Manifest m = parse_manifest(manifest_for(c.version_json), kServer);
    EXPECT_EQ(update_available(m, kRunning), c.newer);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VersionRule, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Manifest, DefaultsAndMembers) {
    const Manifest m = parse_manifest("{\"other\": 1}", kServer);
    EXPECT_EQ(m.version, "");
    EXPECT_EQ(m.download_url, "https://u.test/vostrel");
    EXPECT_EQ(m.installer.url, "https://u.test/Vostrel_Setup.exe");
    EXPECT_EQ(m.mac_installer.url, "https://u.test/Vostrel_macOS.zip");
    EXPECT_TRUE(m.installer.sha256.empty() && m.installer.signature.empty());

    // The installer may sit on a host other than the server, here x, while download_url is held to
    // the server's host or an allowed one.
    const Manifest full = parse_manifest(
        R"({"version":"1.4","installer_url":"https://x/a.exe","installer_sha256":"ab",
            "installer_signature":"c2ln","mac_installer_sha256":"cd"})",
        kServer);
    EXPECT_EQ(full.installer.url, "https://x/a.exe");
    EXPECT_EQ(full.installer.sha256, "ab");
    EXPECT_EQ(full.installer.signature, "c2ln");
    EXPECT_EQ(full.mac_installer.sha256, "cd");
}

TEST(Manifest, InstallerForEachSystem) {
    const Manifest m = parse_manifest(
        R"({"installer_url":"https://x/setup.exe","mac_installer_url":"https://x/mac.zip"})",
        kServer);
    using vostrel::platform::Os;
    EXPECT_EQ(installer_for(m, Os::macos).url, "https://x/mac.zip");
    // Everything but macOS gets the main installer, including systems that are not recognised.
    for (const Os os : {Os::windows, Os::gnu_linux, Os::other}) {
        EXPECT_EQ(installer_for(m, os).url, "https://x/setup.exe");
    }
}

TEST(Manifest, ByteOrderMarkAndNullMembers) {
    // The three bytes are the UTF-8 byte order mark, which must be skipped before the JSON is
    // read. A null member counts as a missing one, so the default address applies instead of a
    // type error.
    const Manifest m =
        parse_manifest("\xEF\xBB\xBF{\"version\": \"1.4\", \"download_url\": null}", kServer);
    EXPECT_EQ(m.version, "1.4");
    EXPECT_EQ(m.download_url, "https://u.test/vostrel");
}

TEST(Manifest, DownloadAddressesAndSizes) {
    // Only the host is compared, without regard to case or port, and the address is returned
    // exactly as written.
    EXPECT_EQ(parse_manifest("{\"download_url\": \"https://U.test:8443/v\"}", kServer).download_url,
              "https://U.test:8443/v");
    // The third argument lists further hosts that are accepted besides the server's own.
    EXPECT_EQ(parse_manifest("{\"download_url\": \"https://dl.test/v\"}", kServer, {"dl.test"})
                  .download_url,
              "https://dl.test/v");
    EXPECT_EQ(parse_manifest("{\"download_url\": \"https://DL.test/v\"}", kServer, {"dl.TEST"})
                  .download_url,
              "https://DL.test/v");
    const Manifest sized =
        parse_manifest("{\"installer_size\": 123, \"mac_installer_size\": 45}", kServer);
    EXPECT_EQ(sized.installer.size, std::optional<std::int64_t>(123));
    EXPECT_EQ(sized.mac_installer.size, std::optional<std::int64_t>(45));
    // A missing size stays unset, so it can't be confused with a number; zero itself is refused in
    // the table below.
    EXPECT_FALSE(parse_manifest("{}", kServer).installer.size);
}

struct MalformedCase {
    const char* name;
    std::string body;
    // A fragment that must occur somewhere in the exception's message, not the whole text.
    const char* reason;
};

// The address is inserted without escaping, so it must hold no quotes or backslashes.
std::string with_download_url(const char* url) {
    return std::string("{\"download_url\": \"") + url + "\"}";
}

const MalformedCase kMalformedCases[] = {
    {"not_utf8", "{\"version\": \"1.4\xff\"}", "not UTF-8"},
    {"surrogate", "{\"version\": \"1.4\xed\xa0\x80\"}", "not UTF-8"},
    {"not_json", "<html>", "not JSON"},
    {"an_array", "[\"1.4\"]", "not a JSON object"},
    {"version_a_number", "{\"version\": 1.4}", "version"},
    {"address_a_number", "{\"download_url\": 3}", "download_url"},
    {"size_not_a_number", "{\"installer_size\": \"9\"}", "installer_size"},
    {"size_zero", "{\"mac_installer_size\": 0}", "mac_installer_size"},
    {"size_negative", "{\"installer_size\": -5}", "installer_size"},
    // The download page goes to the desktop's opener: only a web page on the server.
    {"file", with_download_url("file:///tmp/evil.desktop"), "not an HTTPS address"},
    {"javascript", with_download_url("javascript:alert(1)"), "not an HTTPS address"},
    {"smb", with_download_url("smb://u.test/share"), "not an HTTPS address"},
    {"http", with_download_url("http://u.test/vostrel"), "not an HTTPS address"},
    {"no_host", with_download_url("https://"), "not an HTTPS address"},
    {"no_authority", with_download_url("https:u.test/vostrel"), "not an HTTPS address"},
    {"blank_in_path", with_download_url("https://u.test/a b"), "not an HTTPS address"},
    {"bad_escape", with_download_url("https://u.test/a%zz"), "not an HTTPS address"},
    {"port_too_large", with_download_url("https://u.test:65536/"), "not an HTTPS address"},
    {"two_at_signs", with_download_url("https://a@b@u.test/"), "not an HTTPS address"},
    {"other_host", with_download_url("https://evil.test/vostrel"), "not on the update server"},
    {"longer_host", with_download_url("https://u.test.evil.test/"), "not on the update server"},
    {"user_info_before_other_host", with_download_url("https://u.test@evil.test/"),
     "not on the update server"},
};

class MalformedManifest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedManifest, IsRefusedWithTheReason) {
    const MalformedCase& c = GetParam();
    // Caught by hand because the message matters as well as the type: a body refused for the wrong
    // reason must fail the test too.
    try {
        parse_manifest(c.body, kServer);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedManifest, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpsHost, ReadsTheHostOfAnAddress) {
    // User info, port, path, query and fragment are dropped and the host is lower-cased, so
    // callers can compare hosts directly.
    EXPECT_EQ(https_host("HTTPS://User:pw@U.Test:8443/a?b#c", true), "u.test");
    // An IPv6 host loses its brackets, and its own colons are not taken for the start of a port.
    EXPECT_EQ(https_host("https://[::1]:8443/", true), "::1");
    EXPECT_EQ(https_host("https://127.0.0.1:1/setup.exe", true), "127.0.0.1");
    // With false as the second argument, a blank in the path doesn't stop the host from being
    // read.
    EXPECT_EQ(https_host("https://u.test/a b", false), "u.test");
    // A broken host or port is refused even with false: an empty label, a leading hyphen, a blank,
    // an unclosed bracket, a letter in the port, a percent escape.
    for (const char* bad : {"https://u..test/", "https://-u.test/", "https://u test/",
                            "https://[::1/", "https://u.test:1a/", "https://u%41.test/"}) {
        EXPECT_FALSE(https_host(bad, false)) << bad;
    }
}

TEST(UpdateServer, FromTheSetting) {
    // Declared before the settings manager so that the directory is removed only after the manager
    // is destroyed.
    vostrel::test_support::TempDir dir;
    SettingsManager s(dir / "settings.json", "Linux", dir.path());
    EXPECT_EQ(update_server(s), "https://updates.vostrel.app");
    // Trailing slashes have to go because default addresses are the server plus a path such as
    // /vostrel; a slash kept here would be doubled there.
    s.set(keys::update_server, "https://example.test/updates/");
    EXPECT_EQ(update_server(s), "https://example.test/updates");
    s.set(keys::update_server, " https://example.test// \n");
    EXPECT_EQ(update_server(s), "https://example.test");
    // An empty setting throws as well; it does not fall back to the built-in server, which applies
    // only when nothing has been set.
    for (const char* bad : {"http://example.test", "example.test", ""}) {
        s.set(keys::update_server, bad);
        EXPECT_THROW(update_server(s), std::runtime_error) << bad;
    }
}

}  // namespace
