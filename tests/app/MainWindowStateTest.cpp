// The window's picture of what can be done when: which of "&Connect", "&Disconnect" and "&Upload File"
// each event leaves enabled, the status text, and the two activity lights.

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>

#include "app/ActivityLight.h"
#include "platform/DatagramEndpoint.h"
#include "platform/PeerIntake.h"
#include "tests/support/FormFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/PopupPick.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using testsupport::FakeDialogs;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

// One usable interface on loopback, 127.99.0.1/16. Its broadcast, 127.99.255.255, never leaves the
// machine, and no simulated unit of another test program listens there for queries.
InterfaceQuery LoopbackInterface() {
    // The broadcast is the address with its host bits set: 0x7F630001 | 0x0000FFFF is 0x7F63FFFF,
    // which is 127.99.255.255.
    return {0, {{false, 0x7F630001u, 0xFFFF0000u}}};
}

// A unit's answer to discovery, sent from the unit's own loopback address to the window's answer port.
void SendAnswer(const TMainForm& form, const QHostAddress& from, const QByteArray& payload) {
    if (!testsupport::LoopbackSendersKept())
        GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    QUdpSocket socket;
    ASSERT_TRUE(socket.bind(from, 0));
    ASSERT_EQ(socket.writeDatagram(payload, QHostAddress::LocalHost, form.UDPRx->BoundPort()), payload.size());
}

const QString kSuccess = QStringLiteral("Update sucessful! Please disconnect and restart the unit.");
const QString kError = QStringLiteral("Update error! Please restart the unit and try again.");

// A firmware file of `count` lines of `width` bytes each.
std::string FirmwareText(int count, int width) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(static_cast<std::size_t>(width), char('A' + i % 26)) + "\r\n";
    return text;
}

const char* const kValueLabels[] = {"ProductLabel", "SerialNumLabel", "VerLabel", "MACLabel", "NameLabel"};

// Declared ahead because the two types need each other: StateCase points to functions that take a
// WindowStates&, and WindowStates takes StateCase as its test parameter.
class WindowStates;

// The three menu entries that change, as on (true) or off.
struct Menus {
    bool connect;
    bool disconnect;
    bool upload;
    bool operator==(const Menus&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Menus& m) {
    return out << "Connect " << (m.connect ? "on" : "off") << ", Disconnect " << (m.disconnect ? "on" : "off")
               << ", Upload File " << (m.upload ? "on" : "off");
}

enum class Details { Empty, Shown };

// One row of the table: arrange brings the window into a state, act delivers the event, and the
// remaining fields tell what must hold afterwards. The functions are static members of
// WindowStates, so a row can name them before a fixture object exists; the running test passes
// itself in.
struct StateCase {
    // Also the source of the test's name, which keeps just the letters and digits, so two events
    // must differ in those.
    const char* event;
    void (*arrange)(WindowStates&);  // the state the event meets
    void (*act)(WindowStates&);      // the event, as the user or the unit brings it
    Menus menus;                     // afterwards
    std::string status;
    Details details;
    void (*also)(WindowStates&) = nullptr;  // what else the event must have done
};

void PrintTo(const StateCase& c, std::ostream* out) {
    *out << c.event;
}

class WindowStates : public testsupport::FormFixture, public ::testing::WithParamInterface<StateCase> {
public:
    void SetUp() override {
        // Set ahead of the base SetUp so that the window is built with this interface list.
        interfaces = std::make_shared<testsupport::StaticInterfaces>(LoopbackInterface());
        FormFixture::SetUp();
        // Runs beside the fixture's own unit and stays unconnected until a case makes the window
        // turn to it. Its name is what the NameLabel checks look for.
        second = StartUnit({.name = "Second unit"});
    }

    Menus MenuStates() const {
        return {form->Connect2->isEnabled(), form->Disconnect1->isEnabled(), form->UploadFile1->isEnabled()};
    }

