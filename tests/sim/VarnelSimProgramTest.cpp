// varnel-sim as a person runs it: a separate program, configured from its command line.

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/TcpClient.h"
#include "platform/PeerIntake.h"
#include "platform/Version.h"
#include "tests/support/FormFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::FakeDialogs;
using testsupport::WaitUntil;

namespace {

// Starts varnel-sim's units on TCP alone: a test that names its units' addresses is heard by no other
// program's discovery.
void StartUnits(QProcess& simulator, const QStringList& arguments) {
    simulator.start(QStringLiteral(VARNEL_SIM_PATH), QStringList{u"--no-discovery"_s} + arguments);
}

struct UploadCase {
    const char* what;
    QStringList options;
    bool intelHex;         // sound Intel HEX data records; else lines of another format
    std::string lastLine;  // an Intel HEX end record ends the upload at once; else the unit waits for quiet
    QString box;
};

// A sound data record of 16 bytes at `address` (whose decimal digits are its hex digits).
std::string DataRecord(int address) {
    const std::string text = "10" + std::to_string(address) + "00" + "000102030405060708090A0B0C0D0E0F";
    unsigned sum = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) sum += std::stoul(text.substr(i, 2), nullptr, 16);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return ":" + text + checksum;
}

// GoogleTest finds this by argument-dependent lookup, so a failure prints the row's name and not
// the struct's bytes. The two later overloads do the same for their own rows.
void PrintTo(const UploadCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelSimUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(VarnelSimUpload, StoresTheLinesItReceivedAndGivesItsFinalReply) {
    QTemporaryDir folder;
    const QString store = folder.filePath(u"stored.bin"_s);
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    StartUnits(simulator,
               QStringList{u"--address"_s, address.toString(), u"--store"_s, store} + GetParam().options);
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    const QString firmware = folder.filePath(u"firmware.hex"_s);
    std::string expected;
    {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < 500; ++i) {
            const std::string line =
                GetParam().intelHex ? DataRecord(1000 + i)
                                    : "S1" + std::to_string(1000 + i) + "000102030405060708090A0B0C0D0E0F";
            file.write((line + "\n").c_str());
            expected += line + "\r\n";
        }
        file.write((GetParam().lastLine + "\n").c_str());
        expected += GetParam().lastLine + "\r\n";
    }

    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->files.push_back(firmware);
    TMainForm form(TMainForm::Environment{dialogs, std::make_shared<testsupport::StaticInterfaces>(),
                                          testsupport::kAnyFreePorts});
    form.ComboBox1->addItem(address.toString() + u" - unit"_s);
    form.Connect2->setEnabled(true);
    form.Connect2->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form.ClientSocket->Active(); }));
    form.UploadFile1->trigger();
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }, 10s));
    EXPECT_EQ(dialogs->boxes.front().text, GetParam().box);
    QFile stored(store);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll().toStdString(), expected);
    form.close();
    simulator.kill();
    simulator.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, VarnelSimUpload,
    ::testing::Values(UploadCase{"EndRecord",
                                 {},
                                 true,
                                 ":00000001FF",
                                 u"Update sucessful! Please disconnect and restart the unit."_s},
                      // The window sends no Intel HEX file without its end record: another format, then.
                      UploadCase{"QuietThenErr",
                                 {u"--quiet-ms"_s, u"200"_s, u"--final-reply"_s, u"ERR:"_s},
                                 false,
                                 "S9030000FC",
                                 u"Update error! Please restart the unit and try again."_s}),
    [](const ::testing::TestParamInfo<UploadCase>& param) { return std::string(param.param.what); });

