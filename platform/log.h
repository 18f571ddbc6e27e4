// Process-wide log: one set of sinks, any thread may write.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

struct Record {
    Level level;
    std::chrono::system_clock::time_point time;
    std::string message;
};

using Sink = std::function<void(const Record&)>;

// Registers a sink and returns its id. Sinks are called one record at a time, in order.
int add_sink(Sink sink);
void remove_sink(int id);

// Records below this level are dropped before any sink sees them (default Info).
void set_level(Level level);
Level level();

void write(Level level, std::string_view message);
inline void debug(std::string_view m) {
    write(Level::Debug, m);
}
inline void info(std::string_view m) {
    write(Level::Info, m);
}
inline void warning(std::string_view m) {
    write(Level::Warning, m);
}
inline void error(std::string_view m) {
    write(Level::Error, m);
}

std::string_view level_name(Level level);

// A value for a log message (a name, a path, a setting, an error text from outside): each
// control character written as an escape (\n, \r, \t, \xHH), so that no value can start a
// line of its own or hide what follows it. Other bytes stay as they are.
std::string escape(std::string_view value);

// "YYYY-MM-DD HH:MM:SS,mmm" in local time.
std::string format_asctime(std::chrono::system_clock::time_point time);
// "%(asctime)s [%(levelname)s] %(message)s"
std::string format_engine_line(const Record& record);

// Test helper: collects every record written while it lives.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;
    void clear();

  private:
    int id_;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vostrel::log
