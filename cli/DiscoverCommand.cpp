// varnel discover [--on INTERFACE]... [--boot] [--wait SECONDS] [--json]

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/InterfaceChoice.h"
#include "cli/Output.h"
#include "cli/WatchInterrupts.h"
#include "discovery/UnitDiscovery.h"
#include "engine/Recorder.h"
#include "engine/Transcript.h"
#include "engine/UdpDiscoveryLink.h"
#include "engine/Wording.h"
#include "protocol/ReplyText.h"
#include "protocol/UnitText.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// How long answers are collected when --wait does not say.
constexpr std::chrono::milliseconds kDiscoverWait{2000};

}  // namespace

// Checks the options and interfaces, opens the reply port, then collects answers in a local event
// loop until the wait is over or a signal comes. Units are written out from OnAnswer as they
// answer, so the code after the loop only has to choose the exit code.
int RunDiscover(const QStringList& arguments, const Environment& environment) {
    CommandParser command(
        "discover",
        "Sends one discovery query per chosen interface and lists every unit that answers, once, "
        "as it answers: address, unit name, interface label, interface name.",
        {.json = true, .boot = true});
    const QCommandLineOption on(
        u"on"_s,
        u"Query only this interface: its name (eth1), its address, a network (10.20.0.0/24: every "
        u"interface whose address lies in it) or its label (LAN0, which moves when the host gains an "
        u"interface); may be repeated. Default: every usable interface."_s,
        u"interface"_s);
    const QCommandLineOption wait(u"wait"_s, WithDefault("Collect answers for this long", kDiscoverWait),
                                  u"seconds"_s);
    command.Parser().addOptions({on, wait});
    if (!command.Parse(arguments, environment.out)) return kExitOk;
    if (!command.Parser().positionalArguments().isEmpty())
        throw UsageError("discover takes no addresses (see varnel discover --help)");

    const bool boot = command.Boot();
    const DiscoveryMode mode = DiscoveryFor(boot);
    // Zero is allowed here: the queries still go out, and the loop is told to quit on a following
    // turn.
    const auto waitFor = command.Seconds(wait, kDiscoverWait, true);
    std::vector<std::string> names;
    for (const QString& name : command.Parser().values(on)) names.push_back(name.toStdString());
    const InterfaceChoice interfaces(environment);
    const std::vector<std::int32_t> chosen = interfaces.Chosen(names);
    if (chosen.empty()) {
        std::fprintf(environment.err, "varnel: no usable IPv4 interface to query\n");
        return kExitNoUnit;
    }

    // Declared before the link, which holds a pointer to it, so that it is destroyed after the
    // link.
    std::optional<Transcript> transcript;
    if (command.Verbose()) transcript.emplace(environment.err);
    // The answers' port first: a query must not go out while nobody can hear what comes back.
    UdpDiscoveryLink link(boot, transcript ? &*transcript : nullptr);
    if (!link.Open())
        throw UsageError("UDP port " + std::to_string(mode.replyPort) +
                         " is taken by another program: answers could not be received");

    const bool json = command.Json();
    std::set<std::string> listed;
    link.OnAnswer = [&](const std::string& payload, const std::string& fromIP) {
        // The filters run in a fixed order, and an answer from one of the host's own addresses
        // goes first, before it can be recorded.
        if (IsOwnAddress(interfaces.Table(), fromIP)) return;
        // Recorded before it is read or filtered, so the recording also holds repeats, unreadable
        // answers and those from interfaces that were not chosen.
        if (environment.recorder) environment.recorder->ForUnit(fromIP)->Discovery(mode.query, payload);
        const auto name = ReadDiscoveryAnswer(payload, boot);
        if (!name) return;
        // No entry means that the sender lies in no known interface's network. Without --on such a
        // unit is still listed, with its label and interface name empty.
        const auto entry = interfaces.Table().EntryHolding(fromIP);
        // Asked on some interfaces, a script means their networks: a sender from elsewhere is not listed.
        if (!names.empty() && (!entry || std::find(chosen.begin(), chosen.end(), *entry) == chosen.end()))
            return;
        // Inserted only after the filters, so the set holds just the units written out. A second
        // answer from the same address ends here, and an empty set after the loop means that no
        // unit was listed.
        if (!listed.insert(fromIP).second) return;
        const std::string label = entry ? InterfaceChoice::Label(*entry) : std::string();
        const std::string ifname = entry ? *interfaces.Table().Name(*entry) : std::string();
        const std::string_view shown = FirstLine(*name);
        if (json) {
            WriteJsonLine(environment.out, {{u"address"_s, ToText(fromIP)},
                                            {u"name"_s, ToText(shown)},
                                            {u"interface"_s, ToText(label)},
                                            {u"ifname"_s, ToText(ifname)}});
        } else {
            WriteTextLine(environment.out, {fromIP, shown, label, ifname});
        }
    };

    QEventLoop loop;
    int caught = 0;
    std::unique_ptr<InterruptWatcher> watcher;
    const bool watching = WatchInterrupts(environment, watcher, [&](int number) {
        caught = number;
        loop.quit();
    });
    // No query has gone out yet, so the code for a refusal still holds.
    if (!watching) return kExitUsage;
    // The zero timer fires once the loop runs. The wait is started after the last query, so with
    // the default the units on the last interface asked also get the full 2000 ms.
    QTimer::singleShot(0, &loop, [&] {
        for (const std::int32_t entry : chosen) link.Query(*interfaces.Table().BroadcastText(entry));
        QTimer::singleShot(waitFor, &loop, &QEventLoop::quit);
    });
    loop.exec();

    // An interrupt outranks what was found: Ctrl+C gives 128 + 2 = 130 even when units were
    // listed, and their lines stay written.
    if (caught != 0) return kExitSignalBase + caught;
    // Answers dropped by the filters do not count: with --on eth1, a run that hears only units on
    // other networks ends here.
    if (listed.empty()) {
        std::fprintf(environment.err, "varnel: no unit answered within %s\n", SecondsText(waitFor).c_str());
        return kExitNoUnit;
    }
    return kExitOk;
}
