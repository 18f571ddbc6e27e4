// The custom widgets, the style table and the header logo loader.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/theme/lanczos.h"
#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"
#include "app/widgets/rounded_field.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/tool_tip.h"
#include "app/widgets/value_holder.h"

using namespace vostrel::app;

namespace {

// Looks only at the first track item; track_is_a_pill_of_four_items() checks that the four share
// one fill, so the first can speak for the track. QColor::name() gives lower-case #rrggbb, so
// expected strings must be lower case too.
QString track_color(const ToggleSwitch& s) {
    return s.track_items().front().fill.name();
}

}  // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data is not a
// test: it fills the table for the slot with the name before the suffix, which then runs once per
// row. Tests that use AppTheme::instance() share one object, so they call reset() before they
// apply a palette.
class WidgetsTest : public QObject {
    Q_OBJECT
  private slots:
    void theme_toggle_starts_on_and_click_switches_before_command();
    void caption_click_toggles_like_the_switch();
    void switch_reads_variable_only_when_built();
    void track_is_a_pill_of_four_items();
    void rounded_box_items_data();
    void rounded_box_items();
    void tooltip_with_empty_text_never_shows();
    void tooltip_box_size_data();
    void tooltip_box_size();
    void one_word_tip_has_minimum_width_and_long_tip_wraps();
    void tooltip_goes_below_near_screen_top();
    void quick_pass_over_widget_shows_no_tip();
    void shown_tip_survives_leave_and_return();
    void rounded_entry_places_inner_entry();
    void zero_size_field_draws_nothing_and_keeps_inner_widget();
    void set_colors_repaints_at_once();
    void entry_follows_text_variable();
    void parse_color_knows_grey_levels();
    void palettes_accumulate_within_a_run();
    void named_buttons_keep_colours_in_both_palettes();
    void focus_ring_in_the_accent_colour_data();
    void focus_ring_in_the_accent_colour();
    void row_tags_follow_the_palette();
    void lanczos_gives_exact_size();
    void header_logo_fallbacks();
};

// The command records what it finds when it runs, so the test can tell that the variable was
// written and the knob moved before the call, not just by the time the click returned.
void WidgetsTest::theme_toggle_starts_on_and_click_switches_before_command() {
    QWidget parent;
    ValueHolder theme(QStringLiteral("dark"));
    int calls = 0;
    QString seen_value;
    // -1 is no knob position, so a command that was not called cannot pass for one that saw the
    // knob at 4 or 22.
    int seen_knob = -1;
    // Declared before the assignment because the lambda captures it by reference and needs the
    // pointer that the constructor has yet to return. This holds only as long as the command does
    // not run during construction.
    ToggleButton* button = nullptr;
    button = new ToggleButton(
        &parent, "Dark Mode", &theme,
        [&] {
            ++calls;
            seen_value = theme.get().toString();
            seen_knob = button->switch_widget()->circle_item().x1;
        },
        QStringLiteral("dark"), QStringLiteral("light"));
    ToggleSwitch* sw = button->switch_widget();
    QVERIFY(sw->is_on());
    // The knob is 16 px wide and travels 18 px: 22 to 38 when on, 4 to 20 when off. "dark" was
    // passed as the on value and is what the holder contains, so the switch starts on.
    QCOMPARE(sw->circle_item().x1, 22);
    QCOMPARE(sw->circle_item().x2, 38);
    QCOMPARE(track_color(*sw), QStringLiteral("#007acc"));
    QCOMPARE(sw->size(), QSize(44, 24));

    parent.show();
    QTest::mouseClick(sw, Qt::LeftButton);
    QCOMPARE(theme.get().toString(), QStringLiteral("light"));
    QCOMPARE(sw->circle_item().x1, 4);
    QCOMPARE(track_color(*sw), QStringLiteral("#cccccc"));
    QCOMPARE(calls, 1);
    QCOMPARE(seen_value, QStringLiteral("light"));
    QCOMPARE(seen_knob, 4);
}

