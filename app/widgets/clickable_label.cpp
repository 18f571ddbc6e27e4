/*
 * Emits clicked() as soon as the left button goes down, without waiting for the release.
 */
#include "app/widgets/clickable_label.h"

#include <QMouseEvent>

namespace vostrel::app {

ClickableLabel::ClickableLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setCursor(Qt::PointingHandCursor);
}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    // Other buttons keep QLabel's own handling and emit nothing.
    QLabel::mousePressEvent(event);
}

}  // namespace vostrel::app
