/*
 * Answers questions about the host and starts child processes, from installed overrides where
 * there are some and from the native functions otherwise. The installed set is one immutable
 * object behind a mutex: a ScopedHost swaps in a merged copy, and its destructor swaps the old one
 * back. A HostView takes that pointer once, so its answers agree with each other even if the host
 * changes meanwhile. Several free functions build a temporary view per call, while local time,
 * core count, the terminal check, program arguments and the interrupt handler go straight to the
 * native side.
 */
#include "platform/host_seam.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/host_native.h"

namespace vostrel::platform {
namespace {

std::mutex& host_mutex() {
    // Allocated and not freed, so a detached thread can still lock it while static objects are
    // destroyed at exit.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Callers hold host_mutex() while they use the returned reference. The slot starts with an empty
// HostOverrides rather than a null pointer, so readers dereference it without a check.
std::shared_ptr<const HostOverrides>& current_slot() {
    static auto* slot =
        new std::shared_ptr<const HostOverrides>(std::make_shared<const HostOverrides>());
    return *slot;
}

// The returned copy keeps its set alive after the lock is released, even when a ScopedHost ends in
// the meantime.
std::shared_ptr<const HostOverrides> current_overrides() {
    std::lock_guard lock(host_mutex());
    return current_slot();
}

std::shared_ptr<Win32Api> native_win32() {
    static auto* api = new std::shared_ptr<Win32Api>(native::win32_api());
    return *api;
}

}  // namespace

// The match is exact and case-sensitive: "windows" gives Os::other.
Os os_from_name(std::string_view host_name) {
    if (host_name == "Windows") {
        return Os::windows;
    }
    if (host_name == "Darwin") {
        return Os::macos;
    }
    if (host_name == "Linux") {
        return Os::gnu_linux;
    }
    return Os::other;
}

std::string get_os_type() {
    return HostView().os_type();
}

Os host_os() {
    return HostView().os();
}

// One lock covers reading the slot, merging and storing, so two threads creating scopes at once
// cannot both build on the same predecessor and lose one set of overrides.
ScopedHost::ScopedHost(HostOverrides overrides) {
    std::lock_guard lock(host_mutex());
    previous_ = current_slot();
    // Merging into a copy leaves the previous set unchanged for the destructor to restore and for
    // views that still hold it.
    auto merged = std::make_shared<HostOverrides>(*previous_);
    if (overrides.os_type) {
        merged->os_type = std::move(overrides.os_type);
    }
    if (overrides.volumes_folder) {
        merged->volumes_folder = std::move(overrides.volumes_folder);
    }
    if (overrides.mountinfo_file) {
        merged->mountinfo_file = std::move(overrides.mountinfo_file);
    }
    if (overrides.media_folders) {
        merged->media_folders = std::move(overrides.media_folders);
    }
    if (overrides.device_label) {
        merged->device_label = std::move(overrides.device_label);
    }
    if (overrides.home_folder) {
        merged->home_folder = std::move(overrides.home_folder);
    }
    if (overrides.application_folder) {
        merged->application_folder = std::move(overrides.application_folder);
    }
    // Variables merge name by name: A=1 and B=2 outside with B=nullopt inside give A=1 and B
    // unset.
    for (auto& [name, value] : overrides.environment) {
        merged->environment[name] = std::move(value);
    }
    if (overrides.process_runner) {
        merged->process_runner = std::move(overrides.process_runner);
    }
    if (overrides.process_launcher) {
        merged->process_launcher = std::move(overrides.process_launcher);
    }
    if (overrides.win32) {
        merged->win32 = std::move(overrides.win32);
    }
    current_slot() = std::move(merged);
}

// Restores the set saved at construction. If an outer scope ended first, the inner destructor
// would reinstall the outer one's overrides, hence the nesting rule.
ScopedHost::~ScopedHost() {
    std::lock_guard lock(host_mutex());
    current_slot() = previous_;
}

// The Win32 object is resolved here and shared, so the reference from win32() stays valid while
// this view or a copy of it lives.
HostView::HostView() : overrides_(current_overrides()) {
    win32_ = overrides_->win32 ? overrides_->win32 : native_win32();
}

std::string HostView::os_type() const {
    return overrides_->os_type ? *overrides_->os_type : native::os_type();
}

Os HostView::os() const {
    return os_from_name(os_type());
}

std::filesystem::path HostView::volumes_folder() const {
    return overrides_->volumes_folder ? *overrides_->volumes_folder
                                      : std::filesystem::path("/Volumes");
}

std::filesystem::path HostView::mountinfo_file() const {
    return overrides_->mountinfo_file ? *overrides_->mountinfo_file
                                      : std::filesystem::path("/proc/self/mountinfo");
}

// An explicit list wins even when it is empty. Otherwise the user name comes from USER, then
// LOGNAME, then the last component of the home folder: with both variables unset, /home/user1
// gives /run/media/user1 and /media/user1.
std::vector<std::filesystem::path> HostView::media_folders() const {
    if (overrides_->media_folders) {
        return *overrides_->media_folders;
    }
    std::string user = environment_variable("USER").value_or("");
    if (user.empty()) {
        user = environment_variable("LOGNAME").value_or("");
    }
    if (user.empty()) {
        const std::u8string name = home_folder().filename().u8string();
        user.assign(name.begin(), name.end());
    }
    if (user.empty()) {
        return {};
    }
    // Going through u8string makes the path read the bytes as UTF-8, not as the platform's narrow
    // encoding.
    const std::filesystem::path name(std::u8string(user.begin(), user.end()));
    return {std::filesystem::path("/run/media") / name, std::filesystem::path("/media") / name};
}

std::optional<std::string> HostView::device_label(const std::string& device) const {
    if (overrides_->device_label) {
        return overrides_->device_label(device);
    }
    return native::device_label(device);
}

std::filesystem::path HostView::home_folder() const {
    return overrides_->home_folder ? *overrides_->home_folder : native::home_folder();
}

std::filesystem::path HostView::application_folder() const {
    if (overrides_->application_folder) {
        return *overrides_->application_folder;
    }
    auto exe = native::executable_path();
    if (exe.empty()) {
        // The error_code overload reports failure without throwing, which leaves "." as the last
        // resort.
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        return ec ? std::filesystem::path(".") : cwd;
    }
    return exe.parent_path();
}

std::optional<std::string> HostView::environment_variable(const std::string& name) const {
    auto it = overrides_->environment.find(name);
    // An entry holding nullopt is returned as it is, so an unset override hides a variable the
    // real environment has.
    if (it != overrides_->environment.end()) {
        return it->second;
    }
    return native::environment_variable(name);
}

ProcessResult HostView::run_process(const ProcessRequest& request) const {
    // Checked before the choice of runner, so an override and the native runner both receive at
    // least argv[0].
    if (request.argv.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "empty argument vector");
    }
    if (overrides_->process_runner) {
        return overrides_->process_runner(request);
    }
    return native::run_process(request);
}

Win32Api& HostView::win32() const {
    return *win32_;
}

ProcessResult run_process(const ProcessRequest& request) {
    return HostView().run_process(request);
}

ProcessResult run_process(std::vector<std::string> argv, std::string stdin_text) {
    return run_process(ProcessRequest{std::move(argv), std::move(stdin_text), true});
}

void run_process_detached(ProcessRequest request,
                          std::function<void(const std::exception&)> on_error) {
    // The view is captured on the calling thread, before the new one starts, so the child runs
    // under the caller's host even if its ScopedHost has ended by then.
    std::thread([host = HostView(), request = std::move(request), on_error = std::move(on_error)] {
        try {
            host.run_process(request);
        } catch (const std::exception& e) {
            // A std::exception leaving the thread function would terminate the process, so without
            // on_error it is dropped here. A non-zero exit code is no exception and is not
            // reported.
            if (on_error) {
                on_error(e);
            }
        }
    }).detach();
}

void start_detached_process(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "empty argument vector");
    }
    auto overrides = current_overrides();
    if (overrides->process_launcher) {
        overrides->process_launcher(argv);
        return;
    }
    native::start_detached(argv);
}

void install_interrupt_handler(std::function<void()> on_interrupt) {
    native::install_interrupt_handler(std::move(on_interrupt));
}

std::tm local_time(std::time_t t) {
    return native::local_time(t);
}

unsigned usable_cores() {
    return native::usable_cores();
}

bool stderr_is_terminal() {
    return native::stderr_is_terminal();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return native::arguments(argc, argv);
}

std::optional<std::string> environment_variable(const std::string& name) {
    return HostView().environment_variable(name);
}

std::filesystem::path volumes_folder() {
    return HostView().volumes_folder();
}

std::shared_ptr<Win32Api> win32_api() {
    auto overrides = current_overrides();
    return overrides->win32 ? overrides->win32 : native_win32();
}

}  // namespace vostrel::platform
