// varnel-sim: one or more simulated units, for trying the utility without hardware.

#include <QCommandLineParser>
#include <QCoreApplication>

#include <QFile>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "discovery/UnitDiscovery.h"
#include "platform/EventDispatcher.h"
#include "platform/StandardStreams.h"
#include "platform/Version.h"
#include "sim/RecordingCheck.h"
#include "sim/ReplayUnit.h"
#include "sim/SimDiscovery.h"
#include "sim/SimUnit.h"
#include "sim/UnitNumbering.h"

using namespace Qt::Literals::StringLiterals;

namespace {

struct Options {
    QCommandLineOption address{u"address"_s, u"Listen on this IPv4 address (repeat for more units)."_s,
                               u"ip"_s};
    QCommandLineOption product{u"product"_s, u"Product name."_s, u"text"_s};
    QCommandLineOption name{u"name"_s, u"Unit name (a second unit gets \" 2\" appended, and so on)."_s,
                            u"text"_s};
    QCommandLineOption serial{u"serial"_s,
                              u"Serial number (a second unit gets \"-2\" appended, and so on)."_s, u"text"_s};
    QCommandLineOption mac{
        u"mac"_s,
        u"MAC address, twelve hex digits (a second unit reports it plus 1, and so on; other text gets "
        u"\"-2\" appended)."_s,
        u"hex"_s};
    // --version is the program's own version, as for every program of the project.
    QCommandLineOption firmwareVersion{u"firmware-version"_s, u"Firmware version."_s, u"text"_s};
    QCommandLineOption bootVersion{u"boot-version"_s, u"Boot loader version."_s, u"text"_s};
    QCommandLineOption bootLoader{
        u"boot-loader"_s,
        u"Run the boot loader: answer discovery on UDP 31781, as the utility's Boot Mode asks."_s};
    QCommandLineOption noDiscovery{
        u"no-discovery"_s,
        u"Answer no discovery query: TCP alone, for tests that name their units' addresses."_s};
    QCommandLineOption store{
        u"store"_s,
        u"Keep the last upload taken to its end in this file, each line with CR LF (a second unit: FILE.2 "
        u"...); FILE.part holds an upload under way, and one cut off is not kept."_s,
        u"file"_s};
    QCommandLineOption uploadLines{u"upload-lines"_s, u"Give the final reply after this many lines."_s,
                                   u"n"_s};
    QCommandLineOption quietMs{u"quiet-ms"_s,
                               u"Give the final reply once lines stop coming for this long (default 500); an "
                               u"Intel HEX end record ends the upload at once."_s,
                               u"ms"_s, u"500"_s};
    QCommandLineOption versionAfterUpload{
        u"firmware-version-after-upload"_s,
        u"Report this firmware version once an upload was acknowledged, as a unit restarted on it does."_s,
        u"text"_s};
    QCommandLineOption restartSeconds{
        u"restart-seconds"_s,
        u"Once an upload was acknowledged and its connection ended, be gone (no listener, no discovery "
        u"answer) for this many seconds, then come back on the version after the upload."_s,
        u"n"_s};
    QCommandLineOption noRestart{u"no-restart"_s,
                                 u"Stay up on the old version after an acknowledged upload, as a unit that "
                                 u"never restarts does."_s};
    QCommandLineOption restartOld{u"restart-old"_s,
                                  u"Restart after an acknowledged upload, but into the old version (gone for "
                                  u"--restart-seconds, default 1)."_s};
    QCommandLineOption refuseDownload{
        u"refuse-download"_s,
        u"Answer DWN: with NAK:, as a unit that will not take an upload. Without it, DWN: gets NAK: only "
        u"while another connection's upload is under way: one upload at a time."_s};
    QCommandLineOption finalReply{u"final-reply"_s, u"The upload's final reply, e.g. ERR: (default ACK:)."_s,
                                  u"text"_s, u"ACK:"_s};
    QCommandLineOption closeAfterLines{u"close-after-lines"_s,
                                       u"Close the connection after this many lines."_s, u"n"_s};
    QCommandLineOption resetAfterLines{
        u"reset-after-lines"_s,
        u"Reset the connection (RST, as a unit that crashes) after this many lines of an upload."_s, u"n"_s};
    QCommandLineOption pauseAfterLines{
        u"pause-after-lines"_s,
        u"Take nothing more of an upload for --pause-seconds after this many lines, then take the rest."_s,
        u"n"_s};
    QCommandLineOption pauseSeconds{
        u"pause-seconds"_s, u"How long --pause-after-lines takes nothing (default 5)."_s, u"n"_s, u"5"_s};
    QCommandLineOption readRate{
        u"read-rate"_s, u"Take an upload off the wire at this many bytes per second (0: take nothing)."_s,
        u"bytes"_s};
    QCommandLineOption receiveBuffer{
        u"receive-buffer"_s,
        u"Give each connection a kernel receive buffer of this many bytes (SO_RCVBUF), as small as an "
        u"embedded unit's."_s,
        u"bytes"_s};
    QCommandLineOption silent{u"silent"_s, u"Never answer this command (e.g. SER:)."_s, u"command"_s};
    QCommandLineOption split{u"split"_s, u"Answer this command in two pieces, 40 ms apart."_s, u"command"_s};
    QCommandLineOption noCr{u"no-cr"_s, u"Answer this command with LF alone, without CR."_s, u"command"_s};
    QCommandLineOption late{u"late"_s,
                            u"Answer this command a second late, as a unit that erases its flash before it "
                            u"accepts DWN:."_s,
                            u"command"_s};
    QCommandLineOption closeAfter{u"close-after"_s, u"Close the connection after answering this command."_s,
                                  u"command"_s};
    QCommandLineOption replay{
        u"replay"_s,
        u"Play the unit of a recording made with varnel --record (on its address unless --address is given); "
        u"exit 0 once played to its end, 2 at the first step the host disagrees with."_s,
        u"file"_s};
    QCommandLineOption replaySpeed{
        u"replay-speed"_s,
        u"Divide the recorded delays by this (2: twice as fast, 0: no delays; default 1)."_s, u"x"_s, u"1"_s};
    QCommandLineOption replayTimeout{
        u"replay-timeout"_s,
        u"End the replay (exit 2) when the host takes this many seconds longer for its next step than it did "
        u"when recorded (default 30)."_s,
        u"seconds"_s, u"30"_s};
    QCommandLineOption show{
        u"show"_s, u"With --replay: check the recording and print what made it and how to replay it."_s};

