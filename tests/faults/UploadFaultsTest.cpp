// Uploads against awkward units: the unit, or the user, ending things while the upload's success box is
// open (the box runs a nested loop, so the connection's end or the window's close runs inside the download
// reply's handler), and embedded units with a receive buffer of a few KiB that read slowly, stopped
// mid-upload by the user or by the window's own death.

#include <QAction>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "platform/SocketControl.h"
#include "tests/support/FormFixture.h"
#include "tests/support/PopupPick.h"
#include "tests/support/SystemFiles.h"
#include "tests/support/Wait.h"
#include "platform/PeerIntake.h"

using namespace std::chrono_literals;
using testsupport::FakeDialogs;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

enum class During { UnitCloses, WindowCloses };

struct BoxCase {
    const char* what;
    During during;
};

void PrintTo(const BoxCase& c, std::ostream* out) {
    *out << c.what;
}

class WhileTheSuccessBoxIsOpen : public testsupport::FormFixture,
                                 public ::testing::WithParamInterface<BoxCase> {
protected:
    // Uploads two lines to a unit that confirms them.
    void Upload() {
        const QString path = folder.filePath(QStringLiteral("firmware.hex"));
        std::ofstream(path.toStdString(), std::ios::binary) << "S0030000FC\r\nS9030000FC\r\n";
        unit->upload.lines = 2;
        ConnectTo(*unit);
        ASSERT_TRUE(WaitForQueries());
        dialogs->files.push_back(path);
        form->UploadFile1->trigger();
    }

    QTemporaryDir folder;
};

TEST_P(WhileTheSuccessBoxIsOpen, NothingBreaksAndNothingOfTheUploadOutlivesIt) {
    bool inside = false;
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        if (GetParam().during == During::UnitCloses) {
            unit->CloseConnections();
            inside = WaitUntil([&] { return Status() == "Disconnected"; });
        } else {
            form->close();
            inside = true;
        }
    };
    Upload();
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }));
    ASSERT_TRUE(inside);
    testsupport::RunFor(std::chrono::milliseconds(150));
    EXPECT_EQ(
        dialogs->Texts(FakeDialogs::Kind::Message),
        std::vector<QString>{QStringLiteral("Update sucessful! Please disconnect and restart the unit.")});
    EXPECT_TRUE(dialogs->Texts(FakeDialogs::Kind::Error).empty());
    EXPECT_EQ(form->ProgressBar->value(), 0);
    EXPECT_FALSE(form->Timer->isActive());
    if (GetParam().during == During::WindowCloses) return;  // the lists are released: nothing more to ask

    EXPECT_EQ(std::count(form->CommandQueue->begin(), form->CommandQueue->end(), "DWN:"), 0);
    const std::size_t linesBefore = unit->UploadedLines().size();
    form->Connect2->trigger();
    ASSERT_TRUE(WaitForQueries()) << "the next connection works as usual";
    EXPECT_EQ(unit->UploadedLines().size(), linesBefore)
        << "no line of the old upload reaches the unit again";
    for (const auto& command : unit->Commands()) {
        if (command.connection == 2) {
            EXPECT_NE(command.line, "DWN:");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, WhileTheSuccessBoxIsOpen,
                         ::testing::Values(BoxCase{"UnitCloses", During::UnitCloses},
                                           BoxCase{"WindowCloses", During::WindowCloses}),
                         [](const ::testing::TestParamInfo<BoxCase>& param) {
                             return std::string(param.param.what);
                         });

// ---- Embedded units: a few KiB of receive buffer, read slowly ----

const QString kSuccess = QStringLiteral("Update sucessful! Please disconnect and restart the unit.");

// The unit's end of its open connection as the kernel sees it. A second handle of the unit's socket
// keeps the connection's state readable after the unit has let its own go.
class UnitEnd {
public:
    explicit UnitEnd(const sim::SimUnit& unit) {
        std::string problem;
        for (QTcpSocket* socket : unit.findChildren<QTcpSocket*>())
            if (socket->state() == QAbstractSocket::ConnectedState)
                copy_ = CopySocket(socket->socketDescriptor(), problem);
    }
    ~UnitEnd() { CloseSocket(copy_); }
    UnitEnd(const UnitEnd&) = delete;
    UnitEnd& operator=(const UnitEnd&) = delete;

    bool Watching() const { return copy_ != kNoSocket; }
    // Closed by a reset; a clean end from our side would leave it waiting for its own close.
    bool WasReset() const { return StateOf(copy_) == ConnectionState::Closed; }

private:
    SocketHandle copy_ = kNoSocket;
};

// One usable interface on loopback: its broadcast, 127.255.255.255, never leaves the machine.
InterfaceQuery LoopbackInterface() {
    return {0, {{false, 0x7F000001u, 0xFF000000u}}};
}

std::vector<std::string> NumberedLines(int count, std::size_t width) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(width, char('a' + i % 26));
        lines.push_back(line);
    }
    return lines;
}