    // ---- Starting points ----
    static void Fresh(WindowStates&) {}
    static void Listed(WindowStates& t) { t.ListUnit(*t.unit); }
    // An attempt under way: on loopback it completes at the next turn of the event loop.
    static void Connecting(WindowStates& t) {
        t.ListUnit(*t.unit);
        t.form->Connect2->trigger();
        // Read without a turn of the event loop since the trigger, so the attempt is still pending
        // when the event under test arrives.
        ASSERT_EQ(t.Status(), "Connecting...");
    }
    static void Connected(WindowStates& t) {
        t.ConnectTo(*t.unit);
        // Waiting for the opening queries gives later counts a fixed start: four command lines
        // have reached the unit and the value labels are filled.
        ASSERT_TRUE(t.WaitForQueries());
    }
    // A unit that is listed but does not listen.
    static void ListedUnreachable(WindowStates& t) {
        // From here on t.unit is null, so an event or a check paired with this start must not
        // touch it.
        t.unit.reset();
        t.form->ComboBox1->addItem(testsupport::FreshLoopbackAddress().toString() +
                                   QStringLiteral(" - gone"));
        t.form->ComboBox1->setCurrentIndex(0);
        // The list entry was added by hand and not by a unit's answer, so the menu entry is
        // enabled by hand as well: QAction ignores trigger() while it is disabled.
        t.form->Connect2->setEnabled(true);
    }

    // ---- Events ----
    static void Nothing(WindowStates&) {}
    static void ChooseConnect(WindowStates& t) { t.form->Connect2->trigger(); }
    static void ConnectionMade(WindowStates& t) {
        t.form->Connect2->trigger();
        ASSERT_TRUE(WaitUntil([&] { return t.form->ClientSocket->Active(); }));
    }
    static void ConnectAgain(WindowStates& t) {
        // A further unit answer enables "&Connect" while connected; choosing it then does nothing.
        FurtherAnswer(t);
        ASSERT_FALSE(t.HasFatalFailure());
        if (::testing::Test::IsSkipped()) return;
        ASSERT_TRUE(t.form->Connect2->isEnabled());
        t.form->Connect2->trigger();
        RunFor(150ms);
    }
    static void ChooseDisconnect(WindowStates& t) { t.form->Disconnect1->trigger(); }
    static void DisconnectWhileNotConnected(WindowStates& t) {
        t.form->Guarded([&] { t.form->Disconnect1Click(); });
    }
    static void UnitCloses(WindowStates& t) {
        t.unit->CloseConnections();
        ASSERT_TRUE(WaitUntil([&] { return t.Status() == "Disconnected"; }));
    }
    static void AttemptFails(WindowStates& t) {
        t.form->Connect2->trigger();
        ASSERT_TRUE(WaitUntil([&] { return t.Status() == "Disconnected"; }));
    }
    static void ChooseDiscover(WindowStates& t) { t.form->Discover1->actions().at(0)->trigger(); }
    static void FirstAnswer(WindowStates& t) {
        SendAnswer(*t.form, t.unit->Address(), "UID:VX-200,Bench unit\r\n");
        if (::testing::Test::IsSkipped()) return;
        ASSERT_TRUE(WaitUntil([&] { return t.Status() == "Connected"; }));
        ASSERT_TRUE(t.WaitForQueries());
    }
    static void FurtherAnswer(WindowStates& t) {
        SendAnswer(*t.form, t.second->Address(), "UID:VX-200,Second unit\r\n");
        if (::testing::Test::IsSkipped()) return;
        ASSERT_TRUE(WaitUntil([&] { return t.form->ComboBox1->count() == 2; }));
    }
    static void ChooseOtherEntry(WindowStates& t) {
        t.form->show();  // the popup is the user's way to the entry
        t.form->ComboBox1->addItem(t.second->Address().toString() + QStringLiteral(" - Second unit"));
        ASSERT_NO_FATAL_FAILURE(testsupport::PickInPopup(t.form->ComboBox1, 1, testsupport::Pick::Click));
        ASSERT_TRUE(WaitUntil([&] { return t.second->Connections() == 1 && t.Status() == "Connected"; }));
        ASSERT_TRUE(t.WaitForQueries());
    }
    static void ToggleBootMode(WindowStates& t) { t.form->BootMode1->trigger(); }
    // The file is chosen in the dialog, then "&Upload File".
    void Upload(const std::string& text) {
        const QString path = folder.filePath(QStringLiteral("firmware.hex"));
        std::ofstream(path.toStdString(), std::ios::binary) << text;
        dialogs->files.push_back(path);
        form->UploadFile1->trigger();
    }
    static void StreamStarts(WindowStates& t) {
        t.unit->upload.readRate = 0;  // the unit stops reading: the stream waits for room, under way
        t.Upload(FirmwareText(16000, 1000));
        ASSERT_TRUE(WaitUntil([&] { return t.form->NetTimer->isActive(); }, 20s))
            << "the stream never paused";
    }
    static void UploadFinishes(WindowStates& t) {
        t.unit->upload.lines = 2;
        t.Upload(FirmwareText(2, 10));
        ASSERT_TRUE(WaitUntil([&] { return !t.dialogs->Texts(FakeDialogs::Kind::Message).empty(); }));
    }
    static void RequestRefused(WindowStates& t) {
        t.unit->faults.replies["DWN:"] = "ERR:\r\n";
        t.Upload(FirmwareText(2, 10));
        ASSERT_TRUE(WaitUntil([&] { return !t.dialogs->Texts(FakeDialogs::Kind::Message).empty(); }));
    }

