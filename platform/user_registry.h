// The current user's registry (HKEY_CURRENT_USER) and the lock probe of an installed file.
// Windows builds use the real registry; elsewhere a stand-in holds no keys and refuses writes,
// so that callers run everywhere and tests hand in a registry of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace vostrel::platform {

struct RegistryValue {
    enum class Type { string, dword, other };
    Type type = Type::other;
    std::string text{};        // REG_SZ data as UTF-8
    std::uint32_t number = 0;  // REG_DWORD data
};

// An open key; closed when destroyed. Setters throw std::system_error on failure.
class RegistryKey {
  public:
    virtual ~RegistryKey() = default;
    virtual void set_string(const std::string& name, const std::string& value) = 0;
    virtual void set_dword(const std::string& name, std::uint32_t value) = 0;
};

class Registry {
  public:
    virtual ~Registry() = default;
    // Creates or opens subkey ("Software\\..."); throws std::system_error on failure.
    virtual std::unique_ptr<RegistryKey> create_key(const std::string& subkey) = 0;
    // nullopt when the key or the value is missing or cannot be read.
    virtual std::optional<RegistryValue> read_value(const std::string& subkey,
                                                    const std::string& name) = 0;
};

// HKEY_CURRENT_USER of the running system.
std::shared_ptr<Registry> current_user_registry();

// Opens path for appending and closes it at once, writing nothing. A file that is still in use
// (a running executable, a sharing lock) or not writable gives permission_denied.
std::error_code probe_append(const std::filesystem::path& path);

}  // namespace vostrel::platform