// The package, the manual page and a person's bug report all go by this line; it must be the project's one
// version, and asking for it must not start a unit.
TEST(VarnelSimProgram, SaysItsVersionAndExits) {
    QProcess simulator;
    simulator.start(QStringLiteral(VARNEL_SIM_PATH), {u"--version"_s});
    // A simulator that started a unit would keep running and fail this wait.
    ASSERT_TRUE(simulator.waitForFinished(5000));
    EXPECT_EQ(simulator.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(simulator.exitCode(), 0);
    EXPECT_EQ(simulator.readAllStandardOutput().toStdString(),
              std::string("varnel-sim ") + VarnelVersion() + "\n");
}

// Help and a word it cannot read go to its streams, however it was started, and start no unit.
TEST(VarnelSimProgram, WritesItsHelpAndRefusesAWordItCannotRead) {
    QProcess help;
    help.start(QStringLiteral(VARNEL_SIM_PATH), {u"--help"_s});
    ASSERT_TRUE(help.waitForFinished(5000));
    EXPECT_EQ(help.exitCode(), 0);
    const std::string text = help.readAllStandardOutput().toStdString();
    EXPECT_TRUE(text.starts_with("Usage: ")) << text;
    EXPECT_NE(text.find("\n  --receive-buffer <bytes>"), std::string::npos) << text;

    QProcess wrong;
    wrong.start(QStringLiteral(VARNEL_SIM_PATH), {u"--recieve-buffer"_s, u"4096"_s});
    ASSERT_TRUE(wrong.waitForFinished(5000));
    EXPECT_EQ(wrong.exitCode(), 1);
    EXPECT_EQ(wrong.readAllStandardError().toStdString(), "varnel-sim: Unknown option 'recieve-buffer'.\n");
    EXPECT_EQ(wrong.readAllStandardOutput().toStdString(), "");
}

// A number the simulator cannot read must not become some other behaviour: "1k" once read as 0, a unit
// that takes nothing.
class VarnelSimNumbers : public ::testing::TestWithParam<QStringList> {};

// The expected message starts with the option's own name, for instance "varnel-sim: --read-rate
// takes a whole number of at least ". Only that start is compared, which leaves the minimum itself
// unchecked.
TEST_P(VarnelSimNumbers, RefusesABadNumberWithExitCode2AndStartsNoUnit) {
    QProcess simulator;
    simulator.start(QStringLiteral(VARNEL_SIM_PATH),
                    QStringList{u"--address"_s, testsupport::FreshLoopbackAddress().toString()} + GetParam());
    ASSERT_TRUE(simulator.waitForFinished(5000)) << "it started a unit";
    EXPECT_EQ(simulator.exitCode(), 2);
    // A started unit announces itself on standard output, so this has to stay empty.
    EXPECT_EQ(simulator.readAllStandardOutput().toStdString(), "");
    const std::string expected =
        "varnel-sim: " + GetParam()[0].toStdString() + " takes a whole number of at least ";
    EXPECT_TRUE(simulator.readAllStandardError().toStdString().starts_with(expected)) << expected;
}

// The rows cover trailing letters, a sign, a word, a fraction, and zero where at least one is
// needed. Zero is not wrong for every option: the receive buffer test below runs with `--read-rate
// 0`.
INSTANTIATE_TEST_SUITE_P(Values, VarnelSimNumbers,
                         ::testing::Values(QStringList{u"--read-rate"_s, u"1k"_s},
                                           QStringList{u"--read-rate"_s, u"-5"_s},
                                           QStringList{u"--upload-lines"_s, u"0"_s},
                                           QStringList{u"--close-after-lines"_s, u"ten"_s},
                                           QStringList{u"--reset-after-lines"_s, u"0"_s},
                                           QStringList{u"--pause-seconds"_s, u"2s"_s},
                                           QStringList{u"--quiet-ms"_s, u"0.5"_s},
                                           QStringList{u"--receive-buffer"_s, u"4k"_s}),
                         // "--read-rate -5" → ReadRateMinus5: printed whole, two cases' lists would be
                         // cut to the same test name.
                         [](const ::testing::TestParamInfo<QStringList>& param) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique within the suite. Other characters are dropped
                             // and capitalise what follows, so "--quiet-ms 0.5" becomes
                             // QuietMs0Point5.
                             std::string name;
                             bool upper = true;
                             const std::string text = param.param.join(u' ').toStdString();
                             for (std::size_t i = 0; i < text.size(); ++i) {
                                 const char c = text[i];
                                 // A dash counts as a minus sign only directly before a digit; the
                                 // dashes of an option name just separate words. The length test
                                 // comes first so that text[i + 1] stays within the string.
                                 const bool minus = c == '-' && i + 1 < text.size() &&
                                                    std::isdigit(static_cast<unsigned char>(text[i + 1]));
                                 if (minus) name += "Minus";
                                 if (c == '.') name += "Point";
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     upper = true;
                                     continue;
                                 }
                                 name += upper ? static_cast<char>(std::toupper(c)) : c;
                                 upper = false;
                             }
                             return name;
                         });

