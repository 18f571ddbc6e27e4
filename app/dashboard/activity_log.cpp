#include "app/dashboard/activity_log.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>

#include "app/widgets/rounded_field.h"

namespace vostrel::app {

TextHandler::TextHandler(RoundedText* text, QObject* parent)
    : QObject(parent), text_(text), log_queue_(std::make_shared<Queue>()) {
    // The sink holds the queue itself, never the handler.
    sink_id_ = log::add_sink([queue = log_queue_](const log::Record& record) {
        Line line{record.level, QString::fromStdString(format(record))};
        std::lock_guard lock(queue->mutex);
        queue->lines.push_back(std::move(line));
    });
    poll_log_queue();
}

TextHandler::~TextHandler() {
    log::remove_sink(sink_id_);
}

std::string TextHandler::format(const log::Record& record) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
            .count();
    const QString stamp =
        QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));  // local time
    return stamp.toStdString() + ": " + record.message;
}

bool TextHandler::shown(const Line& line) const {
    return !problems_only_ || line.level >= log::Level::Warning;
}

void TextHandler::poll_log_queue() {
    std::deque<Line> waiting;
    {
        std::lock_guard lock(log_queue_->mutex);
        waiting.swap(log_queue_->lines);
    }
    const std::size_t first = lines_.size();
    for (Line& line : waiting) {
        lines_.push_back(std::move(line));
    }
    std::vector<const Line*> fresh;
    for (std::size_t i = first; i < lines_.size(); ++i) {
        if (shown(lines_[i])) {
            fresh.push_back(&lines_[i]);
        }
    }
    append(fresh);
    QTimer::singleShot(kPollMs, this, &TextHandler::poll_log_queue);
}

// Read-only holds for the user; the drain writes through its own cursor, so the user's
// cursor and selection stay. The view follows new lines only while it shows the end.
void TextHandler::append(const std::vector<const Line*>& lines) {
    if (lines.empty() || text_ == nullptr) {
        return;
    }
    QPlainTextEdit* area = text_->text_widget;
    QScrollBar* bar = area->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum();
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const Line* line : lines) {
        QTextCharFormat format;  // INFO: the area's own text colour
        if (line->level >= log::Level::Error) {
            format.setForeground(error_color_);
        } else if (line->level >= log::Level::Warning) {
            format.setForeground(warning_color_);
        }
        cursor.insertText(line->text, format);
        cursor.insertText(QStringLiteral("\n"), QTextCharFormat());
    }
    cursor.endEditBlock();
    if (at_end) {
        bar->setValue(bar->maximum());
    }
}

void TextHandler::rebuild() {
    if (text_ == nullptr) {
        return;
    }
    text_->text_widget->document()->clear();
    std::vector<const Line*> all;
    for (const Line& line : lines_) {
        if (shown(line)) {
            all.push_back(&line);
        }
    }
    append(all);
    QScrollBar* bar = text_->text_widget->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TextHandler::set_level_colors(const QColor& warning, const QColor& error) {
    if (warning == warning_color_ && error == error_color_) {
        return;
    }
    warning_color_ = warning;
    error_color_ = error;
    rebuild();
}

void TextHandler::set_problems_only(bool problems_only) {
    if (problems_only == problems_only_) {
        return;
    }
    problems_only_ = problems_only;
    rebuild();
}

QString TextHandler::shown_text() const {
    return text_ != nullptr ? text_->text_widget->toPlainText() : QString();
}

}  // namespace vostrel::app
