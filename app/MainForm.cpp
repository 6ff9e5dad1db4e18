#include "app/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>

#include <chrono>
#include <stdexcept>

#include "app/ActivityLight.h"
#include "app/Dialogs.h"
#include "app/UnitList.h"
#include "app/ValueLabel.h"
#include "discovery/InterfaceList.h"
#include "engine/ConnectionRecorder.h"
#include "platform/DesktopTraits.h"
#include "platform/HostInterfaceSource.h"
#include "platform/InterruptWatcher.h"
#include "protocol/Commands.h"
#include "protocol/FirmwareLines.h"
#include "protocol/PacingTimer.h"

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr auto kLightInterval = 100ms;

constexpr QSize kClientSize{277, 215};
constexpr QPoint kWindowPosition{388, 292};
constexpr int kFontPixels = 11;  // 8 points at 96 pixels per inch
constexpr int kUnitListItemHeight = 13;
constexpr int kFirstStatusPartWidth = 10;

QTimer* MakeTimer(QObject* parent, std::chrono::milliseconds interval, const QString& name) {
    QTimer* timer = NewPacingTimer(parent, interval);
    timer->setObjectName(name);
    return timer;
}

// The first face of the list that the system has, at 11 pixels. The later faces are the nearest
// stand-ins of the same metrics, so that the captions keep the widths the layout was drawn for.
QFont PixelFont(const QStringList& faces, bool bold = false) {
    QFont font(u"sans-serif"_s);  // when none of them is there
    font.setStyleHint(QFont::SansSerif);
    for (const QString& face : faces) {
        if (QFontDatabase::hasFamily(face)) {
            font.setFamily(face);
            break;
        }
    }
    if (font.family() != faces.front() && FullHintingLosesThinStems())
        font.setHintingPreference(QFont::PreferVerticalHinting);
    font.setPixelSize(kFontPixels);
    font.setBold(bold);
    return font;
}

QFont ArialFont(bool bold = false) {
    return PixelFont({u"Arial"_s, u"Liberation Sans"_s, u"Arimo"_s, u"Helvetica"_s}, bold);
}

QFont SansSerifFont() {
    return PixelFont(
        {u"MS Sans Serif"_s, u"Microsoft Sans Serif"_s, u"Arial"_s, u"Liberation Sans"_s, u"Arimo"_s});
}

}  // namespace

void SetTimerEnabled(QTimer* timer, bool enabled) {
    if (!enabled)
        timer->stop();
    else if (!timer->isActive())
        timer->start();
}

std::string ErrorBoxText(std::string message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
    return message;
}

namespace {

// An error's text is the program's text, not a unit's bytes: file names in it are UTF-8, as the program
// spells every path on every system, and the user reads back the path as chosen.
void ShowErrorBox(Dialogs& dialogs, QWidget* parent, const std::string& message) noexcept {
    try {
        const std::string text = ErrorBoxText(message);
        dialogs.Error(parent, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    } catch (...) {
        // Nothing is left to report to: the box itself failed.
    }
}

}  // namespace

int RunApplication(TMainForm::Environment environment) {
    // The title names the application and heads its error boxes. The display name stays unset: Qt
    // would append it to every window's title.
    QApplication::setApplicationName(u"Varnel Utility"_s);
    if (!environment.dialogs) environment.dialogs = std::make_shared<QtDialogs>();
    const std::shared_ptr<Dialogs> dialogs = environment.dialogs;
    try {
        TMainForm MainForm(std::move(environment));
        const auto watcher = CloseOnRequestToEnd(MainForm);
        MainForm.show();
        QApplication::exec();
    } catch (const std::exception& error) {
        ShowErrorBox(*dialogs, nullptr, error.what());
    } catch (...) {
        ShowErrorBox(*dialogs, nullptr, "Unknown error");
    }
    return 0;
}

std::unique_ptr<InterruptWatcher> CloseOnRequestToEnd(QWidget& window) {
    auto watcher = std::make_unique<InterruptWatcher>();
    if (!watcher->Watching()) return nullptr;
    // Closed, the window has ended its connection; the program ends whether the window was shown or not,
    // and leaves any loop it runs (a stream, a box).
    watcher->OnSignal = [&window](int) {
        window.close();
        QCoreApplication::quit();
    };
    return watcher;
}

TMainForm::TMainForm(Environment environment, QWidget* parent)
    : QMainWindow(parent),
      dialogs_(environment.dialogs ? std::move(environment.dialogs) : std::make_shared<QtDialogs>()),
      interfaceSource_(environment.interfaces ? std::move(environment.interfaces)
                                              : MakeHostInterfaceSource()),
      replyPorts_(environment.replyPorts) {
    setObjectName(u"MainForm"_s);
    BuildLayout();
    FileLines = std::make_unique<FirmwareLines>();
    CommandQueue = std::make_unique<std::deque<std::string>>();
    Interfaces = std::make_unique<TInterfaceList>(*interfaceSource_);
    MakeDiscoverEntries();
    BindEvents();
    TimerLED->start();
}

// A handler that Qt might still deliver while the children are torn down finds the window closed.
TMainForm::~TMainForm() {
    closed_ = true;
}

void TMainForm::BuildLayout() {
    setWindowTitle(u"Varnel Utility"_s);
    // Fixed border: system menu, minimise and close; no maximise, no help button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(SansSerifFont());
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);

