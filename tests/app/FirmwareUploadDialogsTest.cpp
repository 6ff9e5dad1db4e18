// The real dialogs of the upload, driven as a user would: the open-file dialog and the "Update" box.

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "app/Dialogs.h"

namespace {

// Runs `act` on the modal dialog once it is open.
template <class Dialog>
void WhenOpen(std::function<void(Dialog*)> act) {
    QTimer::singleShot(0, [act] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr) << "no dialog open";
        act(dialog);
    });
}

TEST(FirmwareUploadDialogs, OpenFileTakesATypedMissingNameAndOffersItNextTime) {
    QTemporaryDir folder;
    const QString missing = folder.filePath(QStringLiteral("typed-name.hex"));
    QtDialogs dialogs;

    WhenOpen<QFileDialog>([&](QFileDialog* dialog) {
        // A dialog that refuses the name says so in a box of its own: close it, so the test fails, not hangs.
        QTimer::singleShot(1000, [] {
            if (auto* refusal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                refusal->reject();
        });
        dialog->selectFile(missing);
        static_cast<QDialog*>(dialog)->accept();  // as the Open button does
        if (dialog->isVisible()) dialog->reject();
    });
    EXPECT_EQ(dialogs.OpenFile(nullptr), missing);

    QStringList offered;
    WhenOpen<QFileDialog>([&](QFileDialog* dialog) {
        offered = dialog->selectedFiles();
        dialog->reject();
    });
    EXPECT_EQ(dialogs.OpenFile(nullptr), std::nullopt) << "cancelled";
    EXPECT_EQ(offered, QStringList{missing});
}

TEST(FirmwareUploadDialogs, UpdateBoxHasItsCaptionAnOkButtonAndNoIcon) {
    QtDialogs dialogs;
    bool seen = false;
    WhenOpen<QMessageBox>([&](QMessageBox* box) {
        seen = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Update"));
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), QStringLiteral("<b>not bold</b>"));
        box->accept();
    });
    dialogs.Message(nullptr, QStringLiteral("Update"), QStringLiteral("<b>not bold</b>"));
    EXPECT_TRUE(seen);
}

}  // namespace