// No on and off values are passed here, so the button works with plain true and false. The first
// click goes to the caption and the second to the button's own area; each must toggle once, which
// makes two calls.
void WidgetsTest::caption_click_toggles_like_the_switch() {
    QWidget parent;
    ValueHolder flag(false);
    int calls = 0;
    auto* button = new ToggleButton(&parent, "Sound Effects", &flag, [&] { ++calls; });
    parent.show();
    QVERIFY(!button->switch_widget()->is_on());
    QTest::mouseClick(button->label(), Qt::LeftButton);
    QCOMPARE(flag.get(), QVariant(true));
    QCOMPARE(button->switch_widget()->circle_item().x1, 22);
    // Valid x positions run from 0 to width() - 1, so this hits the last pixel column, to the
    // right of the caption's start and clear of the top row. The parent had to be shown first for
    // width() to be the laid-out one.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() - 1, 1));
    QCOMPARE(flag.get(), QVariant(false));
    QCOMPARE(calls, 2);
    QCOMPARE(button->label()->cursor().shape(), Qt::PointingHandCursor);
}

// The switch keeps its own state after construction. Here it stays on although the variable became
// false; toggle() then inverts the switch's state, on to off, and writes false. Had it inverted
// the variable instead, false would have become true and both last checks would fail.
void WidgetsTest::switch_reads_variable_only_when_built() {
    ValueHolder flag(true);
    ToggleSwitch sw(nullptr, &flag);
    flag.set(false);  // other code writes the variable
    QVERIFY(sw.is_on());
    sw.toggle();
    QVERIFY(!sw.is_on());
    QCOMPARE(flag.get(), QVariant(false));
}

// Two 20 px circles at x 2 to 22 and 22 to 42 form the ends, and a rectangle from centre to
// centre, 12 to 32, fills the gap. The fourth item has y1 equal to y2, a bar of no height on the
// centre line. Tests index these items, so their order counts.
void WidgetsTest::track_is_a_pill_of_four_items() {
    ValueHolder flag(false);
    ToggleSwitch sw(nullptr, &flag);
    const auto& items = sw.track_items();
    QCOMPARE(items.size(), size_t(4));
    using K = CanvasItem::Kind;
    const QColor off("#cccccc");
    QCOMPARE(items[0], (CanvasItem{K::Oval, 2, 2, 22, 22, off, QColor()}));
    QCOMPARE(items[1], (CanvasItem{K::Oval, 22, 2, 42, 22, off, QColor()}));
    QCOMPARE(items[2], (CanvasItem{K::Rect, 12, 2, 32, 22, off, QColor()}));
    QCOMPARE(items[3], (CanvasItem{K::Rect, 2, 12, 42, 12, off, QColor()}));
    // The off knob sits 2 px inside the left circle: 4 to 20 within 2 to 22.
    QCOMPARE(sw.circle_item(), (CanvasItem{K::Oval, 4, 4, 20, 20, QColor("#ffffff"), QColor()}));
    QCOMPARE(sw.focusPolicy(), Qt::NoFocus);
}

// The boxes follow from the call in rounded_box_items(): corners (1, 1) and (99, 35), radius 10. A
// circle is 20 px across, so the right ones start at 99 - 20 = 79 and the lower ones at 35 - 20 =
// 15. The bars run between circle centres, x 11 to 89 and y 11 to 25.
void WidgetsTest::rounded_box_items_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QRect>("box");  // x1, y1 as topLeft; x2, y2 stored in width/height
    QTest::addColumn<bool>("outlined");
    QTest::newRow("top-left circle") << 0 << QRect(1, 1, 21, 21) << true;
    QTest::newRow("top-right circle") << 1 << QRect(79, 1, 99, 21) << true;
    QTest::newRow("bottom-right circle") << 2 << QRect(79, 15, 99, 35) << true;
    QTest::newRow("bottom-left circle") << 3 << QRect(1, 15, 21, 35) << true;
    QTest::newRow("vertical bar") << 4 << QRect(11, 1, 89, 35) << true;
    QTest::newRow("horizontal bar") << 5 << QRect(1, 11, 99, 25) << true;
    // The two fills have no outline and begin one pixel inside the bars' outer edges, y 2 to 34
    // against 1 to 35 and x 2 to 98 against 1 to 99, so the border there is left uncovered.
    QTest::newRow("inner vertical fill") << 6 << QRect(11, 2, 89, 34) << false;
    QTest::newRow("inner horizontal fill") << 7 << QRect(2, 11, 98, 25) << false;
}