    // The client area below the menu bar; the window takes its size from it and keeps it.
    auto* client = new QWidget(this);
    client->setObjectName(u"ClientArea"_s);
    client->setFixedSize(kClientSize);
    setCentralWidget(client);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    move(kWindowPosition);

    StatusBar = new QStatusBar(client);
    StatusBar->setObjectName(u"StatusBar"_s);
    StatusBar->setGeometry(0, 196, 277, 19);
    StatusBar->setSizeGripEnabled(false);
    StatusBar->setFont(QApplication::font(StatusBar));
    // The first part, under the lights, draws nothing of its own. The second is placed by hand rather
    // than handed to the bar: the bar's layout would move it, and its temporary messages would hide it.
    StatusText = new QLabel(StatusBar);
    StatusText->setObjectName(u"StatusText"_s);
    StatusText->setTextFormat(Qt::PlainText);
    StatusText->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    StatusText->setIndent(2);
    StatusText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    StatusText->setGeometry(kFirstStatusPartWidth, 2, StatusBar->width() - kFirstStatusPartWidth, 17);

    const auto makeGroup = [client](const QString& name, const QString& title, QRect geometry) {
        auto* group = new QGroupBox(title, client);
        group->setObjectName(name);
        group->setFont(ArialFont(true));
        group->setGeometry(geometry);
        return group;
    };
    // A caption keeps its position and takes the size of its text.
    const auto makeCaption = [](QWidget* parent, const QString& name, const QString& text, QPoint position) {
        auto* label = new QLabel(text, parent);
        label->setObjectName(name);
        label->setTextFormat(Qt::PlainText);
        label->setFont(ArialFont());
        label->move(position);
        label->adjustSize();
        return label;
    };
    const auto makeValue = [](QWidget* parent, const QString& name, QPoint position) {
        auto* label = new ValueLabel(parent);
        label->setObjectName(name);
        label->setFont(ArialFont());
        label->setGeometry({position, QSize(137, 13)});
        return label;
    };

    GroupBox1 = makeGroup(u"GroupBox1"_s, u"Connection"_s, {6, 0, 267, 81});
    Label1 = makeCaption(GroupBox1, u"Label1"_s, u"IP Address:"_s, {16, 24});
    ProgressBar = new QProgressBar(GroupBox1);
    ProgressBar->setObjectName(u"ProgressBar"_s);
    ProgressBar->setGeometry(96, 48, 137, 16);
    ResetProgressBar();
    ProgressBar->setTextVisible(false);
    ComboBox1 = new UnitList(kUnitListItemHeight, GroupBox1);
    ComboBox1->setObjectName(u"ComboBox1"_s);
    ComboBox1->setGeometry(96, 24, 153, 21);
    ComboBox1->setFont(SansSerifFont());

