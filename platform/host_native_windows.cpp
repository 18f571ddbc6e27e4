// Windows host: Win32 process, environment and shell calls.
#include <windows.h>
// windows.h first
#include <shellapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cwchar>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/host_native.h"
#include "platform/powershell.h"

namespace vostrel::platform::native {
namespace {

// Runs child programs and reads the environment, known folders, drives and the user's registry
// through the wide Win32 calls. Strings are UTF-8 outside and UTF-16 inside, so widen and narrow
// sit at nearly every crossing. For a captured run, create_child makes the pipes and the process
// under a shared lock, then run_process uses separate threads for input and errors while it reads
// the output itself, and waits for the exit last. Most failures become a system_error that carries
// the Win32 code and the text Windows has for it.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // The first call just counts, the second converts. The length is passed explicitly, so no
    // terminator is counted: the two UTF-8 bytes of "é" give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Console programs write in the OEM code page unless told otherwise; keep UTF-8 as it is.
std::string console_text(const std::string& bytes) {
    // The strict flag makes the call return 0 for bytes that are not valid UTF-8. A lone 0x82
    // fails this test and is decoded as OEM text, which is "é" in code page 850; plain ASCII
    // passes and is returned unchanged.
    if (bytes.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                             static_cast<int>(bytes.size()), nullptr, 0) > 0) {
        return bytes;
    }
    int n =
        MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    return narrow(wide);
}

class Win32Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override {
        wchar_t* buffer = nullptr;
        // With ALLOCATE_BUFFER the function stores a pointer to memory of its own, hence the cast
        // of &buffer and the LocalFree. IGNORE_INSERTS leaves marks such as %1 alone, since no
        // arguments are supplied for them.
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
        if (buffer) {
            LocalFree(buffer);
        }
        while (!text.empty() &&
               (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
            text.pop_back();
        }
        if (text.empty()) {
            return "Windows error " + std::to_string(code);
        }
        return narrow(text);
    }
};

const std::error_category& win32_category() {
    // Error categories compare by address, so all users must share this one object.
    static const Win32Category category;
    return category;
}

// Call it directly after the failing function: another Win32 call in between may overwrite the
// thread's error code.
[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), win32_category(), what);
}

// Owns one kernel handle. Both null and INVALID_HANDLE_VALUE count as empty, because Win32
// functions differ in which of them they return on failure.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    void reset(HANDLE h = nullptr) {
        if (h_ && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

// Child end inheritable, parent end not.
void make_pipe(Handle& parent, Handle& child, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) {
        throw_last_error("CreatePipe");
    }
    parent.reset(child_reads ? w : r);
    child.reset(child_reads ? r : w);
    // CreatePipe made both ends inheritable. If the child also got the parent's write end of its
    // own input, it would hold that pipe open and never read end of file.
    SetHandleInformation(parent.get(), HANDLE_FLAG_INHERIT, 0);
}

// An inheritable copy of this process's standard handle, or of the NUL device when it has
// none (a program without a console).
HANDLE inheritable_std_handle(DWORD which) {
    // The caller owns the result and must close it. A duplicate is made because the process's own
    // handle may not be inheritable and must stay open after the child's copy is closed here.
    HANDLE own = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
        return copy;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

// Blocks until the write ends of the pipe are closed, which makes ReadFile fail and ends the loop.
// The child's end must therefore be closed in this process before the call.
void read_all(HANDLE h, std::string* out) {
    char buffer[16384];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        out->append(buffer, n);
    }
}

// Serialises pipe creation and CreateProcessW, so that a child started on another thread
// never inherits the pipe ends meant for this one.
std::mutex& spawn_mutex() {
    // Allocated and not deleted, so a thread that still starts a child during exit does not meet a
    // destroyed mutex.
    static std::mutex* m = new std::mutex;
    return *m;
}

class RealWin32 final : public Win32Api {
  public:
    bool message_beep() override { return MessageBeep(MB_ICONASTERISK) != 0; }

    // Making the window topmost lifts it above the others, and the second call removes that state
    // so it does not stay pinned there.
    void bring_to_front(std::uintptr_t window) override {
        const HWND hwnd = reinterpret_cast<HWND>(window);
        SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    }

    // Bit 0 stands for A:, bit 1 for B: and so on, so drives A: and C: give 1 + 4 = 5.
    std::uint32_t logical_drives() override { return GetLogicalDrives(); }

