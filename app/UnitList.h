#pragma once
// The unit list: a pick-only drop-down list whose entries are one fixed height. An entry keeps the
// whole text it was given (the unit's name part often ends in CR LF), but shows only its first line.

#include <QComboBox>

#include <functional>

class UnitList : public QComboBox {
public:
    UnitList(int itemHeight, QWidget* parent = nullptr);

    // The user changed the selection. QComboBox's `activated` also comes when the entry already
    // selected is picked again in the popup, which changes nothing.
    std::function<void()> OnChange;
    // While this answers true, the wheel over the closed list leaves the selection alone.
    std::function<bool()> IgnoresWheel;

    // Opens the popup no wider than this many times the list's own width; longer entries are elided
    // there, and keep their whole text.
    static constexpr int kPopupWidthFactor = 2;

    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    bool selectionMoved_ = false;  // since the popup last opened
};
