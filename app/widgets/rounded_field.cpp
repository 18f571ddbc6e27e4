/*
 * Builds a text field from two sibling widgets: a canvas that paints the rounded border and a Qt
 * editor placed on top of it. The base class does the colouring, drawing and resizing, and asks
 * the subclass for the editor and its rectangle through inner() and inner_geometry(). Changes of
 * colour or size go through _draw, which rebuilds the canvas items for the current size.
 * RoundedEntry can also tie its text to a ValueHolder in both directions.
 */
#include "app/widgets/rounded_field.h"

#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>

#include "app/widgets/value_holder.h"

namespace vostrel::app {

FieldCanvas::FieldCanvas(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void FieldCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background);
    paint_items(painter, items);
}

RoundedField::RoundedField(QWidget* parent, const RoundedFieldOptions& options)
    : QWidget(parent),
      bg_color(options.bg_color),
      border_color(options.border_color),
      radius(options.radius) {
    canvas = new FieldCanvas(this);
    canvas->background = parse_color(options.parent_bg);
}

// Has to be called from the subclass constructor once the editor exists: while the RoundedField
// constructor runs, the subclass's inner() cannot be reached yet. raise() puts the editor above
// the canvas.
void RoundedField::finish_setup(const RoundedFieldOptions& options) {
    inner()->setFont(options.font);
    inner()->raise();
    set_colors(options.parent_bg, options.bg_color, options.fg_color, options.border_color);
}

void RoundedField::set_colors(const QString& parent_bg, const QString& bg_entry,
                              const QString& fg_entry, const QString& border) {
    bg_color = bg_entry;
    border_color = border;
    canvas->background = parse_color(parent_bg);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, canvas->background);
    setPalette(pal);
    apply_inner_colors(fg_entry);
    _draw();
    canvas->update();
}

void RoundedField::apply_inner_colors(const QString& fg) {
    const QColor field = parse_color(bg_color);
    const QColor text = parse_color(fg);
    QWidget* w = inner();
    // The widget's own sheet outranks the application's theme sheet.
    w->setStyleSheet(
        QStringLiteral("%1 { background-color: %2; color: %3; border: none; }")
            .arg(QString::fromLatin1(w->metaObject()->className()), field.name(), text.name()));
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, field);
    pal.setColor(QPalette::Text, text);
    w->setPalette(pal);
}

void RoundedField::_draw() {
    canvas->items.clear();
    const int w = width();
    const int h = height();
    if (w <= 0 || h <= 0) {
        canvas->update();
        return;
    }
    canvas->setGeometry(0, 0, w, h);
    // The box stays one pixel inside the widget: a 200 x 36 field gets corners (1, 1) and (199,
    // 35).
    canvas->items = round_rect_items(1, 1, w - 1, h - 1, radius, parse_color(bg_color),
                                     parse_color(border_color));
    inner()->setGeometry(inner_geometry(w, h));
    canvas->update();
}

void RoundedField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _draw();
}

RoundedEntry::RoundedEntry(QWidget* parent, ValueHolder* textvariable,
                           const RoundedFieldOptions& options)
    : RoundedField(parent, options) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    entry = new QLineEdit(this);
    entry->setFrame(false);
    entry->setAttribute(Qt::WA_MacShowFocusRect, false);
    if (textvariable != nullptr) {
        // Loading the text before connecting leaves the holder's value untouched: a number 5 stays
        // a number until the text is edited, and from then on the holder has a string. Each
        // connection ends when either of the two objects is destroyed.
        entry->setText(textvariable->get().toString());
        connect(entry, &QLineEdit::textChanged, textvariable,
                [textvariable](const QString& text) { textvariable->set(text); });
        connect(textvariable, &ValueHolder::changed, entry, [this](const QVariant& value) {
            // Stops the echo: typing sets the holder, whose signal comes back with the same text,
            // and a setText at that point would move the cursor to the end.
            if (entry->text() != value.toString()) {
                entry->setText(value.toString());
            }
        });
    }
    finish_setup(options);
}

QWidget* RoundedEntry::inner() const {
    return entry;
}

QRect RoundedEntry::inner_geometry(int w, int h) const {
    // With radius 10, a 200 x 36 field gives the editor x 8, y 5, width 180 and height 26.
    return {radius - 2, 5, w - 2 * radius, h - 10};
}

RoundedText::RoundedText(QWidget* parent, const RoundedFieldOptions& options)
    : RoundedField(parent, options) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    text_widget = new QPlainTextEdit(this);
    text_widget->setFrameShape(QFrame::NoFrame);
    text_widget->setWordWrapMode(QTextOption::WordWrap);
    text_widget->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    finish_setup(options);
}

QWidget* RoundedText::inner() const {
    return text_widget;
}

QRect RoundedText::inner_geometry(int w, int h) const {
    // Insetting by the radius on all sides keeps the editor out of the rounded corners: 400 x 200
    // with radius 10 leaves 380 x 180.
    return {radius, radius, w - 2 * radius, h - 2 * radius};
}

}  // namespace vostrel::app
