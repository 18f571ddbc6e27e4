// The main window's control of the card in hand: its result at a glance, Cancel, and the
// question before monitoring stops or the window closes during a copy.
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/dashboard/dashboard_page.h"
#include "app/shell/main_window.h"
#include "app/widgets/copy_progress.h"
#include "engine/drive_watcher.h"
#include "engine/settings_manager.h"
#include "platform/log.h"

namespace vostrel::app {

QString VostrelGUI::stop_question() {
    return QStringLiteral("A card is being copied. Finish this card first, or stop now?");
}

// Blocks until the question is answered. A set hook answers in place of the box, so no dialog
// opens.
StopAnswer VostrelGUI::ask_stop() {
    if (hooks_.ask_stop) {
        return hooks_.ask_stop(stop_question());
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("Card in Progress"), stop_question(),
                    QMessageBox::NoButton, root_);
    QPushButton* finish = box.addButton(QStringLiteral("Finish"), QMessageBox::AcceptRole);
    QPushButton* stop_now = box.addButton(QStringLiteral("Stop Now"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    // Enter picks Finish, the choice that loses no files; Escape counts as Cancel and changes
    // nothing.
    box.setDefaultButton(finish);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == finish) {
        return StopAnswer::Finish;
    }
    // Whatever is neither Finish nor Stop Now falls through to Cancel, so leaving the box without
    // a clear choice never stops a copy.
    return box.clickedButton() == stop_now ? StopAnswer::StopNow : StopAnswer::Cancel;
}

// With no card in hand there is nothing to ask, and the preset Finish simply signals the watcher
// to stop. Cancel returns before any state changes, so monitoring goes on as before.
void VostrelGUI::stop_monitoring() {
    StopAnswer answer = StopAnswer::Finish;
    if (!card_in_hand_.isEmpty()) {
        answer = ask_stop();
        if (answer == StopAnswer::Cancel) {
            return;
        }
    }
    halt_monitoring(answer);
}

// Returns without waiting for the watcher thread. StopNow also cuts the card short through
// cancel_card(); with Finish the watcher may still complete the card. In both cases card_in_hand_
// stays set until track_card() sees the card's final status.
void VostrelGUI::halt_monitoring(StopAnswer answer) {
    is_running_ = false;
    if (answer == StopAnswer::StopNow) {
        cancel_card();
    }
    if (stop_event_) {
        stop_event_->set();
    }
    dashboard_page_->show_monitoring_state(false);
    if (!card_in_hand_.isEmpty()) {
        // The label tells the truth until the card in hand has ended.
        finishing_ = true;
        // Written after show_monitoring_state(false), so this text is the one that stays.
        // finishing_ makes card_ended() refresh the display later.
        lbl_status()->setText(answer == StopAnswer::StopNow
                                  ? QStringLiteral("Status: Stopping %1...").arg(card_in_hand_)
                                  : QStringLiteral("Status: Finishing %1...").arg(card_in_hand_));
    }
    log::info("Signaled monitoring thread to stop. It will stop shortly.");
}

// Only raises the runner's flag and returns; the card remains in hand until its "Completed" or
// "Error" arrives. The button is disabled because a second press would add nothing.
void VostrelGUI::cancel_card() {
    if (card_in_hand_.isEmpty()) {
        return;
    }
    log::warning("Cancelling " + log::escape(card_in_hand_.toStdString()) +
                 ": the file in hand finishes, the rest is not copied.");
    watcher_.cancel_card();
    dashboard_page_->copy_progress()->btn_cancel()->setEnabled(false);
}

// Keeps card_in_hand_ in step with the reported statuses. A final status counts only for the label
// in hand, so a late "Error" for another card cannot end the current one. Handlers that compare
// against card_in_hand_ must run before this clears it.
void VostrelGUI::track_card(const QString& label, const QString& status) {
    if (status == QLatin1String("Connected") || status == QLatin1String("Copying")) {
        card_in_hand_ = label;
    } else if (label == card_in_hand_ &&
               (status == QLatin1String("Completed") || status == QLatin1String("Error"))) {
        card_ended();
    }
}

// Settles what was put off while the card was being copied: the monitoring display and a requested
// close.
void VostrelGUI::card_ended() {
    card_in_hand_.clear();
    if (finishing_) {
        finishing_ = false;
        // Uses is_running_ rather than false, since monitoring may have been started again while
        // the old card was finishing.
        dashboard_page_->show_monitoring_state(is_running_);
    }
    if (close_after_card_) {
        close_after_card_ = false;
        // Set before the close is posted, so eventFilter() lets it through without a question even
        // if another card connects first. The zero timer runs the close after the current handler
        // has returned.
        closing_ = true;
        QTimer::singleShot(0, root_, [root = root_] { root->close(); });
    }
}

// Turns the card's summary, the panel's count and the verification word into one result, shows and
// announces it, and returns the colour name for the outcome: "red" when files are not backed up,
// otherwise "green".
QString VostrelGUI::finish_card(const QString& label, std::optional<std::int64_t> files_imported,
                                const std::optional<QString>& verification) {
    CopyProgressPanel* panel = dashboard_page_->copy_progress();
    CardResult r;
    r.label = label;
    const auto found = summaries_.find(label);
    // A card without a stored summary gets default values. The entry is erased once read, so a
    // later card with the same label cannot inherit it.
    const engine::CardSummary summary =
        found != summaries_.end() ? found->second : engine::CardSummary{};
    if (found != summaries_.end()) {
        summaries_.erase(found);
    }
    // At least 1, because the copied count is divided by it below.
    r.folders = std::max(1, summary.destinations);
    const std::int64_t copied = files_imported.value_or(summary.files_copied);
    // The copied count covers all destinations: 200 copies to 2 folders are 100 files. If the
    // panel counted 120 files on the card, the larger number, 120, is kept.
    r.files = std::max(panel->card_files(), copied / r.folders);
    r.not_backed_up = summary.files_not_backed_up;
    const QString word = verification.value_or(QString());
    // Failure is tested first, so a card that copied nothing because its files failed is not
    // reported as having nothing new.
    if (word == QLatin1String("FAILED") || r.not_backed_up > 0) {
        r.kind = CardResult::Kind::NotBackedUp;
        if (r.not_backed_up == 0) {
            // A failed verification without a count of its own gets an estimate: 120 files on the
            // card less 200 / 2 copied gives 20. It never goes below 0.
            r.not_backed_up = std::max<std::int64_t>(r.files - copied / r.folders, 0);
        }
    } else if (copied == 0) {
        r.kind = CardResult::Kind::NothingNew;
    } else if (word == QLatin1String("PASSED")) {
        r.kind = CardResult::Kind::BackedUp;
    } else {
        // Files were copied, but the word is neither PASSED nor FAILED, or there is none.
        r.kind = CardResult::Kind::NotVerified;
    }
    panel->show_card_result(r);
    const bool failed = r.kind == CardResult::Kind::NotBackedUp;
    notify_result(card_result_text(r), failed);
    if (!failed) {
        play_completion_sound();
    }
    return failed ? QStringLiteral("red") : QStringLiteral("green");
}

// Must run while the card is still in hand: once card_ended() has cleared the label, the
// comparison below fails and no error is shown.
void VostrelGUI::show_card_error(const QString& label) {
    CopyProgressPanel* panel = dashboard_page_->copy_progress();
    if (label != card_in_hand_) {
        return;  // after the card's result (a failed eject): the result stands
    }
    summaries_.erase(label);
    const engine::CopyProgress all = panel->card_progress();
    CardResult r;
    r.label = label;
    r.kind = CardResult::Kind::NotBackedUp;
    r.folders = std::max(1, all.destination_count);
    // The count comes from the panel's progress, as no final summary is used here, and it must be
    // read before the result is shown.
    r.not_backed_up = panel->files_not_settled();
    panel->show_card_result(r);
    notify_result(card_result_text(r), true);
}

// Announces a result only when the window is inactive or minimized; otherwise the panel already
// shows it. The hook takes the place of the tray message, but not of this test.
void VostrelGUI::notify_result(const QString& text, bool failed) {
    const bool in_front = root_->isActiveWindow() && !root_->isMinimized();
    if (in_front) {
        return;
    }
    const QString title = QStringLiteral("Vostrel");
    if (hooks_.notify) {
        hooks_.notify(title, text, failed);
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    // The icon is made at the first message and reused. It is shown before showMessage(), and a
    // click on the message brings the window forward.
    if (tray_ == nullptr) {
        tray_ = new QSystemTrayIcon(root_->windowIcon(), this);
        tray_->setToolTip(title);
        connect(tray_, &QSystemTrayIcon::messageClicked, this, [this] { focus_window(); });
        tray_->show();
    }
    tray_->showMessage(title, text,
                       failed ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information, 15000);
}

// Does nothing unless the settings store names a kept copy of a damaged file. The timer is bound
// to this object, so the warning is dropped if the window object goes first.
void VostrelGUI::warn_damaged_settings() {
    const std::string kept = settings_.damaged_copy_name();
    if (kept.empty()) {
        return;
    }
    const QString text = QString::fromStdString(engine::damaged_settings_message(kept));
    const QString title = QStringLiteral("Settings Reset");
    // After the window is up, so the box stands over it.
    QTimer::singleShot(0, this, [this, title, text] {
        if (hooks_.warn) {
            hooks_.warn(title, text);
        } else {
            QMessageBox::warning(root_, title, text);
        }
    });
}

// Holds back a close of the main window only while a card is in hand and no close has been settled
// yet. Returning true swallows the event; ignore() also tells Qt that the window stays open.
bool VostrelGUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched != root_ || event->type() != QEvent::Close || closing_ || card_in_hand_.isEmpty()) {
        return QObject::eventFilter(watched, event);
    }
    switch (ask_stop()) {
        case StopAnswer::Cancel:
            event->ignore();
            return true;
        case StopAnswer::Finish:
            event->ignore();
            close_after_card_ = true;
            // Monitoring may already have been stopped with the card still finishing; then only
            // the close is added. The label is set afterwards because halt_monitoring() writes its
            // own text.
            if (is_running_) {
                halt_monitoring(StopAnswer::Finish);
            }
            lbl_status()->setText(
                QStringLiteral("Status: Finishing %1, then closing...").arg(card_in_hand_));
            return true;
        case StopAnswer::StopNow:
            // The close goes ahead at once without waiting for the card; closing_ keeps a repeated
            // close event from asking again.
            closing_ = true;
            cancel_card();
            return QObject::eventFilter(watched, event);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vostrel::app
