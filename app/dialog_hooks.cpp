/*
 * Supplies the standard set of dialog hooks, each backed by a modal Qt dialog that blocks its
 * caller until it is closed.
 */
#include "app/dialog_hooks.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace vostrel::app {

DialogHooks DialogHooks::standard() {
    DialogHooks h;
    h.message = [](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
        switch (kind) {
            case BoxKind::Information:
                QMessageBox::information(parent, title, text);
                break;
            case BoxKind::Warning:
                QMessageBox::warning(parent, title, text);
                break;
            case BoxKind::Error:
                QMessageBox::critical(parent, title, text);
                break;
        }
    };
    h.confirm = [](QWidget* parent, const QString& title, const QString& text) {
        // No is the default button, so pressing Enter without choosing does not confirm. Anything
        // but Yes, closing the box included, counts as false.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    h.choose_folder = [](QWidget* parent, const QString& title, const QString& start_dir) {
        return QFileDialog::getExistingDirectory(parent, title, start_dir,
                                                 QFileDialog::ShowDirsOnly);
    };
    // Hands back the result code of exec, for example QDialog::Accepted.
    h.run = [](QDialog& dialog) { return dialog.exec(); };
    return h;
}

}  // namespace vostrel::app
