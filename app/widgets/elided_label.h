// A label that shows as much of its text as fits, cut in the middle ("/home/…/reports"), with
// the whole text in its tooltip. text() stays the whole text; set_text sets text and tooltip.
#pragma once

#include <QLabel>

namespace vostrel::app {

class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    void set_text(const QString& text);
    // The text as it is drawn at the current width.
    QString shown_text() const;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace vostrel::app
