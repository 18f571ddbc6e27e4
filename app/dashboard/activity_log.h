// The Activity Log's handler on the process log: records from any thread are formatted and
// queued; the window thread drains the queue into the text area every 100 ms. WARNING and
// ERROR lines take colours of their own, and the view can show every line or the problems
// only.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace vostrel::app {

class RoundedText;

class TextHandler : public QObject {
    Q_OBJECT
  public:
    static constexpr int kPollMs = 100;

    // Stores the widget, attaches to the process log and runs the first drain at once.
    explicit TextHandler(RoundedText* text, QObject* parent = nullptr);
    ~TextHandler() override;

    // "%H:%M:%S: message" in local time.
    static std::string format(const log::Record& record);
    // Window thread: moves every waiting line into the text area, then re-arms itself.
    void poll_log_queue();

    // Colours of WARNING and ERROR lines; INFO lines keep the text area's own colour.
    void set_level_colors(const QColor& warning, const QColor& error);
    // Only WARNING and ERROR lines (true), or every line.
    void set_problems_only(bool problems_only);
    bool problems_only() const { return problems_only_; }
    // The lines the view shows, each ending in a newline.
    QString shown_text() const;

    RoundedText* text() const { return text_; }

  private:
    struct Line {
        log::Level level;
        QString text;
    };
    struct Queue {
        std::mutex mutex;
        std::deque<Line> lines;
    };

    bool shown(const Line& line) const;
    void append(const std::vector<const Line*>& lines);
    void rebuild();

    RoundedText* text_;
    std::shared_ptr<Queue> log_queue_;
    int sink_id_ = 0;
    std::vector<Line> lines_;  // every line drained so far
    bool problems_only_ = false;
    QColor warning_color_{QStringLiteral("#ffc857")};
    QColor error_color_{QStringLiteral("#ff6b6b")};
};

}  // namespace vostrel::app
