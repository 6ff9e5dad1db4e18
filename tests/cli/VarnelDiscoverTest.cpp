// `varnel interfaces` and `varnel discover` in the test's process, over an injected interface table on
// the loopback network: no query ever reaches a real interface.

#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/CommandSupport.h"
#include "cli/InterfaceChoice.h"
#include "discovery/UnitDiscovery.h"
#include "sim/SimDiscovery.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/StaticInterfaces.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::RunVarnelHere;
using testsupport::VarnelRun;

namespace {

// Packs four octets into one number, the first in the highest byte: Ip(127, 0, 0, 1) is
// 0x7F000001. Each argument must be at most 255, since a larger one would spill into the octet
// before it. The parameters are unsigned so that 192 << 24 does not overflow a signed int.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// Names as the system would give them, by address.
std::string NameOf(std::uint32_t address) {
    static const std::map<std::uint32_t, std::string> names{{Ip(127, 0, 0, 1), "lo-test"},
                                                            {Ip(127, 3, 0, 1), "eth-3"},
                                                            {Ip(192, 168, 1, 37), "eth0"},
                                                            {Ip(10, 1, 2, 3), "wlan0"}};
    const auto found = names.find(address);
    return found == names.end() ? std::string() : found->second;
}

// LAN0 is the whole loopback network, whose broadcast Linux hands to every socket on the port; LAN1 a
// part of it with a broadcast address of its own.
InterfaceQuery LoopbackNetworks() {
    return {0, {{false, Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)}, {false, Ip(127, 3, 0, 1), Ip(255, 255, 0, 0)}}};
}

std::string Text(const QHostAddress& address) {
    return address.toString().toStdString();
}

// A datagram to the port where varnel awaits answers, `after` into its run.
void AnswerLater(std::chrono::milliseconds after, const QHostAddress& from, std::uint16_t port,
                 std::string payload) {
    // Returns at once; the datagram leaves only when an event loop runs, which is during the
    // following RunVarnelHere in this same thread. Everything is captured by value because the
    // caller's arguments are gone by then. A failed ASSERT in here leaves the lambda alone, not
    // the test.
    QTimer::singleShot(after, [from, port, payload] {
        QUdpSocket socket;
        // The bound address is the sender varnel sees and lists; port 0 lets the system pick any
        // free source port.
        ASSERT_TRUE(socket.bind(from, 0));
        socket.writeDatagram(payload.data(), static_cast<qint64>(payload.size()), QHostAddress::LocalHost,
                             port);
    });
}

TEST(VarnelInterfaces, ListsTheUsableInterfacesAsDiscoveryNumbersThem) {
    const InterfaceQuery table{0,
                               {{true, Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)},
                                {false, Ip(192, 168, 1, 37), Ip(255, 255, 255, 0)},
                                {false, Ip(10, 1, 2, 3), Ip(255, 0, 0, 0)}}};
    const VarnelRun text = RunVarnelHere({u"interfaces"_s}, {}, table, NameOf);
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.OutLines(),
              (std::vector<std::string>{"LAN0\t192.168.1.37\t192.168.1.255\teth0\t192.168.1.0/24",
                                        "LAN1\t10.1.2.3\t10.255.255.255\twlan0\t10.0.0.0/8"}));
    const VarnelRun json = RunVarnelHere({u"interfaces"_s, u"--json"_s}, {}, table, NameOf);
    // An ASSERT rather than an EXPECT, because the next line indexes the second element.
    ASSERT_EQ(json.JsonLines().size(), 2u);
    const QJsonObject second = json.JsonLines()[1];
    EXPECT_EQ(second.value(u"interface"_s).toString(), u"LAN1"_s);
    EXPECT_EQ(second.value(u"address"_s).toString(), u"10.1.2.3"_s);
    EXPECT_EQ(second.value(u"broadcast"_s).toString(), u"10.255.255.255"_s);
    EXPECT_EQ(second.value(u"ifname"_s).toString(), u"wlan0"_s);
    EXPECT_EQ(second.value(u"network"_s).toString(), u"10.0.0.0/8"_s);
    EXPECT_FALSE(second.contains(u"name"_s)) << "name is a unit's name, in every command";
}