    GroupBox2 = makeGroup(u"GroupBox2"_s, u"Unit Details"_s, {6, 80, 267, 113});
    Label2 = makeCaption(GroupBox2, u"Label2"_s, u"Product :"_s, {16, 24});
    Label3 = makeCaption(GroupBox2, u"Label3"_s, u"Serial No. :"_s, {16, 40});
    Label4 = makeCaption(GroupBox2, u"Label4"_s, u"MAC Address :"_s, {16, 72});
    ProductLabel = makeValue(GroupBox2, u"ProductLabel"_s, {96, 24});
    SerialNumLabel = makeValue(GroupBox2, u"SerialNumLabel"_s, {96, 40});
    MACLabel = makeValue(GroupBox2, u"MACLabel"_s, {96, 72});
    Label5 = makeCaption(GroupBox2, u"Label5"_s, u"Unit Name:"_s, {16, 88});
    NameLabel = makeValue(GroupBox2, u"NameLabel"_s, {96, 88});
    Label6 = makeCaption(GroupBox2, u"Label6"_s, u"Firmware :"_s, {16, 56});
    VerLabel = makeValue(GroupBox2, u"VerLabel"_s, {96, 56});

    // Created last, so they lie above the status bar's first part.
    TxPanel = new ActivityLight(QColor(255, 0, 0), client);
    TxPanel->setObjectName(u"TxPanel"_s);
    TxPanel->setGeometry(2, 199, 5, 5);
    RxPanel = new ActivityLight(QColor(0, 255, 0), client);
    RxPanel->setObjectName(u"RxPanel"_s);
    RxPanel->setGeometry(2, 207, 5, 5);

    // Only the unit list takes the keyboard focus.
    for (QWidget* widget : client->findChildren<QWidget*>())
        if (widget != ComboBox1) widget->setFocusPolicy(Qt::NoFocus);

    // The menu bar keeps the system's menu font, as the status bar keeps its own.
    menuBar()->setFont(QApplication::font(menuBar()));
    const auto makeMenu = [this](const QString& name, const QString& text) {
        QMenu* menu = menuBar()->addMenu(text);
        menu->setObjectName(name);
        return menu;
    };
    const auto makeAction = [](QMenu* menu, const QString& name, const QString& text, bool enabled) {
        QAction* action = menu->addAction(text);
        action->setObjectName(name);
        action->setEnabled(enabled);
        return action;
    };
    File1 = makeMenu(u"File1"_s, u"&File"_s);
    Exit1 = makeAction(File1, u"Exit1"_s, u"E&xit"_s, true);
    Discover1 = makeMenu(u"Discover1"_s, u"&Discover"_s);
    Connect1 = makeMenu(u"Connect1"_s, u"&Unit"_s);
    Connect2 = makeAction(Connect1, u"Connect2"_s, u"&Connect"_s, false);
    Disconnect1 = makeAction(Connect1, u"Disconnect1"_s, u"&Disconnect"_s, false);
    N2 = Connect1->addSeparator();
    N2->setObjectName(u"N2"_s);
    UploadFile1 = makeAction(Connect1, u"UploadFile1"_s, u"&Upload File"_s, false);
    N1 = Connect1->addSeparator();
    N1->setObjectName(u"N1"_s);
    BootMode1 = makeAction(Connect1, u"BootMode1"_s, u"Boot Mode"_s, true);
    BootMode1->setCheckable(true);
    BootMode1->setChecked(false);

    ClientSocket = new TcpClient(this);
    ClientSocket->setObjectName(u"ClientSocket"_s);
    // A technician's session becomes a recording too, when VARNEL_RECORD names a folder; one that is to
    // leave the site is redacted (VARNEL_RECORD_REDACT).
    // A recording that cannot be had is said once, in the error box, when the window's loop runs.
    ClientSocket->Tap =
        RecordingFromEnvironment("VARNEL_RECORD", "VARNEL_RECORD_REDACT", [this](const std::string& problem) {
            QMetaObject::invokeMethod(
                this,
                [this, text = "Cannot record the session: " + problem] {
                    Guarded([&] { throw std::runtime_error(text); });
                },
                Qt::QueuedConnection);
        });
    CreateDatagramEndpoints();
    Timer = MakeTimer(this, kCommandInterval, u"Timer"_s);
    NetTimer = MakeTimer(this, kStreamRetryInterval, u"NetTimer"_s);
    TimerLED = MakeTimer(this, kLightInterval, u"TimerLED"_s);
}

