// Restyling the main window for the dark or light palette, and the header logo.
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>

#include "app/main_window.h"
#include "app/theme.h"
#include "app/widgets/rounded_field.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/tool_tip.h"
#include "app/widgets/value_holder.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

void VostrelGUI::apply_theme() {
    // 1.-2. The palette over the Fusion-based style, the row tags and the button styles.
    const QString theme = normalize_theme(var_theme != nullptr ? var_theme->get().toString()
                                                               : QStringLiteral("dark"));
    const ThemePalette& pal = theme_palette(theme);
    AppTheme::instance().apply(theme);
    recolor_tagged_rows_under(root);

    // 3. The two links.
    if (lbl_report_dir != nullptr) {
        lbl_report_dir->setStyleSheet(
            QStringLiteral("color: %1;").arg(parse_color(pal.report_link).name()));
    }
    if (lbl_update_link != nullptr) {
        lbl_update_link->setStyleSheet(QStringLiteral("color: %1; background-color: %2;")
                                           .arg(parse_color(pal.update_link_fg).name(),
                                                parse_color(pal.update_link_bg).name()));
    }
    // 4. The Settings page's switches and tips.
    for (ToggleButton* toggle : toggles) {
        toggle->set_bg(pal.toggle_bg);
    }
    for (ToolTip* tip : tooltips) {
        tip->set_theme(pal.tooltip_theme);
    }
    // 5. The Activity Log.
    if (txt_log != nullptr) {
        txt_log->set_colors(pal.log_surround, pal.log_field, pal.log_text, pal.log_border);
    }
    // 6. The choice is stored at once; the store logs its own failures.
    settings.set("theme", theme.toStdString());
    // 7.
    update_header_logo();
}

void VostrelGUI::update_header_logo() {
    if (logo_label == nullptr) {
        return;
    }
    const QString assets = hooks.assets_dir.isEmpty()
                               ? QString::fromStdString(platform::resource_path("assets").string())
                               : hooks.assets_dir;
    QString error;
    const QImage image = load_header_logo(AppTheme::instance().current(), assets, &error);
    if (!error.isEmpty()) {
        log::error("Failed to load header logo: " + error.toStdString());
        logo_label->clear();
        return;
    }
    if (image.isNull()) {
        logo_label->clear();
        return;
    }
    logo_label->setPixmap(QPixmap::fromImage(image));
}

}  // namespace vostrel::app
