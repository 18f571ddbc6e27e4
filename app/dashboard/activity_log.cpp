#include "app/dashboard/activity_log.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

#include "app/widgets/rounded_field.h"

namespace vostrel::app {

TextHandler::TextHandler(RoundedText* text, QObject* parent)
    : QObject(parent), text_(text), log_queue_(std::make_shared<Queue>()) {
    // The sink holds the queue itself, never the handler.
    sink_id_ = log::add_sink([queue = log_queue_](const log::Record& record) {
        std::string line = format(record);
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

void TextHandler::poll_log_queue() {
    std::deque<std::string> waiting;
    {
        std::lock_guard lock(log_queue_->mutex);
        waiting.swap(log_queue_->lines);
    }
    if (!waiting.empty() && text_ != nullptr) {
        QPlainTextEdit* area = text_->text_widget;
        QString block;
        for (const std::string& line : waiting) {
            block += QString::fromStdString(line);
            block += u'\n';
        }
        // Read-only holds for the user; the drain writes through its own cursor, so the
        // user's cursor and selection stay. The view follows new lines only while it shows
        // the end.
        QScrollBar* bar = area->verticalScrollBar();
        const bool at_end = bar->value() >= bar->maximum();
        QTextCursor cursor(area->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(block);
        if (at_end) {
            bar->setValue(bar->maximum());
        }
    }
    QTimer::singleShot(kPollMs, this, &TextHandler::poll_log_queue);
}

}  // namespace vostrel::app
