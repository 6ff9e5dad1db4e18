#include "app/ValueLabel.h"

#include <QPainter>
#include <QStyle>

#include "protocol/UnitText.h"

ValueLabel::ValueLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void ValueLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // drawItemText clips to the rectangle, so a long value is cut at the right edge, not elided.
    style()->drawItemText(&painter, contentsRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs,
                          palette(), isEnabled(), FirstLine(text()), foregroundRole());
}