class EmbeddedUnit : public testsupport::FormFixture {
protected:
    static constexpr int kReceiveBuffer = 4096;

    void SetUp() override {
        interfaces = std::make_shared<testsupport::StaticInterfaces>(LoopbackInterface());
        FormFixture::SetUp();
        unit = StartUnit({}, kReceiveBuffer);
        ASSERT_NE(unit, nullptr);
    }

    void Upload(const std::vector<std::string>& lines) {
        const QString path = folder.filePath(QStringLiteral("firmware.hex"));
        std::ofstream file(path.toStdString(), std::ios::binary);
        for (const std::string& line : lines) file << line << "\r\n";
        file.close();
        dialogs->files.push_back(path);
        form->UploadFile1->trigger();
    }

    std::vector<QString> Messages() const { return dialogs->Texts(FakeDialogs::Kind::Message); }

    QTemporaryDir folder;
};

enum class Stop { Disconnect, Discover, OtherUnitChosen, WindowCloses };

struct StopCase {
    const char* what;
    Stop stop;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.what;
}

class EmbeddedUnitStopped : public EmbeddedUnit, public ::testing::WithParamInterface<StopCase> {};

// Our buffers and the kernel's hold far more than such a unit: an orderly close would let it go on
// receiving them for many seconds, and then see the clean end of a short file.
TEST_P(EmbeddedUnitStopped, MidUploadGetsNothingMoreAndSeesAReset) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    const Stop stop = GetParam().stop;
    form->show();
    auto other = StartUnit({.name = "Other unit"});
    ASSERT_NE(other, nullptr);
    unit->upload.readRate = 40000;
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    const UnitEnd end(*unit);
    ASSERT_TRUE(end.Watching());
    const auto lines = NumberedLines(4000, 100);
    Upload(lines);
    ASSERT_TRUE(WaitUntil([&] { return unit->UploadedLines().size() >= 50; }));

    switch (stop) {
        case Stop::Disconnect:
            form->Disconnect1->trigger();
            break;
        case Stop::Discover:
            form->Discover1->actions().at(0)->trigger();
            break;
        case Stop::OtherUnitChosen:
            ListUnit(*other);
            form->ComboBox1->setCurrentIndex(0);
            ASSERT_NO_FATAL_FAILURE(testsupport::PickInPopup(form->ComboBox1, 1, testsupport::Pick::Click));
            break;
        case Stop::WindowCloses:
            form->close();
            break;
    }
    // What the unit's own buffer held when the stop came may still reach it; nothing after that.
    RunFor(500ms);
    const std::size_t stored = unit->UploadedLines().size();
    RunFor(1s);
    EXPECT_EQ(unit->UploadedLines().size(), stored) << "the unit went on receiving after the stop";
    EXPECT_LT(stored, lines.size() / 2);
    EXPECT_TRUE(end.WasReset()) << "the unit saw a clean end, as of a short file";
    EXPECT_EQ(unit->OpenConnections(), 0);
    EXPECT_TRUE(Messages().empty());
    if (stop == Stop::WindowCloses) return;

    if (stop == Stop::OtherUnitChosen) {
        EXPECT_TRUE(WaitUntil([&] { return other->OpenConnections() == 1 && Status() == "Connected"; }));
        return;
    }
    // Connected to again: one connection, the new one.
    form->Connect2->setEnabled(true);
    if (stop == Stop::Discover) ListUnit(*unit);
    form->Connect2->trigger();
    ASSERT_TRUE(WaitForQueries());
    EXPECT_EQ(unit->OpenConnections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stops, EmbeddedUnitStopped,
                         ::testing::Values(StopCase{"Disconnect", Stop::Disconnect},
                                           StopCase{"Discover", Stop::Discover},
                                           StopCase{"OtherUnitChosen", Stop::OtherUnitChosen},
                                           StopCase{"WindowCloses", Stop::WindowCloses}),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                             return std::string(param.param.what);
                         });

// A window that dies mid-upload cannot abort the connection itself; the kernel closes it, and must not
// deliver what it had queued first and then end in order, as if the file were that short.
struct DeathCase {
    const char* what;
    int signal;  // 0: killed outright
};