    // ---- What else ----
    static void ListEmptiedAndQuerySent(WindowStates& t) {
        EXPECT_EQ(t.form->ComboBox1->count(), 0);
        EXPECT_EQ(t.form->TxPanel->Tag, 1);
        EXPECT_TRUE(WaitUntil([&] { return t.unit->OpenConnections() == 0; }));
    }
    // The given-up attempt never turns into a connection; a unit that answers the new query is the one
    // connected to.
    static void AttemptGivenUpOnlyTheListedUnitConnected(WindowStates& t) {
        ListEmptiedAndQuerySent(t);
        RunFor(300ms);
        EXPECT_EQ(t.Status(), "Disconnected");
        EXPECT_FALSE(t.form->UploadFile1->isEnabled());
        SendAnswer(*t.form, t.second->Address(), "UID:VX-200,Second unit\r\n");
        if (::testing::Test::IsSkipped()) return;
        ASSERT_TRUE(WaitUntil([&] { return t.Status() == "Connected"; }));
        ASSERT_TRUE(t.WaitForQueries());
        EXPECT_EQ(t.Label("NameLabel"), "Second unit\r\n");
        EXPECT_EQ(t.unit->OpenConnections(), 0);
        EXPECT_TRUE(t.unit->CommandLines().empty());
    }
    static void FirstEntrySelectedAndConnected(WindowStates& t) {
        EXPECT_EQ(t.form->ComboBox1->count(), 1);
        EXPECT_EQ(t.form->ComboBox1->currentIndex(), 0);
        EXPECT_EQ(t.unit->Connections(), 1);
    }
    static void SelectionStays(WindowStates& t) {
        EXPECT_EQ(t.form->ComboBox1->currentIndex(), 0);
        EXPECT_EQ(t.second->Connections(), 0);
    }
    static void StillTheOneConnection(WindowStates& t) {
        SelectionStays(t);
        EXPECT_EQ(t.unit->Connections(), 1);
        EXPECT_EQ(t.unit->OpenConnections(), 1);
        EXPECT_EQ(t.unit->CommandLines().size(), 4u) << "no second round of queries";
    }
    static void DetailsOfTheNewUnit(WindowStates& t) {
        EXPECT_EQ(t.Label("NameLabel"), "Second unit\r\n");
        EXPECT_TRUE(WaitUntil([&] { return t.unit->OpenConnections() == 0; }));
    }
    static void BootModeOn(WindowStates& t) { EXPECT_TRUE(t.form->BootMode1->isChecked()); }
    static void ProgressCountsTheFile(WindowStates& t) {
        EXPECT_EQ(t.form->ProgressBar->maximum(), 16000);
        // Where nothing bounds what the unit took before its answer, the bar waits for that answer.
        if (!PeerIntake::KeepsUnsentBytes()) {
            EXPECT_GT(t.form->ProgressBar->value(), 0);
        }
    }
    static void SuccessShownProgressBack(WindowStates& t) {
        EXPECT_EQ(t.dialogs->Texts(FakeDialogs::Kind::Message), std::vector<QString>{kSuccess});
        EXPECT_EQ(t.form->ProgressBar->value(), 0);
    }
    static void ErrorShown(WindowStates& t) {
        EXPECT_EQ(t.dialogs->Texts(FakeDialogs::Kind::Message), std::vector<QString>{kError});
    }

    QTemporaryDir folder;

