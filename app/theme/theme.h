// The dark and light palettes, the named button styles and the row tags of the tables.
//
// Styled widgets take their colours from one application-wide style table. Applying a palette
// sets only that palette's entries, so an entry that only one palette sets keeps its value
// after a switch (the light palette sets no field background, for instance). A state list
// (the tab colours by state, the check box background by state) is replaced whole.
//
// The table reaches only Vostrel's own windows: each one registered with AppTheme gets a
// Fusion-based style, the theme's palette on every widget in it and a style sheet made from the
// table. Of the theme only the font is set on the application, so windows of the system
// (folder choosers, message boxes) keep the platform's palette, style and row heights; they
// get the platform's font back as they open.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QAbstractButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace vostrel::app {

inline const QString kActionButton = QStringLiteral("Action.TButton");
inline const QString kStopButton = QStringLiteral("Stop.TButton");
inline const QString kSaveButton = QStringLiteral("Save.TButton");

// Font family of every window text; the toolkit substitutes a fallback when it is missing.
inline const QString kFontFamily = QStringLiteral("Nunito");
// The window background of each theme.
inline const QString kDarkBackground = QStringLiteral("#2d2d2d");
inline const QString kLightBackground = QStringLiteral("#f0f0f0");

// The theme's font family at a point size.
QFont theme_font(int size = 12, bool bold = false);

struct TagColors {
    QString background;
    QString foreground;
};

// The explicit colours of a palette: widgets that are recoloured one by one.
struct ThemePalette {
    QString name;        // "dark" or "light"
    QString background;  // main window, pages, dialogs
    QString foreground;
    QString field;        // text fields, combo boxes and lists without colours of their own
    QString report_link;  // report-folder link on the Settings tab
    QString update_link_fg;
    QString update_link_bg;
    QString toggle_bg;      // ToggleButton::set_bg
    QString tooltip_theme;  // ToolTip::set_theme
    // Activity Log set_colors: surround, field, text, border.
    QString log_surround, log_field, log_text, log_border;
    // RoundedEntry colours on a dialog of this theme: field, text, border.
    QString entry_field, entry_text, entry_border;
    // List views in dialogs: background and text.
    QString list_background, list_foreground;
    // The Dashboard's status line: Idle and Monitoring.
    QString status_idle, status_monitoring;
};

// "dark" gives the dark palette; any other value the light one.
const ThemePalette& theme_palette(const QString& theme);
// "dark" stays "dark"; everything else is "light".
QString normalize_theme(const QString& theme);

// The accumulated style table.
class ThemeStyles {
  public:
    using States = std::vector<std::pair<QString, QString>>;  // state -> value

    void configure(const QString& element, const QString& property, const QString& value);
    // Replaces the whole state list of (element, property).
    void map(const QString& element, const QString& property, const States& states);
    // A plain entry (state empty) or one state of a state list.
    std::optional<QString> value(const QString& element, const QString& property,
                                 const QString& state = {}) const;

    // Sets every entry of the palette named by theme ("dark"; anything else is light).
    void apply_palette(const QString& theme);
    void clear() { entries_.clear(); }

    QString style_sheet(int row_height) const;

  private:
    std::map<QString, QString> entries_;  // "element|property|state" -> value
};

// The palette every widget of a window in the theme carries: the theme's background, text,
// field and selection colours over Fusion's own.
QPalette window_palette(const QString& theme);

// The theme state of Vostrel's windows (window thread only).
class AppTheme {
  public:
    static AppTheme& instance();

    // Accumulates the palette into the style table and restyles every window that follows
    // the applied theme.
    void apply(const QString& theme);
    // Gives a top-level window of Vostrel, and every widget in it now and later, the theme's
    // style, palette and sheet. Without a theme the window follows every application; with
    // one (a dialog reading the setting when it opens) it keeps that theme's own palette.
    // A widget that wants colours of its own sets them in its own style sheet, which outranks
    // the window's.
    void add_window(QWidget* window, const QString& theme = {});
    // Row height of every tree table in Vostrel's windows.
    void set_row_height(int height);
    int row_height() const { return row_height_; }
    QString current() const { return current_; }
    const ThemeStyles& styles() const { return styles_; }
    TagColors tag_colors(const QString& tag) const;
    // Forgets every accumulated entry (a fresh run); tests use it.
    void reset();

  private:
    void install();
    void restyle(QWidget* window) const;

    ThemeStyles styles_;
    QString current_;
    int row_height_ = 50;
    std::vector<QPointer<QWidget>> windows_;
};

// Gives a button one of the named styles ("Action.TButton", ...) or none (empty text).
void set_button_style(QAbstractButton* button, const QString& style);
QString button_style(const QAbstractButton* button);

// Row colour tags of the card table: "green", "yellow", "red", "gray".
void set_row_tag(QTreeWidgetItem* item, const QString& tag);
QString row_tag(const QTreeWidgetItem* item);
// Recolours every tagged row of the table from the current palette.
void recolor_tagged_rows(QTreeWidget* tree);

// The header logo for a theme: logo_light.png for dark, logo_dark.png otherwise, then
// logo.png, in the assets folder under assets_dir. Null image when neither file exists;
// sets *error when a file exists but cannot be read.
QImage load_header_logo(const QString& theme, const QString& assets_dir, QString* error);

}  // namespace vostrel::app
