// varnel interfaces [--json]

#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/InterfaceChoice.h"
#include "cli/Output.h"
#include "protocol/UnitText.h"

// Builds the interface table anew on each call and writes one record per entry, as a JSON object
// or as tab-separated text, both carrying the same five values.
int RunInterfaces(const QStringList& arguments, const Environment& environment) {
    CommandParser command(
        "interfaces",
        "Lists the host's usable IPv4 interfaces as discovery numbers them: label, address, "
        "broadcast address, interface name, network. The label follows the order the host lists its "
        "interfaces; the interface name and the network stay when another interface is added.",
        {.json = true, .boot = false});
    // A false return ends the command with kExitOk before the interface table is built.
    if (!command.Parse(arguments, environment.out)) return kExitOk;
    if (!command.Parser().positionalArguments().isEmpty())
        throw UsageError("interfaces takes no arguments (see varnel interfaces --help)");

    const InterfaceChoice interfaces(environment);
    // A reference into `interfaces`, which owns the table and so has to outlive the loop.
    const TInterfaceList& table = interfaces.Table();
    for (std::int32_t i = 0; i < interfaces.Count(); ++i) {
        const std::string label = InterfaceChoice::Label(i);
        // i stays below Count(), so these lookups name an entry the table has.
        const std::string address = *table.AddressText(i);
        const std::string broadcast = *table.BroadcastText(i);
        const std::string ifname = *table.Name(i);
        const std::string network = *table.NetworkTextOf(i);
        if (command.Json()) {
            WriteJsonLine(environment.out, {{QStringLiteral("interface"), ToText(label)},
                                            {QStringLiteral("address"), ToText(address)},
                                            {QStringLiteral("broadcast"), ToText(broadcast)},
                                            {QStringLiteral("ifname"), ToText(ifname)},
                                            {QStringLiteral("network"), ToText(network)}});
        } else {
            WriteTextLine(environment.out, {label, address, broadcast, ifname, network});
        }
    }
    // A host without interfaces is no failure: the exit code stays kExitOk and standard output
    // stays empty. The notice goes to standard error, so a program reading the records sees none
    // instead of a line it cannot parse.
    if (interfaces.Count() == 0) std::fprintf(environment.err, "varnel: no usable IPv4 interface\n");
    return kExitOk;
}
