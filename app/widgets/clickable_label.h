// A text label that acts as a link: hand cursor, clicked() on a left click.
#pragma once

#include <QLabel>

namespace vostrel::app {

class ClickableLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ClickableLabel(const QString& text = {}, QWidget* parent = nullptr);

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace vostrel::app
