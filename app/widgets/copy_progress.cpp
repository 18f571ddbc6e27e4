/*
 * Shows one card's copy over all its destinations and then its result. show_progress files each
 * report under its destination index, and card_progress adds these up for the bar and the detail
 * line. show_card_result ends the card but keeps the reports, since its closing counts come from
 * them; the next show_progress clears them. label_, result_shown_ and failed_ decide when a new
 * card begins and which colours restyle picks, so restyle must follow a change of the two flags.
 */
#include "app/widgets/copy_progress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"
#include "engine/copy_progress.h"

namespace vostrel::app {

namespace {

// Only 1 takes the singular: "1 file", but "0 files" and "2 files".
QString count_of(std::int64_t n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

}  // namespace

QString card_result_text(const CardResult& r) {
    const QString files = count_of(r.files, "file", "files");
    const QString folders = count_of(r.folders, "folder", "folders");
    // The texts go into one arg() call, which fills all places in a single pass, so a card label
    // that contains "%2" is shown as it is.
    switch (r.kind) {
        case CardResult::Kind::BackedUp:
            return QStringLiteral("%1 is backed up: %2 in %3, verified. Safe to format.")
                .arg(r.label, files, folders);
        case CardResult::Kind::NotVerified:
            return QStringLiteral("%1 is copied: %2 in %3, not verified (verification is off).")
                .arg(r.label, files, folders);
        case CardResult::Kind::NothingNew:
            return QStringLiteral("%1: nothing new, every file is already backed up.").arg(r.label);
        case CardResult::Kind::NotBackedUp:
            // Leaves the switch for the two warnings below, which differ by whether the number of
            // missing files is known.
            break;
    }
    if (r.not_backed_up <= 0) {  // a card that failed before its files were listed
        return QStringLiteral(
                   "Do not format %1: its files are not backed up. See the Activity "
                   "Log.")
            .arg(r.label);
    }
    return QStringLiteral("Do not format %1: %2 %3 not backed up. See the Activity Log.")
        .arg(r.label, count_of(r.not_backed_up, "file", "files"),
             QLatin1String(r.not_backed_up == 1 ? "is" : "are"));
}

CopyProgressPanel::CopyProgressPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("copy_progress"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 10);
    layout->setSpacing(4);
    auto* top = new QHBoxLayout();
    top->setSpacing(10);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("copy_progress_title"));
    // Card labels and paths are shown literally; automatic detection could take one with tags for
    // rich text.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    top->addWidget(title_, 1);
    btn_cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    btn_cancel_->setObjectName(QStringLiteral("copy_progress_cancel"));
    btn_cancel_->setToolTip(QStringLiteral(
        "Stop this card: the file in hand finishes, the rest is not copied and the card "
        "stays in the reader."));
    connect(btn_cancel_, &QPushButton::clicked, this, &CopyProgressPanel::cancel_requested);
    top->addWidget(btn_cancel_, 0, Qt::AlignTop);
    btn_cancel_->setVisible(false);  // while a card copies
    layout->addLayout(top);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("copy_progress_bar"));
    // Thousandths, the scale in which show_progress and show_card_result compute their values.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(12);
    layout->addWidget(bar_);
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("copy_progress_detail"));
    detail_->setTextFormat(Qt::PlainText);
    layout->addWidget(detail_);
    setVisible(false);  // until the first card
}

// Sums the reports and estimates the destinations still ahead. With 3 destinations and only the
// first reporting 10 of 40 files, the total is 40 + 2 * 40 = 120 with 10 done. This keeps the bar
// from filling up and falling back at each new destination.
engine::CopyProgress CopyProgressPanel::card_progress() const {
    engine::CopyProgress all;
    if (destinations_.empty()) {
        return all;
    }
    // The map is sorted by index, so its last entry is the furthest destination reached. Its other
    // fields are kept in the copy; only the counts are started again from zero.
    const engine::CopyProgress& latest = destinations_.rbegin()->second;
    all = latest;
    all.files_done = all.files_total = 0;
    all.bytes_done = all.bytes_total = 0;
    for (const auto& [index, p] : destinations_) {
        // A finished destination counts all its files, even when its last report had files_done
        // below the total.
        all.files_done += p.finished ? p.files_total : p.files_done;
        all.files_total += p.files_total;
        all.bytes_done += p.bytes_done;
        all.bytes_total += p.bytes_total;
    }
    // Destinations not reached yet: as many files and bytes as the latest one.
    const int unknown =
        std::max(0, latest.destination_count - static_cast<int>(destinations_.size()));
    all.files_total += latest.files_total * unknown;
    all.bytes_total += latest.bytes_total * static_cast<std::uint64_t>(unknown);
    // The card is finished only when the last destination is; with one still ahead, a finished
    // report closes just its own part.
    all.finished = latest.finished && unknown == 0;
    return all;
}

// The largest list of any destination, not the sum, because each destination is given the same
// card.
std::int64_t CopyProgressPanel::card_files() const {
    std::int64_t files = 0;
    for (const auto& [index, p] : destinations_) {
        files = std::max(files, p.files_total);
    }
    return files;
}

std::int64_t CopyProgressPanel::files_not_settled() const {
    if (destinations_.empty()) {
        return 0;
    }
    const engine::CopyProgress& latest = destinations_.rbegin()->second;
    // A destination that has not reported yet still lacks every file. With 2 destinations and 120
    // files, the answer stays 120 during the first; once the second has done 50, it is 70.
    if (latest.destination_count > static_cast<int>(destinations_.size())) {
        return card_files();
    }
    return std::max<std::int64_t>(latest.files_total - latest.files_done, 0);
}

