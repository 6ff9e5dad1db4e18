/*
 * Shows lit or unlit through the widget's palette alone, which Colour reads back.
 */
#include "app/ActivityLight.h"

#include <QPalette>

ActivityLight::ActivityLight(QColor litColour, QWidget* parent) : QWidget(parent), litColour_(litColour) {
    // Without this, a child widget would not paint its Window colour.
    setAutoFillBackground(true);
    setFocusPolicy(Qt::NoFocus);
    SetLit(false);
}

void ActivityLight::SetLit(bool on) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, on ? litColour_ : QColor(Qt::white));
    setPalette(palette);
}

QColor ActivityLight::Colour() const {
    return palette().color(QPalette::Window);
}