    QList<QCommandLineOption> All() const {
        return {address,
                product,
                name,
                serial,
                mac,
                firmwareVersion,
                bootVersion,
                bootLoader,
                noDiscovery,
                store,
                uploadLines,
                quietMs,
                finalReply,
                closeAfterLines,
                resetAfterLines,
                pauseAfterLines,
                pauseSeconds,
                readRate,
                silent,
                split,
                noCr,
                late,
                closeAfter,
                versionAfterUpload,
                receiveBuffer,
                restartSeconds,
                noRestart,
                restartOld,
                refuseDownload,
                replay,
                replaySpeed,
                replayTimeout,
                show};
    }
};

// The numbers the options carry, each checked once before any unit starts: "1k" or "-5" would otherwise
// read as 0, a unit that behaves in a way nobody asked for.
struct Numbers {
    // An empty optional means the option was not given and leaves the unit's own default in place.
    // That differs from 0, which for readRate is a real setting: take nothing.
    std::optional<std::int64_t> uploadLines;
    std::optional<std::int64_t> closeAfterLines;
    std::optional<std::int64_t> resetAfterLines;
    std::optional<std::int64_t> pauseAfterLines;
    std::int64_t pauseSeconds = 5;
    std::optional<std::int64_t> readRate;
    std::optional<std::int64_t> receiveBuffer;
    std::optional<std::int64_t> restartSeconds;
    std::int64_t quietMs = 500;
};

// The option's value as a whole number from `least` to `most`, or nothing when it is not given. Throws
// the message for a value that is no such number.
std::optional<std::int64_t> WholeNumber(const QCommandLineParser& parser, const QCommandLineOption& option,
                                        std::int64_t least,
                                        std::int64_t most = std::numeric_limits<std::int64_t>::max()) {
    // isSet is false for an option that merely has a default, so the caller's own fallback applies
    // then. When an option is repeated, value() yields the last one.
    if (!parser.isSet(option)) return std::nullopt;
    const QString text = parser.value(option);
    bool number = false;
    const qlonglong value = text.toLongLong(&number);
    // The flag has to be tested besides the range: toLongLong returns 0 for text it cannot read or
    // a number too large for it, and 0 would pass where `least` is 0. The upper bound is named
    // only when the caller set one: "--pause-seconds 90000" gives "at least 0 and at most 86400,
    // not '90000'".
    if (!number || value < least || value > most)
        throw std::invalid_argument("--" + option.names().constFirst().toStdString() +
                                    " takes a whole number of at least " + std::to_string(least) +
                                    (most < std::numeric_limits<std::int64_t>::max()
                                         ? " and at most " + std::to_string(most)
                                         : std::string()) +
                                    ", not '" + text.toStdString() + "'");
    return value;
}

Numbers ReadNumbers(const QCommandLineParser& parser, const Options& o) {
    Numbers numbers;
    // Line counts start at 1, so the later casts to std::size_t cannot turn a negative number into
    // a huge one.
    numbers.uploadLines = WholeNumber(parser, o.uploadLines, 1);
    numbers.closeAfterLines = WholeNumber(parser, o.closeAfterLines, 1);
    numbers.resetAfterLines = WholeNumber(parser, o.resetAfterLines, 1);
    numbers.pauseAfterLines = WholeNumber(parser, o.pauseAfterLines, 1);
    numbers.pauseSeconds = WholeNumber(parser, o.pauseSeconds, 0, 86400).value_or(numbers.pauseSeconds);
    numbers.readRate = WholeNumber(parser, o.readRate, 0);
    // Capped at the largest int because Configure narrows it to SimUnit's int field; 5000000000 is
    // refused here instead of being cut down there.
    numbers.receiveBuffer = WholeNumber(parser, o.receiveBuffer, 1, std::numeric_limits<int>::max());
    numbers.quietMs = WholeNumber(parser, o.quietMs, 1).value_or(numbers.quietMs);
    numbers.restartSeconds = WholeNumber(parser, o.restartSeconds, 0, 86400);
    // The optional is tested for presence, not for its value, so "--no-restart --restart-seconds
    // 0" is refused too. Configure relies on this check: its first branch would otherwise drop the
    // other two options silently.
    if (parser.isSet(o.noRestart) && (numbers.restartSeconds || parser.isSet(o.restartOld)))
        throw std::invalid_argument("--no-restart goes with neither --restart-seconds nor --restart-old");
    return numbers;
}

// Passing a field's present value as the fallback keeps the default from UnitDetails when the
// option is absent. An option given with empty text counts as set and does replace it.
std::string Text(const QCommandLineParser& parser, const QCommandLineOption& option, std::string fallback) {
    return parser.isSet(option) ? parser.value(option).toStdString() : std::move(fallback);
}

// The details and behaviour of unit number `n` (0 for the first) from the command line.
void Configure(sim::SimUnit& unit, const QCommandLineParser& parser, const Options& o, const Numbers& numbers,
               std::size_t n) {
    sim::UnitDetails& d = unit.details;
    d.product = Text(parser, o.product, d.product);
    d.name = Text(parser, o.name, d.name);
    d.serial = Text(parser, o.serial, d.serial);
    d.mac = Text(parser, o.mac, d.mac);
    d.version = Text(parser, o.firmwareVersion, d.version);
    d.bootVersion = Text(parser, o.bootVersion, d.bootVersion);
    d = sim::NumberedDetails(d, n);

    sim::UploadScript& upload = unit.upload;
    upload.finishAtEndRecord = true;
    upload.finishWhenQuiet = std::chrono::milliseconds(numbers.quietMs);
    upload.finalReply = parser.value(o.finalReply).toStdString() + "\r\n";
    if (numbers.uploadLines) upload.lines = static_cast<std::size_t>(*numbers.uploadLines);
    if (numbers.closeAfterLines) upload.closeAfter = static_cast<std::size_t>(*numbers.closeAfterLines);
    if (numbers.resetAfterLines) upload.resetAfter = static_cast<std::size_t>(*numbers.resetAfterLines);
    if (numbers.pauseAfterLines) {
        upload.pauseAfter = static_cast<std::size_t>(*numbers.pauseAfterLines);
        upload.pauseTime = std::chrono::seconds(numbers.pauseSeconds);
    }
    if (parser.isSet(o.versionAfterUpload))
        upload.versionAfterUpload = parser.value(o.versionAfterUpload).toStdString();
    using Restart = sim::UploadScript::Restart;
    if (parser.isSet(o.noRestart)) {
        upload.restart = Restart::Never;
    } else if (parser.isSet(o.restartOld)) {
        upload.restart = Restart::IntoOld;
        upload.restartTime = std::chrono::seconds(numbers.restartSeconds.value_or(1));
    } else if (numbers.restartSeconds) {
        upload.restart = Restart::Away;
        upload.restartTime = std::chrono::seconds(*numbers.restartSeconds);
    }
    upload.readRate = numbers.readRate;
    if (numbers.receiveBuffer) unit.receiveBuffer = static_cast<int>(*numbers.receiveBuffer);
    if (parser.isSet(o.store)) {
        upload.storeFile = parser.value(o.store).toStdString();
        if (n > 0) upload.storeFile.append(".").append(std::to_string(n + 1));
    }

    sim::Faults& faults = unit.faults;
    for (const QString& command : parser.values(o.silent)) faults.silent.insert(command.toStdString());
    for (const QString& command : parser.values(o.split)) faults.split.insert(command.toStdString());
    for (const QString& command : parser.values(o.late)) faults.late.insert(command.toStdString());
    if (parser.isSet(o.refuseDownload)) faults.replies["DWN:"] = "NAK:\r\n";
    for (const QString& text : parser.values(o.noCr)) {
        const std::string command = text.toStdString();
        const auto scripted = faults.replies.find(command);
        std::string reply = scripted != faults.replies.end() ? scripted->second : unit.NormalReply(command);
        std::erase(reply, '\r');
        faults.replies[command] = reply;
    }
    if (parser.isSet(o.closeAfter)) faults.closeAfter = parser.value(o.closeAfter).toStdString();
}

// Shared between the signal handler and the `watch` timer in Replay. A volatile sig_atomic_t is a
// type a handler may write portably.
volatile std::sig_atomic_t terminated = 0;

// Sets the flag and nothing more: printing or leaving the event loop is not allowed in a signal
// handler, so the timer does both later. Replay alone installs it; without --replay, SIGTERM keeps
// the action it had at start.
void Terminate(int) {
    terminated = 1;
}

// A word of a command line as a shell would take it back: quoted when it holds anything but plain
// characters.
std::string ShellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789@%+=:,./-_") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ShellLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += ShellWord(word);
    }
    return line;
}

