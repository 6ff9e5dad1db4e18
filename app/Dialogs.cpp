#include "app/Dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

#include "platform/DesktopTraits.h"

using namespace Qt::Literals::StringLiterals;

std::optional<QString> QtDialogs::OpenFile(QWidget* parent) {
    // No filter, no title, no folder or extension of our own: the toolkit's defaults.
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile lets a typed name through even when no such file exists; the load then says so. The
    // system's dialog is used where it does so too (Windows'); where it refuses such a name whatever the
    // mode (GTK's), Qt's own dialog is.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!NativeOpenDialogTakesAnyName()) dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (!lastPath_.isEmpty()) dialog.selectFile(lastPath_);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    lastPath_ = dialog.selectedFiles().constFirst();
    return lastPath_;
}

void QtDialogs::Message(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QtDialogs::Error(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, u"Varnel Utility"_s, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
