#pragma once
// Picking an entry of a drop-down list as a user does: the popup opened, then a click on the entry, or
// the arrow keys to it and Return.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/Wait.h"

namespace testsupport {

enum class Pick { Click, Return };

inline const char* PickName(Pick how) {
    return how == Pick::Click ? "Click" : "Return";
}

inline void PickInPopup(QComboBox* list, int row, Pick how) {
    list->showPopup();
    QAbstractItemView* view = list->view();
    ASSERT_TRUE(WaitUntil([&] { return view->isVisible(); })) << "the popup did not open";
    const QModelIndex entry = list->model()->index(row, list->modelColumn());
    if (how == Pick::Click) {
        view->scrollTo(entry);
        const QPoint at = view->visualRect(entry).center();
        // A release too soon after the popup opened is taken for the end of the click that opened it.
        RunFor(std::chrono::milliseconds(QApplication::doubleClickInterval() + 50));
        QTest::mouseMove(view->viewport(), at);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    } else {
        for (int at = view->currentIndex().row(); at != row; at += at < row ? 1 : -1)
            QTest::keyClick(view, at < row ? Qt::Key_Down : Qt::Key_Up);
        QTest::keyClick(view, Qt::Key_Return);
    }
    EXPECT_TRUE(WaitUntil([&] { return !view->isVisible(); })) << "the pick did not close the popup";
}

}  // namespace testsupport