void PrintTo(const DeathCase& c, std::ostream* out) {
    *out << c.what;
}

class EmbeddedUnitWindowDies : public EmbeddedUnit, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(EmbeddedUnitWindowDies, MidUploadTheUnitGetsNothingMoreAndSeesAReset) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    unit->upload.readRate = 40000;
    const auto lines = NumberedLines(4000, 100);
    const QString path = folder.filePath(QStringLiteral("firmware.hex"));
    std::ofstream file(path.toStdString(), std::ios::binary);
    for (const std::string& line : lines) file << line << "\r\n";
    file.close();
    QProcess window;
    window.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString recordings = folder.filePath(QStringLiteral("recordings"));
    environment.insert(QStringLiteral("VARNEL_RECORD"), recordings);
    window.setProcessEnvironment(environment);
    window.start(QString::fromUtf8(WINDOW_UPLOAD_CHILD), {unit->Address().toString(), path});
    ASSERT_TRUE(window.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return unit->UploadedLines().size() >= 50; }, 10s));
    const UnitEnd end(*unit);
    ASSERT_TRUE(end.Watching());

    if (GetParam().signal == 0)
        window.kill();
    else
        ASSERT_TRUE(testsupport::SendSignal(window, GetParam().signal));
    ASSERT_TRUE(window.waitForFinished(5000));
    RunFor(500ms);
    const std::size_t stored = unit->UploadedLines().size();
    RunFor(1s);
    EXPECT_EQ(unit->UploadedLines().size(), stored) << "the unit went on receiving after the window died";
    EXPECT_LT(stored, lines.size() / 2);
    EXPECT_TRUE(end.WasReset()) << "the unit saw a clean end, as of a short file";
    // Asked to end, the window's recording says how the connection ended; killed, it cannot.
    if (GetParam().signal != SIGTERM) return;
    QFile recording(recordings + QStringLiteral("/") + unit->Address().toString() + QStringLiteral(".jsonl"));
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
    const QList<QByteArray> events = recording.readAll().trimmed().split('\n');
    const QJsonObject last = QJsonDocument::fromJson(events.constLast()).object();
    EXPECT_EQ(last.value(QStringLiteral("event")).toString(), QStringLiteral("end"));
    EXPECT_EQ(last.value(QStringLiteral("by")).toString(), QStringLiteral("host"));
    EXPECT_TRUE(last.value(QStringLiteral("reset")).toBool());
}

INSTANTIATE_TEST_SUITE_P(Signals, EmbeddedUnitWindowDies, ::testing::Values(DeathCase{"Killed", 0}),
                         [](const ::testing::TestParamInfo<DeathCase>& param) {
                             return std::string(param.param.what);
                         });
// Windows has no SIGTERM to send.
INSTANTIATE_TEST_SUITE_P(LinuxSignals, EmbeddedUnitWindowDies,
                         ::testing::Values(DeathCase{"Terminated", SIGTERM}),
                         [](const ::testing::TestParamInfo<DeathCase>& param) {
                             return std::string(param.param.what);
                         });

TEST_F(EmbeddedUnit, TheBarShowsTheLinesTheUnitTookNotTheLinesHandedOn) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    unit->upload.readRate = 100000;
    const auto lines = NumberedLines(3000, 100);  // all of it fits in what we and the kernel hold
    unit->upload.lines = lines.size();
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    // The unit's kernel buffer (which Linux doubles) and what Qt has read ahead for it, in lines, with room
    // to spare: every line handed on would be thousands.
    const int beyondWhatItStored = 5 * kReceiveBuffer / 100;
    int highest = 0;
    int samples = 0;
    QObject::connect(form->ProgressBar, &QProgressBar::valueChanged, form.get(), [&](int value) {
        if (!Messages().empty()) return;
        ++samples;
        highest = std::max(highest, value - static_cast<int>(unit->UploadedLines().size()));
    });
    Upload(lines);
    ASSERT_TRUE(WaitUntil([&] { return form->AllLinesSent; }));
    EXPECT_LT(form->ProgressBar->value(), static_cast<int>(lines.size()) / 2)
        << "every line was handed on; the unit has not taken half of them";
    ASSERT_TRUE(WaitUntil([&] { return !Messages().empty(); }, 20s));
    EXPECT_GT(samples, 10) << "the bar stood still while the unit read";
    EXPECT_LE(highest, beyondWhatItStored) << "the bar ran ahead of the unit";
    EXPECT_TRUE(unit->UploadedLines() == lines);
}