TEST(VarnelDiscover, ListsEachAnsweringUnitOnceWithItsInterface) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    std::vector<std::unique_ptr<sim::SimDiscovery>> units;
    for (const char* name : {"Pump 1", "Pump 2"}) {
        units.push_back(std::make_unique<sim::SimDiscovery>(testsupport::FreshLoopbackAddress(),
                                                            sim::UnitDetails{.name = name}));
        ASSERT_TRUE(units.back()->Listen());
    }
    const QHostAddress first = units[0]->Address();
    // The same unit again, the host itself, a foreign keyword and an oversized datagram: none is listed.
    AnswerLater(150ms, first, kReplyPort, "UID:VX-200,Pump 1 again\r\n");
    AnswerLater(150ms, QHostAddress(u"127.3.0.1"_s), kReplyPort, "UID:VX-200,own\r\n");
    const QHostAddress other = testsupport::FreshLoopbackAddress();
    AnswerLater(150ms, other, kReplyPort, "uid:VX-200,lower case\r\n");
    AnswerLater(150ms, other, kReplyPort, "UID:VX-200,big" + std::string(2048, 'x'));

    const VarnelRun run =
        RunVarnelHere({u"discover"_s, u"--wait"_s, u"0.5"_s}, {}, LoopbackNetworks(), NameOf);
    EXPECT_EQ(run.code, 0) << run.err;
    auto lines = run.OutLines();
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected{Text(first) + "\tPump 1\tLAN0\tlo-test",
                                      Text(units[1]->Address()) + "\tPump 2\tLAN0\tlo-test"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    for (const auto& unit : units) EXPECT_EQ(unit->Received(), std::vector<std::string>{"UID:!\r\n"});

    const VarnelRun json =
        RunVarnelHere({u"discover"_s, u"--json"_s, u"--wait"_s, u"0.3"_s}, {}, LoopbackNetworks(), NameOf);
    ASSERT_EQ(json.JsonLines().size(), 2u) << json.out;
    const QJsonObject answer = json.JsonFor(Text(first));
    EXPECT_EQ(answer.value(u"name"_s).toString(), u"Pump 1"_s) << "the first line of the name";
    EXPECT_EQ(answer.value(u"interface"_s).toString(), u"LAN0"_s);
    EXPECT_EQ(answer.value(u"ifname"_s).toString(), u"lo-test"_s);
}

TEST(VarnelDiscover, BootModeListsAddressesAloneAndIgnoresItsOwnQuery) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    const QHostAddress loader = testsupport::FreshLoopbackAddress();
    AnswerLater(150ms, loader, kBootPort, "UID:VX-200\r\n");
    AnswerLater(150ms, loader, kBootPort, "UID:VX-200\r\n");
    AnswerLater(150ms, testsupport::FreshLoopbackAddress(), kBootPort, "VER:1.03\r\n");

    const InterfaceQuery table{0, {{false, Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)}}};
    const VarnelRun run =
        RunVarnelHere({u"--verbose"_s, u"discover"_s, u"--boot"_s, u"--wait"_s, u"0.5"_s}, {}, table);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.OutLines(), std::vector<std::string>{Text(loader) + "\t\tLAN0\ttest0"});
    // The query to the boot port comes back to the port answers arrive on, from the host's own address.
    EXPECT_NE(run.err.find("127.255.255.255:31781 > UID:\\r\\n\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" 127.0.0.1 < UID:\\r\\n\n"), std::string::npos) << run.err;
}

// A discovery recorded at a site and replayed by varnel-sim finds the same units; a replay met with
// something else than the recorded query names its step.
TEST(VarnelDiscover, ARecordedDiscoveryReplaysToTheSameList) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    const InterfaceQuery table{0, {{false, Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)}}};
    QTemporaryDir folder;
    const QHostAddress address = testsupport::FreshLoopbackAddress();
    VarnelRun live;
    {
        sim::SimDiscovery unit(address, sim::UnitDetails{.name = "Pump 7"});
        ASSERT_TRUE(unit.Listen());
        live = RunVarnelHere({u"--record"_s, folder.path(), u"discover"_s, u"--wait"_s, u"0.3"_s}, {}, table,
                             NameOf);
    }
    ASSERT_EQ(live.code, 0) << live.err;
    const QString recording = folder.filePath(address.toString() + u".jsonl"_s);
    const auto replay = [&](QProcess& unit) {
        unit.start(QStringLiteral(VARNEL_SIM_PATH), {u"--replay"_s, recording});
        return testsupport::Started(unit);
    };
    // The run's own event loop may have seen it end already.
    const auto ended = [](QProcess& unit) {
        return unit.state() == QProcess::NotRunning || unit.waitForFinished(5000);
    };

    QProcess unit;
    ASSERT_TRUE(replay(unit));
    const VarnelRun replayed = RunVarnelHere({u"discover"_s, u"--wait"_s, u"0.3"_s}, {}, table, NameOf);
    EXPECT_EQ(replayed.code, 0) << replayed.err;
    EXPECT_EQ(replayed.out, live.out);
    ASSERT_TRUE(ended(unit));
    EXPECT_EQ(unit.exitCode(), 0) << unit.readAllStandardError().toStdString();

    QProcess asked;
    ASSERT_TRUE(replay(asked));
    const VarnelRun info = RunVarnelHere({u"info"_s, u"--timeout"_s, u"1"_s, address.toString()}, {}, table);
    EXPECT_NE(info.code, 0);
    ASSERT_TRUE(ended(asked));
    EXPECT_EQ(asked.exitCode(), 2);
    EXPECT_EQ(asked.readAllStandardError().toStdString(),
              "varnel-sim: step 2: expected the discovery query \"UID:!\\r\\n\", to answer \"UID:VX-200,Pump "
              "7\\r\\n\", received a connection\n");
}