    std::optional<std::string> volume_name(const std::string& root) override {
        wchar_t name[1024];
        wchar_t fs[1024];
        DWORD serial = 0, max_component = 0, flags = 0;
        // No "insert a disk" box for an empty card reader slot; this thread only.
        DWORD old_mode = 0;
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
        BOOL ok = GetVolumeInformationW(widen(root).c_str(), name, 1024, &serial, &max_component,
                                        &flags, fs, 1024);
        SetThreadErrorMode(old_mode, nullptr);
        if (!ok) {
            return std::nullopt;
        }
        return narrow(name);
    }

    // Looked up at run time, so the program still starts where the library or function does not
    // exist. True means that the function was found and called; its own result is not part of the
    // answer.
    bool set_process_dpi_awareness(int value) override {
        using Fn = HRESULT(WINAPI*)(int);
        HMODULE shcore = LoadLibraryW(L"shcore.dll");
        if (!shcore) {
            return false;
        }
        auto fn = reinterpret_cast<Fn>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
        if (!fn) {
            return false;
        }
        fn(value);
        return true;
    }

    bool set_process_dpi_aware() override {
        using Fn = BOOL(WINAPI*)();
        HMODULE user32 = LoadLibraryW(L"user32.dll");
        auto fn = user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(
                               GetProcAddress(user32, "SetProcessDPIAware")))
                         : nullptr;
        if (!fn) {
            return false;
        }
        fn();
        return true;
    }

    bool set_app_user_model_id(const std::string& id) override {
        using Fn = HRESULT(WINAPI*)(PCWSTR);
        HMODULE shell32 = LoadLibraryW(L"shell32.dll");
        auto fn = shell32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(
                                GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")))
                          : nullptr;
        if (!fn) {
            return false;
        }
        fn(widen(id).c_str());
        return true;
    }

    void shell_open(const std::string& path) override {
        // Cleared so that a code left by an earlier call is not taken for this one's.
        SetLastError(0);
        auto rc = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, nullptr, widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW signals success with a value above 32. Smaller values are error codes
        // themselves and serve when no last error was set: a return of 2 is thrown as code 2, file
        // not found.
        if (rc <= 32) {
            DWORD code = GetLastError();
            if (code == 0) {
                code = static_cast<DWORD>(rc);
            }
            throw std::system_error(static_cast<int>(code), win32_category(), path);
        }
    }
};

// The environment block: this process's variables with the request's laid over them; empty
// (the child inherits this process's) when the request sets none.
std::wstring environment_block(const ProcessRequest& request) {
    std::wstring environment;
    if (request.environment.empty()) {
        return environment;
    }
    std::map<std::wstring, std::wstring> names;
    for (const auto& [name, value] : request.environment) {
        names[widen(name)] = widen(value);
    }
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of null-terminated strings closed by an empty one, so each step skips
        // the text and its terminator.
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring entry = p;
            // The search starts at 1 because Windows keeps entries whose name begins with '='. For
            // "=C:=C:\dir" it finds position 3 and the name "=C:", where a search from 0 would
            // give an empty name.
            const std::size_t eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos && names.count(entry.substr(0, eq)) == 0) {
                environment += entry;
                environment += L'\0';
            }
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : names) {
        environment += name + L"=" + value;
        environment += L'\0';
    }
    // A second null ends the block: the single variable A=1 is stored as "A=1", null, null.
    environment += L'\0';
    return environment;
}

// This side's ends of the child's standard handles (output and error only when captured).
struct ParentEnds {
    Handle in, out, err;
};

// Starts the request's program without a window on new pipes; the child's ends are closed
// here once it holds them.
PROCESS_INFORMATION create_child(const ProcessRequest& request, ParentEnds& ends) {
    std::vector<std::wstring> wide_argv;
    for (const auto& a : request.argv) {
        wide_argv.push_back(widen(a));
    }
    std::wstring command_line = windows_command_line(wide_argv);
    std::wstring environment = environment_block(request);
    const std::wstring working_dir = request.working_dir.wstring();

    Handle in_child, out_child, err_child;
    PROCESS_INFORMATION pi{};
    // Held from the first pipe until the child's ends are closed below. Those ends are inheritable
    // in between, and a second child that picked one up would keep the pipe open after the first
    // had ended.
    std::lock_guard lock(spawn_mutex());
    make_pipe(ends.in, in_child, true);
    if (request.capture_output) {
        make_pipe(ends.out, out_child, false);
        make_pipe(ends.err, err_child, false);
    } else {
        out_child.reset(inheritable_std_handle(STD_OUTPUT_HANDLE));
        err_child.reset(inheritable_std_handle(STD_ERROR_HANDLE));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_child.get();
    si.hStdOutput = out_child.get();
    si.hStdError = err_child.get();
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Handle
    // inheritance must be TRUE for the standard handles to reach the child, and the Unicode flag
    // says that the environment block is wide.
    BOOL ok = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                             environment.empty() ? nullptr : environment.data(),
                             working_dir.empty() ? nullptr : working_dir.c_str(), &si, &pi);
    // Read before the resets, since CloseHandle may change the error code.
    DWORD error = GetLastError();
    // While this process held a write end of the output pipes, read_all would not see the end of
    // the output. The caller takes over the two handles in pi.
    in_child.reset();
    out_child.reset();
    err_child.reset();
    if (!ok) {
        throw std::system_error(static_cast<int>(error), win32_category(), request.argv[0]);
    }
    return pi;
}