void WidgetsTest::rounded_box_items() {
    QFETCH(int, index);
    QFETCH(QRect, box);
    QFETCH(bool, outlined);
    const auto items =
        vostrel::app::round_rect_items(1, 1, 99, 35, 10, QColor("#ffffff"), QColor("#cccccc"));
    // QCOMPARE leaves the test on a mismatch, so the size has to be checked before the row's
    // index, 0 to 7, is used on the list.
    QCOMPARE(items.size(), size_t(8));
    const CanvasItem& item = items[index];
    // The QRect merely carries four numbers, with x2 and y2 in the width and height places on both
    // sides of the comparison. Its right() and bottom() would mean nothing here.
    QCOMPARE(QRect(item.x1, item.y1, item.x2, item.y2), box);
    QCOMPARE(item.outline.isValid(), outlined);
    QCOMPARE(item.fill, QColor("#ffffff"));
}

// Covers both ways to a tip, the timer started by enter() and the direct showtip() call; empty
// text has to stop each of them.
void WidgetsTest::tooltip_with_empty_text_never_shows() {
    QWidget widget;
    widget.resize(100, 30);
    widget.move(200, 300);
    widget.show();
    ToolTip tip(&widget, QString());
    tip.enter();
    // qWait() keeps the event loop running, so a show timer would have fired by now; the extra 100
    // ms allow for a late one.
    QTest::qWait(ToolTip::kShowDelayMs + 100);
    QVERIFY(tip.tipwindow() == nullptr);
    tip.showtip();
    QVERIFY(tip.tipwindow() == nullptr);
}

// A box is the text plus 20 px in width and 16 px in height, but at least 50 by 25. Text of 20 by
// 9 would give 40 by 25 and is widened to 50; 30 by 9 meets the minimum exactly; 340 by 60 gives
// 360 by 76.
void WidgetsTest::tooltip_box_size_data() {
    QTest::addColumn<QSize>("text");
    QTest::addColumn<QSize>("box");
    QTest::newRow("tiny text gets the minimum") << QSize(20, 9) << QSize(50, 25);
    QTest::newRow("exactly the minimum") << QSize(30, 9) << QSize(50, 25);
    QTest::newRow("long text grows") << QSize(340, 60) << QSize(360, 76);
}

void WidgetsTest::tooltip_box_size() {
    QFETCH(QSize, text);
    QFETCH(QSize, box);
    QCOMPARE(ToolTip::box_size(text), box);
}

void WidgetsTest::one_word_tip_has_minimum_width_and_long_tip_wraps() {
    QWidget widget;
    widget.resize(100, 30);
    widget.move(200, 300);
    widget.show();
    ToolTip short_tip(&widget, "Hi");
    short_tip.showtip();
    QVERIFY(short_tip.tipwindow() != nullptr);
    const int line_height = short_tip.tipwindow()->text_rect().height();
    // Text height depends on the font in use, so the expected height is worked out from the
    // measured line with the same 16 px margin and 25 px floor. The width can be a constant
    // because "Hi" falls under the 50 px minimum.
    QCOMPARE(short_tip.tipwindow()->size(), QSize(50, std::max(line_height + 16, 25)));
    // The box drawn fills the whole window.
    const CanvasItem& corner = short_tip.tipwindow()->items()[2];
    QCOMPARE(QPoint(corner.x2, corner.y2), QPoint(50, short_tip.tipwindow()->height()));
    // The window has the box's shape: its corners show nothing, also without a compositor.
    const QRegion shape = short_tip.tipwindow()->mask();
    QVERIFY(!shape.contains(QPoint(0, 0)));
    QVERIFY(!shape.contains(QPoint(49, short_tip.tipwindow()->height() - 1)));
    QVERIFY(shape.contains(QPoint(25, short_tip.tipwindow()->height() / 2)));

    // Forty words of 12 characters, 480 in all before trimming, are far too many for one line,
    // whatever the font.
    QString long_text;
    for (int i = 0; i < 40; ++i) {
        long_text += "fingerprint ";
    }
    ToolTip long_tip(&widget, long_text.trimmed());
    long_tip.showtip();
    QVERIFY(long_tip.tipwindow() != nullptr);
    QVERIFY(long_tip.tipwindow()->text_rect().width() <= ToolTip::kWrapWidth);
    QVERIFY(long_tip.tipwindow()->text_rect().height() > 3 * line_height);
    QVERIFY(long_tip.tipwindow()->width() <= ToolTip::kWrapWidth + 20);
    // Above the widget, 10 px clear of it.
    const QRect tip = long_tip.tipwindow()->geometry();
    QCOMPARE(tip.left(), widget.mapToGlobal(QPoint(0, 0)).x());
    // QRect::bottom() is the last row inside the rectangle, one less than the edge, hence the + 1
    // before the 10 px gap. For a widget whose top is at 300, the tip's bottom() is 289.
    QCOMPARE(tip.bottom() + 1 + 10, widget.mapToGlobal(QPoint(0, 0)).y());
    long_tip.hidetip();
    QVERIFY(long_tip.tipwindow() == nullptr);
}