void TMainForm::BindEvents() {
    const auto bind = [this](QAction* action, void (TMainForm::*handler)()) {
        connect(action, &QAction::triggered, this, [this, handler] { Guarded([&] { (this->*handler)(); }); });
    };
    bind(Exit1, &TMainForm::Exit1Click);
    bind(Connect2, &TMainForm::Connect2Click);
    bind(Disconnect1, &TMainForm::Disconnect1Click);
    bind(UploadFile1, &TMainForm::UploadFile1Click);
    // Qt has already toggled the check mark when `triggered` arrives; BootMode1Click inverts it itself.
    connect(BootMode1, &QAction::triggered, this, [this](bool checked) {
        BootMode1->setChecked(!checked);
        Guarded([this] { BootMode1Click(); });
    });
    // The user's change of the selection; selections made from code, and re-picking the selected entry,
    // do not count.
    static_cast<UnitList*>(ComboBox1)->OnChange = [this] { Guarded([this] { ComboBox1Change(); }); };
    // A wheel notch over the closed list is easily given by accident; mid-upload it would end the upload.
    static_cast<UnitList*>(ComboBox1)->IgnoresWheel = [this] { return UploadUnderWay(); };

    connect(Timer, &QTimer::timeout, this, [this] { Guarded([this] { TimerTimer(); }); });
    connect(NetTimer, &QTimer::timeout, this, [this] { Guarded([this] { NetTimerTimer(); }); });
    connect(TimerLED, &QTimer::timeout, this, [this] { Guarded([this] { TimerLEDTimer(); }); });

    ClientSocket->OnConnecting = [this] { Guarded([this] { ClientSocketConnecting(); }); };
    ClientSocket->OnConnect = [this] { Guarded([this] { ClientSocketConnect(); }); };
    ClientSocket->OnDisconnect = [this] { Guarded([this] { ClientSocketDisconnect(); }); };
    ClientSocket->OnRead = [this] { Guarded([this] { ClientSocketRead(); }); };
    ClientSocket->OnWrite = [this] { Guarded([this] { ClientSocketWrite(); }); };
    ClientSocket->OnError = [this](SocketErrorStep step, int& code) {
        Guarded([&] { ClientSocketError(step, code); });
    };
    ClientSocket->OnUnhandledError = [this](const std::string& message) {
        Guarded([&] { ShowError(message); });
    };
}

bool TMainForm::BootMode() const {
    return BootMode1->isChecked();
}

void TMainForm::ShowError(const std::string& message) noexcept {
    ShowErrorBox(*dialogs_, this, message);
}

void TMainForm::ReportLater(std::string message) {
    QMetaObject::invokeMethod(
        this, [this, message = std::move(message)] { Guarded([&] { ShowError(message); }); },
        Qt::QueuedConnection);
}

// As the layout made it: an empty bar, whatever range the last upload gave it.
void TMainForm::ResetProgressBar() {
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    Guarded([this] { FormClose(); });
    QMainWindow::closeEvent(event);
}

void TMainForm::FormClose() {
    if (closed_) return;
    // From here on no handler starts, and nothing is on its way that could start one.
    closed_ = true;
    Timer->stop();
    NetTimer->stop();
    TimerLED->stop();
    CloseConnection();
    EndUpload(UploadEnd::Stopped);  // a stream under way stops at its next line, a file being read at once
    // A handler may still be on the stack under a nested loop (the firmware stream, a message box) and
    // read the lists when that loop returns: then they go when the last such handler has returned.
    if (handlersRunning_ == 0) ReleaseLists();
}

void TMainForm::ReleaseLists() noexcept {
    FileLines.reset();
    CommandQueue.reset();
    Interfaces.reset();
}

void TMainForm::Exit1Click() {
    close();
}

void TMainForm::TimerLEDTimer() {
    TxPanel->SetLit(TxPanel->Tag != 0);
    RxPanel->SetLit(RxPanel->Tag != 0);
    TxPanel->Tag = 0;
    RxPanel->Tag = 0;
}
