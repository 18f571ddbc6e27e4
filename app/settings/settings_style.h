// Small styling helpers shared by the Settings page and its dialogs.
#pragma once

#include <QFont>
#include <QString>

class QPushButton;
class QWidget;

namespace vostrel::app {

// "#2d2d2d" for the dark theme, "#f0f0f0" for any other.
QString dialog_background(const QString& theme);

// A button that Enter in a text field does not press, in one of the named styles
// ("Action.TButton", "Stop.TButton", "Save.TButton") or the default one.
QPushButton* make_button(const QString& text, QWidget* parent, const char* style_name = nullptr);

QFont settings_font(int size = 12, bool bold = false);

// Paints a top-level dialog's own background colour.
void paint_dialog_background(QWidget* dialog, const QString& colour);

}  // namespace vostrel::app
