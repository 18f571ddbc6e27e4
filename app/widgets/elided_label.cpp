/*
 * Keeps the full string in QLabel and elides only while painting, so each repaint cuts the text
 * afresh for the width the label has then.
 */
#include "app/widgets/elided_label.h"

#include <algorithm>

#include <QPainter>
#include <QStyle>

namespace vostrel::app {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setToolTip(text);
}

void ElidedLabel::set_text(const QString& text) {
    setText(text);
    setToolTip(text);
}

QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
    // Room for a few characters on each side of the ellipsis.
    const QSize full = QLabel::minimumSizeHint();
    // A text narrower than this sample asks only for its own width, while a longer one may shrink
    // to the sample's width.
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("/mmmm…mmmm/"));
    return {std::min(full.width(), least), full.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

}  // namespace vostrel::app
