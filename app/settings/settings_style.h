// Small styling helpers shared by the Settings page and its dialogs.
#pragma once

#include <QFont>
#include <QString>

class QPushButton;
class QWidget;

namespace vostrel::app {

// The window background of the dark theme for "dark", of the light one for any other.
QString dialog_background(const QString& theme);

// A button that Enter in a text field does not press, in one of the named styles
// ("Action.TButton", "Stop.TButton", "Save.TButton") or the default one.
QPushButton* make_button(const QString& text, QWidget* parent, const char* style_name = nullptr);

// Paints a top-level dialog's own background colour.
void paint_dialog_background(QWidget* dialog, const QString& colour);

}  // namespace vostrel::app