// `on` is one of several spellings of the same interface, LAN1 of LoopbackNetworks. `what` becomes
// part of the test's name, so it must be unique and hold only letters, digits or underscores.
struct ChoiceCase {
    const char* what;
    QString on;
};

// GoogleTest finds this by its argument type and prints the case's name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelDiscoverOn : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(VarnelDiscoverOn, QueriesOnlyTheChosenInterface) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    sim::SimDiscovery unit(testsupport::FreshLoopbackAddress(), {});
    ASSERT_TRUE(unit.Listen());
    QUdpSocket lan1;
    ASSERT_TRUE(lan1.bind(QHostAddress(u"127.3.255.255"_s), kQueryPort, QAbstractSocket::ShareAddress));

    const VarnelRun run = RunVarnelHere({u"discover"_s, u"--on"_s, GetParam().on, u"--wait"_s, u"0.3"_s}, {},
                                        LoopbackNetworks(), NameOf);
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "varnel: no unit answered within 0.3 s\n");
    EXPECT_TRUE(unit.Received().empty()) << "LAN0's broadcast got a query";
    ASSERT_TRUE(lan1.hasPendingDatagrams());
    QByteArray query(64, '\0');
    query.resize(lan1.readDatagram(query.data(), query.size()));
    EXPECT_EQ(query, QByteArrayLiteral("UID:!\r\n"));
    EXPECT_FALSE(lan1.hasPendingDatagrams());
}

INSTANTIATE_TEST_SUITE_P(Names, VarnelDiscoverOn,
                         ::testing::Values(ChoiceCase{"Label", u"LAN1"_s},
                                           ChoiceCase{"LabelLowerCase", u"lan1"_s},
                                           ChoiceCase{"InterfaceName", u"eth-3"_s},
                                           ChoiceCase{"Address", u"127.3.0.1"_s}),
                         [](const auto& param) { return std::string(param.param.what); });

// Answers from the networks of the interfaces asked on, and only those: a sender on another interface's
// network or on none is not listed. Without --on every interface is asked on, and every answer listed.
struct NetworkCase {
    const char* what;
    QStringList options;
    std::vector<std::string> listed;  // the interface column of each line listed, in address order
};