// Writes the text to the child's input in chunks, until it is written or the child stops
// reading.
void write_all(HANDLE h, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // The minimum is taken in size_t before the cast, so a huge text cannot overflow a DWORD.
        // 150000 bytes go out as 65536, 65536 and 18928 if each write is complete.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 65536));
        if (!WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) {
            break;
        }
        done += n;
    }
}

}  // namespace

std::string os_type() {
    return "Windows";
}

void start_detached(const std::vector<std::string>& argv) {
    std::vector<std::wstring> wide_argv;
    for (const auto& a : argv) {
        wide_argv.push_back(widen(a));
    }
    std::wstring command_line = windows_command_line(wide_argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::lock_guard lock(spawn_mutex());
    // The program is named separately from the command line, so argv[0] must be a path: no PATH
    // search takes place. No handles are inherited.
    if (!CreateProcessW(widen(argv.at(0)).c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &si, &pi)) {
        throw std::system_error(static_cast<int>(GetLastError()), win32_category(), argv[0]);
    }
    // Closing these handles does not end the new process; it just gives up the means to wait for
    // it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

ProcessResult run_process(const ProcessRequest& request) {
    ParentEnds ends;
    const PROCESS_INFORMATION pi = create_child(request, ends);
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);

    ProcessResult result;
    // Input needs its own thread because the child may fill its output pipe before it has read
    // everything. Closing the end afterwards is what tells the child that the input is over.
    std::thread writer([&] {
        write_all(ends.in.get(), request.stdin_text);
        ends.in.reset();
    });
    std::thread err_reader;
    if (request.capture_output) {
        // Both outputs are read at the same time. Read one after the other, a child that filled
        // the second pipe would block and never finish the first.
        err_reader = std::thread(read_all, ends.err.get(), &result.stderr_text);
        read_all(ends.out.get(), &result.stdout_text);
        err_reader.join();
    }
    writer.join();
    // Waiting comes after the pipes are drained, since a child stuck on a full pipe would not
    // exit.
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // Crash codes turn negative in the cast: 0xC0000005 becomes -1073741819.
    result.exit_code = static_cast<int>(code);
    // Converted as a whole, because one character's bytes may be split across two reads.
    result.stdout_text = console_text(result.stdout_text);
    result.stderr_text = console_text(result.stderr_text);
    return result;
}

std::optional<std::string> environment_variable(const std::string& name) {
    std::wstring wname = widen(name);
    // A result of 0 alone does not tell a missing variable from an empty one, so the error code
    // decides and must not be stale.
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::string();
    }
    std::wstring value(n, L'\0');
    // The first count includes the terminator and this one does not: for "abc" they are 4 and 3,
    // and resize drops the spare unit.
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // it complete. The buffer otherwise doubles from 260 to 520, 1040 and so on.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path home_folder() {
    if (auto profile = environment_variable("USERPROFILE"); profile && !profile->empty()) {
        return std::filesystem::path(widen(*profile));
    }
    auto drive = environment_variable("HOMEDRIVE");
    auto path = environment_variable("HOMEPATH");
    if (drive && path) {
        return std::filesystem::path(widen(*drive + *path));
    }
    return std::filesystem::path(L"C:\\");
}

std::shared_ptr<Win32Api> win32_api() {
    return std::make_shared<RealWin32>();
}

std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    // argv comes in the ANSI code page, which may lack characters of the real arguments, so the
    // wide command line is split again. The array and its strings are one block, released by a
    // single LocalFree.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) {
        return {argv, argv + argc};
    }
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(narrow(wide[i]));
    }
    LocalFree(wide);
    return out;
}

