#include <QApplication>
#include <QIcon>

#include "app/MainForm.h"

using namespace Qt::Literals::StringLiterals;

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // The desktop entry's id and icon, so the window groups with its launcher and looks like it; the
    // theme's icon scales best, the built-in one serves when the program is not installed.
    QGuiApplication::setDesktopFileName(u"org.varnel.Utility"_s);
    QApplication::setWindowIcon(
        QIcon::fromTheme(u"org.varnel.Utility"_s, QIcon(u":/icons/org.varnel.Utility.png"_s)));
    return RunApplication();
}
