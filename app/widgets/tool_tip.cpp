/*
 * Shows a hover tip, driven by one single-shot timer. The event filter sees the pointer enter or
 * leave the widget or a bound descendant, cancels whatever was waiting, and notes in pending_
 * whether the timer should next show the tip or check that the pointer is really outside. showtip
 * builds a TipWindow, which measures its text once in the constructor and then paints from the
 * stored rectangle and items. A non-null tipwindow_ means a tip is up, and no second one is made.
 */
#include "app/widgets/tool_tip.h"

#include <QBitmap>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

#include "app/theme/theme.h"

namespace vostrel::app {

namespace {

struct TipColors {
    QColor box, text, border;
};

// Any name other than "dark" gets the light colours.
TipColors tip_colors(const QString& theme) {
    if (theme == QLatin1String("dark")) {
        return {parse_color("#333333"), parse_color("#ffffff"), parse_color("#555555")};
    }
    return {parse_color("#ffffe0"), parse_color("#000000"), parse_color("#cccccc")};
}

QFont tip_font() {
    QFont font = theme_font(10);
    font.setWeight(QFont::Normal);
    return font;
}

}  // namespace

TipWindow::TipWindow(QWidget* owner, const QString& text, const QString& theme)
    : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
      text_(text) {
    // No colour key outside Windows: the window itself is translucent around the box.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    // The font must be set before the measuring below, which reads it back through font().
    setFont(tip_font());
    const TipColors colors = tip_colors(theme);
    text_color_ = colors.text;

    const QFontMetrics metrics(font());
    // Only the width limits the wrapping; the very tall rectangle leaves the height free to grow
    // with the lines.
    const QRect measured = metrics.boundingRect(QRect(0, 0, ToolTip::kWrapWidth, 100000),
                                                Qt::TextWordWrap | Qt::AlignLeft, text);
    const QSize box = ToolTip::box_size(measured.size());
    // The offsets are the left and top padding that box_size counts: a text of 100 x 30 gets a 120
    // x 46 box. A text 12 wide gets a box of 50 instead of 32 and still starts at x 10.
    text_rect_ = QRect(QPoint(10, 8), measured.size());
    setFixedSize(box);
    items_ = round_rect_items(0, 0, box.width(), box.height(), 12, colors.box, colors.border);
    // Without a compositor a translucent window shows black where it is transparent: the
    // window takes the box's shape as well.
    QBitmap shape(box);
    shape.fill(Qt::color0);
    QPainter painter(&shape);
    painter.setPen(Qt::NoPen);
    // Pixels painted with color1 stay part of the window; those left at color0 are cut away by the
    // mask.
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRect(QPoint(0, 0), box), 12, 12);
    // The painter has to let go of the bitmap before it is used as the mask.
    painter.end();
    setMask(shape);
}

void TipWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Source mode replaces the old pixels with transparent ones; in SourceOver mode a transparent
    // fill would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    paint_items(painter, items_);
    painter.setPen(text_color_);
    painter.setFont(font());
    // Wrapped at the same width as measured, so the lines break where they were counted.
    painter.drawText(QRect(text_rect_.topLeft(), QSize(ToolTip::kWrapWidth, text_rect_.height())),
                     Qt::TextWordWrap | Qt::AlignLeft, text_);
}

ToolTip::ToolTip(QWidget* widget, QString text, QString theme)
    : QObject(widget), widget_(widget), text_(std::move(text)), theme_(std::move(theme)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The request is copied and cleared first, so the tip is back in its idle state before
        // either action runs.
        const Pending what = pending_;
        pending_ = Pending::None;
        if (what == Pending::Show) {
            showtip();
        } else if (what == Pending::LeaveCheck) {
            _check_leave();
        }
    });
    if (widget != nullptr) {
        _bind_widget_and_children(widget);
    }
}

ToolTip::~ToolTip() {
    // The tip window is a child of the widget and not of this object, so it would otherwise stay
    // up after the ToolTip is gone.
    hidetip();
}

void ToolTip::_bind_widget_and_children(QWidget* widget) {
    widget->installEventFilter(this);
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        _bind_widget_and_children(child);
    }
}

bool ToolTip::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Enter) {
        enter();
    } else if (event->type() == QEvent::Leave) {
        leave();
    }
    return false;  // the widgets keep their own handling
}

void ToolTip::enter() {
    // Moving from one bound child to the next gives a leave and then an enter; cancelling here
    // drops the leave check, so a visible tip stays up.
    unschedule();
    if (tipwindow_ == nullptr) {
        pending_ = Pending::Show;
        timer_.start(kShowDelayMs);
    }
}

void ToolTip::leave() {
    // Also cancels a show that is still waiting, so a pointer that only passes over brings up no
    // tip.
    unschedule();
    pending_ = Pending::LeaveCheck;
    timer_.start(kLeaveCheckMs);
}

void ToolTip::_check_leave() {
    pending_ = Pending::None;
    // widget_ is a QPointer and turns null when the widget is destroyed.
    if (widget_ == nullptr) {
        hidetip();
        return;
    }
    const QPoint pointer = QCursor::pos();
    const QPoint origin = widget_->mapToGlobal(QPoint(0, 0));
    const int left = origin.x(), top = origin.y();
    if (left <= pointer.x() && pointer.x() <= left + widget_->width() && top <= pointer.y() &&
        pointer.y() <= top + widget_->height()) {
        // The pointer left a child but is still over the widget, so the tip stays. No new check is
        // started here; the next leave event does that.
        return;
    }
    hidetip();
}

QSize ToolTip::box_size(QSize text_size) {
    return {std::max(text_size.width() + 2 * 10, 50), std::max(text_size.height() + 2 * 8, 25)};
}

QPoint ToolTip::tip_position(const QRect& widget_rect, int h) {
    // A tip 46 high over a widget with top 40 gives 40 - 46 - 10 = -16, which is off the screen;
    // with a widget 20 high it goes to 40 + 20 + 10 = 70 instead.
    int y = widget_rect.top() - h - 10;
    if (y < 0) {
        y = widget_rect.top() + widget_rect.height() + 10;
    }
    return {widget_rect.left(), y};
}

void ToolTip::showtip() {
    if (tipwindow_ != nullptr || text_.isEmpty() || widget_ == nullptr) {
        return;
    }
    auto* tip = new TipWindow(widget_, text_, theme_);
    const QRect on_screen(widget_->mapToGlobal(QPoint(0, 0)), widget_->size());
    // The constructor has already fixed the height, so the tip can be placed before it is first
    // shown.
    tip->move(tip_position(on_screen, tip->height()));
    tipwindow_ = tip;
    tip->show();
}

void ToolTip::hidetip() {
    if (tipwindow_ != nullptr) {
        TipWindow* tip = tipwindow_;
        tipwindow_ = nullptr;
        tip->hide();
        // Deletion waits for the event loop, so the window is not destroyed in the middle of
        // handling one of its own events.
        tip->deleteLater();
    }
}

void ToolTip::unschedule() {
    timer_.stop();
    pending_ = Pending::None;
}

}  // namespace vostrel::app
