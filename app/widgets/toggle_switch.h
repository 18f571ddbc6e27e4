// On/off switch drawn as a pill with a knob, and the same switch with a clickable caption.
#pragma once

#include <QFrame>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"

class QLabel;

namespace vostrel::app {

class ValueHolder;

class ToggleSwitch : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 44;
    static constexpr int kHeight = 24;
    static constexpr int kKnobOnX = 22;
    static constexpr int kKnobOffX = 4;

    // The switch starts on exactly when variable's value equals on_value. It reads the
    // variable only here; later writes by other code do not move it.
    ToggleSwitch(QWidget* parent, ValueHolder* variable, std::function<void()> command = {},
                 const QString& bg_color = kLightBackground, QVariant on_value = true,
                 QVariant off_value = false);

    // Flips the state, writes on_value/off_value into the variable, redraws, then calls
    // the command.
    void toggle();
    // Recolours the track and moves the knob to match is_on.
    void update_state();
    // The colour around the track.
    void set_bg(const QString& bg_color);

    bool is_on() const { return is_on_; }
    ValueHolder* variable() const { return variable_; }
    const std::vector<CanvasItem>& track_items() const { return track_items_; }
    const CanvasItem& circle_item() const { return circle_item_; }
    QColor background() const { return bg_color_; }

    QString bg_off = QStringLiteral("#cccccc");
    QString bg_on = QStringLiteral("#007acc");
    QString circle_color = QStringLiteral("#ffffff");

    QSize sizeHint() const override { return {kWidth, kHeight}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    // Top corner circles and the two cross rectangles of a rounded box, one fill for all.
    static std::vector<CanvasItem> draw_rounded_rect(int x1, int y1, int x2, int y2, int r,
                                                     const QColor& fill);

    ValueHolder* variable_;
    std::function<void()> command_;
    QVariant on_value_;
    QVariant off_value_;
    QColor bg_color_;
    bool is_on_ = false;
    std::vector<CanvasItem> track_items_;
    CanvasItem circle_item_;
};

// A ToggleSwitch with a caption to its right; a click on the caption or the frame toggles.
class ToggleButton : public QFrame {
    Q_OBJECT
  public:
    ToggleButton(QWidget* parent, const QString& text, ValueHolder* variable,
                 std::function<void()> command = {}, QVariant on_value = true,
                 QVariant off_value = false);

    void set_bg(const QString& bg_color);

    ToggleSwitch* switch_widget() const { return switch_; }
    QLabel* label() const { return label_; }
    ValueHolder* variable() const { return variable_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    ToggleSwitch* switch_;
    QLabel* label_;
    ValueHolder* variable_;
};

}  // namespace vostrel::app