// Speaks to the unit directly: one command, then its reply up to its line end.
class RawClient {
public:
    bool Connect(const QHostAddress& address) {
        socket_.connectToHost(address, 31781);
        return socket_.waitForConnected(5000);
    }
    // Does not wait for an answer, which suits upload lines that are sent without expecting one.
    void Send(const std::string& line) { socket_.write((line + "\r\n").c_str()); }
    void Close() {
        socket_.disconnectFromHost();
        // With nothing left to write the socket may already be unconnected, and
        // waitForDisconnected() is not meant to be called in that state.
        if (socket_.state() != QAbstractSocket::UnconnectedState) socket_.waitForDisconnected(2000);
    }
    // Returns one line without its CR LF. A timeout yields "(no reply)", so the caller's
    // comparison fails with readable text. A surplus line stays buffered and would be taken as the
    // answer to the next Ask.
    std::string Ask(const std::string& line) {
        Send(line);
        if (!WaitUntil([&] { return socket_.canReadLine(); })) return "(no reply)";
        return socket_.readLine().trimmed().toStdString();
    }

private:
    QTcpSocket socket_;
};

// `finalReply` is what the end record must draw, and `versionAfter` is the first field of the
// "VER:" answer that follows it.
struct VersionCase {
    const char* what;
    QStringList options;
    std::string finalReply;
    std::string versionAfter;
};

void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelSimVersion : public ::testing::TestWithParam<VersionCase> {};

