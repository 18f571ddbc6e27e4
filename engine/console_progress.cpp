/*
 * Draws copy progress on one terminal line that each report overwrites and each log record wipes.
 * sink_ doubles as the switch: without a terminal it stays -1, callback() returns null and nothing
 * is drawn. Both paths lock mu_, which guards shown_, the length still to be erased.
 */
#include "engine/console_progress.h"

#include <cstdio>

#include "engine/copy_progress.h"
#include "platform/host_seam.h"
#include "platform/log.h"

namespace vostrel::engine {

namespace {
// Longer lines would wrap, and a wrapped line cannot be redrawn in place.
constexpr std::size_t kMaxLine = 78;
}  // namespace

std::string console_progress_line(const CopyProgress& p) {
    std::string line = p.label + ": " + progress_text(p);
    if (line.size() > kMaxLine) {
        line = progress_text(p);
    }
    return line;
}

ConsoleProgress::ConsoleProgress() {
    if (!platform::stderr_is_terminal()) {
        return;
    }
    sink_ = log::add_sink([this](const log::Record&) {
        std::lock_guard lock(mu_);
        clear_locked();
    });
}

ConsoleProgress::~ConsoleProgress() {
    if (sink_ >= 0) {
        // The sink locks mu_ too, so it is removed first: holding mu_ while removal waited for a
        // running sink would deadlock.
        log::remove_sink(sink_);
        std::lock_guard lock(mu_);
        clear_locked();
    }
}

ProgressCallback ConsoleProgress::callback() {
    if (sink_ < 0) {
        return nullptr;
    }
    // The callback holds this, so it must not outlive the object.
    return [this](const CopyProgress& p) { show(p); };
}

void ConsoleProgress::show(const CopyProgress& p) {
    std::lock_guard lock(mu_);
    if (p.finished) {
        clear_locked();
        return;
    }
    const std::string line = console_progress_line(p);
    std::string out = "\r" + line;
    // Spaces cover the old tail: after 60 bytes, a line of 45 gets 15.
    if (line.size() < shown_) {
        out.append(shown_ - line.size(), ' ');
    }
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    shown_ = line.size();
}

void ConsoleProgress::clear_locked() {
    if (shown_ == 0) {
        return;
    }
    std::fputs(("\r" + std::string(shown_, ' ') + "\r").c_str(), stderr);
    std::fflush(stderr);
    shown_ = 0;
}

}  // namespace vostrel::engine