// A unit that breaks the connection off in mid-upload has not stored the file: beside "Disconnected" the
// technician is told, once, that the update failed, and the unit's details stay for the record.
enum class CutOff { Closes, Resets };

struct CutOffCase {
    const char* what;
    CutOff how;
};

void PrintTo(const CutOffCase& c, std::ostream* out) {
    *out << c.what;
}

class EmbeddedUnitCutsOff : public EmbeddedUnit, public ::testing::WithParamInterface<CutOffCase> {};

TEST_P(EmbeddedUnitCutsOff, MidUploadShowsTheUpdateErrorOnceAndTheWindowIsDisconnected) {
    unit->upload.readRate = 20000;
    if (GetParam().how == CutOff::Closes)
        unit->upload.closeAfter = 1000;
    else
        unit->upload.resetAfter = 1000;
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    const std::string product = Label("ProductLabel");
    Upload(NumberedLines(4000, 20));
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }, 10s)) << "the cut-off went unsaid";
    RunFor(300ms);
    EXPECT_EQ(Messages(),
              std::vector<QString>{QStringLiteral("Update error! Please restart the unit and try again.")});
    EXPECT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(unit->UploadedLines().size(), 1000u);
    EXPECT_EQ(Status(), "Disconnected");
    EXPECT_TRUE(form->Connect2->isEnabled());
    EXPECT_FALSE(form->Disconnect1->isEnabled());
    EXPECT_EQ(Label("ProductLabel"), product) << "the details of the unit that failed are gone";
    EXPECT_EQ(form->ProgressBar->value(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, EmbeddedUnitCutsOff,
                         ::testing::Values(CutOffCase{"Closes", CutOff::Closes},
                                           CutOffCase{"Resets", CutOff::Resets}),
                         [](const ::testing::TestParamInfo<CutOffCase>& param) {
                             return std::string(param.param.what);
                         });

// The position the bar shows on screen, each time it is drawn.
class DrawnPositions : public QObject {
public:
    explicit DrawnPositions(QProgressBar* bar) : bar_(bar) { bar->installEventFilter(this); }
    struct Drawn {
        std::chrono::steady_clock::time_point at;
        int position;
    };
    std::vector<Drawn> changes;  // each drawing that showed a new position

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && (changes.empty() || changes.back().position != bar_->value()))
            changes.push_back({std::chrono::steady_clock::now(), bar_->value()});
        return false;
    }

private:
    QProgressBar* bar_;
};

// A slow unit with a small buffer takes a large file for minutes: its bar must be seen to move, never ahead
// of what the unit's side took.
TEST_F(EmbeddedUnit, TheBarIsDrawnMovingAtLeastOnceASecondWhileASlowUnitTakesLines) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    // 2 KB/s through a 4 KiB kernel buffer (Linux doubles the 2 KiB asked for), a file of about 1 MB.
    unit = StartUnit({}, 2048);
    ASSERT_NE(unit, nullptr);
    unit->upload.readRate = 2000;
    form->show();
    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    const DrawnPositions drawn(form->ProgressBar);
    const auto lines = NumberedLines(40000, 25);
    Upload(lines);
    ASSERT_TRUE(WaitUntil([&] { return unit->UploadedLines().size() >= 20; }, 10s));
    const auto from = std::chrono::steady_clock::now();
    const std::size_t drawnBefore = drawn.changes.size();
    int highestAhead = 0;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, form.get(), [&] {
        highestAhead = std::max(highestAhead,
                                form->ProgressBar->value() - static_cast<int>(unit->UploadedLines().size()));
    });
    look.start(5ms);
    RunFor(5s);
    ASSERT_LT(unit->UploadedLines().size(), lines.size() / 10);
    std::vector<double> gaps;
    auto last = from;
    for (std::size_t i = drawnBefore; i < drawn.changes.size(); ++i) {
        gaps.push_back(std::chrono::duration<double>(drawn.changes[i].at - last).count());
        last = drawn.changes[i].at;
    }
    gaps.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count());
    // The unit's side opens its window once a second or so, as it reads half its buffer.
    EXPECT_LT(*std::max_element(gaps.begin(), gaps.end()), 1.5) << "the bar stood still while the unit read";
    EXPECT_GE(gaps.size(), 5u);
    // Its kernel buffer and what the simulated unit's Qt reads ahead of it, in lines, with room to spare.
    EXPECT_LE(highestAhead, 3 * 4096 / 27) << "the bar ran ahead of the unit";
}

}  // namespace