namespace {

std::function<void()>* g_on_interrupt = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        // The system calls this on a thread of its own.
        if (g_on_interrupt != nullptr) {
            // The first event runs the callback and later ones do not repeat it. An event that
            // arrives meanwhile waits in call_once until the callback returns.
            static std::once_flag once;
            std::call_once(once, *g_on_interrupt);
        }
        // TRUE stops the default handler, which would end the process; other events are passed on
        // with FALSE.
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void install_interrupt_handler(std::function<void()> on_interrupt) {
    if (g_on_interrupt != nullptr) {
        return;
    }
    // Lives for the whole process: the console may still call in during exit.
    g_on_interrupt = new std::function<void()>(std::move(on_interrupt));
    // Registered after the pointer is set, so that an event finds the callback in place.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds for console handles and fails when the stream is redirected to a
    // file or pipe.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

unsigned usable_cores() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // Each set bit is one core the process may use, so a mask of 0x0F gives 4. The mask can be
    // zero when the process spans several processor groups, and the fallback then applies.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process_mask)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vostrel::platform::native

namespace vostrel::platform::native {
namespace {

class RealRegistryKey final : public RegistryKey {
  public:
    explicit RealRegistryKey(HKEY key) : key_(key) {}
    ~RealRegistryKey() override { RegCloseKey(key_); }
    RealRegistryKey(const RealRegistryKey&) = delete;
    RealRegistryKey& operator=(const RealRegistryKey&) = delete;

    void set_string(const std::string& name, const std::string& value) override {
        // The stored size is in bytes and includes the terminator: "ab" takes (2 + 1) * 2 = 6.
        const std::wstring data = widen(value);
        set(name, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
    void set_dword(const std::string& name, std::uint32_t value) override {
        const DWORD data = value;
        set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    }

  private:
    // Registry functions return their error code directly, so rc is used here and not
    // GetLastError.
    void set(const std::string& name, DWORD type, const BYTE* data, DWORD size) {
        const LSTATUS rc = RegSetValueExW(key_, widen(name).c_str(), 0, type, data, size);
        if (rc != ERROR_SUCCESS) {
            throw std::system_error(static_cast<int>(rc), win32_category(),
                                    "RegSetValueExW " + name);
        }
    }

    HKEY key_;
};

class RealRegistry final : public Registry {
  public:
    // Opens the key if it exists and creates it otherwise, under the current user. The returned
    // object owns the handle and closes it when destroyed.
    std::unique_ptr<RegistryKey> create_key(const std::string& subkey) override {
        HKEY key = nullptr;
        const LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, nullptr, 0,
                                           KEY_WRITE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) {
            throw std::system_error(static_cast<int>(rc), win32_category(),
                                    "RegCreateKeyExW " + subkey);
        }
        return std::make_unique<RealRegistryKey>(key);
    }

    std::optional<RegistryValue> read_value(const std::string& subkey,
                                            const std::string& name) override {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, KEY_QUERY_VALUE, &key) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        const std::wstring wname = widen(name);
        DWORD type = 0;
        DWORD size = 0;
        std::optional<RegistryValue> out;
        // Asks for the size first and fetches the data with a second call. If the value grows
        // between the two, the second call fails and the result is nullopt, as for a missing
        // value.
        if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            std::vector<BYTE> data(size + sizeof(wchar_t), 0);
            if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, data.data(), &size) ==
                ERROR_SUCCESS) {
                RegistryValue value;
                if (type == REG_SZ || type == REG_EXPAND_SZ) {
                    value.type = RegistryValue::Type::string;
                    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()),
                                      size / sizeof(wchar_t));
                    // The stored size usually counts the terminator, so 6 bytes for "ab" give
                    // three units, of which the last is removed.
                    while (!text.empty() && text.back() == L'\0') {
                        text.pop_back();
                    }
                    value.text = narrow(text);
                } else if (type == REG_DWORD && size == sizeof(DWORD)) {
                    value.type = RegistryValue::Type::dword;
                    value.number = *reinterpret_cast<const DWORD*>(data.data());
                }
                // A value of another type is returned too, with RegistryValue's defaults, which
                // keeps it apart from a missing one.
                out = value;
            }
        }
        RegCloseKey(key);
        return out;
    }
};

}  // namespace

std::shared_ptr<Registry> user_registry() {
    return std::make_shared<RealRegistry>();
}

int probe_append(const std::filesystem::path& path) {
    // OPEN_EXISTING keeps a missing file from being created, and nothing is written. A file that
    // another program holds without sharing write access fails here as well. The Win32 code is
    // translated so that callers get errno numbers, as on POSIX.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return errno_from_win32(GetLastError());
    }
    CloseHandle(h);
    return 0;
}

}  // namespace vostrel::platform::native
