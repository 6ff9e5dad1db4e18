#include "app/ValueLabel.h"

#include <QPainter>
#include <QStyle>

ValueLabel::ValueLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QString ValueLabel::FirstLine() const {
    const QString all = text();
    qsizetype end = 0;
    while (end < all.size() && all[end] != u'\r' && all[end] != u'\n') ++end;
    return all.left(end);
}

void ValueLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // drawItemText clips to the rectangle, so a long value is cut at the right edge, not elided.
    style()->drawItemText(&painter, contentsRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs,
                          palette(), isEnabled(), FirstLine(), foregroundRole());
}
