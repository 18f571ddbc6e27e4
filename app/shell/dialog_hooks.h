// The Settings page's ways of talking to the user: message boxes, the confirmation question,
// the folder chooser and the running of a modal dialog. Each is a replaceable function, so
// tests record the boxes and drive the dialogs without a blocking event loop. The parent of a
// box or chooser is the window it stands over: the standard ones are the system's windows and
// take neither the window's style nor its font; in the dark theme they take its colours.
#pragma once

#include <functional>

#include <QString>

class QDialog;
class QWidget;

namespace vostrel::app {

enum class BoxKind { Information, Warning, Error };

struct DialogHooks {
    // Shows a box with one OK button and returns when it is closed.
    std::function<void(QWidget* parent, BoxKind kind, const QString& title, const QString& text)>
        message;
    // Asks a yes/no question; true for yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
    // The folder chooser (existing folders only); an empty text when cancelled.
    std::function<QString(QWidget* parent, const QString& title, const QString& start_dir)>
        choose_folder;
    // Runs a modal dialog until it closes and returns its QDialog::DialogCode.
    std::function<int(QDialog& dialog)> run;

    // Real boxes, choosers and QDialog::exec().
    static DialogHooks standard();
};

}  // namespace vostrel::app
