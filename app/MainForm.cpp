#include "app/MainForm.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>

#include <chrono>

#include "app/ActivityLight.h"
#include "discovery/InterfaceList.h"
#include "platform/Dialogs.h"
#include "protocol/FirmwareLines.h"

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr auto kCommandInterval = 100ms;
constexpr auto kResumeInterval = 10ms;
constexpr auto kLightInterval = 100ms;

QTimer* MakeTimer(QObject* parent, std::chrono::milliseconds interval, const QString& name) {
    auto* timer = new QTimer(parent);
    timer->setObjectName(name);
    timer->setInterval(interval);
    // A coarse timer may fire up to 5 % early; the pacing promises its full interval.
    timer->setTimerType(Qt::PreciseTimer);
    return timer;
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

QString ToText(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string ToBytes(const QString& text) { return text.toLatin1().toStdString(); }

TMainForm::TMainForm(Environment environment, QWidget* parent)
    : QMainWindow(parent),
      dialogs_(environment.dialogs ? std::move(environment.dialogs) : std::make_shared<QtDialogs>()),
      interfaceSource_(environment.interfaces ? std::move(environment.interfaces) : MakeHostInterfaceSource()) {
    setObjectName(u"MainForm"_s);
    BuildLayout();
    FileLines = std::make_unique<FirmwareLines>();
    CommandQueue = std::make_unique<std::deque<std::string>>();
    Interfaces = std::make_unique<TInterfaceList>(*interfaceSource_);
    MakeDiscoverEntries();
    BindEvents();
    TimerLED->start();
}

TMainForm::~TMainForm() = default;

void TMainForm::BuildLayout() {
    setWindowTitle(u"Varnel Utility"_s);
    auto* client = new QWidget(this);
    client->setFixedSize(277, 215);
    setCentralWidget(client);

    StatusBar = new QStatusBar(client);
    StatusBar->setObjectName(u"StatusBar"_s);
    StatusBar->setGeometry(0, 196, 277, 19);
    StatusBar->setSizeGripEnabled(false);
    StatusText = new QLabel(StatusBar);
    StatusText->setObjectName(u"StatusText"_s);
    StatusText->setTextFormat(Qt::PlainText);
    StatusBar->addPermanentWidget(StatusText, 1);

    const auto makeGroup = [client](const QString& name, const QString& title, QRect geometry) {
        auto* group = new QGroupBox(title, client);
        group->setObjectName(name);
        group->setGeometry(geometry);
        return group;
    };
    const auto makeLabel = [](QWidget* parent, const QString& name, const QString& text, QRect geometry) {
        auto* label = new QLabel(text, parent);
        label->setObjectName(name);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setGeometry(geometry);
        return label;
    };

    GroupBox1 = makeGroup(u"GroupBox1"_s, u"Connection"_s, {6, 0, 267, 81});
    Label1 = makeLabel(GroupBox1, u"Label1"_s, u"IP Address:"_s, {16, 24, 55, 14});
    ProgressBar = new QProgressBar(GroupBox1);
    ProgressBar->setObjectName(u"ProgressBar"_s);
    ProgressBar->setGeometry(96, 48, 137, 16);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);
    ComboBox1 = new QComboBox(GroupBox1);
    ComboBox1->setObjectName(u"ComboBox1"_s);
    ComboBox1->setGeometry(96, 24, 153, 21);
    ComboBox1->setEditable(false);

    GroupBox2 = makeGroup(u"GroupBox2"_s, u"Unit Details"_s, {6, 80, 267, 113});
    Label2 = makeLabel(GroupBox2, u"Label2"_s, u"Product :"_s, {16, 24, 43, 14});
    Label3 = makeLabel(GroupBox2, u"Label3"_s, u"Serial No. :"_s, {16, 40, 52, 14});
    Label4 = makeLabel(GroupBox2, u"Label4"_s, u"MAC Address :"_s, {16, 72, 73, 14});
    ProductLabel = makeLabel(GroupBox2, u"ProductLabel"_s, {}, {96, 24, 137, 13});
    SerialNumLabel = makeLabel(GroupBox2, u"SerialNumLabel"_s, {}, {96, 40, 137, 13});
    MACLabel = makeLabel(GroupBox2, u"MACLabel"_s, {}, {96, 72, 137, 13});
    Label5 = makeLabel(GroupBox2, u"Label5"_s, u"Unit Name:"_s, {16, 88, 51, 14});
    NameLabel = makeLabel(GroupBox2, u"NameLabel"_s, {}, {96, 88, 137, 13});
    Label6 = makeLabel(GroupBox2, u"Label6"_s, u"Firmware :"_s, {16, 56, 52, 14});
    VerLabel = makeLabel(GroupBox2, u"VerLabel"_s, {}, {96, 56, 137, 13});

    TxPanel = new ActivityLight(QColor(255, 0, 0), client);
    TxPanel->setObjectName(u"TxPanel"_s);
    TxPanel->setGeometry(2, 199, 5, 5);
    RxPanel = new ActivityLight(QColor(0, 255, 0), client);
    RxPanel->setObjectName(u"RxPanel"_s);
    RxPanel->setGeometry(2, 207, 5, 5);
    TxPanel->raise();
    RxPanel->raise();

    const auto makeAction = [](QMenu* menu, const QString& name, const QString& text, bool enabled) {
        QAction* action = menu->addAction(text);
        action->setObjectName(name);
        action->setEnabled(enabled);
        return action;
    };
    File1 = menuBar()->addMenu(u"&File"_s);
    File1->setObjectName(u"File1"_s);
    Exit1 = makeAction(File1, u"Exit1"_s, u"E&xit"_s, true);
    Discover1 = menuBar()->addMenu(u"&Discover"_s);
    Discover1->setObjectName(u"Discover1"_s);
    Connect1 = menuBar()->addMenu(u"&Unit"_s);
    Connect1->setObjectName(u"Connect1"_s);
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
    CreateDatagramEndpoints();
    Timer = MakeTimer(this, kCommandInterval, u"Timer"_s);
    NetTimer = MakeTimer(this, kResumeInterval, u"NetTimer"_s);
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
    // `activated` is the user's choice; selections made from code do not count.
    connect(ComboBox1, &QComboBox::activated, this, [this] { Guarded([this] { ComboBox1Change(); }); });

    connect(Timer, &QTimer::timeout, this, [this] { Guarded([this] { TimerTimer(); }); });
    connect(NetTimer, &QTimer::timeout, this, [this] { Guarded([this] { NetTimerTimer(); }); });
    connect(TimerLED, &QTimer::timeout, this, [this] { Guarded([this] { TimerLEDTimer(); }); });

    ClientSocket->OnConnecting = [this] { Guarded([this] { ClientSocketConnecting(); }); };
    ClientSocket->OnConnect = [this] { Guarded([this] { ClientSocketConnect(); }); };
    ClientSocket->OnDisconnect = [this] { Guarded([this] { ClientSocketDisconnect(); }); };
    ClientSocket->OnRead = [this] { Guarded([this] { ClientSocketRead(); }); };
    ClientSocket->OnError = [this](SocketErrorStep step, int& code) {
        Guarded([&] { ClientSocketError(step, code); });
    };
    ClientSocket->OnUnhandledError = [this](const std::string& message) { ShowError(message); };
}

bool TMainForm::BootMode() const { return BootMode1->isChecked(); }

void TMainForm::ShowError(const std::string& message) noexcept {
    try {
        dialogs_->Error(this, ToText(ErrorBoxText(message)));
    } catch (...) {
        // Nothing is left to report to: the box itself failed.
    }
}

void TMainForm::closeEvent(QCloseEvent* event) {
    FormClose();
    QMainWindow::closeEvent(event);
}

void TMainForm::FormClose() {
    if (closed_) return;
    // Stop everything that could still reach the lists, then release them: no handler runs after this.
    closed_ = true;
    Timer->stop();
    NetTimer->stop();
    TimerLED->stop();
    ClientSocket->OnDisconnect = nullptr;
    ClientSocket->SetActive(false);
    FileLines.reset();
    CommandQueue.reset();
    Interfaces.reset();
}

void TMainForm::Exit1Click() { close(); }

void TMainForm::TimerLEDTimer() {
    TxPanel->SetLit(TxPanel->Tag != 0);
    RxPanel->SetLit(RxPanel->Tag != 0);
    TxPanel->Tag = 0;
    RxPanel->Tag = 0;
}
