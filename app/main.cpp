#include <QApplication>
#include <QMessageBox>

#include <exception>

#include "app/MainForm.h"

using namespace Qt::Literals::StringLiterals;

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"Varnel Utility"_s);
    try {
        TMainForm MainForm;
        MainForm.show();
        QApplication::exec();
    } catch (const std::exception& error) {
        QMessageBox box(QMessageBox::Critical, u"Varnel Utility"_s,
                        ToText(ErrorBoxText(error.what())), QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    return 0;
}
