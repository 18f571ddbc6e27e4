// Hover tip for one widget: shows after 200 ms in a rounded box above (or below) the widget.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "app/widgets/canvas_items.h"

namespace vostrel::app {

// The frameless window that holds the tip's rounded box and text.
class TipWindow : public QWidget {
    Q_OBJECT
  public:
    TipWindow(QWidget* owner, const QString& text, const QString& theme);

    QString text() const { return text_; }
    QRect text_rect() const { return text_rect_; }
    const std::vector<CanvasItem>& items() const { return items_; }
    QColor text_color() const { return text_color_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    QRect text_rect_;
    std::vector<CanvasItem> items_;
    QColor text_color_;
};

class ToolTip : public QObject {
    Q_OBJECT
  public:
    static constexpr int kShowDelayMs = 200;
    static constexpr int kLeaveCheckMs = 100;
    static constexpr int kWrapWidth = 350;

    // Binds pointer enter/leave on the widget and on every descendant it has now.
    ToolTip(QWidget* widget, QString text, QString theme = QStringLiteral("light"));
    ~ToolTip() override;

    void set_theme(const QString& theme) { theme_ = theme; }
    QString theme() const { return theme_; }
    QString text() const { return text_; }

    void enter();
    void leave();
    void _check_leave();
    void showtip();
    void hidetip();
    void unschedule();

    TipWindow* tipwindow() const { return tipwindow_; }
    bool has_pending_timer() const { return timer_.isActive(); }

    // Box size for a measured text: at least 50 x 25, else the text plus 10/8 px padding.
    static QSize box_size(QSize text_size);
    // Top-left of a tip of height h for a widget at `widget_rect` (screen coordinates):
    // 10 px above it, or 10 px below it when above would leave the screen.
    static QPoint tip_position(const QRect& widget_rect, int h);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum class Pending { None, Show, LeaveCheck };
    void _bind_widget_and_children(QWidget* widget);

    QPointer<QWidget> widget_;
    QString text_;
    QString theme_;
    QPointer<TipWindow> tipwindow_;
    QTimer timer_;
    Pending pending_ = Pending::None;
};

}  // namespace vostrel::app