// A second update of the same units sees them on the new version only when the first one succeeded.
TEST_P(VarnelSimVersion, ReportsTheVersionAfterUploadOnlyOnceAnUploadWasAcknowledged) {
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    StartUnits(simulator, QStringList{u"--address"_s, address.toString(), u"--firmware-version"_s, u"2.10"_s,
                                      u"--firmware-version-after-upload"_s, u"2.11"_s} +
                              GetParam().options);
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    RawClient client;
    ASSERT_TRUE(client.Connect(address));
    EXPECT_EQ(client.Ask("VER:"), "VER:2.10,1.03");
    EXPECT_EQ(client.Ask("DWN:"), "ACK:");
    client.Send(":0400000001020304F2");
    EXPECT_EQ(client.Ask(":00000001FF"), GetParam().finalReply);
    EXPECT_EQ(client.Ask("VER:"), "VER:" + GetParam().versionAfter + ",1.03");

    // Every connection is announced on standard output, after the line that says it listens.
    ASSERT_TRUE(WaitUntil([&] {
        simulator.waitForReadyRead(10);
        return simulator.peek(4096).contains("connection 1 from 127.0.0.1");
    }));
    simulator.kill();
    simulator.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(
    FinalReplies, VarnelSimVersion,
    ::testing::Values(VersionCase{"Acknowledged", {}, "ACK:", "2.11"},
                      VersionCase{"Refused", {u"--final-reply"_s, u"ERR:"_s}, "ERR:", "2.10"}),
    [](const ::testing::TestParamInfo<VersionCase>& param) { return std::string(param.param.what); });

// A fleet in one process: each unit says who it is in its own words, and a refusing unit takes no upload
// and stays ready for the next command.
TEST(VarnelSimProgram, EachUnitOfAFleetHasItsOwnSerialAndMacAndCanRefuseDownloads) {
    const QHostAddress first = testsupport::FreshLoopbackAddress();
    const QHostAddress second = testsupport::FreshLoopbackAddress();
    QTemporaryDir folder;
    const QString store = folder.filePath(u"stored.bin"_s);
    QProcess simulator;
    StartUnits(simulator,
               {u"--address"_s, first.toString(), u"--address"_s, second.toString(), u"--serial"_s,
                u"SN-100"_s, u"--mac"_s, u"0011223344FF"_s, u"--refuse-download"_s, u"--store"_s, store});
    ASSERT_TRUE(WaitUntil([&] {
        simulator.waitForReadyRead(10);
        return simulator.peek(4096).count("listening") == 2;
    })) << "varnel-sim did not start both units";

    const struct {
        QHostAddress address;
        std::string serial;
        std::string mac;
    } units[] = {{first, "SER:SN-100", "MAC:0011223344FF"}, {second, "SER:SN-100-2", "MAC:001122334500"}};
    for (const auto& unit : units) {
        SCOPED_TRACE(unit.address.toString().toStdString());
        RawClient client;
        ASSERT_TRUE(client.Connect(unit.address));
        EXPECT_EQ(client.Ask("SER:"), unit.serial);
        EXPECT_EQ(client.Ask("MAC:"), unit.mac);
        EXPECT_EQ(client.Ask("DWN:"), "NAK:");
        EXPECT_EQ(client.Ask(":0400000001020304F2"), "NAK:") << "a line after the refusal is no firmware";
        EXPECT_EQ(client.Ask("UID:?"), unit.address == second ? "UID:VX-200,rev-b,Bench unit 2"
                                                              : "UID:VX-200,rev-b,Bench unit");
    }
    EXPECT_FALSE(QFile::exists(store)) << "a refused download stored something";
    simulator.kill();
    simulator.waitForFinished();
}

// `goesAway` tells whether the port closes for a while after the upload, and `versionAfter` is
// what the unit must report once it can be reached again.
struct RestartCase {
    const char* what;
    QStringList options;
    bool goesAway;
    std::string versionAfter;
};

void PrintTo(const RestartCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelSimRestart : public ::testing::TestWithParam<RestartCase> {};

// Once the acknowledged upload's connection ends, the unit restarts as told: gone for a while, then back
// on the new version or the old one, or never gone at all.
TEST_P(VarnelSimRestart, ComesBackOnTheVersionItWasToldOnceTheUploadsConnectionEnds) {
    const RestartCase& c = GetParam();
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    StartUnits(simulator, QStringList{u"--address"_s, address.toString(), u"--firmware-version"_s, u"2.10"_s,
                                      u"--firmware-version-after-upload"_s, u"2.11"_s} +
                              c.options);
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";
    {
        RawClient client;
        ASSERT_TRUE(client.Connect(address));
        EXPECT_EQ(client.Ask("DWN:"), "ACK:");
        EXPECT_EQ(client.Ask(":00000001FF"), "ACK:");
        EXPECT_EQ(client.Ask("VER:"), "VER:2.10,1.03") << "no new version before the restart";
        client.Close();
    }
    const auto said = [&](const char* text) {
        return WaitUntil([&] {
            simulator.waitForReadyRead(10);
            return simulator.peek(8192).contains(text);
        }, 5s);
    };
    if (c.goesAway) {
        ASSERT_TRUE(said("restarting")) << "the connection's end is the cue";
    }
    QTcpSocket probe;
    probe.connectToHost(address, 31781);
    EXPECT_EQ(probe.waitForConnected(2000), !c.goesAway) << "while it restarts, nothing listens";
    probe.abort();
    if (c.goesAway) {
        ASSERT_TRUE(said("back on version"));
    }
    RawClient again;
    ASSERT_TRUE(again.Connect(address));
    EXPECT_EQ(again.Ask("VER:"), "VER:" + c.versionAfter + ",1.03");
    simulator.kill();
    simulator.waitForFinished();
}

// The second row names no pause, so the default one must end within the 5 s that `said` allows.
// The last row stays on 2.10 although its upload was acknowledged.
INSTANTIATE_TEST_SUITE_P(
    Restarts, VarnelSimRestart,
    ::testing::Values(RestartCase{"IntoTheNewVersion", {u"--restart-seconds"_s, u"1"_s}, true, "2.11"},
                      RestartCase{"IntoTheOldVersion", {u"--restart-old"_s}, true, "2.10"},
                      RestartCase{"Never", {u"--no-restart"_s}, false, "2.10"}),
    [](const ::testing::TestParamInfo<RestartCase>& param) { return std::string(param.param.what); });

// An embedded unit's few KiB of receive buffer: a unit that reads nothing lets little more than that be
// acknowledged, where the system's own buffer takes in far more.
TEST(VarnelSimProgram, TakesNoMoreThanItsReceiveBufferWhileNotReading) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    for (const bool small : {true, false}) {
        SCOPED_TRACE(small ? "--receive-buffer 4096" : "the system's buffer");
        const QHostAddress address = testsupport::FreshLoopbackAddress();
        QStringList arguments{u"--address"_s, address.toString(), u"--read-rate"_s, u"0"_s};
        if (small) arguments << u"--receive-buffer"_s << u"4096"_s;
        QProcess simulator;
        StartUnits(simulator, arguments);
        ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

        TcpClient client;
        client.Address = address.toString().toStdString();
        std::string reply;
        client.OnRead = [&] { reply += client.ReceiveText(); };
        client.SetActive(true);
        ASSERT_TRUE(WaitUntil([&] { return client.Active(); }));
        client.SendText("DWN:\r\n");
        ASSERT_TRUE(WaitUntil([&] { return reply == "ACK:\r\n"; }));
        const std::uint64_t origin = client.BytesSent();
        const std::string line(1022, 'x');
        for (int i = 0; i < 2000 && client.SendPair(line, "\r\n") != -1; ++i)
            if (i % 16 == 0) testsupport::RunFor(1ms);
        testsupport::RunFor(300ms);
        const std::uint64_t taken = client.BytesAcknowledged() - origin;
        if (small)
            EXPECT_LT(taken, 24u * 1024);
        else
            EXPECT_GT(taken, 64u * 1024);
        client.Abort();
        simulator.kill();
        simulator.waitForFinished();
    }
}

// ---- one upload at a time ----

std::string Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "(no file)";
}

