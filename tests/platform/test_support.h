// Fakes and helpers shared by the platform tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/host_seam.h"
#include "platform/platform_utils.h"
#include "platform/win32_api.h"
#include "tests/support/temp_dir.h"

namespace vostrel::platform::testing {

// Answers the Win32 calls from fields and records what was asked.
class FakeWin32 : public Win32Api {
  public:
    std::uint32_t mask = 0;
    // Root ("E:\") to volume name; a root that is absent or maps to nullopt fails the call.
    std::map<std::string, std::optional<std::string>> volumes;
    std::set<std::string> throwing_roots;
    bool has_dpi_awareness = true;
    bool has_dpi_aware = true;
    bool has_app_id = true;
    bool app_id_throws = false;
    std::optional<std::system_error> open_error;

    std::vector<std::string> volume_queries;
    std::vector<std::string> calls;
    std::vector<std::string> opened;

    std::uint32_t logical_drives() override {
        calls.push_back("GetLogicalDrives");
        return mask;
    }
    std::optional<std::string> volume_name(const std::string& root) override {
        volume_queries.push_back(root);
        if (throwing_roots.count(root) != 0) {
            throw std::runtime_error("device not ready");
        }
        auto it = volumes.find(root);
        return it == volumes.end() ? std::nullopt : it->second;
    }
    bool set_process_dpi_awareness(int value) override {
        if (!has_dpi_awareness) {
            return false;
        }
        calls.push_back("SetProcessDpiAwareness(" + std::to_string(value) + ")");
        return true;
    }
    bool set_process_dpi_aware() override {
        if (!has_dpi_aware) {
            return false;
        }
        calls.push_back("SetProcessDPIAware");
        return true;
    }
    bool set_app_user_model_id(const std::string& id) override {
        if (app_id_throws) {
            throw std::runtime_error("no shell32");
        }
        if (!has_app_id) {
            return false;
        }
        calls.push_back("SetCurrentProcessExplicitAppUserModelID(" + id + ")");
        return true;
    }
    void shell_open(const std::string& path) override {
        opened.push_back(path);
        if (open_error) {
            throw *open_error;
        }
    }
};

// Drive mask from letters: "CE" sets bits 2 and 4.
inline std::uint32_t drive_mask(const std::string& letters) {
    std::uint32_t mask = 0;
    for (char c : letters) {
        mask |= 1U << (c - 'A');
    }
    return mask;
}

// Bytes as lower-case hexadecimal digits, and back.
inline std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Records every request and answers with `result`, or throws `error` when set.
class RecordingRunner {
  public:
    ProcessResult result{0, "", ""};
    std::optional<std::system_error> error;
    std::vector<ProcessRequest> requests;

    ProcessRunner runner() {
        return [this](const ProcessRequest& request) {
            requests.push_back(request);
            if (error) {
                throw *error;
            }
            return result;
        };
    }
};

using test_support::TempDir;

// A PowerShell script split the way PowerShell's tokenizer splits single-quoted strings:
// `code` is the script with each single-quoted string replaced by "<S>", `literals` are the
// strings' values in order. Quote characters are ' and U+2018..U+201B; inside a string two
// quote characters in a row stand for the second one.
struct ScriptTokens {
    std::string code;
    std::vector<std::string> literals;
};

inline std::size_t quote_length(const std::string& s, std::size_t i) {
    if (i < s.size() && s[i] == '\'') {
        return 1;
    }
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
        return 3;
    }
    return 0;
}

inline ScriptTokens tokenize_powershell(const std::string& script) {
    ScriptTokens out;
    std::size_t i = 0;
    while (i < script.size()) {
        if (script[i] == '`' && i + 1 < script.size()) {  // escape outside strings
            out.code += script.substr(i, 2);
            i += 2;
            continue;
        }
        std::size_t q = quote_length(script, i);
        if (q == 0) {
            out.code += script[i++];
            continue;
        }
        i += q;
        std::string value;
        bool closed = false;
        while (i < script.size()) {
            std::size_t q1 = quote_length(script, i);
            if (q1 == 0) {
                value += script[i++];
                continue;
            }
            std::size_t q2 = quote_length(script, i + q1);
            if (q2 == 0) {
                i += q1;
                closed = true;
                break;
            }
            value += script.substr(i + q1, q2);
            i += q1 + q2;
        }
        if (!closed) {
            throw std::runtime_error("unterminated string in script");
        }
        out.code += "<S>";
        out.literals.push_back(value);
    }
    return out;
}

}  // namespace vostrel::platform::testing
