// Stand-ins for the install job's registry, files and wizard, shared by the setup tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/user_registry.h"
#include "setup/install_job.h"
#include "tests/support/files.h"

namespace vostrel::setup::testing {

// What a whole install tells the wizard, in order.
inline const std::vector<std::string> all_steps = {
    "5 Closing running instances of Vostrel...", "10 Creating installation folder...",
    "30 Copying application executable...",      "50 Copying system asset resources...",
    "70 Configuring desktop shortcuts...",       "85 Registering uninstaller database...",
    "100 Installation completed successfully!",  "finished after 500 ms",
};

// One value as it was written: "DisplayName=REG_SZ:Vostrel", "NoModify=REG_DWORD:1".
class FakeRegistry : public platform::Registry {
  public:
    // One log for all keys, in call order: "open ..." first, then the values, then "close" when
    // the key object goes.
    std::vector<std::string> written;
    // Keyed by value name alone, without the subkey, so equal names under two keys share one
    // entry. A test can fill it beforehand to imitate an earlier install.
    std::map<std::string, platform::RegistryValue> values;
    std::optional<std::string> key_error;  // create_key fails
    // The default -1 matches no index, since the index is a map size and starts at 0.
    int fail_at_value = -1;                // the n-th value written (from 0) fails

    // A failing open throws before anything is logged. The key returned refers back to this
    // registry, which must therefore outlive it.
    std::unique_ptr<platform::RegistryKey> create_key(const std::string& subkey) override {
        if (key_error) {
            throw std::system_error(std::make_error_code(std::errc::permission_denied), *key_error);
        }
        written.push_back("open " + subkey);
        return std::make_unique<Key>(*this);
    }
    // The subkey is ignored: whatever was written or preset under this name is found, and a
    // missing name gives nullopt.
    std::optional<platform::RegistryValue> read_value(const std::string&,
                                                      const std::string& name) override {
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }

  private:
    class Key : public platform::RegistryKey {
      public:
        explicit Key(FakeRegistry& owner) : owner_(owner) {}
        // Logging from the destructor shows that the key is released even when a write throws and
        // the stack unwinds.
        ~Key() override { owner_.written.push_back("close"); }
        void set_string(const std::string& name, const std::string& value) override {
            record(name, "REG_SZ:" + value, {platform::RegistryValue::Type::string, value, 0});
        }
        void set_dword(const std::string& name, std::uint32_t value) override {
            record(name, "REG_DWORD:" + std::to_string(value),
                   {platform::RegistryValue::Type::dword, "", value});
        }

      private:
        void record(const std::string& name, const std::string& shown,
                    platform::RegistryValue value) {
            // The index is the number of distinct names stored so far. With an empty map and
            // fail_at_value = 2, two values are stored and the third throws; preset entries count
            // too, and writing a name again does not advance it.
            const int index = static_cast<int>(owner_.values.size());
            if (index == owner_.fail_at_value) {
                // Thrown before the log and the map are touched, so a failed value leaves no trace
                // in either.
                throw std::system_error(std::make_error_code(std::errc::io_error),
                                        "RegSetValueExW " + name);
            }
            owner_.written.push_back(name + "=" + shown);
            owner_.values[name] = value;
        }
        FakeRegistry& owner_;
    };
};

// The real file system with a simulated clock and a lock on one file: probes and copies onto
// `locked_file` fail with permission_denied until the clock reaches `locked_until`.
class LockingFiles : public InstallFiles {
  public:
    std::filesystem::path locked_file;
    std::chrono::milliseconds locked_until{0};
    // Takes precedence over the lock and is returned by each probe while it is set.
    std::optional<std::error_code> probe_error;  // any other failure of the probe
    // Moves only through sleep_for, so waiting for a lock costs a test no real time.
    std::chrono::milliseconds now{0};
    int probes = 0;
    std::vector<std::chrono::milliseconds> sleeps;

    // Counts refused probes as well. With locked_until at 250 ms and sleeps of 100 ms, the probes
    // at 0, 100 and 200 are refused and the one at 300 reaches the real file.
    std::error_code probe_append(const std::filesystem::path& path) override {
        ++probes;
        if (probe_error) {
            return *probe_error;
        }
        if (locked(path)) {
            return std::make_error_code(std::errc::permission_denied);
        }
        return InstallFiles::probe_append(path);
    }
    void sleep_for(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration);
        now += duration;
    }
    // Only the target is checked against the lock; a locked source is still copied. The exception
    // carries both paths, as one from the standard library does.
    void copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (locked(to)) {
            throw std::filesystem::filesystem_error(
                "cannot copy file", from, to, std::make_error_code(std::errc::permission_denied));
        }
        InstallFiles::copy_file(from, to);
    }

  private:
    // Paths are compared as written, without normalising, so a test must give the same spelling as
    // the job. The lock is already open when now equals locked_until, and an empty locked_file
    // locks nothing.
    bool locked(const std::filesystem::path& path) const {
        return !locked_file.empty() && path == locked_file && now < locked_until;
    }
};

// Everything the job told the wizard, one line per call.
class RecordingListener : public InstallListener {
  public:
    std::vector<std::string> events;
    // Runs inside update_progress after the event is recorded, so a test can step in at a chosen
    // percentage, such as 30, while the job is still under way.
    std::function<void(int)> on_progress;

    void update_progress(const std::string& text, int value) override {
        events.push_back(std::to_string(value) + " " + text);
        if (on_progress) {
            on_progress(value);
        }
    }
    // Records the delay without waiting for it, which gives the last line of all_steps, "finished
    // after 500 ms".
    void show_finished_screen_after(std::chrono::milliseconds delay) override {
        events.push_back("finished after " + std::to_string(delay.count()) + " ms");
    }
    void show_error_and_exit(const std::string& err_msg) override {
        events.push_back("error " + err_msg);
    }
    void job_stopped() override { events.push_back("stopped"); }
    void print(const std::string& line) override { events.push_back("stdout " + line); }
};

using test_support::read_file;
using test_support::write_file;

}  // namespace vostrel::setup::testing
