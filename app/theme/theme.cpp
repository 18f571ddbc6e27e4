/*
 * Colours the application's windows for a dark or a light theme. A theme name fills a table of
 * element, property and state entries; SheetWriter turns that table into a Qt style sheet, and
 * AppTheme sets the sheet on each registered window. The window also carries its theme as a
 * property, which the shared VostrelStyle reads while polishing to give every widget the matching
 * palette. Row tags and button styles are kept as data on the items and buttons. Tagged rows hold
 * copies of their colours, so they have to be recoloured separately after a theme change.
 */
#include "app/theme/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTreeWidget>
#include <algorithm>

#include "app/theme/lanczos.h"
#include "app/widgets/canvas_items.h"

namespace vostrel::app {

namespace {

// The tag is stored in column 0 under this role, so the row's colours can be worked out again for
// another theme.
constexpr int kTagRole = Qt::UserRole + 77;
// On a window of Vostrel: the theme its widgets are polished in.
constexpr char kThemeProperty[] = "vostrel_theme";
// On a window added with a theme of its own: that theme.
constexpr char kFixedThemeProperty[] = "vostrel_fixed_theme";

// The theme of the window that holds the widget; empty outside Vostrel's windows.
QString widget_theme(const QWidget* widget) {
    // The search starts at the widget itself and the nearest marked ancestor wins. parentWidget()
    // also crosses window borders, so a dialog parented to a themed window takes that theme unless
    // it has its own.
    for (; widget != nullptr; widget = widget->parentWidget()) {
        const QVariant theme = widget->property(kThemeProperty);
        if (theme.isValid()) {
            return theme.toString();
        }
    }
    return {};
}

const ThemePalette kDark{
    .name = "dark",
    .background = kDarkBackground,
    .foreground = "#ffffff",
    .field = "gray30",
    .report_link = "#4CAF50",
    .update_link_fg = "#00a3ff",
    .update_link_bg = kDarkBackground,
    .toggle_bg = kDarkBackground,
    .tooltip_theme = "dark",
    .log_surround = kDarkBackground,
    .log_field = "#1e1e1e",
    .log_text = "#00ff00",
    .log_border = "#555555",
    .entry_field = "#333333",
    .entry_text = "#ffffff",
    .entry_border = "#555555",
    .list_background = "#333333",
    .list_foreground = "white",
    .status_idle = "red",
    .status_monitoring = "green",
};

const ThemePalette kLight{
    .name = "light",
    .background = kLightBackground,
    .foreground = "#000000",
    .field = "#ffffff",
    .report_link = "blue",
    .update_link_fg = "#007acc",
    .update_link_bg = kLightBackground,
    .toggle_bg = kLightBackground,
    .tooltip_theme = "light",
    .log_surround = kLightBackground,
    .log_field = "white",
    .log_text = "black",
    .log_border = "#cccccc",
    .entry_field = "#ffffff",
    .entry_text = "#000000",
    .entry_border = "#cccccc",
    .list_background = "white",
    .list_foreground = "black",
    .status_idle = "red",
    // X11 "green" reads at 1.2:1 on the light background; this one at 4.7:1.
    .status_monitoring = "#1e7b1e",
};

// The base entry has an empty state and ends in a bar, as in "tab|padding|";
// "tab|padding|selected" sorts after it. map() relies on this order to find all the states of a
// property together.
QString key(const QString& element, const QString& property, const QString& state) {
    return element + u'|' + property + u'|' + state;
}

// Names such as "gray30" become #rrggbb, so the sheet holds one notation; name() leaves out any
// alpha.
QString css_color(const QString& value) {
    return parse_color(value).name();
}

// Fusion with the check box indicator drawn in the palette's indicator colours. It is the
// style of Vostrel's windows only, and it gives every widget it polishes the palette of its
// window's theme: under a style sheet Qt hands a child the application's palette, not its
// window's.
class VostrelStyle : public QProxyStyle {
  public:
    VostrelStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void polish(QWidget* widget) override {
        // The base class polishes first, so the window's palette is the one that stays. Widgets
        // outside a themed window keep what they had.
        QProxyStyle::polish(widget);
        const QString theme = widget_theme(widget);
        if (!theme.isEmpty()) {
            widget->setPalette(window_palette(theme));
        }
    }
    using QProxyStyle::polish;

    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight) {
            // Before a theme has filled the table there is no entry, and Fusion's own size is
            // used. The style sheet takes its indicator size from the same entry.
            const auto size = AppTheme::instance().styles().value("checkbox", "indicatorsize");
            if (size) {
                return size->toInt();
            }
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_IndicatorCheckBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const ThemeStyles& styles = AppTheme::instance().styles();
        const bool ticked = option->state & State_On;
        // "!selected" is a literal key of the table, not a negation worked out here. The fallback
        // colours serve a table that has not been filled yet.
        const QString fill =
            styles.value("checkbox", "indicatorbackground", ticked ? "selected" : "!selected")
                .value_or(ticked ? "#007acc" : "white");
        const QString mark =
            styles.value("checkbox", "indicatorforeground", "selected").value_or("white");
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        // A one-pixel pen is centred on its path, so the box moves in by half a pixel: a 20 pixel
        // indicator gets edges at 0.5 and 19.5, and the line covers whole pixels inside the
        // rectangle.
        const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
        // A ticked box is outlined in its fill colour and looks solid; an empty one needs the grey
        // line to be seen.
        painter->setPen(QPen(ticked ? parse_color(fill) : QColor("#8a8a8a"), 1.0));
        painter->setBrush(parse_color(fill));
        painter->drawRoundedRect(box, 3, 3);
        if (ticked) {
            QPainterPath tick;
            // The three points are fractions of the box, so the tick grows with the indicator
            // size, while its pen width stays at 2.2.
            tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
            tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
            tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
            painter->setPen(
                QPen(parse_color(mark), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(tick);
        }
        painter->restore();
    }
};

}  // namespace

QFont theme_font(int size, bool bold) {
    QFont font(kFontFamily, size);
    font.setBold(bold);
    return font;
}

// Any name but "dark", the empty one included, gives the light palette. The reference is to a
// constant of this file, so callers may keep it.
const ThemePalette& theme_palette(const QString& theme) {
    return theme == QLatin1String("dark") ? kDark : kLight;
}

QString normalize_theme(const QString& theme) {
    return theme == QLatin1String("dark") ? QStringLiteral("dark") : QStringLiteral("light");
}

void ThemeStyles::configure(const QString& element, const QString& property, const QString& value) {
    // This replaces the base value only; values that map() set for states stay as they are.
    entries_[key(element, property, {})] = value;
}

// Replaces the whole set of states of a property: states missing from the new list are removed,
// while the base value from configure() is kept. If a state is listed twice, the last one counts.
void ThemeStyles::map(const QString& element, const QString& property, const States& states) {
    const QString prefix = element + u'|' + property + u'|';
    // The bar at the end of the prefix keeps out properties whose names merely begin alike. The
    // entries are sorted, so the first key without the prefix ends the search.
    for (auto it = entries_.lower_bound(prefix); it != entries_.end();) {
        if (!it->first.startsWith(prefix)) {
            break;
        }
        // A key as long as the prefix has an empty state and is the base entry; only longer keys
        // name a state. For "tab|padding|", the entry "tab|padding|selected" goes and
        // "tab|padding|" stays.
        if (it->first.size() > prefix.size()) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [state, value] : states) {
        entries_[key(element, property, state)] = value;
    }
}

std::optional<QString> ThemeStyles::value(const QString& element, const QString& property,
                                          const QString& state) const {
    // The match is exact: a missing state does not fall back to the base value, so callers can
    // leave the declaration out or choose a default themselves.
    const auto it = entries_.find(key(element, property, state));
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {

// The colours of one theme, and its fonts, for the style table's groups.
struct PaletteBase {
    bool dark;
    QString bg;
    QString fg;
    QString font;
    QString bold;
};

void tab_entries(ThemeStyles& s, const PaletteBase& p) {
    const bool dark = p.dark;
    const QString& bg = p.bg;
    const QString& fg = p.fg;
    const QString& font = p.font;
    s.configure("tabbar", "background", bg);
    s.configure("tab", "background", dark ? "#404040" : "#e0e0e0");
    s.configure("tab", "foreground", fg);
    // Paddings are written horizontal first, then vertical. The selected tab's larger vertical
    // value, 20 against 10, is what tab_rules() turns into the height by which it stands out.
    s.configure("tab", "padding", "30 10");
    s.configure("tab", "font", font);
    s.map("tab", "background", {{"selected", "#007acc"}, {"active", dark ? "#404040" : "#d0d0d0"}});
    s.map("tab", "foreground", {{"selected", "#ffffff"}, {"active", fg}});
    s.map("tab", "padding", {{"selected", "30 20"}});
}

void table_entries(ThemeStyles& s, const PaletteBase& p) {
    const bool dark = p.dark;
    const QString& font = p.font;
    const QString& bold = p.bold;
    s.configure("table", "background", dark ? "#333333" : "white");
    s.configure("table", "fieldbackground", dark ? "#333333" : "white");
    s.configure("table", "foreground", dark ? "white" : "black");
    s.configure("table", "rowheight", "50");
    s.configure("table", "font", font);
    s.configure("heading", "font", bold);
    s.map("table", "background", {{"selected", "#007acc"}});
    // Dark rows already have white text, while the light theme's black text has to turn white on
    // the blue selection.
    if (!dark) {
        s.map("table", "foreground", {{"selected", "white"}});
    }

    const std::pair<const char*, TagColors> tags[] = {
        {"green", dark ? TagColors{"#1e4620", "white"} : TagColors{"#d4edda", "black"}},
        {"yellow", dark ? TagColors{"#bb8a0d", "white"} : TagColors{"#fff3cd", "black"}},
        {"red", dark ? TagColors{"#7d151a", "white"} : TagColors{"#f8d7da", "black"}},
        {"gray", dark ? TagColors{"#404040", "white"} : TagColors{"#e2e3e5", "black"}},
    };
    // Each tag becomes an element of its own, such as "tag.green", which tag_colors() looks up by
    // the same prefix. A new tag needs a row here to get colours.
    for (const auto& [tag, colors] : tags) {
        s.configure(QStringLiteral("tag.") + tag, "background", colors.background);
        s.configure(QStringLiteral("tag.") + tag, "foreground", colors.foreground);
    }
}

void checkbox_and_group_entries(ThemeStyles& s, const PaletteBase& p) {
    const bool dark = p.dark;
    const QString& bg = p.bg;
    const QString& fg = p.fg;
    const QString& font = p.font;
    const QString& bold = p.bold;
    s.configure("checkbox", "background", bg);
    s.configure("checkbox", "foreground", fg);
    s.configure("checkbox", "font", font);
    s.configure("checkbox", "indicatorsize", "20");
    s.configure("checkbox", "padding", "5");
    // The "!disabled" state becomes a rule for enabled check boxes. When light follows dark, map()
    // removes that entry because it is not in the light list.
    if (dark) {
        s.map("checkbox", "background", {{"active", bg}, {"!disabled", bg}});
    } else {
        s.map("checkbox", "background", {{"active", bg}});
    }
    s.map("checkbox", "foreground", {{"active", fg}});
    // These two properties do not go into the style sheet; VostrelStyle reads them when it paints
    // the indicator.
    s.map("checkbox", "indicatorbackground",
          {{"selected", "#007acc"}, {"!selected", dark ? "#404040" : "white"}});
    s.map("checkbox", "indicatorforeground", {{"selected", "white"}});

    s.configure("groupbox", "background", bg);
    s.configure("groupbox", "foreground", fg);
    s.configure("groupbox.label", "background", bg);
    s.configure("groupbox.label", "foreground", fg);
    s.configure("groupbox.label", "font", bold);
}

void button_entries(ThemeStyles& s, const QString& bold) {
    const struct {
        const QString& name;
        const char* base;
        const char* edge;
    } buttons[] = {
        {kActionButton, "#4CAF50", "#45a049"},
        {kStopButton, "#f44336", "#d32f2f"},
        {kSaveButton, "#2196F3", "#1976D2"},
    };
    // The name serves twice: as the element in the table and as the "tstyle" value that the
    // sheet's selector matches. The edge colour is used for the bottom border and for the hovered
    // background.
    for (const auto& b : buttons) {
        s.configure(b.name, "background", b.base);
        s.configure(b.name, "lightcolor", b.base);
        s.configure(b.name, "bordercolor", b.base);
        s.configure(b.name, "darkcolor", b.edge);
        s.configure(b.name, "foreground", "white");
        s.configure(b.name, "font", bold);
        s.map(b.name, "background", {{"active", b.edge}});
        s.map(b.name, "foreground", {{"active", "white"}});
    }
}

}  // namespace

void ThemeStyles::apply_palette(const QString& theme) {
    const bool dark = theme == QLatin1String("dark");
    // Fonts are kept as text in the order family, size, weight, which css_font() takes apart
    // again.
    const PaletteBase p{dark, dark ? kDarkBackground : kLightBackground,
                        dark ? "#ffffff" : "#000000", kFontFamily + " 12",
                        kFontFamily + " 12 bold"};
    // Entries are written over those already in the table and nothing is cleared first, so
    // settings under other elements survive a theme change.
    configure("window", "background", p.bg);
    configure("default", "background", p.bg);
    configure("default", "foreground", p.fg);
    if (dark) {
        configure("default", "fieldbackground", "gray30");
    }
    configure("default", "font", p.font);
    tab_entries(*this, p);
    table_entries(*this, p);
    checkbox_and_group_entries(*this, p);
    button_entries(*this, p.bold);
}

namespace {

// "Nunito 12 bold" -> a style sheet font value.
QString css_font(const QString& text) {
    // The family has to be a single word, because the second word is taken as the size. "Nunito 12
    // bold" gives: bold 12pt "Nunito".
    const QStringList parts = text.split(u' ', Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        return {};
    }
    const bool bold = parts.size() > 2 && parts[2] == QLatin1String("bold");
    return QStringLiteral("%1%2pt \"%3\"").arg(bold ? "bold " : "", parts[1], parts[0]);
}

// "30 10" (horizontal, vertical) -> "10px 30px".
QString css_padding(const QString& text) {
    // A single value covers all sides, so "5" gives "5px"; an empty text gives "0px". Two values
    // are swapped because a style sheet names the vertical one first.
    const QStringList parts = text.split(u' ', Qt::SkipEmptyParts);
    if (parts.size() == 1) {
        return parts[0] + "px";
    }
    if (parts.size() < 2) {
        return "0px";
    }
    return QStringLiteral("%1px %2px").arg(parts[1], parts[0]);
}

// The vertical part of "30 10" (or the single value of "5").
std::optional<int> vertical_padding(const QString& text) {
    const QStringList parts = text.split(u' ', Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        return std::nullopt;
    }
    bool ok = false;
    // The second word is the vertical part; with only one word, value() falls back to that one.
    // "30 20" gives 20 and "5" gives 5, while text that is not a number gives no value.
    const int value = parts.value(1, parts[0]).toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

namespace {

// Writes the rules of a style sheet from the style table.
class SheetWriter {
  public:
    explicit SheetWriter(const ThemeStyles& styles) : styles_(styles) {
        // These are assigned in the body because get() needs styles_, which is declared last and
        // so is bound last. In an initialiser list, bg would read it too early.
        bg = get("default", "background");
        fg = get("default", "foreground");
        // The table does not record which theme it holds, so the background's lightness decides; a
        // lightness below 128 counts as dark. Without a background, the light border and hover
        // colours are used.
        const bool dark = bg && parse_color(*bg).lightness() < 128;
        border = dark ? "#555555" : "#b8b8b8";
        hover = dark ? "#404040" : "#d0d0d0";
    }

    std::optional<QString> get(const char* element, const char* property,
                               const char* state = "") const {
        return styles_.value(element, property, state);
    }
    static QString decl(const char* property, const std::optional<QString>& v, bool color = true) {
        // A missing value gives no text at all, so declarations can be joined without checks, and
        // rule() leaves out a selector that ends up with nothing.
        if (!v) {
            return QString();
        }
        return QStringLiteral(" %1: %2;").arg(property, color ? css_color(*v) : *v);
    }
    void rule(const QString& selector, const QString& body) {
        if (!body.isEmpty()) {
            css += selector + " {" + body + " }\n";
        }
    }

    std::optional<QString> bg;
    std::optional<QString> fg;
    QString border;
    QString hover;
    QString css;

  private:
    const ThemeStyles& styles_;
};

void tab_rules(SheetWriter& w) {
    w.rule("QTabWidget::pane",
           " border: none;" + w.decl("background-color", w.get("tabbar", "background")));
    w.rule("QTabWidget::tab-bar", QStringLiteral(" left: 5px;"));
    w.rule("QTabBar", w.decl("background-color", w.get("tabbar", "background")));
    QString tab = w.decl("background-color", w.get("tab", "background")) +
                  w.decl("color", w.get("tab", "foreground")) +
                  " border: none; margin-right: 2px;" +
                  " border-top-left-radius: 4px; border-top-right-radius: 4px;";
    if (auto p = w.get("tab", "padding")) {
        tab += " padding: " + css_padding(*p) + ";";
    }
    if (auto f = w.get("tab", "font")) {
        tab += " font: " + css_font(*f) + ";";
    }
    w.rule("QTabBar::tab", tab);
    // The hover colours leave out the selected tab, which would otherwise lose its blue under the
    // pointer.
    w.rule("QTabBar::tab:hover:!selected",
           w.decl("background-color", w.get("tab", "background", "active")) +
               w.decl("color", w.get("tab", "foreground", "active")));
    QString selected_tab = w.decl("background-color", w.get("tab", "background", "selected")) +
                           w.decl("color", w.get("tab", "foreground", "selected"));
    if (auto p = w.get("tab", "padding", "selected")) {
        selected_tab += " padding: " + css_padding(*p) + ";";
    }
    w.rule("QTabBar::tab:selected", selected_tab);
    // Qt gives every tab the bar's height; the other tabs keep their own, smaller, inner
    // spacing by standing lower, so the selected tab rises above them.
    const auto normal = w.get("tab", "padding");
    const auto selected = w.get("tab", "padding", "selected");
    if (normal && selected) {
        // Padding counts at the top and at the bottom, hence the factor 2: with "30 20" against
        // "30 10" the other tabs start 2 * (20 - 10) = 20 pixels lower.
        const int rise =
            2 * (vertical_padding(*selected).value_or(0) - vertical_padding(*normal).value_or(0));
        // No margin is written when the selected tab is not the taller one, as the difference
        // would be zero or negative.
        if (rise > 0) {
            w.rule("QTabBar::tab:!selected", QStringLiteral(" margin-top: %1px;").arg(rise));
        }
    }
}

// The row height comes in as an argument because set_row_height() changes it without touching the
// table's "rowheight" entry.
void table_rules(SheetWriter& w, int row_height) {
    w.rule("QTreeView, QTreeWidget", w.decl("background-color", w.get("table", "fieldbackground")) +
                                         w.decl("color", w.get("table", "foreground")) +
                                         " border: 1px solid " + w.border + ";" +
                                         " outline: none;");
    w.rule("QTreeView::item", QStringLiteral(" height: %1px;").arg(row_height));
    // Where the table has no text colour for selected rows, as after applying only the dark theme,
    // decl() adds nothing and just the background is set.
    w.rule("QTreeView::item:selected",
           w.decl("background-color", w.get("table", "background", "selected")) +
               w.decl("color", w.get("table", "foreground", "selected")));
    if (auto f = w.get("heading", "font")) {
        w.rule("QHeaderView::section", " font: " + css_font(*f) + ";" +
                                           w.decl("background-color", w.bg) +
                                           w.decl("color", w.fg) + " padding: 6px; border: none;" +
                                           " border-right: 1px solid " + w.border + ";" +
                                           " border-bottom: 1px solid " + w.border + ";");
    }
}

void checkbox_and_group_rules(SheetWriter& w) {
    QString checkbox = w.decl("background-color", w.get("checkbox", "background")) +
                       w.decl("color", w.get("checkbox", "foreground"));
    if (auto p = w.get("checkbox", "padding")) {
        // The padding entry becomes the gap between indicator and label. It gets its "px" here
        // without css_padding(), so it must be a single number.
        checkbox += " spacing: " + *p + "px;";
    }
    w.rule("QCheckBox", checkbox);
    w.rule("QCheckBox:enabled",
           w.decl("background-color", w.get("checkbox", "background", "!disabled")));
    w.rule("QCheckBox:hover",
           w.decl("background-color", w.get("checkbox", "background", "active")) +
               w.decl("color", w.get("checkbox", "foreground", "active")));
    if (auto s = w.get("checkbox", "indicatorsize")) {
        w.rule("QCheckBox::indicator", QStringLiteral(" width: %1px; height: %1px;").arg(*s));
    }

    // The title is placed in the margin, so the 14px at the top make room for it above the frame.
    QString group = w.decl("background-color", w.get("groupbox", "background")) +
                    w.decl("color", w.get("groupbox", "foreground")) + " border: 1px solid " +
                    w.border + "; border-radius: 6px; margin-top: 14px; padding-top: 10px;";
    if (auto f = w.get("groupbox.label", "font")) {
        group += " font: " + css_font(*f) + ";";
    }
    w.rule("QGroupBox", group);
    w.rule("QGroupBox::title",
           " subcontrol-origin: margin; subcontrol-position: top left;"
           " left: 12px; padding: 0px 6px;" +
               w.decl("background-color", w.get("groupbox.label", "background")) +
               w.decl("color", w.get("groupbox.label", "foreground")));
}

void button_rules(SheetWriter& w) {
    // This is the look of buttons without a named style. The selectors below also test a property,
    // which makes them more specific, so they win over it.
    w.rule("QPushButton", w.decl("background-color", w.bg) + w.decl("color", w.fg) +
                              " border: 1px solid " + w.border +
                              "; border-radius: 4px; padding: 6px 14px;");
    w.rule("QPushButton:hover", " background-color: " + w.hover + ";");
    w.rule("QPushButton:disabled", " color: #888888;");
    for (const QString& name : {kActionButton, kStopButton, kSaveButton}) {
        // get() takes plain character pointers, so the converted name is held in a variable for
        // all the lookups below.
        const QByteArray n = name.toLatin1();
        const QString selector = QStringLiteral("QPushButton[tstyle=\"%1\"]").arg(name);
        QString body = w.decl("background-color", w.get(n, "background")) +
                       w.decl("color", w.get(n, "foreground"));
        // The order matters: "border" sets all four sides, and the top and bottom declarations
        // after it replace two of them. Placed last, it would undo both. The save button thus gets
        // #2196f3 on the sides and a 2px #1976d2 line at the bottom.
        if (auto c = w.get(n, "bordercolor")) {
            body += " border: 1px solid " + css_color(*c) + ";";
        }
        if (auto c = w.get(n, "lightcolor")) {
            body += " border-top-color: " + css_color(*c) + ";";
        }
        if (auto c = w.get(n, "darkcolor")) {
            body += " border-bottom: 2px solid " + css_color(*c) + ";";
        }
        if (auto f = w.get(n, "font")) {
            body += " font: " + css_font(*f) + ";";
        }
        w.rule(selector, body);
        w.rule(selector + ":hover", w.decl("background-color", w.get(n, "background", "active")) +
                                        w.decl("color", w.get(n, "foreground", "active")));
    }
    // The named styles set no padding, so this combines with any of them as well as with a plain
    // button.
    w.rule("QPushButton[inner_pad=\"true\"]", QStringLiteral(" padding: 8px 24px;"));
}

}  // namespace

QString ThemeStyles::style_sheet(int row_height) const {
    SheetWriter w(*this);
    w.rule("QMainWindow, QDialog", w.decl("background-color", w.get("window", "background")));
    tab_rules(w);
    table_rules(w, row_height);
    checkbox_and_group_rules(w);
    button_rules(w);
    return w.css;
}

AppTheme& AppTheme::instance() {
    static AppTheme theme;
    return theme;
}

// Makes a theme the current one. The table must be filled before install(), which builds the
// sheets from it.
void AppTheme::apply(const QString& theme) {
    current_ = normalize_theme(theme);
    styles_.apply_palette(current_);
    // The table's row height, 50 after apply_palette(), replaces one set earlier, so a different
    // height has to be set again after each call.
    if (auto height = styles_.value("table", "rowheight")) {
        row_height_ = height->toInt();
    }
    install();
}

// Rebuilds the sheet of every registered window, since the height is written into it.
void AppTheme::set_row_height(int height) {
    row_height_ = height;
    install();
}

// Only the records are dropped: the windows keep the sheet and style they have, and must be added
// again to follow later themes.
void AppTheme::reset() {
    styles_.clear();
    current_.clear();
    row_height_ = 50;
    windows_.clear();
}

// An unknown tag gives two empty strings, which set_row_tag() takes as the sign to remove the
// row's colours.
TagColors AppTheme::tag_colors(const QString& tag) const {
    const QString element = QStringLiteral("tag.") + tag;
    return {styles_.value(element, "background").value_or(QString()),
            styles_.value(element, "foreground").value_or(QString())};
}

namespace {

VostrelStyle& vostrel_style() {
    // setStyle() does not take ownership, so one style can serve all windows. When the application
    // deletes it, the pointer becomes null and the next call creates a new one.
    static QPointer<VostrelStyle> style;
    if (style.isNull()) {
        style = new VostrelStyle;
        style->setParent(QCoreApplication::instance());  // goes with the application
    }
    return *style;
}

}  // namespace

QPalette window_palette(const QString& theme) {
    const ThemePalette& colours = theme_palette(theme);
    // Roles not set below keep Fusion's standard colours. setColor() without a group sets active,
    // inactive and disabled alike.
    QPalette pal = vostrel_style().standardPalette();
    const QColor bg = parse_color(colours.background);
    const QColor fg = parse_color(colours.foreground);
    const QColor field = parse_color(colours.field);
    pal.setColor(QPalette::Window, bg);
    pal.setColor(QPalette::WindowText, fg);
    pal.setColor(QPalette::Button, bg);
    pal.setColor(QPalette::ButtonText, fg);
    pal.setColor(QPalette::Text, fg);
    pal.setColor(QPalette::Base, field);
    pal.setColor(QPalette::AlternateBase, field);
    QColor placeholder = fg;  // a hint in a field reads in both themes
    placeholder.setAlpha(128);
    pal.setColor(QPalette::PlaceholderText, placeholder);
    pal.setColor(QPalette::Highlight, parse_color("#007acc"));
    pal.setColor(QPalette::HighlightedText, Qt::white);
    return pal;
}

// Registers a window and styles it at once. It may be called before any theme is applied;
// install() reaches the window later. The window is not owned, and its entry is dropped after it
// is destroyed.
void AppTheme::add_window(QWidget* window, const QString& theme) {
    if (window == nullptr) {
        return;
    }
    // An invalid variant removes the property, so adding a window again without a theme makes it
    // follow the application's theme once more.
    window->setProperty(kFixedThemeProperty,
                        theme.isEmpty() ? QVariant() : QVariant(normalize_theme(theme)));
    // A window added twice is listed once, but its theme is still updated above.
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) {
        windows_.emplace_back(window);
    }
    restyle(window);
}

void AppTheme::install() {
    // Destroyed windows are removed first, so the loop below can dereference every entry.
    std::erase_if(windows_, [](const QPointer<QWidget>& w) { return w.isNull(); });
    // Without a widget application there is nothing to style. The table is filled by then, so
    // colours can still be looked up.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    // The font stays the application's: widgets take their fonts from it when they are made.
    // The system's windows are given the platform's font back as they open.
    if (QApplication::font().family() != kFontFamily) {
        QApplication::setFont(QFont(kFontFamily, 12));
    }
    for (const QPointer<QWidget>& window : windows_) {
        restyle(window);
    }
}

void AppTheme::restyle(QWidget* window) const {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    // A window without a theme of its own has no such property and yields an empty string, which
    // selects the current theme.
    const QString fixed = window->property(kFixedThemeProperty).toString();
    const QString theme = fixed.isEmpty() ? current_ : fixed;
    // setStyle() sets this attribute, so the style is installed once, and a window that was given
    // another style before keeps it.
    if (!window->testAttribute(Qt::WA_SetStyle)) {
        window->setStyle(&vostrel_style());
    }
    if (theme.isEmpty()) {
        // Nothing applied yet. A sheet already makes the style the one that widgets built
        // from now on share, also those that set a sheet of their own.
        if (window->styleSheet().isEmpty()) {
            // A sheet holding only a comment changes no colours. It is set only where there is
            // none, so a window's own sheet is not lost, and it is replaced once a theme applies.
            window->setStyleSheet(QStringLiteral("/* the theme follows */"));
        }
        return;
    }
    // The property goes first: setting the sheet polishes widgets, and VostrelStyle::polish()
    // reads the theme from here. The other way round, they would get the previous palette.
    window->setProperty(kThemeProperty, theme);
    QString sheet;
    // The shared table holds the current theme only. A window fixed to the other theme gets a
    // temporary table with that theme's standard entries, but with the same row height.
    if (theme == current_) {
        sheet = styles_.style_sheet(row_height_);
    } else {
        ThemeStyles own;
        own.apply_palette(theme);
        sheet = own.style_sheet(row_height_);
    }
    window->setStyleSheet(sheet);
    // A changed sheet polishes every widget again, shown or not, from the palette it had
    // under the sheet before; each one is polished afresh, so it takes the theme of now.
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    // findChildren() returns descendants at every depth but not the window itself, so it is added.
    widgets.prepend(window);
    for (QWidget* widget : widgets) {
        QStyle* style = widget->style();
        style->unpolish(widget);
        style->polish(widget);
        widget->update();
    }
}

void set_button_style(QAbstractButton* button, const QString& style) {
    if (button == nullptr) {
        return;
    }
    // An empty style removes the property, and the button falls back to the plain rule.
    button->setProperty("tstyle", style.isEmpty() ? QVariant() : QVariant(style));
    // Qt does not match property selectors again when a property changes, so the button is
    // polished anew to pick up its rule.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
}

QString button_style(const QAbstractButton* button) {
    return button == nullptr ? QString() : button->property("tstyle").toString();
}

void set_row_tag(QTreeWidgetItem* item, const QString& tag) {
    if (item == nullptr) {
        return;
    }
    // The tag is stored even if it has no colours at present, so recolor_tagged_rows() can apply
    // them later.
    item->setData(0, kTagRole, tag);
    const TagColors colors = AppTheme::instance().tag_colors(tag);
    // At least column 0 is handled, even when the item reports no columns.
    for (int column = 0; column < std::max(1, item->columnCount()); ++column) {
        if (colors.background.isEmpty()) {
            item->setData(column, Qt::BackgroundRole, QVariant());
            item->setData(column, Qt::ForegroundRole, QVariant());
        } else {
            item->setBackground(column, parse_color(colors.background));
            item->setForeground(column, parse_color(colors.foreground));
        }
    }
}

QString row_tag(const QTreeWidgetItem* item) {
    return item == nullptr ? QString() : item->data(0, kTagRole).toString();
}

// Rows hold copies of their tag's colours and restyle() does not touch them, so this is to be
// called after a theme change. It visits top-level rows only.
void recolor_tagged_rows(QTreeWidget* tree) {
    if (tree == nullptr) {
        return;
    }
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        const QString tag = row_tag(item);
        if (!tag.isEmpty()) {
            set_row_tag(item, tag);
        }
    }
}

// Returns the logo for the theme, or a null image. A missing file leaves the error text untouched,
// while a file that cannot be read fills it. Success does not clear it, so callers should pass in
// an empty string.
QImage load_header_logo(const QString& theme, const QString& assets_dir, QString* error) {
    const QDir dir(assets_dir);
    // The names describe the logo, not the theme: the dark theme needs the light logo. If that
    // file is missing, "logo.png" serves either theme.
    QString file =
        dir.filePath(theme == QLatin1String("dark") ? "logo_light.png" : "logo_dark.png");
    if (!QFileInfo::exists(file)) {
        file = dir.filePath("logo.png");
    }
    if (!QFileInfo::exists(file)) {
        return {};
    }
    QImageReader reader(file);
    QImage image = reader.read();
    if (image.isNull()) {
        if (error != nullptr) {
            *error = reader.errorString();
        }
        return {};
    }
    // The result is always 80 by 80, so a logo that is not square is stretched.
    return lanczos_resize(image, 80, 80);
}

}  // namespace vostrel::app
