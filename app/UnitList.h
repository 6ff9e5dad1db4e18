#pragma once
// The unit list: a pick-only drop-down list whose entries are one fixed height. An entry keeps the
// whole text it was given (the unit's name part often ends in CR LF), but shows only its first line.

#include <QComboBox>

class UnitList : public QComboBox {
public:
    UnitList(int itemHeight, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
