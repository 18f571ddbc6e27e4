// The Dashboard's view of the card at work: card and destination, a bar and a line of
// counts, rate and time left; a finished card's result stays until the next card starts.
#pragma once

#include <QFrame>
#include <QString>
#include <cstdint>
#include <optional>

#include "engine/copy_job.h"

class QLabel;
class QProgressBar;

namespace vostrel::app {

class CopyProgressPanel : public QFrame {
    Q_OBJECT
  public:
    explicit CopyProgressPanel(QWidget* parent = nullptr);

    // A job's progress; a new card (or destination) replaces what was shown.
    void show_progress(const engine::CopyProgress& progress);
    // The card's result from its "Completed" status, or "Error".
    void show_result(const QString& label, const QString& status,
                     std::optional<std::int64_t> files_imported,
                     const std::optional<QString>& verification);
    void apply_theme(const QString& theme);

    QString title_text() const;
    QString detail_text() const;
    int bar_value() const;  // per mille
    // Progress reports shown so far (for tests and the screens tool).
    std::int64_t updates() const { return updates_; }

  signals:
    void progress_shown(const vostrel::engine::CopyProgress& progress);

  private:
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QString label_;  // card in hand
    std::int64_t updates_ = 0;
};

}  // namespace vostrel::app
