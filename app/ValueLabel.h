#pragma once
// A label of fixed size for a value a unit sent. It keeps the whole text, but shows only the first
// line, cut off at the right edge: a reply field often carries its line end and the lines after it.

#include <QLabel>

class ValueLabel : public QLabel {
public:
    explicit ValueLabel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
