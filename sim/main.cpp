// unit-sim: one or more simulated units, for trying the utility without hardware.

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <vector>

#include "discovery/UnitDiscovery.h"
#include "sim/SimDiscovery.h"
#include "sim/SimUnit.h"

using namespace Qt::Literals::StringLiterals;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"unit-sim"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Simulated units that answer the utility's discovery query and its commands on TCP port 31781."_s);
    parser.addHelpOption();
    const QCommandLineOption address(u"address"_s, u"Listen on this IPv4 address (repeat for more units)."_s,
                                     u"ip"_s, u"127.0.0.2"_s);
    const QCommandLineOption product(u"product"_s, u"Product name."_s, u"text"_s);
    const QCommandLineOption name(u"name"_s, u"Unit name (a second unit gets \" 2\" appended, and so on)."_s,
                                  u"text"_s);
    const QCommandLineOption serial(u"serial"_s, u"Serial number."_s, u"text"_s);
    const QCommandLineOption mac(u"mac"_s, u"MAC address, twelve hex digits."_s, u"hex"_s);
    const QCommandLineOption version(u"version"_s, u"Firmware version."_s, u"text"_s);
    const QCommandLineOption bootVersion(u"boot-version"_s, u"Boot loader version."_s, u"text"_s);
    const QCommandLineOption silent(u"silent"_s, u"Never answer this command (e.g. SER:)."_s, u"command"_s);
    const QCommandLineOption closeAfter(u"close-after"_s, u"Close the connection after answering this command."_s,
                                        u"command"_s);
    const QCommandLineOption bootLoader(
        u"boot-loader"_s,
        u"Answer discovery as a unit running its boot loader (UDP 31781, the utility's Boot Mode)."_s);
    parser.addOptions(
        {address, product, name, serial, mac, version, bootVersion, silent, closeAfter, bootLoader});
    parser.process(app);

    std::vector<std::unique_ptr<sim::SimUnit>> units;
    std::vector<std::unique_ptr<sim::SimDiscovery>> discoveries;
    const auto mode =
        parser.isSet(bootLoader) ? sim::SimDiscovery::Mode::BootLoader : sim::SimDiscovery::Mode::Normal;
    const int discoveryPort = parser.isSet(bootLoader) ? kBootPort : kQueryPort;
    const QStringList addresses = parser.values(address).isEmpty() ? QStringList{u"127.0.0.2"_s}
                                                                   : parser.values(address);
    for (const QString& text : addresses) {
        const QHostAddress host(text);
        if (host.protocol() != QAbstractSocket::IPv4Protocol) {
            std::fprintf(stderr, "unit-sim: not an IPv4 address: %s\n", qPrintable(text));
            return 2;
        }
        sim::UnitDetails details;
        const auto set = [&](const QCommandLineOption& option, std::string& field) {
            if (parser.isSet(option)) field = parser.value(option).toStdString();
        };
        set(product, details.product);
        set(name, details.name);
        set(serial, details.serial);
        set(mac, details.mac);
        set(version, details.version);
        set(bootVersion, details.bootVersion);
        // Appended in two steps: g++ 12 sees a false overlap in " " + to_string(...) when optimising.
        if (!units.empty()) details.name.append(" ").append(std::to_string(units.size() + 1));

        auto unit = std::make_unique<sim::SimUnit>(host, details);
        for (const QString& command : parser.values(silent)) unit->faults.silent.insert(command.toStdString());
        if (parser.isSet(closeAfter)) unit->faults.closeAfter = parser.value(closeAfter).toStdString();
        if (!unit->Listen()) {
            std::fprintf(stderr, "unit-sim: cannot listen on %s:%d\n", qPrintable(text), sim::SimUnit::kPort);
            return 1;
        }
        auto discovery = std::make_unique<sim::SimDiscovery>(host, details, mode);
        if (!discovery->Listen()) {
            std::fprintf(stderr, "unit-sim: cannot answer discovery on UDP %d for %s\n", discoveryPort,
                         qPrintable(text));
            return 1;
        }
        std::printf("unit-sim: %s listening on %s:%d, answering discovery on UDP %d\n", details.name.c_str(),
                    qPrintable(text), sim::SimUnit::kPort, discoveryPort);
        units.push_back(std::move(unit));
        discoveries.push_back(std::move(discovery));
    }
    std::fflush(stdout);
    return QCoreApplication::exec();
}
