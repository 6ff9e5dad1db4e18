#include "app/UnitList.h"

#include <QAbstractItemView>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QWheelEvent>

#include <algorithm>
#include <utility>

#include "protocol/UnitText.h"

namespace {

class EntryDelegate : public QStyledItemDelegate {
public:
    EntryDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}

    void SetMaxWidth(int width) { maxWidth_ = width; }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {std::min(QStyledItemDelegate::sizeHint(option, index).width(), maxWidth_), height_};
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->text = FirstLine(option->text);
        option->textElideMode = Qt::ElideRight;
    }

private:
    int height_;
    int maxWidth_ = QWIDGETSIZE_MAX;
};

}  // namespace

UnitList::UnitList(int itemHeight, QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    setItemDelegate(new EntryDelegate(itemHeight, this));
    // A pick in the popup moves the selection before `activated` arrives; a pick of the selected entry
    // does not. Keys and the wheel raise `activated` only when they moved it.
    connect(this, &QComboBox::currentIndexChanged, this, [this] { selectionMoved_ = true; });
    connect(this, &QComboBox::activated, this, [this] {
        if (std::exchange(selectionMoved_, false) && OnChange) OnChange();
    });
}

void UnitList::showPopup() {
    selectionMoved_ = false;
    // Qt widens the popup to its longest entry's text, up to the screen's width; a unit's name may be
    // thousands of bytes. Within the bound the view elides the rest: its entries never ask for more room
    // than the list's own width, so it never scrolls sideways.
    view()->window()->setMaximumWidth(kPopupWidthFactor * width());
    static_cast<EntryDelegate*>(itemDelegate())->SetMaxWidth(width());
    QComboBox::showPopup();
}

void UnitList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText = FirstLine(option.currentText);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void UnitList::wheelEvent(QWheelEvent* event) {
    if (IgnoresWheel && IgnoresWheel()) {
        event->accept();  // taken here, so that no parent scrolls either
        return;
    }
    QComboBox::wheelEvent(event);
}