void CopyProgressPanel::show_progress(const engine::CopyProgress& p) {
    const QString label = QString::fromStdString(p.label);
    // The same label after a result is a new card too, such as one put back in the reader; without
    // the second test its counts would be added to the old ones.
    if (label != label_ || result_shown_) {
        destinations_.clear();  // a new card
        result_shown_ = false;
        failed_ = false;
        restyle();
    }
    label_ = label;
    // Reports are running totals, so a newer one replaces the older one for its destination.
    destinations_[p.destination_index] = p;
    QString title =
        label_ + QStringLiteral(" \u2192 ") + QString::fromStdString(p.destination.string());
    if (p.destination_count > 1) {
        title += QStringLiteral("  (destination %1 of %2)")
                     .arg(p.destination_index)
                     .arg(p.destination_count);
    }
    title_->setText(title);
    title_->setToolTip(title);
    const engine::CopyProgress all = card_progress();
    int value = 1000;
    // Bytes drive the bar when known, otherwise files; with neither, it stands full. The cap keeps
    // it at 1000 or below if more bytes are done than announced, and the double avoids overflow
    // when multiplying by 1000.
    if (all.bytes_total > 0) {
        value = static_cast<int>(static_cast<double>(std::min(all.bytes_done, all.bytes_total)) *
                                 1000 / static_cast<double>(all.bytes_total));
    } else if (all.files_total > 0) {
        value = static_cast<int>(all.files_done * 1000 / all.files_total);
    }
    bar_->setValue(value);
    detail_->setText(QString::fromStdString(engine::progress_text(all)));
    btn_cancel_->setVisible(true);
    btn_cancel_->setEnabled(true);
    setVisible(true);
    ++updates_;
    emit progress_shown(p);
}

// Ends the card in hand. It also works when no progress was shown, for example when a card fails
// before its first report.
void CopyProgressPanel::show_card_result(const CardResult& r) {
    label_ = r.label;
    result_shown_ = true;
    failed_ = r.kind == CardResult::Kind::NotBackedUp;
    const QString text = card_result_text(r);
    title_->setText(text);
    title_->setToolTip(text);
    // The bar ends at what every destination holds.
    const std::int64_t files = std::max(card_files(), r.not_backed_up);
    int value = 1000;
    if (failed_) {
        value = files > 0 ? static_cast<int>((files - r.not_backed_up) * 1000 / files) : 0;
    }
    bar_->setValue(value);
    // The counts of the finished card, never a time left.
    if (failed_) {
        detail_->setText(files > 0 ? QStringLiteral("%1 of %2 files are backed up in every folder.")
                                         .arg(files - r.not_backed_up)
                                         .arg(files)
                                   : QString());
    } else if (!destinations_.empty()) {
        const QString written = QString::fromStdString(
            engine::byte_size_text(static_cast<double>(card_progress().bytes_done)));
        // One read of the card feeds every folder: its meter counts the card's bytes once.
        const bool one_read = static_cast<int>(destinations_.size()) < r.folders;
        // With fewer reports than folders, as when one report covers 3 folders, the byte sum is
        // what was read from the card; otherwise it is the sum written to the folders.
        detail_->setText(r.folders > 1
                             ? QStringLiteral("%1 to each of %2 folders \u00b7 %3 %4")
                                   .arg(count_of(files, "file", "files"))
                                   .arg(r.folders)
                                   .arg(written, one_read ? QStringLiteral("read from the card")
                                                          : QStringLiteral("written"))
                             : QStringLiteral("%1 \u00b7 %2 written")
                                   .arg(count_of(files, "file", "files"), written));
    }
    btn_cancel_->setVisible(false);
    restyle();
    setVisible(true);
}

void CopyProgressPanel::apply_theme(const QString& theme) {
    // Normalized first, because restyle compares the name with "dark" exactly.
    theme_ = normalize_theme(theme);
    restyle();
}

// Builds the whole style sheet from theme_, failed_ and result_shown_, so it can be called at any
// time. The title takes the result colour only once a result is shown; the bar changes colour only
// on failure.
void CopyProgressPanel::restyle() {
    const ThemePalette& pal = theme_palette(theme_);
    const bool dark = theme_ == QLatin1String("dark");
    const QString ok_chunk = dark ? QStringLiteral("#3a9d5d") : QStringLiteral("#1e7a3c");
    // name() gives "#rrggbb", so palette entries written as X11 names or grey levels reach the
    // style sheet with the values parse_color gives them.
    const QString chunk = failed_ ? parse_color(pal.result_fail).name() : ok_chunk;
    QString title_color = parse_color(pal.foreground).name();
    if (result_shown_) {
        title_color = parse_color(failed_ ? pal.result_fail : pal.result_ok).name();
    }
    setStyleSheet(QStringLiteral("QLabel { color: %1; }"
                                 "QLabel#copy_progress_title { color: %5; }"
                                 "QProgressBar { background: %2; border: 1px solid %3; "
                                 "border-radius: 3px; }"
                                 "QProgressBar::chunk { background: %4; border-radius: 2px; }")
                      .arg(pal.foreground, pal.log_field, pal.log_border, chunk, title_color));
}

QString CopyProgressPanel::title_text() const {
    return title_->text();
}

QString CopyProgressPanel::detail_text() const {
    return detail_->text();
}

int CopyProgressPanel::bar_value() const {
    return bar_->value();
}

}  // namespace vostrel::app