// The tip goes above at top - height - 10 unless that is negative: 100 - 25 - 10 = 65. For a top
// of 20 it would be -15, so it goes below instead, at 20 + 30 + 10 = 60. A top of 35 gives exactly
// 0, which still counts as fitting above.
void WidgetsTest::tooltip_goes_below_near_screen_top() {
    QCOMPARE(ToolTip::tip_position(QRect(40, 100, 80, 30), 25), QPoint(40, 65));
    QCOMPARE(ToolTip::tip_position(QRect(40, 20, 80, 30), 25), QPoint(40, 60));
    QCOMPARE(ToolTip::tip_position(QRect(40, 35, 80, 30), 25), QPoint(40, 0));
}

// Leaving before the show delay is over has to cancel the timer. The 50 ms stay must therefore
// remain shorter than kShowDelayMs; the longer wait afterwards would reveal a timer that was left
// running.
void WidgetsTest::quick_pass_over_widget_shows_no_tip() {
    QWidget widget;
    widget.resize(100, 30);
    widget.show();
    ToolTip tip(&widget, "Plays a chime");
    tip.enter();
    QTest::qWait(50);
    tip.leave();
    QTest::qWait(ToolTip::kShowDelayMs + 100);
    QVERIFY(tip.tipwindow() == nullptr);
    QVERIFY(!tip.has_pending_timer());
}

void WidgetsTest::shown_tip_survives_leave_and_return() {
    QWidget widget;
    auto* child = new QLabel("caption", &widget);
    widget.resize(200, 40);
    widget.move(300, 300);
    widget.show();
    ToolTip tip(&widget, "Automatically check for new versions");
    tip.enter();
    QTRY_VERIFY(tip.tipwindow() != nullptr);
    // Kept so that the later comparison proves the same window stayed up, not that a second one
    // replaced it.
    TipWindow* shown = tip.tipwindow();
    // Frame to child: a leave and an enter; the enter cancels the leave check.
    tip.leave();
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(child, &enter);
    QVERIFY(!tip.has_pending_timer());  // no new show timer while shown
    // Waits past the time of the leave check, so a check that the enter had failed to cancel would
    // already have hidden the tip.
    QTest::qWait(ToolTip::kLeaveCheckMs + 50);
    QCOMPARE(tip.tipwindow(), shown);
    // Leaving with the pointer outside hides it.
    QCursor::setPos(0, 0);
    tip.leave();
    QTRY_VERIFY(tip.tipwindow() == nullptr);
}

// _draw() is called directly, so the layout is checked without waiting for a resize or paint
// event. The fields are made with new but belong to the parent on the stack, which deletes them.
void WidgetsTest::rounded_entry_places_inner_entry() {
    QWidget parent;
    auto* entry = new RoundedEntry(&parent);
    entry->setGeometry(0, 0, 300, 36);
    parent.show();
    entry->_draw();
    // The inner entry starts 8 px from the left and 5 px from the top. Its width is 300 - 20 =
    // 280, which leaves 12 px on the right, and its height is 36 - 10 = 26.
    QCOMPARE(entry->entry->geometry(), QRect(8, 5, 280, 26));
    QCOMPARE(entry->canvas->items.size(), size_t(8));
    // The box's far corner is the last pixel inside the field, 300 - 1 and 36 - 1.
    QCOMPARE(entry->canvas->items[2].x2, 299);
    QCOMPARE(entry->canvas->items[2].y2, 35);
    QVERIFY(!entry->entry->hasFrame());

    auto* text = new RoundedText(&parent);
    text->setGeometry(0, 50, 400, 200);
    text->_draw();
    QCOMPARE(text->text_widget->geometry(), QRect(10, 10, 380, 180));
    QCOMPARE(text->text_widget->wordWrapMode(), QTextOption::WordWrap);
}