    std::unique_ptr<sim::SimUnit> second;
};

TEST_P(WindowStates, EventLeavesTheMenusAndStatusAsTheWindowPromises) {
    const StateCase& c = GetParam();
    c.arrange(*this);
    ASSERT_FALSE(HasFatalFailure());
    if (IsSkipped()) return;
    c.act(*this);
    ASSERT_FALSE(HasFatalFailure());
    if (IsSkipped()) return;

    EXPECT_EQ(MenuStates(), c.menus);
    EXPECT_EQ(Status(), c.status);
    for (const char* label : kValueLabels)
        EXPECT_EQ(Label(label).empty(), c.details == Details::Empty) << label;
    EXPECT_TRUE(dialogs->Texts(FakeDialogs::Kind::Error).empty()) << "no event here is an error";
    if (c.also) c.also(*this);
    if (IsSkipped()) return;
    // These never change.
    for (QAction* action : {form->Exit1, form->BootMode1, form->File1->menuAction(),
                            form->Discover1->menuAction(), form->Connect1->menuAction()})
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
}

using T = WindowStates;
constexpr Menus kOff{false, false, false};
// clang-format off
const StateCase kStateCases[] = {
    // event                                  state met             event                 Connect, Disconnect, Upload  status           details
    {"window built",                          T::Fresh,             T::Nothing,           kOff,                  "",              Details::Empty},
    {"Connect chosen",                        T::Listed,            T::ChooseConnect,     {false, false, true},  "Connecting...", Details::Empty},
    {"connection made",                       T::Listed,            T::ConnectionMade,    {false, true, true},   "Connected",     Details::Empty},
    {"Connect while connected",               T::Connected,         T::ConnectAgain,      {true, true, true},    "Connected",     Details::Shown,
     T::StillTheOneConnection},
    {"Disconnect chosen",                     T::Connected,         T::ChooseDisconnect,  {true, false, false},  "Disconnected",  Details::Empty},
    {"Disconnect while not connected",        T::Listed,            T::DisconnectWhileNotConnected,
                                                                                          {true, false, false},  "",              Details::Empty},
    // With neither a connection nor an attempt, a file chosen would have no unit to go to.
    {"unit closes the connection",            T::Connected,         T::UnitCloses,        {true, false, false},  "Disconnected",  Details::Shown},
    {"connection attempt fails",              T::ListedUnreachable, T::AttemptFails,      {true, false, false},  "Disconnected",  Details::Empty},
    {"Discover entry chosen while connected", T::Connected,         T::ChooseDiscover,    kOff,                  "Disconnected",  Details::Empty,
     T::ListEmptiedAndQuerySent},
    // Discover gives up an attempt under way as it ends an open connection.
    {"Discover entry chosen while connecting", T::Connecting,        T::ChooseDiscover,    kOff,                  "Disconnected",  Details::Empty,
     T::AttemptGivenUpOnlyTheListedUnitConnected},
    {"first unit answer",                     T::Fresh,             T::FirstAnswer,       {false, true, true},   "Connected",     Details::Shown,
     T::FirstEntrySelectedAndConnected},
    {"further unit answer while connected",   T::Connected,         T::FurtherAnswer,     {true, true, true},    "Connected",     Details::Shown,
     T::SelectionStays},
    {"other unit list entry chosen",          T::Connected,         T::ChooseOtherEntry,  {false, true, true},   "Connected",     Details::Shown,
     T::DetailsOfTheNewUnit},
    {"Boot Mode",                             T::Connected,         T::ToggleBootMode,    {false, true, true},   "Connected",     Details::Shown,
     T::BootModeOn},
    {"line stream starts",                    T::Connected,         T::StreamStarts,      {false, true, false},  "Connected",     Details::Shown,
     T::ProgressCountsTheFile},
    {"upload finishes",                       T::Connected,         T::UploadFinishes,    {false, true, false},  "Connected",     Details::Shown,
     T::SuccessShownProgressBack},
    {"ERR to the download request",           T::Connected,         T::RequestRefused,    {false, true, true},   "Connected",     Details::Shown,
     T::ErrorShown},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Events, WindowStates, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase>& tested) {
                             // GoogleTest accepts letters, digits and underscores in a parameter
                             // name, so "Boot Mode" becomes BootMode. The cast below matters for a
                             // char with a negative value, which isalnum must not be given.
                             std::string name;
                             for (const char* c = tested.param.event; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// One notch of the mouse wheel over the closed unit list, as a mouse gives it.
void WheelNotchDown(QComboBox* list) {
    const QPointF at = QRectF(list->rect()).center();
    // A notch is 120 eighths of a degree, given as the angle delta; the negative sign turns the
    // wheel towards the user, which moves a combo box to its next entry. The pixel delta is left
    // empty, as with a plain mouse.
    QWheelEvent notch(at, list->mapToGlobal(at), QPoint(), QPoint(0, -QWheelEvent::DefaultDeltasPerStep),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list, &notch);
}

enum class Choice { Wheel, Keyboard, Popup };

// One way of choosing the second entry, whether a stream is under way at that moment, and whether
// the window must follow. A row with switches false needs midUpload true, because Check then
// expects a running NetTimer and "&Upload File" off.
struct ChoiceCase {
    Choice choice;
    bool midUpload;
    bool switches;  // to the second unit
};

// Derives from WindowStates for its second unit and its steps. These are TEST_F tests without a
// parameter, so GetParam() must not be called in them.
class UnitListChoice : public WindowStates {
public:
    void Choose(Choice choice) {
        if (choice == Choice::Wheel) {
            WheelNotchDown(form->ComboBox1);
        } else if (choice == Choice::Keyboard) {
            QTest::keyClick(form->ComboBox1, Qt::Key_Down);
        } else {
            ASSERT_NO_FATAL_FAILURE(testsupport::PickInPopup(form->ComboBox1, 1, testsupport::Pick::Click));
        }
    }
    void Check(const ChoiceCase& c);
};

// Changing the selection ends the connection, and an upload with it. A wheel notch over the closed list
// is the accidental way to change it: while an upload is under way it does nothing.
void UnitListChoice::Check(const ChoiceCase& c) {
    form->show();
    const auto drawnBar = [&] { return form->ProgressBar->grab().toImage(); };
    const QImage barAtStart = drawnBar();
    ASSERT_NO_FATAL_FAILURE(Connected(*this));
    ASSERT_NO_FATAL_FAILURE(FurtherAnswer(*this));
    if (IsSkipped()) return;
    if (c.midUpload) {
        ASSERT_NO_FATAL_FAILURE(StreamStarts(*this));
    }
    ASSERT_NO_FATAL_FAILURE(Choose(c.choice));
    if (!c.switches) {
        RunFor(300ms);
        EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
        EXPECT_EQ(second->Connections(), 0);
        EXPECT_EQ(unit->OpenConnections(), 1);
        EXPECT_TRUE(form->NetTimer->isActive()) << "the upload was ended";
        EXPECT_EQ(MenuStates(), (Menus{true, true, false}));
        return;
    }
    ASSERT_TRUE(WaitUntil([&] { return second->Connections() == 1 && Status() == "Connected"; }));
    ASSERT_TRUE(WaitForQueries());
    EXPECT_EQ(form->ComboBox1->currentIndex(), 1);
    EXPECT_EQ(Label("NameLabel"), "Second unit\r\n");
    EXPECT_EQ(MenuStates(), (Menus{false, true, true}));
    // "Connected" beside a part-filled bar would read as the new unit's upload under way.
    EXPECT_EQ(drawnBar(), barAtStart);
}

// clang-format off
TEST_F(UnitListChoice, WheelWhileIdleSwitches)      { Check({Choice::Wheel,    false, true}); }
TEST_F(UnitListChoice, WheelMidUploadDoesNothing)   { Check({Choice::Wheel,    true,  false}); }
TEST_F(UnitListChoice, KeyboardMidUploadSwitches)   { Check({Choice::Keyboard, true,  true}); }
TEST_F(UnitListChoice, PopupMidUploadSwitches)      { Check({Choice::Popup,    true,  true}); }
// clang-format on

class MainWindowState : public testsupport::FormFixture {};

TEST_F(MainWindowState, StatusTextIsEmptyUntilAConnectionHasEnded) {
    EXPECT_EQ(Status(), "");
    ListUnit(*unit);
    form->Guarded([&] { form->Disconnect1Click(); });
    EXPECT_EQ(Status(), "") << "nothing was connected, so nothing ended";
    form->Connect2->trigger();
    EXPECT_EQ(Status(), "Connecting...");
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Connected"; }));
    form->Disconnect1->trigger();
    EXPECT_EQ(Status(), "Disconnected");
}

// The light tick is run by hand here, so that "the next tick" is exact.
class ActivityLights : public testsupport::FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        // The timer would tick at moments the test does not choose and use up the marks before
        // Tick() is called.
        form->TimerLED->stop();
    }
    void Tick() {
        form->Guarded([&] { form->TimerLEDTimer(); });
    }
    bool TxLit() const { return form->TxPanel->Colour() == QColor(255, 0, 0); }
    bool RxLit() const { return form->RxPanel->Colour() == QColor(0, 255, 0); }
    bool TxDark() const { return form->TxPanel->Colour() == QColor(255, 255, 255); }
    bool RxDark() const { return form->RxPanel->Colour() == QColor(255, 255, 255); }
};

TEST_F(ActivityLights, OneCommandLightsTransmitForOneTickAndItsReplyLightsReceive) {
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    // The queries have left both marks set. The first tick turns the lights on and clears the
    // marks, and the second finds nothing new and darkens them.
    Tick();
    Tick();
    ASSERT_TRUE(TxDark() && RxDark());

    form->QueueCommand("SER:");
    ASSERT_TRUE(WaitUntil([&] { return unit->Commands().size() == 5; }));
    Tick();
    EXPECT_TRUE(TxLit()) << "the command lights transmit at the next tick";
    Tick();
    EXPECT_TRUE(TxDark()) << "and the tick after finds nothing sent";

    // A command leaves the queue when its reply has been accepted, so an empty queue means that
    // the reply has arrived and set the receive mark.
    ASSERT_TRUE(WaitUntil([&] { return form->CommandQueue->empty(); }));
    Tick();
    EXPECT_TRUE(RxLit());
    EXPECT_TRUE(TxDark()) << "the lights are independent";
    Tick();
    EXPECT_TRUE(RxDark());
}

TEST_F(ActivityLights, ASendAndAReplyInOnePeriodLightBothAtTheNextTick) {
    form->TxPanel->Tag = 1;
    form->RxPanel->Tag = 1;
    Tick();
    EXPECT_TRUE(TxLit());
    EXPECT_TRUE(RxLit());
    EXPECT_EQ(form->TxPanel->Tag, 0);
    EXPECT_EQ(form->RxPanel->Tag, 0);
}

// An arriving datagram that must light the receive light without adding an entry to the list. The
// text in what becomes the test's name unchanged, so it has to consist of letters, digits or
// underscores.
struct ArrivalCase {
    const char* what;
    std::string payload;
};

void PrintTo(const ArrivalCase& c, std::ostream* out) {
    *out << c.what;
}

class DatagramLight : public ActivityLights, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(DatagramLight, EveryArrivalLightsReceiveAlsoOneThatMakesNoEntry) {
    const QHostAddress sender = testsupport::FreshLoopbackAddress();
    SendAnswer(*form, sender, QByteArray::fromStdString(GetParam().payload));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_TRUE(WaitUntil([&] { return form->RxPanel->Tag == 1; })) << "the arrival went unseen";
    Tick();
    EXPECT_TRUE(RxLit());
    EXPECT_TRUE(TxDark());
    EXPECT_EQ(form->ComboBox1->count(), 0) << "the datagram was no answer";
    Tick();
    EXPECT_TRUE(RxDark());
}

// "UID:A," is 6 bytes, so the second payload is 6 + 2043 = 2049 bytes, one more than 2048, and the
// third is 65006 bytes, still below the 65507 that a UDP datagram over IPv4 can carry. Both start
// like a proper answer, so it is their length that keeps them out of the list.
INSTANTIATE_TEST_SUITE_P(Datagrams, DatagramLight,
                         ::testing::Values(ArrivalCase{"OtherKeyword", "VER:1"},
                                           // Too long for the receive buffer: dropped, but it did arrive.
                                           ArrivalCase{"OneByteTooLong", "UID:A," + std::string(2043, 'n')},
                                           ArrivalCase{"Largest", "UID:A," + std::string(65000, 'n')}),
                         [](const ::testing::TestParamInfo<ArrivalCase>& param) {
                             return std::string(param.param.what);
                         });

TEST_F(ActivityLights, TheLightTimerFollowsTheTrafficByItself) {
    form->TimerLED->start();
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    ASSERT_TRUE(WaitUntil([&] { return TxDark() && RxDark(); }, 1s));
    form->QueueCommand("VER:");
    EXPECT_TRUE(WaitUntil([&] { return TxLit(); }, 1s));
    // If command and reply fall into the same period, both lights come on together and this wait
    // ends at once.
    EXPECT_TRUE(WaitUntil([&] { return RxLit(); }, 1s));
    EXPECT_TRUE(WaitUntil([&] { return TxDark() && RxDark(); }, 1s));
}

}  // namespace
