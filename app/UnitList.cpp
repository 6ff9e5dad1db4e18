#include "app/UnitList.h"

#include <QStylePainter>
#include <QStyledItemDelegate>

#include "app/ValueLabel.h"

namespace {

class EntryDelegate : public QStyledItemDelegate {
public:
    EntryDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->text = FirstLine(option->text);
    }

private:
    int height_;
};

}  // namespace

UnitList::UnitList(int itemHeight, QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    setItemDelegate(new EntryDelegate(itemHeight, this));
}

void UnitList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText = FirstLine(option.currentText);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}