// With a width or height of 0 the inner widget's size would come out negative, 0 - 20 for the
// width. The draw therefore only clears the items and leaves the inner widget where the last real
// draw put it.
void WidgetsTest::zero_size_field_draws_nothing_and_keeps_inner_widget() {
    QWidget parent;
    auto* entry = new RoundedEntry(&parent);
    entry->setGeometry(0, 0, 300, 36);
    entry->_draw();
    const QRect placed = entry->entry->geometry();
    entry->setGeometry(0, 0, 0, 36);
    entry->_draw();
    QVERIFY(entry->canvas->items.empty());
    QCOMPARE(entry->entry->geometry(), placed);
    entry->setGeometry(0, 0, 300, 0);
    entry->_draw();
    QVERIFY(entry->canvas->items.empty());
    QCOMPARE(entry->entry->geometry(), placed);
}

// There is no second _draw() after the colours change, so set_colors() itself has to bring the
// canvas items up to date. Its arguments are, in order, the canvas background, the field's fill,
// the text and the outline.
void WidgetsTest::set_colors_repaints_at_once() {
    QWidget parent;
    auto* text = new RoundedText(&parent);
    text->setGeometry(0, 0, 300, 120);
    text->_draw();
    text->set_colors("#2d2d2d", "#1e1e1e", "#00ff00", "#555555");
    QCOMPARE(text->canvas->items.front().fill, QColor("#1e1e1e"));
    QCOMPARE(text->canvas->items.front().outline, QColor("#555555"));
    QCOMPARE(text->canvas->background, QColor("#2d2d2d"));
    QCOMPARE(text->text_widget->palette().color(QPalette::Text), QColor("#00ff00"));
    QCOMPARE(text->text_widget->palette().color(QPalette::Base), QColor("#1e1e1e"));
}

// The binding works both ways: typing writes the variable, and setting the variable changes the
// text. ToggleSwitch differs, as it reads its variable only once. The holder is declared first so
// that it outlives the entry bound to it.
void WidgetsTest::entry_follows_text_variable() {
    ValueHolder name(QStringLiteral("SD_CARD01"));
    RoundedEntry entry(nullptr, &name);
    QCOMPARE(entry.entry->text(), QStringLiteral("SD_CARD01"));
    entry.entry->setText("CARD_B");
    QCOMPARE(name.get().toString(), QStringLiteral("CARD_B"));
    name.set(QStringLiteral("CARD_C"));
    QCOMPARE(entry.entry->text(), QStringLiteral("CARD_C"));
}

void WidgetsTest::parse_color_knows_grey_levels() {
    // Level 30 is 30 percent of 255, 76.5, rounded up to 77, which is 4d in hex.
    QCOMPARE(parse_color("gray30").name(), QStringLiteral("#4d4d4d"));
    QCOMPARE(parse_color("magenta").name(), QStringLiteral("#ff00ff"));
    // X11 names where Qt's own table differs.
    QCOMPARE(parse_color("green").name(), QStringLiteral("#00ff00"));
    QCOMPARE(parse_color("gray").name(), QStringLiteral("#bebebe"));
    QCOMPARE(parse_color("white").name(), QStringLiteral("#ffffff"));
    QCOMPARE(parse_color("#4CAF50").name(), QStringLiteral("#4caf50"));
}

