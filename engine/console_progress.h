// The copy progress of the command-line programs: one line on standard error, redrawn in
// place, only when standard error is a terminal (logs and scripts see none of it).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "engine/copy_job.h"

namespace vostrel::engine {

class ConsoleProgress {
  public:
    // Make it before the log's standard-error sink is attached: a log line then first clears
    // the progress line, which the next report draws again below it.
    ConsoleProgress();
    ~ConsoleProgress();
    ConsoleProgress(const ConsoleProgress&) = delete;
    ConsoleProgress& operator=(const ConsoleProgress&) = delete;

    // The callback for a job or the watcher; empty when standard error is no terminal.
    ProgressCallback callback();

  private:
    void show(const CopyProgress& p);
    void clear_locked();

    std::mutex mu_;
    std::size_t shown_ = 0;  // bytes of the line on screen
    int sink_ = -1;
};

// The line drawn for p: "LABEL: File 3 of 40 · ...".
std::string console_progress_line(const CopyProgress& p);

}  // namespace vostrel::engine
