#pragma once
// A 5 x 5 light on the status bar: a plain filled square. Its Tag holds the activity flag that the
// senders and receivers set and only the light tick reads and clears.

#include <QColor>
#include <QWidget>

class ActivityLight : public QWidget {
    Q_OBJECT
public:
    explicit ActivityLight(QColor litColour, QWidget* parent = nullptr);

    int Tag = 0;

    // Lit when on, white otherwise.
    void SetLit(bool on);
    QColor Colour() const;

private:
    QColor litColour_;
};