// Whether the program's standard output has said `text` so far.
bool Said(QProcess& program, const char* text) {
    return WaitUntil([&] {
        program.waitForReadyRead(10);
        return program.peek(1 << 16).contains(text);
    });
}

// A unit writing its flash takes one upload at a time: a second connection's DWN: is refused meanwhile and
// what follows on it stays commands; the stored copy is only ever a whole upload, the first one's, until
// the next upload, taken once the first has ended, replaces it.
TEST(VarnelSimProgram, RefusesASecondUploadWhileOneIsUnderWay) {
    QTemporaryDir folder;
    const QString store = folder.filePath(u"stored.bin"_s);
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    // Only the end record ends an upload here, never a quiet moment of a busy machine.
    StartUnits(simulator,
               {u"--address"_s, address.toString(), u"--store"_s, store, u"--quiet-ms"_s, u"600000"_s});
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    RawClient first;
    RawClient second;
    ASSERT_TRUE(first.Connect(address));
    ASSERT_TRUE(second.Connect(address));
    EXPECT_EQ(first.Ask("DWN:"), "ACK:");
    first.Send(":0400000001020304F2");
    EXPECT_EQ(second.Ask("DWN:"), "NAK:") << "busy with the first connection's upload";
    EXPECT_EQ(second.Ask(":0400000A01020304EA"), "NAK:") << "a line after the refusal is no firmware";
    EXPECT_EQ(second.Ask("VER:"), "VER:2.10,1.03");
    EXPECT_FALSE(QFile::exists(store)) << "an upload under way is no stored copy";
    EXPECT_EQ(first.Ask(":00000001FF"), "ACK:");
    EXPECT_EQ(Contents(store), ":0400000001020304F2\r\n:00000001FF\r\n");

    EXPECT_EQ(second.Ask("DWN:"), "ACK:") << "free again once the first upload ended";
    EXPECT_EQ(second.Ask(":00000001FF"), "ACK:");
    EXPECT_EQ(Contents(store), ":00000001FF\r\n");
    simulator.kill();
    simulator.waitForFinished();
}

// A host killed in the middle of an upload leaves lines queued in a slow unit's small buffers. The unit
// notices the reset before it reads on (at its pace the queue would last many seconds) and drops that
// upload whole; the next host's upload is then the stored copy, exactly.
TEST(VarnelSimProgram, AResetUploadsQueuedLinesNeverReachTheStoredCopy) {
    if (PeerIntake::KeepsUnsentBytes()) GTEST_SKIP() << "this system keeps bytes a stop cannot reach (Wine)";
    QTemporaryDir folder;
    const QString store = folder.filePath(u"stored.bin"_s);
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    StartUnits(simulator, {u"--address"_s, address.toString(), u"--store"_s, store, u"--receive-buffer"_s,
                           u"4096"_s, u"--read-rate"_s, u"250"_s, u"--quiet-ms"_s, u"600000"_s});
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    TcpClient killed;
    killed.Address = address.toString().toStdString();
    std::string reply;
    killed.OnRead = [&] { reply += killed.ReceiveText(); };
    killed.SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return killed.Active(); }));
    killed.SendText("DWN:\r\n");
    ASSERT_TRUE(WaitUntil([&] { return reply == "ACK:\r\n"; }));
    const std::uint64_t origin = killed.BytesSent();
    for (int i = 0; i < 1000; ++i)
        killed.SendPair(":10" + std::to_string(1000 + i) + "00DEADBEEFDEADBEEF", "\r\n");
    // Kilobytes the unit's side has taken, far more than it reads in the seconds below.
    ASSERT_TRUE(WaitUntil([&] { return killed.BytesAcknowledged() - origin >= 3000; }));
    killed.Abort();
    ASSERT_TRUE(Said(simulator, "connection 1 was reset")) << "the unit read on instead";
    EXPECT_FALSE(QFile::exists(store));
    EXPECT_FALSE(QFile::exists(store + u".part"_s)) << "a dropped upload leaves nothing behind";

    RawClient next;
    ASSERT_TRUE(next.Connect(address));
    EXPECT_EQ(next.Ask("DWN:"), "ACK:");
    std::string expected;
    for (const char* line : {":0400000001020304F2", ":0400000A01020304EA"}) {
        next.Send(line);
        expected.append(line).append("\r\n");
    }
    EXPECT_EQ(next.Ask(":00000001FF"), "ACK:");
    EXPECT_EQ(Contents(store), expected + ":00000001FF\r\n");
    simulator.kill();
    simulator.waitForFinished();
}

