// The window in a process of its own: it connects to the unit at the address given first and uploads the
// file given second, then runs until it is killed, or closes on SIGTERM as the program does. For the test
// that kills a window in mid-upload.

#include <QAction>
#include <QApplication>
#include <QComboBox>

#include <memory>

#include "app/MainForm.h"
#include "discovery/InterfaceList.h"
#include "platform/InterruptWatcher.h"
#include "tests/support/FakeDialogs.h"

namespace {

class NoInterfaces : public InterfaceSource {
public:
    InterfaceQuery Query() override { return {}; }
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 3) return 2;
    auto dialogs = std::make_shared<testsupport::FakeDialogs>();
    dialogs->files.push_back(QString::fromLocal8Bit(argv[2]));
    TMainForm form({dialogs, std::make_shared<NoInterfaces>(), TMainForm::ReplyPorts{0, 0}});
    form.ComboBox1->addItem(QString::fromLocal8Bit(argv[1]));
    form.Connect2->setEnabled(true);
    form.Connect2->trigger();
    form.UploadFile1->trigger();  // "DWN:" waits behind the connection's queries
    const auto watcher = CloseOnRequestToEnd(form);
    return QApplication::exec();
}
