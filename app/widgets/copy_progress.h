// The Dashboard's view of the card at work: card and destination, a bar and a line of
// counts, rate and time left for the whole card over all its destinations, and a Cancel
// button; a finished card's result line stays until the next card starts.
#pragma once

#include <QFrame>
#include <QString>
#include <cstdint>
#include <map>

#include "engine/copy_job.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace vostrel::app {

// How a card ended, as the Dashboard and the desktop notification say it.
struct CardResult {
    enum class Kind {
        BackedUp,     // every file stored and verified in every folder
        NotVerified,  // every file stored, verification off
        NothingNew,   // every file was already there
        NotBackedUp,  // files are missing somewhere: do not format
    };
    QString label;
    Kind kind = Kind::NotBackedUp;
    std::int64_t files = 0;  // the card's files (BackedUp, NotVerified)
    int folders = 0;         // its destinations
    std::int64_t not_backed_up = 0;
};

// "{label} is backed up: {files} files in {k} folders, verified. Safe to format." and the
// like for the other kinds.
QString card_result_text(const CardResult& result);

class CopyProgressPanel : public QFrame {
    Q_OBJECT
  public:
    explicit CopyProgressPanel(QWidget* parent = nullptr);

    // A job's progress; a new card replaces what was shown, the card's next destination adds
    // to it.
    void show_progress(const engine::CopyProgress& progress);
    // The card's last line; the bar ends at what is stored.
    void show_card_result(const CardResult& result);
    void apply_theme(const QString& theme);

    // The card in hand: its files (the most any destination listed; 0 before the first
    // report), and the card-wide counts shown.
    std::int64_t card_files() const;
    // Files of the card that some destination has not had yet: the card's files while a
    // destination is still ahead, else those the latest destination has not reached.
    std::int64_t files_not_settled() const;
    engine::CopyProgress card_progress() const;
    bool result_shown() const { return result_shown_; }
    bool result_failed() const { return failed_; }

    QString title_text() const;
    QString detail_text() const;
    int bar_value() const;  // per mille
    QPushButton* btn_cancel() const { return btn_cancel_; }
    // Progress reports shown so far (for tests and the screens tool).
    std::int64_t updates() const { return updates_; }

  signals:
    void progress_shown(const vostrel::engine::CopyProgress& progress);
    // The Cancel button: stop the card in hand.
    void cancel_requested();

  private:
    void restyle();

    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* btn_cancel_ = nullptr;
    QString label_;                                     // card in hand
    std::map<int, engine::CopyProgress> destinations_;  // by destination_index
    bool result_shown_ = false;
    bool failed_ = false;
    QString theme_ = QStringLiteral("dark");
    std::int64_t updates_ = 0;
};

}  // namespace vostrel::app