void PrintTo(const NetworkCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelDiscoverNetworks : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(VarnelDiscoverNetworks, ListsTheAnswersOfTheChosenNetworks) {
    if (!testsupport::LoopbackSendersKept()) GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    const InterfaceQuery table{
        0, {{false, Ip(127, 3, 0, 1), Ip(255, 255, 0, 0)}, {false, Ip(127, 5, 0, 1), Ip(255, 255, 0, 0)}}};
    for (const char* from : {"127.3.7.7", "127.5.7.7", "127.9.7.7"})
        AnswerLater(150ms, QHostAddress(QString::fromLatin1(from)), kReplyPort, "UID:VX-200,Pump\r\n");
    const VarnelRun run = RunVarnelHere(
        QStringList{u"discover"_s, u"--wait"_s, u"0.5"_s} + GetParam().options, {}, table, NameOf);
    EXPECT_EQ(run.code, 0) << run.err;
    auto lines = run.OutLines();
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> interfaces;  // the third field: the label
    for (const std::string& line : lines) {
        const std::size_t label = line.find('\t', line.find('\t') + 1) + 1;
        interfaces.push_back(line.substr(label, line.find('\t', label) - label));
    }
    EXPECT_EQ(interfaces, GetParam().listed) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Choices, VarnelDiscoverNetworks,
    ::testing::Values(NetworkCase{"One", {u"--on"_s, u"LAN0"_s}, {"LAN0"}},
                      NetworkCase{"Two", {u"--on"_s, u"LAN1"_s, u"--on"_s, u"LAN0"_s}, {"LAN0", "LAN1"}},
                      NetworkCase{"Every", {}, {"LAN0", "LAN1", ""}}),
    [](const auto& param) { return std::string(param.param.what); });

// What --on chooses, resolved over an injected table alone: nothing is sent, so the table may hold any
// network. eth1 holds two addresses; an interface named lan1 competes with the label LAN1.
InterfaceQuery SiteHost() {
    // With lo skipped, the labels are LAN0 for eth0, LAN1 and LAN2 for the two addresses of eth1,
    // LAN3 for wlan0 and LAN4 for the interface named lan1. The cases below depend on this order.
    return {0,
            {{true, Ip(127, 0, 0, 1), Ip(255, 0, 0, 0), "lo"},
             {false, Ip(192, 168, 1, 37), Ip(255, 255, 255, 0), "eth0"},
             {false, Ip(10, 20, 0, 5), Ip(255, 255, 255, 0), "eth1"},
             {false, Ip(10, 20, 1, 5), Ip(255, 255, 255, 0), "eth1"},
             {false, Ip(10, 20, 7, 9), Ip(255, 255, 255, 0), "wlan0"},
             {false, Ip(172, 16, 0, 1), Ip(255, 255, 0, 0), "lan1"}}};
}

// Resolves the choices directly through InterfaceChoice, without running a command. A choice that
// fits nothing leaves as a UsageError, which the caller must expect.
std::vector<std::string> ChosenAddresses(const InterfaceQuery& table, const std::vector<std::string>& on) {
    Environment environment;
    environment.interfaces = std::make_shared<testsupport::StaticInterfaces>(table);
    const InterfaceChoice choice(environment);
    std::vector<std::string> addresses;
    for (const std::int32_t entry : choice.Chosen(on)) addresses.push_back(*choice.Table().AddressText(entry));
    return addresses;
}

// A non-empty `error` is the exact message expected and makes the test look for an exception;
// `chosen` is then not looked at.
struct OnCase {
    const char* what;
    std::vector<std::string> on;
    std::vector<std::string> chosen;  // the entries' addresses, in table order; empty: a usage error
    std::string error;
};

void PrintTo(const OnCase& c, std::ostream* out) {
    *out << c.what;
}

class VarnelDiscoverChoice : public ::testing::TestWithParam<OnCase> {};

TEST_P(VarnelDiscoverChoice, TakesNamesNetworksAddressesAndLabels) {
    if (GetParam().error.empty()) {
        EXPECT_EQ(ChosenAddresses(SiteHost(), GetParam().on), GetParam().chosen);
        return;
    }
    try {
        ChosenAddresses(SiteHost(), GetParam().on);
        // Reached only if nothing was thrown. Without it a choice wrongly accepted would pass
        // unnoticed.
        ADD_FAILURE() << "no usage error";
    } catch (const UsageError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, VarnelDiscoverChoice,
    ::testing::Values(
        OnCase{"InterfaceNameTakesEveryAddressOfIt", {"eth1"}, {"10.20.0.5", "10.20.1.5"}, ""},
        OnCase{"Network", {"10.20.0.0/24"}, {"10.20.0.5"}, ""},
        OnCase{"NetworkWrittenWithHostBits", {"10.20.0.77/24"}, {"10.20.0.5"}, ""},
        OnCase{"NetworkOfSeveralInterfaces", {"10.20.0.0/16"}, {"10.20.0.5", "10.20.1.5", "10.20.7.9"}, ""},
        OnCase{"Address", {"10.20.1.5"}, {"10.20.1.5"}, ""},
        OnCase{"LabelInAnyCase", {"lan3"}, {"10.20.7.9"}, ""},
        OnCase{"InterfaceNameBeforeLabel", {"lan1"}, {"172.16.0.1"}, ""},
        OnCase{"LabelWhereNoInterfaceHasItsSpelling", {"LAN1"}, {"10.20.0.5"}, ""},
        OnCase{"OverlappingChoicesOnce", {"wlan0", "10.20.0.0/24", "eth1"},
               {"10.20.0.5", "10.20.1.5", "10.20.7.9"}, ""},
        OnCase{"NetworkOfNone", {"eth0", "10.30.0.0/24"}, {},
               "no interface of this host is in 10.30.0.0/24 (varnel interfaces lists them)"},
        OnCase{"LoopbackIsNoChoice", {"lo"}, {}, "unknown interface: 'lo' (varnel interfaces lists them)"},
        OnCase{"LoopbackNetworkIsNoChoice", {"127.0.0.0/8"}, {},
               "no interface of this host is in 127.0.0.0/8 (varnel interfaces lists them)"},
        OnCase{"PrefixTooLong", {"10.20.0.0/33"}, {},
               "unknown interface: '10.20.0.0/33' (varnel interfaces lists them)"},
        OnCase{"ShortNetwork", {"10.20/16"}, {}, "unknown interface: '10.20/16' (varnel interfaces lists them)"},
        OnCase{"Empty", {""}, {}, "unknown interface: '' (varnel interfaces lists them)"}),
    [](const auto& param) { return std::string(param.param.what); });

// The case that made labels a trap: an interface added ahead of the units' one renumbers the labels, while
// its name and network still choose the same interface.
TEST(VarnelDiscoverChoice, NameAndNetworkStayWhenTheHostGainsAnInterface) {
    InterfaceQuery before = SiteHost();
    InterfaceQuery after = before;
    // Inserted right after lo, usb0 becomes LAN0 and pushes eth0 from LAN0 to LAN1.
    after.records.insert(after.records.begin() + 1, {false, Ip(10, 99, 0, 1), Ip(255, 255, 255, 0), "usb0"});
    for (const std::string on : {"eth0", "192.168.1.0/24"})
        EXPECT_EQ(ChosenAddresses(before, {on}), ChosenAddresses(after, {on})) << on;
    EXPECT_NE(ChosenAddresses(before, {"LAN0"}), ChosenAddresses(after, {"LAN0"}));
}

// The listening unit is the witness: each of the three runs must end with code 2, and at the end
// it must have received nothing.
TEST(VarnelDiscover, RefusesAnUnknownInterfaceAndATakenPortBeforeSendingAnything) {
    sim::SimDiscovery unit(testsupport::FreshLoopbackAddress(), {});
    ASSERT_TRUE(unit.Listen());

    const VarnelRun unknown =
        RunVarnelHere({u"discover"_s, u"--on"_s, u"LAN7"_s}, {}, LoopbackNetworks(), NameOf);
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err, "varnel: unknown interface: 'LAN7' (varnel interfaces lists them)\n");
    const VarnelRun elsewhere = RunVarnelHere({u"discover"_s, u"--on"_s, u"LAN0"_s, u"--on"_s, u"10.30.0.9/16"_s},
                                              {}, LoopbackNetworks(), NameOf);
    EXPECT_EQ(elsewhere.code, 2);
    EXPECT_EQ(elsewhere.err,
              "varnel: no interface of this host is in 10.30.0.0/16 (varnel interfaces lists them)\n");

    QUdpSocket holder;
    // DontShareAddress keeps the reply port exclusive, so varnel cannot bind it as well.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, kReplyPort, QAbstractSocket::DontShareAddress));
    const VarnelRun taken =
        RunVarnelHere({u"discover"_s, u"--wait"_s, u"0.2"_s}, {}, LoopbackNetworks(), NameOf);
    EXPECT_EQ(taken.code, 2);
    EXPECT_EQ(taken.err,
              "varnel: UDP port 31784 is taken by another program: answers could not be received\n");
    // Lets the event loop run so that a query already on its way would reach the unit before the
    // check; without it the check could pass too early.
    testsupport::RunFor(100ms);
    EXPECT_TRUE(unit.Received().empty());
}

}  // namespace
