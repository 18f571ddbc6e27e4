// Text fields inside a rounded border: RoundedEntry (one line) and RoundedText (many lines).
#pragma once

#include <QFont>
#include <QWidget>
#include <vector>

#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"

class QLineEdit;
class QPlainTextEdit;

namespace vostrel::app {

class ValueHolder;

// Paints the rounded border behind the field; part of RoundedEntry and RoundedText.
class FieldCanvas : public QWidget {
    Q_OBJECT
  public:
    explicit FieldCanvas(QWidget* parent);

    std::vector<CanvasItem> items;
    QColor background;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

struct RoundedFieldOptions {
    QFont font = theme_font(12);
    QString parent_bg = kLightBackground;
    QString bg_color = QStringLiteral("#ffffff");
    QString fg_color = QStringLiteral("#000000");
    QString border_color = QStringLiteral("#cccccc");
    int radius = 10;
};

class RoundedField : public QWidget {
    Q_OBJECT
  public:
    // Recolours the surround, field, text and insertion cursor, and redraws at once.
    void set_colors(const QString& parent_bg, const QString& bg_entry, const QString& fg_entry,
                    const QString& border);
    // Redraws the border over the current size and places the inner widget; with a width
    // or height of 0 it draws nothing and leaves the inner widget where it is.
    void _draw();

    FieldCanvas* canvas = nullptr;
    QString bg_color;
    QString border_color;
    int radius = 10;

  protected:
    RoundedField(QWidget* parent, const RoundedFieldOptions& options);
    // Sets up colours and the first drawing once the subclass has made its inner widget.
    void finish_setup(const RoundedFieldOptions& options);
    virtual QWidget* inner() const = 0;
    virtual QRect inner_geometry(int w, int h) const = 0;

    void resizeEvent(QResizeEvent* event) override;

  private:
    void apply_inner_colors(const QString& fg);
};

class RoundedEntry : public RoundedField {
    Q_OBJECT
  public:
    // textvariable, when given, follows the entry's text and the entry follows it.
    explicit RoundedEntry(QWidget* parent, ValueHolder* textvariable = nullptr,
                          const RoundedFieldOptions& options = {});

    QLineEdit* entry = nullptr;
    QSize sizeHint() const override { return {200, 36}; }

  protected:
    QWidget* inner() const override;
    QRect inner_geometry(int w, int h) const override;
};

class RoundedText : public RoundedField {
    Q_OBJECT
  public:
    explicit RoundedText(QWidget* parent, const RoundedFieldOptions& options = {});

    QPlainTextEdit* text_widget = nullptr;
    QSize sizeHint() const override { return {400, 200}; }

  protected:
    QWidget* inner() const override;
    QRect inner_geometry(int w, int h) const override;
};

}  // namespace vostrel::app