// apply_palette() adds to what the object already holds, one option of one style at a time. What
// the light palette does not mention survives from the dark one, while an option it does set loses
// its whole former state list.
void WidgetsTest::palettes_accumulate_within_a_run() {
    ThemeStyles styles;
    styles.apply_palette("dark");
    // value() returns an optional; value_or("") turns a missing entry into an ordinary failed
    // comparison.
    QCOMPARE(styles.value("default", "fieldbackground").value_or(""), QStringLiteral("gray30"));
    QCOMPARE(styles.value("checkbox", "background", "!disabled").value_or(""),
             QStringLiteral("#2d2d2d"));
    QVERIFY(!styles.value("table", "foreground", "selected"));

    styles.apply_palette("light");
    // Set only by the dark palette: kept.
    QCOMPARE(styles.value("default", "fieldbackground").value_or(""), QStringLiteral("gray30"));
    // A state list is replaced whole: the enabled-state entry is gone.
    QVERIFY(!styles.value("checkbox", "background", "!disabled"));
    QCOMPARE(styles.value("checkbox", "background", "active").value_or(""),
             QStringLiteral("#f0f0f0"));
    QCOMPARE(styles.value("table", "foreground", "selected").value_or(""), QStringLiteral("white"));
    QCOMPARE(styles.value("tab", "background", "active").value_or(""), QStringLiteral("#d0d0d0"));

    // Any other name is the light palette.
    ThemeStyles fresh;
    fresh.apply_palette("solarized");
    QVERIFY(!fresh.value("default", "fieldbackground"));
    QCOMPARE(fresh.value("window", "background").value_or(""), QStringLiteral("#f0f0f0"));
    QCOMPARE(theme_palette("solarized").name, QStringLiteral("light"));
}

void WidgetsTest::named_buttons_keep_colours_in_both_palettes() {
    for (const char* theme : {"dark", "light"}) {
        ThemeStyles styles;
        styles.apply_palette(theme);
        // The argument is the row height that appears in the QTreeView rule. The checks below
        // match literal pieces of the sheet, so its spacing, its lower-case colours and
        // background-color coming first in a rule are all part of what is tested.
        const QString sheet = styles.style_sheet(30);
        QVERIFY(
            sheet.contains("QPushButton[tstyle=\"Action.TButton\"] { background-color: #4caf50;"));
        QVERIFY(
            sheet.contains("QPushButton[tstyle=\"Stop.TButton\"] { background-color: #f44336;"));
        QVERIFY(
            sheet.contains("QPushButton[tstyle=\"Save.TButton\"] { background-color: #2196f3;"));
        QVERIFY(sheet.contains(
            "QPushButton[tstyle=\"Stop.TButton\"]:hover { background-color: #d32f2f;"));
        QVERIFY(sheet.contains("QTreeView::item { height: 30px; }"));
    }
}

void WidgetsTest::focus_ring_in_the_accent_colour_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("kind");
    for (const char* theme : {"dark", "light"}) {
        for (const char* kind : {"button", "styled button", "check box", "table"}) {
            // Eight rows, two themes by four kinds, named like "dark check box". Qt Test stores a
            // streamed const char* as a QString, which is what the columns and QFETCH expect.
            QTest::addRow("%s %s", theme, kind) << theme << kind;
        }
    }
}

