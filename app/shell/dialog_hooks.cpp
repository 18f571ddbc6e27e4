#include "app/shell/dialog_hooks.h"

#include <QDialog>
#include <QFileDialog>
#include <QFontDatabase>
#include <QMessageBox>
#include <QWindow>

#include "app/theme/theme.h"

namespace vostrel::app {

namespace {

// Message boxes and folder choosers are the system's: they get no parent widget, so the sheet
// and style of Vostrel's window do not reach them, and the platform's font in place of the
// application's. Over a dark window they take the dark colours, not a light box on a dark
// window. They stay modal, above the window that opened them and centred on it.
void open_over(QDialog& dialog, QWidget* owner) {
    dialog.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    dialog.setPalette(system_dialog_palette(AppTheme::instance().current()));
    dialog.setWindowModality(Qt::ApplicationModal);
    QWidget* top = owner != nullptr ? owner->window() : nullptr;
    if (top == nullptr) {
        return;
    }
    dialog.winId();  // makes the window handle the transient parent goes on
    if (dialog.windowHandle() != nullptr && top->windowHandle() != nullptr) {
        dialog.windowHandle()->setTransientParent(top->windowHandle());
    }
    const QSize size = dialog.sizeHint();
    dialog.move(top->geometry().center() - QPoint(size.width() / 2, size.height() / 2));
}

int show_box(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons,
             QMessageBox::StandardButton default_button = QMessageBox::NoButton) {
    QMessageBox box(icon, title, text, buttons);
    if (default_button != QMessageBox::NoButton) {
        box.setDefaultButton(default_button);
    }
    open_over(box, owner);
    return box.exec();
}

}  // namespace

DialogHooks DialogHooks::standard() {
    DialogHooks h;
    h.message = [](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
        switch (kind) {
            case BoxKind::Information:
                show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
                break;
            case BoxKind::Warning:
                show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
                break;
            case BoxKind::Error:
                show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
                break;
        }
    };
    h.confirm = [](QWidget* parent, const QString& title, const QString& text) {
        return show_box(parent, QMessageBox::Question, title, text,
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    };
    h.choose_folder = [](QWidget* parent, const QString& title, const QString& start_dir) {
        QFileDialog dialog(nullptr, title, start_dir);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        open_over(dialog, parent);
        if (dialog.exec() != QDialog::Accepted) {
            return QString();
        }
        return dialog.selectedFiles().value(0);
    };
    h.run = [](QDialog& dialog) { return dialog.exec(); };
    return h;
}

}  // namespace vostrel::app
