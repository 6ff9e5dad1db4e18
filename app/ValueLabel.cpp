#include "app/ValueLabel.h"

#include <QPainter>
#include <QStyle>

QString FirstLine(const QString& text) {
    qsizetype end = 0;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    return text.left(end);
}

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