// The sockets of a process, by inode, that a table of /proc/net lists.
std::set<std::string> SocketsIn(const char* table, qint64 pid) {
    std::set<std::string> own;
    for (const QFileInfo& link : QDir(u"/proc/%1/fd"_s.arg(pid)).entryInfoList(QDir::System))
        if (const QString target = link.symLinkTarget(); target.contains(u"socket:["_s))
            own.insert(target.section(u'[', 1).chopped(1).toStdString());
    std::set<std::string> listed;
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string inode;
        for (int i = 0; i < 10; ++i) fields >> inode;  // the tenth field
        if (own.count(inode)) listed.insert(inode);
    }
    return listed;
}

// Units that answer no discovery hold no UDP socket at all: nothing another program's query could reach.
// /proc/net is Linux's.
TEST(LinuxVarnelSimProgram, WithoutDiscoveryHoldsNoUdpSocket) {
    QProcess simulator;
    StartUnits(simulator, {u"--address"_s, testsupport::FreshLoopbackAddress().toString(), u"--address"_s,
                           testsupport::FreshLoopbackAddress().toString()});
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";
    ASSERT_TRUE(WaitUntil([&] {
        simulator.waitForReadyRead(10);
        return simulator.peek(4096).count("not answering discovery") == 2;
    }));
    EXPECT_EQ(SocketsIn("/proc/net/tcp", simulator.processId()).size(), 2u) << "the two units' listeners";
    EXPECT_EQ(SocketsIn("/proc/net/udp", simulator.processId()).size(), 0u);
    simulator.kill();
    simulator.waitForFinished();
}

// A benchmark reads from the unit how well the host fed it: the longest the unit, reading at its pace,
// had taken every byte that had come and could have taken more. A host that stops sending for a while in
// the middle of the file shows as that long a wait, however fast the unit reads.
TEST(VarnelSimProgram, SaysTheLongestItWaitedForTheHostWhenAnUploadEnds) {
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    QProcess simulator;
    StartUnits(simulator, {u"--address"_s, address.toString(), u"--read-rate"_s, u"20000"_s, u"--quiet-ms"_s,
                           u"600000"_s});
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";
    RawClient host;
    ASSERT_TRUE(host.Connect(address));
    EXPECT_EQ(host.Ask("DWN:"), "ACK:");
    for (int i = 0; i < 20; ++i) host.Send(":0400000001020304F2");
    testsupport::RunFor(600ms);  // the unit has read the twenty lines long before
    EXPECT_EQ(host.Ask(":00000001FF"), "ACK:");
    ASSERT_TRUE(Said(simulator, " ms\n")) << simulator.peek(1 << 16).toStdString();
    const std::string said = simulator.readAllStandardOutput().toStdString();
    const std::smatch found = [&] {
        std::smatch match;
        std::regex_search(said, match, std::regex("upload on connection 1 ended after 21 lines, longest idle (\\d+) ms"));
        return match;
    }();
    ASSERT_FALSE(found.empty()) << said;
    const long idle = std::stol(found[1].str());
    EXPECT_GE(idle, 450) << "the host's pause, less the time the unit took to read twenty lines";
    EXPECT_LE(idle, 600 + 2000) << "no more than the pause, and a busy machine's delay";
    simulator.kill();
    simulator.waitForFinished();
}

}  // namespace