// The widget with the keyboard focus has a 2 px ring in the theme's accent colour; without
// the focus it has none, and it keeps its size either way.
void WidgetsTest::focus_ring_in_the_accent_colour() {
    QFETCH(QString, theme);
    QFETCH(QString, kind);
    // reset() goes first because palettes accumulate and the instance is shared: without it, a
    // light row could run with leftovers of an earlier dark one.
    AppTheme::instance().reset();
    AppTheme::instance().apply(theme);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QWidget* target = nullptr;
    if (kind == "check box") {
        target = new QCheckBox("Scan for Atlas");
    } else if (kind == "table") {
        target = new QTreeWidget;
    } else {
        auto* button = new QPushButton("Browse...");
        if (kind == "styled button") {
            set_button_style(button, kActionButton);
        }
        target = button;
    }
    // A second widget that can hold the focus, so the target can be looked at without it.
    auto* other = new QPushButton("Other");
    layout->addWidget(target);
    layout->addWidget(other);
    AppTheme::instance().add_window(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // hasFocus() is true only in the active window, so the window is activated once it is exposed.
    QApplication::setActiveWindow(&window);
    const QColor ring = parse_color(theme_palette(theme).focus_ring);
    // Samples the outer two columns on the left and the second from the right at half height, away
    // from the corners, where rounding could hide the ring. grab() renders the widget itself, so
    // whatever covers it on the screen does not matter.
    auto ring_at_edges = [&] {
        const QImage image = target->grab().toImage();
        const int y = image.height() / 2;
        return QColor(image.pixel(0, y)) == ring && QColor(image.pixel(1, y)) == ring &&
               QColor(image.pixel(image.width() - 2, y)) == ring;
    };
    // The state without focus is measured first, both to show that the ring is absent and to have
    // a size to compare with. Events are processed after each change of focus so that the styling
    // catches up before the picture is taken.
    other->setFocus();
    QApplication::processEvents();
    const QSize unfocused = target->size();
    QVERIFY(!ring_at_edges());
    target->setFocus();
    QApplication::processEvents();
    QVERIFY(target->hasFocus());
    QVERIFY(ring_at_edges());
    QCOMPARE(target->size(), unfocused);
}

// The tag's name is stored on the item, so recolor_tagged_rows() can look up the new palette's
// colours without set_row_tag() being called again. Columns 0, 4 and 6 are sampled because a tag
// colours the whole row.
void WidgetsTest::row_tags_follow_the_palette() {
    AppTheme::instance().reset();
    AppTheme::instance().apply("dark");
    QTreeWidget tree;
    tree.setColumnCount(7);
    auto* item = new QTreeWidgetItem(&tree, QStringList{"CARD", "", "", "", "Idle", "0", "-"});
    set_row_tag(item, "yellow");
    QCOMPARE(row_tag(item), QStringLiteral("yellow"));
    QCOMPARE(item->background(4).color(), QColor("#bb8a0d"));
    AppTheme::instance().apply("light");
    recolor_tagged_rows(&tree);
    QCOMPARE(item->background(6).color(), QColor("#fff3cd"));
    QCOMPARE(item->foreground(0).color(), QColor("black"));
}

// The result has exactly the size asked for, without regard to the aspect ratio. A picture of one
// colour must keep that colour, which fails if the filter weights do not add up to one.
void WidgetsTest::lanczos_gives_exact_size() {
    QImage wide(640, 90, QImage::Format_ARGB32);
    wide.fill(QColor(30, 120, 200));
    const QImage out = lanczos_resize(wide, 80, 80);
    QCOMPARE(out.size(), QSize(80, 80));
    QCOMPARE(out.pixelColor(40, 40), QColor(30, 120, 200));
    // Enlarges in width and shrinks in height in one call. The pixels are never filled in, so only
    // the size can be checked.
    QCOMPARE(lanczos_resize(QImage(3, 500, QImage::Format_RGB32), 80, 80).size(), QSize(80, 80));
    QVERIFY(lanczos_resize(QImage(), 80, 80).isNull());
}

// The dark theme takes logo_light.png and the light theme logo_dark.png, with logo.png as the
// fallback for a missing file. Each file has a colour of its own, so the centre pixel tells which
// one was loaded, and none is 80 by 80, so the size proves the scaling.
void WidgetsTest::header_logo_fallbacks() {
    QTemporaryDir dir;
    QString error;
    // Having no logo at all is not an error: the image is null and the error text stays empty.
    QVERIFY(load_header_logo("dark", dir.path(), &error).isNull());
    QVERIFY(error.isEmpty());

    QImage plain(200, 100, QImage::Format_ARGB32);
    plain.fill(Qt::red);
    QVERIFY(plain.save(dir.filePath("logo.png")));
    QImage light(50, 50, QImage::Format_ARGB32);
    light.fill(Qt::white);
    QVERIFY(light.save(dir.filePath("logo_light.png")));

    const QImage for_dark = load_header_logo("dark", dir.path(), &error);
    QCOMPARE(for_dark.size(), QSize(80, 80));
    QCOMPARE(for_dark.pixelColor(40, 40), QColor(Qt::white));
    const QImage for_light = load_header_logo("light", dir.path(), &error);  // logo_dark missing
    QCOMPARE(for_light.pixelColor(40, 40), QColor(Qt::red));

    QFile broken(dir.filePath("logo_dark.png"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("not an image");
    broken.close();
    // A file that exists but cannot be decoded is reported and gives a null image. logo.png is
    // still in the folder, so this also shows that the fallback covers missing files only.
    QVERIFY(load_header_logo("light", dir.path(), &error).isNull());
    QVERIFY(!error.isEmpty());
}

// Supplies main() with the QApplication that widgets need. The moc file is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
