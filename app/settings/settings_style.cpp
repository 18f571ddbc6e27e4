/*
 * Supplies the background colour, push buttons and window painting shared by the Settings page and
 * its dialogs, taking colours and fonts from the theme helpers.
 */
#include "app/settings/settings_style.h"

#include <QPalette>
#include <QPushButton>
#include <QStyle>

#include "app/theme/theme.h"

namespace vostrel::app {

QString dialog_background(const QString& theme) {
    return theme_palette(theme).background;
}

QPushButton* make_button(const QString& text, QWidget* parent, const char* style_name) {
    auto* b = new QPushButton(text, parent);
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setFont(theme_font(12, style_name != nullptr));
    b->setCursor(Qt::PointingHandCursor);
    if (style_name) {
        set_button_style(b, QString::fromLatin1(style_name));
    }
    return b;
}

// Changes just the Window role in a copy of the palette; auto-fill is what makes Qt paint it.
void paint_dialog_background(QWidget* dialog, const QString& colour) {
    QPalette p = dialog->palette();
    p.setColor(QPalette::Window, QColor(colour));
    dialog->setPalette(p);
    dialog->setAutoFillBackground(true);
}

}  // namespace vostrel::app
