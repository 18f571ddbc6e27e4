/*
 * Draws an on/off switch from canvas items and flips it on a left click. Clicks on the switch, the
 * caption or the frame all end in ToggleSwitch::toggle, which changes the state, writes the
 * matching value into the shared ValueHolder, updates the drawing and runs the command last.
 * ToggleButton keeps no on/off state of its own.
 */
#include "app/widgets/toggle_switch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "app/widgets/value_holder.h"

namespace vostrel::app {

ToggleSwitch::ToggleSwitch(QWidget* parent, ValueHolder* variable, std::function<void()> command,
                           const QString& bg_color, QVariant on_value, QVariant off_value)
    : QWidget(parent),
      variable_(variable),
      command_(std::move(command)),
      on_value_(std::move(on_value)),
      off_value_(std::move(off_value)),
      bg_color_(parse_color(bg_color)) {
    setFixedSize(kWidth, kHeight);
    setFocusPolicy(Qt::NoFocus);
    // A value that equals neither on_value nor off_value counts as off, and the switch leaves it
    // in the variable until the first toggle.
    is_on_ = variable_ != nullptr && variable_->get() == on_value_;
    track_items_ = draw_rounded_rect(2, 2, 42, 22, 10, parse_color(is_on_ ? bg_on : bg_off));
    // The x of 0 does not last: update_state sets both x edges of the knob from is_on_.
    circle_item_ = {CanvasItem::Kind::Oval, 0, 4, 16, 20, parse_color(circle_color), QColor()};
    update_state();
}

std::vector<CanvasItem> ToggleSwitch::draw_rounded_rect(int x1, int y1, int x2, int y2, int r,
                                                        const QColor& fill) {
    using K = CanvasItem::Kind;
    // For the track, (2, 2) to (42, 22) with r 10, d is 20: the circles span x 2 to 22 and 22 to
    // 42, and the first rectangle x 12 to 32. The circles are as tall as the box, which gives the
    // pill shape, and the second rectangle shrinks to y 12 to 12.
    const int d = 2 * r;
    return {
        {K::Oval, x1, y1, x1 + d, y1 + d, fill, QColor()},
        {K::Oval, x2 - d, y1, x2, y1 + d, fill, QColor()},
        {K::Rect, x1 + r, y1, x2 - r, y2, fill, QColor()},
        {K::Rect, x1, y1 + r, x2, y2 - r, fill, QColor()},
    };
}

void ToggleSwitch::toggle() {
    is_on_ = !is_on_;
    if (variable_ != nullptr) {
        // Slots called directly by the holder's changed signal run here: is_on() is already new,
        // but the knob and colours are not.
        variable_->set(is_on_ ? on_value_ : off_value_);
    }
    update_state();
    // By now is_on(), the variable and the drawing agree, so the command can rely on each of them.
    if (command_) {
        command_();
    }
}

void ToggleSwitch::update_state() {
    const QColor fill = parse_color(is_on_ ? bg_on : bg_off);
    for (CanvasItem& item : track_items_) {
        item.fill = fill;
    }
    const int x = is_on_ ? kKnobOnX : kKnobOffX;
    circle_item_.x1 = x;
    // The knob is 16 wide: x 4 to 20 when off, 22 to 38 when on.
    circle_item_.x2 = x + 16;
    circle_item_.fill = parse_color(circle_color);
    update();
}

void ToggleSwitch::set_bg(const QString& bg_color) {
    bg_color_ = parse_color(bg_color);
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), bg_color_);
    paint_items(painter, track_items_);
    paint_items(painter, {circle_item_});
}

void ToggleSwitch::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        toggle();
        // An accepted press does not travel on to a ToggleButton parent, which would toggle a
        // second time.
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

ToggleButton::ToggleButton(QWidget* parent, const QString& text, ValueHolder* variable,
                           std::function<void()> command, QVariant on_value, QVariant off_value)
    : QFrame(parent), variable_(variable) {
    setObjectName(QStringLiteral("ToggleButton"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    switch_ = new ToggleSwitch(this, variable, std::move(command), kLightBackground,
                               std::move(on_value), std::move(off_value));
    label_ = new QLabel(text, this);
    label_->setCursor(Qt::PointingHandCursor);
    label_->installEventFilter(this);
    layout->addWidget(switch_);
    layout->addWidget(label_);
}

void ToggleButton::set_bg(const QString& bg_color) {
    switch_->set_bg(bg_color);
}

void ToggleButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        switch_->toggle();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

bool ToggleButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_ && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        switch_->toggle();
        // Ends the press here, so that it does not reach the frame's mousePressEvent and flip the
        // switch back.
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace vostrel::app