// The recorded host's command without what made it record, the unit at `address`: what to run against
// the replay.
std::vector<std::string> HostCommand(const sim::ReplayHeader& header, const std::string& address) {
    std::vector<std::string> command;
    for (std::size_t i = 0; i < header.command.size(); ++i) {
        const std::string& word = header.command[i];
        if (word == "--record") {
            ++i;
            continue;
        }
        if (word == "--record-redact") continue;
        command.push_back(i == 0 ? header.program : word == header.address ? address : word);
    }
    if (command.empty()) command.push_back(header.program);
    return command;
}

// --show: what made the recording, and how to play it again.
int Show(const std::string& path, const sim::RecordingSummary& summary, const std::string& address) {
    const sim::ReplayHeader& header = *summary.header;
    std::printf("%s: a recording of the unit at %s, %llu steps\n", path.c_str(), header.address.c_str(),
                static_cast<unsigned long long>(summary.steps));
    std::printf("made by:  %s %s, %s (%s)\n", header.program.c_str(), header.version.c_str(),
                header.time.c_str(), header.timeZone.c_str());
    std::printf("command:  %s\n", ShellLine(header.command).c_str());
    for (const auto& [name, value] : header.environment)
        std::printf("with:     %s\n", ShellLine({name + "=" + value}).c_str());
    if (header.firmware)
        std::printf("firmware: %s, %llu bytes, sha256 %s\n", header.firmware->name.c_str(),
                    static_cast<unsigned long long>(header.firmware->size), header.firmware->sha256.c_str());
    std::vector<std::string> replay{"varnel-sim", "--replay", path};
    if (address != header.address) replay.insert(replay.end(), {"--address", address});
    std::printf("replay:   %s\n", ShellLine(replay).c_str());
    std::printf("then run: %s\n", ShellLine(HostCommand(header, address)).c_str());
    return 0;
}

