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

constexpr int kTagRole = Qt::UserRole + 77;
// On a window of Vostrel: the theme its widgets are polished in.
constexpr char kThemeProperty[] = "vostrel_theme";
// On a window added with a theme of its own: that theme.
constexpr char kFixedThemeProperty[] = "vostrel_fixed_theme";

// The theme of the window that holds the widget; empty outside Vostrel's windows.
QString widget_theme(const QWidget* widget) {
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
    .log_warning = "#ffc857",
    .log_error = "#ff6b6b",
    .result_ok = "#6fdc8c",
    .result_fail = "#ff6b6b",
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
    .log_warning = "#8a5300",
    .log_error = "#b00020",
    .result_ok = "#1e7b1e",
    .result_fail = "#b00020",
};

QString key(const QString& element, const QString& property, const QString& state) {
    return element + u'|' + property + u'|' + state;
}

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
        const QString fill =
            styles.value("checkbox", "indicatorbackground", ticked ? "selected" : "!selected")
                .value_or(ticked ? "#007acc" : "white");
        const QString mark =
            styles.value("checkbox", "indicatorforeground", "selected").value_or("white");
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
        painter->setPen(QPen(ticked ? parse_color(fill) : QColor("#8a8a8a"), 1.0));
        painter->setBrush(parse_color(fill));
        painter->drawRoundedRect(box, 3, 3);
        if (ticked) {
            QPainterPath tick;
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

const ThemePalette& theme_palette(const QString& theme) {
    return theme == QLatin1String("dark") ? kDark : kLight;
}

QString normalize_theme(const QString& theme) {
    return theme == QLatin1String("dark") ? QStringLiteral("dark") : QStringLiteral("light");
}

void ThemeStyles::configure(const QString& element, const QString& property, const QString& value) {
    entries_[key(element, property, {})] = value;
}

void ThemeStyles::map(const QString& element, const QString& property, const States& states) {
    const QString prefix = element + u'|' + property + u'|';
    for (auto it = entries_.lower_bound(prefix); it != entries_.end();) {
        if (!it->first.startsWith(prefix)) {
            break;
        }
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
    const auto it = entries_.find(key(element, property, state));
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void ThemeStyles::apply_palette(const QString& theme) {
    const bool dark = theme == QLatin1String("dark");
    const QString font = kFontFamily + " 12";
    const QString bold = kFontFamily + " 12 bold";
    const QString bg = dark ? kDarkBackground : kLightBackground;
    const QString fg = dark ? "#ffffff" : "#000000";

    configure("window", "background", bg);

    configure("default", "background", bg);
    configure("default", "foreground", fg);
    if (dark) {
        configure("default", "fieldbackground", "gray30");
    }
    configure("default", "font", font);

    configure("tabbar", "background", bg);
    configure("tab", "background", dark ? "#404040" : "#e0e0e0");
    configure("tab", "foreground", fg);
    configure("tab", "padding", "30 10");
    configure("tab", "font", font);
    map("tab", "background", {{"selected", "#007acc"}, {"active", dark ? "#404040" : "#d0d0d0"}});
    map("tab", "foreground", {{"selected", "#ffffff"}, {"active", fg}});
    map("tab", "padding", {{"selected", "30 20"}});

    configure("table", "background", dark ? "#333333" : "white");
    configure("table", "fieldbackground", dark ? "#333333" : "white");
    configure("table", "foreground", dark ? "white" : "black");
    configure("table", "rowheight", "50");
    configure("table", "font", font);
    configure("heading", "font", bold);
    map("table", "background", {{"selected", "#007acc"}});
    if (!dark) {
        map("table", "foreground", {{"selected", "white"}});
    }

    const std::pair<const char*, TagColors> tags[] = {
        {"green", dark ? TagColors{"#1e4620", "white"} : TagColors{"#d4edda", "black"}},
        {"yellow", dark ? TagColors{"#bb8a0d", "white"} : TagColors{"#fff3cd", "black"}},
        {"red", dark ? TagColors{"#7d151a", "white"} : TagColors{"#f8d7da", "black"}},
        {"gray", dark ? TagColors{"#404040", "white"} : TagColors{"#e2e3e5", "black"}},
    };
    for (const auto& [tag, colors] : tags) {
        configure(QStringLiteral("tag.") + tag, "background", colors.background);
        configure(QStringLiteral("tag.") + tag, "foreground", colors.foreground);
    }

    configure("checkbox", "background", bg);
    configure("checkbox", "foreground", fg);
    configure("checkbox", "font", font);
    configure("checkbox", "indicatorsize", "20");
    configure("checkbox", "padding", "5");
    if (dark) {
        map("checkbox", "background", {{"active", bg}, {"!disabled", bg}});
    } else {
        map("checkbox", "background", {{"active", bg}});
    }
    map("checkbox", "foreground", {{"active", fg}});
    map("checkbox", "indicatorbackground",
        {{"selected", "#007acc"}, {"!selected", dark ? "#404040" : "white"}});
    map("checkbox", "indicatorforeground", {{"selected", "white"}});

    configure("groupbox", "background", bg);
    configure("groupbox", "foreground", fg);
    configure("groupbox.label", "background", bg);
    configure("groupbox.label", "foreground", fg);
    configure("groupbox.label", "font", bold);

    const struct {
        const QString& name;
        const char* base;
        const char* edge;
    } buttons[] = {
        {kActionButton, "#4CAF50", "#45a049"},
        {kStopButton, "#f44336", "#d32f2f"},
        {kSaveButton, "#2196F3", "#1976D2"},
    };
    for (const auto& b : buttons) {
        configure(b.name, "background", b.base);
        configure(b.name, "lightcolor", b.base);
        configure(b.name, "bordercolor", b.base);
        configure(b.name, "darkcolor", b.edge);
        configure(b.name, "foreground", "white");
        configure(b.name, "font", bold);
        map(b.name, "background", {{"active", b.edge}});
        map(b.name, "foreground", {{"active", "white"}});
    }
}

namespace {

// "Nunito 12 bold" -> a style sheet font value.
QString css_font(const QString& text) {
    const QStringList parts = text.split(u' ', Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        return {};
    }
    const bool bold = parts.size() > 2 && parts[2] == QLatin1String("bold");
    return QStringLiteral("%1%2pt \"%3\"").arg(bold ? "bold " : "", parts[1], parts[0]);
}

// "30 10" (horizontal, vertical) -> "10px 30px".
QString css_padding(const QString& text) {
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
    const int value = parts.value(1, parts[0]).toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

QString ThemeStyles::style_sheet(int row_height) const {
    QString css;
    auto get = [this](const char* element, const char* property, const char* state = "") {
        return value(element, property, state);
    };
    auto decl = [](const char* property, const std::optional<QString>& v, bool color = true) {
        if (!v) {
            return QString();
        }
        return QStringLiteral(" %1: %2;").arg(property, color ? css_color(*v) : *v);
    };
    auto rule = [&css](const QString& selector, const QString& body) {
        if (!body.isEmpty()) {
            css += selector + " {" + body + " }\n";
        }
    };

    const auto bg = get("default", "background");
    const auto fg = get("default", "foreground");
    const bool dark = bg && parse_color(*bg).lightness() < 128;
    const QString border = dark ? "#555555" : "#b8b8b8";
    const QString hover = dark ? "#404040" : "#d0d0d0";

    rule("QMainWindow, QDialog", decl("background-color", get("window", "background")));

    rule("QTabWidget::pane",
         " border: none;" + decl("background-color", get("tabbar", "background")));
    rule("QTabWidget::tab-bar", QStringLiteral(" left: 5px;"));
    rule("QTabBar", decl("background-color", get("tabbar", "background")));
    QString tab = decl("background-color", get("tab", "background")) +
                  decl("color", get("tab", "foreground")) + " border: none; margin-right: 2px;" +
                  " border-top-left-radius: 4px; border-top-right-radius: 4px;";
    if (auto p = get("tab", "padding")) {
        tab += " padding: " + css_padding(*p) + ";";
    }
    if (auto f = get("tab", "font")) {
        tab += " font: " + css_font(*f) + ";";
    }
    rule("QTabBar::tab", tab);
    rule("QTabBar::tab:hover:!selected",
         decl("background-color", get("tab", "background", "active")) +
             decl("color", get("tab", "foreground", "active")));
    QString selected_tab = decl("background-color", get("tab", "background", "selected")) +
                           decl("color", get("tab", "foreground", "selected"));
    if (auto p = get("tab", "padding", "selected")) {
        selected_tab += " padding: " + css_padding(*p) + ";";
    }
    rule("QTabBar::tab:selected", selected_tab);
    // Qt gives every tab the bar's height; the other tabs keep their own, smaller, inner
    // spacing by standing lower, so the selected tab rises above them.
    {
        const auto normal = get("tab", "padding");
        const auto selected = get("tab", "padding", "selected");
        if (normal && selected) {
            const int rise = 2 * (vertical_padding(*selected).value_or(0) -
                                  vertical_padding(*normal).value_or(0));
            if (rise > 0) {
                rule("QTabBar::tab:!selected", QStringLiteral(" margin-top: %1px;").arg(rise));
            }
        }
    }

    rule("QTreeView, QTreeWidget", decl("background-color", get("table", "fieldbackground")) +
                                       decl("color", get("table", "foreground")) +
                                       " border: 1px solid " + border + ";" + " outline: none;");
    rule("QTreeView::item", QStringLiteral(" height: %1px;").arg(row_height));
    rule("QTreeView::item:selected",
         decl("background-color", get("table", "background", "selected")) +
             decl("color", get("table", "foreground", "selected")));
    if (auto f = get("heading", "font")) {
        rule("QHeaderView::section", " font: " + css_font(*f) + ";" + decl("background-color", bg) +
                                         decl("color", fg) + " padding: 6px; border: none;" +
                                         " border-right: 1px solid " + border + ";" +
                                         " border-bottom: 1px solid " + border + ";");
    }

    QString checkbox = decl("background-color", get("checkbox", "background")) +
                       decl("color", get("checkbox", "foreground"));
    if (auto p = get("checkbox", "padding")) {
        checkbox += " spacing: " + *p + "px;";
    }
    rule("QCheckBox", checkbox);
    rule("QCheckBox:enabled", decl("background-color", get("checkbox", "background", "!disabled")));
    rule("QCheckBox:hover", decl("background-color", get("checkbox", "background", "active")) +
                                decl("color", get("checkbox", "foreground", "active")));
    if (auto s = get("checkbox", "indicatorsize")) {
        rule("QCheckBox::indicator", QStringLiteral(" width: %1px; height: %1px;").arg(*s));
    }

    QString group = decl("background-color", get("groupbox", "background")) +
                    decl("color", get("groupbox", "foreground")) + " border: 1px solid " + border +
                    "; border-radius: 6px; margin-top: 14px; padding-top: 10px;";
    if (auto f = get("groupbox.label", "font")) {
        group += " font: " + css_font(*f) + ";";
    }
    rule("QGroupBox", group);
    rule("QGroupBox::title",
         " subcontrol-origin: margin; subcontrol-position: top left;"
         " left: 12px; padding: 0px 6px;" +
             decl("background-color", get("groupbox.label", "background")) +
             decl("color", get("groupbox.label", "foreground")));

    rule("QPushButton", decl("background-color", bg) + decl("color", fg) + " border: 1px solid " +
                            border + "; border-radius: 4px; padding: 6px 14px;");
    rule("QPushButton:hover", " background-color: " + hover + ";");
    rule("QPushButton:disabled", " color: #888888;");
    for (const QString& name : {kActionButton, kStopButton, kSaveButton}) {
        const QByteArray n = name.toLatin1();
        const QString selector = QStringLiteral("QPushButton[tstyle=\"%1\"]").arg(name);
        QString body =
            decl("background-color", get(n, "background")) + decl("color", get(n, "foreground"));
        if (auto c = get(n, "bordercolor")) {
            body += " border: 1px solid " + css_color(*c) + ";";
        }
        if (auto c = get(n, "lightcolor")) {
            body += " border-top-color: " + css_color(*c) + ";";
        }
        if (auto c = get(n, "darkcolor")) {
            body += " border-bottom: 2px solid " + css_color(*c) + ";";
        }
        if (auto f = get(n, "font")) {
            body += " font: " + css_font(*f) + ";";
        }
        rule(selector, body);
        rule(selector + ":hover", decl("background-color", get(n, "background", "active")) +
                                      decl("color", get(n, "foreground", "active")));
    }
    rule("QPushButton[inner_pad=\"true\"]", QStringLiteral(" padding: 8px 24px;"));
    return css;
}

AppTheme& AppTheme::instance() {
    static AppTheme theme;
    return theme;
}

void AppTheme::apply(const QString& theme) {
    current_ = normalize_theme(theme);
    styles_.apply_palette(current_);
    if (auto height = styles_.value("table", "rowheight")) {
        row_height_ = height->toInt();
    }
    install();
}

void AppTheme::set_row_height(int height) {
    row_height_ = height;
    install();
}

void AppTheme::reset() {
    styles_.clear();
    current_.clear();
    row_height_ = 50;
    windows_.clear();
}

TagColors AppTheme::tag_colors(const QString& tag) const {
    const QString element = QStringLiteral("tag.") + tag;
    return {styles_.value(element, "background").value_or(QString()),
            styles_.value(element, "foreground").value_or(QString())};
}

namespace {

VostrelStyle& vostrel_style() {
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

void AppTheme::add_window(QWidget* window, const QString& theme) {
    if (window == nullptr) {
        return;
    }
    window->setProperty(kFixedThemeProperty,
                        theme.isEmpty() ? QVariant() : QVariant(normalize_theme(theme)));
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) {
        windows_.emplace_back(window);
    }
    restyle(window);
}

void AppTheme::install() {
    std::erase_if(windows_, [](const QPointer<QWidget>& w) { return w.isNull(); });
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
    const QString fixed = window->property(kFixedThemeProperty).toString();
    const QString theme = fixed.isEmpty() ? current_ : fixed;
    if (!window->testAttribute(Qt::WA_SetStyle)) {
        window->setStyle(&vostrel_style());
    }
    if (theme.isEmpty()) {
        // Nothing applied yet. A sheet already makes the style the one that widgets built
        // from now on share, also those that set a sheet of their own.
        if (window->styleSheet().isEmpty()) {
            window->setStyleSheet(QStringLiteral("/* the theme follows */"));
        }
        return;
    }
    window->setProperty(kThemeProperty, theme);
    QString sheet;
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
    button->setProperty("tstyle", style.isEmpty() ? QVariant() : QVariant(style));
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
    item->setData(0, kTagRole, tag);
    const TagColors colors = AppTheme::instance().tag_colors(tag);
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

void recolor_tagged_rows_under(QWidget* root) {
    if (root == nullptr) {
        return;
    }
    for (QTreeWidget* tree : root->findChildren<QTreeWidget*>()) {
        recolor_tagged_rows(tree);
    }
}

QImage load_header_logo(const QString& theme, const QString& assets_dir, QString* error) {
    const QDir dir(assets_dir);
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
    return lanczos_resize(image, 80, 80);
}

}  // namespace vostrel::app
