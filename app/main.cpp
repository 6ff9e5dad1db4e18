#include <QApplication>

#include "app/MainForm.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    return RunApplication();
}