// Plays one recording's unit, or shows what made it; returns the exit code.
int Replay(QCoreApplication& app, const QCommandLineParser& parser, const Options& o) {
    // "--replay --show FILE" reads as well as "--replay FILE --show".
    const bool show = parser.isSet(o.show) || parser.value(o.replay) == u"--show"_s;
    const std::string path = parser.value(o.replay) == u"--show"_s
                                 ? (parser.positionalArguments().isEmpty()
                                        ? std::string()
                                        : parser.positionalArguments().constFirst().toStdString())
                                 : parser.value(o.replay).toStdString();
    if (path.empty()) {
        std::fprintf(stderr, "varnel-sim: --replay takes a recording\n");
        return 2;
    }
    bool number = false;
    const double speed = parser.value(o.replaySpeed).toDouble(&number);
    if (!number || !std::isfinite(speed) || speed < 0) {
        std::fprintf(stderr, "varnel-sim: --replay-speed takes a finite number above 0, or 0, not '%s'\n",
                     qPrintable(parser.value(o.replaySpeed)));
        return 2;
    }
    std::optional<std::int64_t> timeout;
    try {
        timeout = WholeNumber(parser, o.replayTimeout, 1, 86400);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "varnel-sim: %s\n", error.what());
        return 2;
    }
    std::string error;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "varnel-sim: %s: %s\n", path.c_str(), qPrintable(file.errorString()));
        return 2;
    }
    // Checked whole before the first step: a recording that cannot be played plays nothing.
    const auto summary = sim::CheckRecording(file, path, error);
    file.close();
    if (!summary) {
        std::fprintf(stderr, "varnel-sim: %s\n", error.c_str());
        return 2;
    }
    const QString text =
        parser.isSet(o.address) ? parser.value(o.address) : QString::fromStdString(summary->header->address);
    if (show) return Show(path, *summary, text.toStdString());
    const QHostAddress host(text);
    if (host.protocol() != QAbstractSocket::IPv4Protocol) {
        std::fprintf(stderr, "varnel-sim: not an IPv4 address: %s\n", qPrintable(text));
        return 2;
    }
    sim::ReplayUnit::Settings settings;
    settings.speed = speed;
    if (timeout) settings.hostTimeout = std::chrono::seconds(*timeout);
    sim::ReplayUnit unit(path, *summary, host, settings);
    if (!unit.Open(error)) {
        std::fprintf(stderr, "varnel-sim: %s\n", error.c_str());
        return 2;
    }
    // The unit answers discovery as recorded, when it is asked.
    if (!unit.ListenForDiscovery()) {
        std::fprintf(stderr, "varnel-sim: cannot answer discovery for %s\n", qPrintable(text));
        return 1;
    }
    if (!unit.Listen()) {
        std::fprintf(stderr, "varnel-sim: cannot listen on %s:%d\n", qPrintable(text), sim::SimUnit::kPort);
        return 1;
    }
    QTimer leaving;
    unit.OnDone = [&app, &unit, &leaving](const std::string& disagreement) {
        if (!disagreement.empty()) std::fprintf(stderr, "varnel-sim: %s\n", disagreement.c_str());
        // The last bytes still leave before the program does, and a connection it closed in order is left
        // for the host to end (for a while): the program's exit would reset it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        const int code = disagreement.empty() ? 0 : 2;
        QObject::connect(&leaving, &QTimer::timeout, [&app, &unit, until, code] {
            if (unit.Closing() == 0 || std::chrono::steady_clock::now() >= until) app.exit(code);
        });
        leaving.start(50);
    };
    std::signal(SIGTERM, Terminate);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!terminated || unit.Finished()) return;
        watch.stop();
        // A few steps say where the play stood; a long recording's rest would bury them.
        constexpr std::size_t kShown = 5;
        const std::uint64_t unused = unit.UnplayedCount();
        std::fprintf(stderr, "varnel-sim: stopped with %llu recorded steps unused:\n",
                     static_cast<unsigned long long>(unused));
        const auto first = unit.Unplayed(kShown);
        for (const std::string& step : first) std::fprintf(stderr, "  %s\n", step.c_str());
        if (unused > first.size())
            std::fprintf(stderr, "  and %llu more\n", static_cast<unsigned long long>(unused - first.size()));
        app.exit(2);
    });
    watch.start(50);
    std::printf("varnel-sim: replaying on %s:%d what the host did with: %s\n", qPrintable(text),
                sim::SimUnit::kPort, ShellLine(HostCommand(*summary->header, text.toStdString())).c_str());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    KeepLineEnds();
    // One program may play a thousand units, each with its connections and timers.
    if (QAbstractEventDispatcher* dispatcher = NewEventDispatcher())
        QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"varnel-sim"_s);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(VarnelVersion()));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Simulated units that answer the utility's discovery query and its commands on TCP port 31781."_s);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const Options options;
    parser.addOptions(options.All());
    // Help, the version and a word the parser cannot read are written here, not by the parser's own
    // process(): for a program started without a console (by Wine, or from a GUI on Windows), Qt 6.4
    // shows them in a message box.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "varnel-sim: %s\n", parser.errorText().toStdString().c_str());
        return 1;
    }
    if (parser.isSet(version)) {
        std::printf("varnel-sim %s\n", VarnelVersion());
        return 0;
    }
    if (parser.isSet(help) || parser.isSet(u"help-all"_s)) {
        std::fputs(parser.helpText().toStdString().c_str(), stdout);
        return 0;
    }
    if (parser.isSet(options.replay)) return Replay(app, parser, options);
    Numbers numbers;
    try {
        numbers = ReadNumbers(parser, options);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "varnel-sim: %s\n", error.what());
        return 2;
    }

    const bool boot = parser.isSet(options.bootLoader);
    const bool answerDiscovery = !parser.isSet(options.noDiscovery);
    const auto mode = boot ? sim::SimDiscovery::Mode::BootLoader : sim::SimDiscovery::Mode::Normal;
    const int discoveryPort = boot ? kBootPort : kQueryPort;
    const QStringList addresses =
        parser.isSet(options.address) ? parser.values(options.address) : QStringList{u"127.0.0.2"_s};

    std::vector<std::unique_ptr<sim::SimUnit>> units;
    std::vector<std::unique_ptr<sim::SimDiscovery>> discoveries;
    for (const QString& text : addresses) {
        const QHostAddress host(text);
        if (host.protocol() != QAbstractSocket::IPv4Protocol) {
            std::fprintf(stderr, "varnel-sim: not an IPv4 address: %s\n", qPrintable(text));
            return 2;
        }
        auto unit = std::make_unique<sim::SimUnit>(host);
        unit->keepUploadedLines = false;  // --store keeps them, on disk
        Configure(*unit, parser, options, numbers, units.size());
        if (!unit->Listen()) {
            std::fprintf(stderr, "varnel-sim: cannot listen on %s:%d\n", qPrintable(text),
                         sim::SimUnit::kPort);
            return 1;
        }
        std::unique_ptr<sim::SimDiscovery> answers;
        if (answerDiscovery) {
            answers = std::make_unique<sim::SimDiscovery>(host, unit->details, mode);
            if (!answers->Listen()) {
                std::fprintf(stderr, "varnel-sim: cannot answer discovery on UDP %d for %s\n", discoveryPort,
                             qPrintable(text));
                return 1;
            }
        }
        // One line per connection, so a test can tell that a unit was never contacted at all.
        QObject::connect(unit.get(), &sim::SimUnit::ConnectionAccepted,
                         [text](int connection, const QHostAddress& peer) {
                             std::printf("varnel-sim: %s connection %d from %s\n", qPrintable(text),
                                         connection, qPrintable(peer.toString()));
                             std::fflush(stdout);
                         });
        sim::SimDiscovery* const answering = answers.get();
        QObject::connect(unit.get(), &sim::SimUnit::WentAway, [text, answering] {
            if (answering) answering->away = true;
            std::printf("varnel-sim: %s restarting\n", qPrintable(text));
            std::fflush(stdout);
        });
        QObject::connect(unit.get(), &sim::SimUnit::CameBack, [text, answering, &unit = *unit] {
            if (answering) answering->away = false;
            std::printf("varnel-sim: %s back on version %s\n", qPrintable(text),
                        unit.details.version.c_str());
            std::fflush(stdout);
        });
        // A unit's firmware is touched from here on, whether or not the upload is stored in the end.
        QObject::connect(unit.get(), &sim::SimUnit::UploadStarted, [text](int connection) {
            std::printf("varnel-sim: %s upload begins on connection %d\n", qPrintable(text), connection);
            std::fflush(stdout);
        });
        // How well the host fed it, for a benchmark to gather.
        QObject::connect(unit.get(), &sim::SimUnit::UploadEnded,
                         [text](int connection, std::size_t lines, std::chrono::milliseconds longestIdle) {
                             std::printf(
                                 "varnel-sim: %s upload on connection %d ended after %zu lines, longest "
                                 "idle %lld ms\n",
                                 qPrintable(text), connection, lines,
                                 static_cast<long long>(longestIdle.count()));
                             std::fflush(stdout);
                         });
        QObject::connect(unit.get(), &sim::SimUnit::ConnectionReset, [text](int connection) {
            std::printf("varnel-sim: %s connection %d was reset\n", qPrintable(text), connection);
            std::fflush(stdout);
        });
        const std::string discoveryText = answerDiscovery
                                              ? "answering discovery on UDP " + std::to_string(discoveryPort)
                                              : "not answering discovery";
        std::printf("varnel-sim: %s listening on %s:%d, %s\n", unit->details.name.c_str(), qPrintable(text),
                    sim::SimUnit::kPort, discoveryText.c_str());
        units.push_back(std::move(unit));
        discoveries.push_back(std::move(answers));
    }
    std::fflush(stdout);
    return QCoreApplication::exec();
}
