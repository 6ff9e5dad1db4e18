/*
 * Reads the text as one 32-bit address, refuses in turn the values that name no single host, and
 * writes the number back, so that callers get one spelling per address.
 */
#include "cli/UnitAddress.h"

#include "cli/CommandSupport.h"
#include "cli/InterfaceChoice.h"
#include "discovery/InterfaceList.h"

std::string UnitAddress(const std::string& text, const TInterfaceList& interfaces) {
    const auto address = ParseDottedText(text);
    if (!address) throw UsageError("not an IPv4 address: '" + text + "' (give dotted text, like 10.0.0.7)");
    const std::string dotted = DottedText(*address);
    const auto refuse = [&text](const std::string& what) {
        return UsageError("not a unit's address: '" + text + "' is " + what);
    };
    if ((*address >> 24) == 0) throw refuse("in 0.0.0.0/8, which stands for this host's own network");
    // The top four bits equal 0xE from 224 to 239: both 224 >> 4 and 239 >> 4 give 14.
    if ((*address >> 28) == 0xE) throw refuse("a multicast address (224.0.0.0/4)");
    if (*address == 0xFFFFFFFFu) throw refuse("the broadcast address");
    for (std::int32_t entry = 0; entry < interfaces.Count(); ++entry)
        if (interfaces.BroadcastText(entry) == dotted)
            throw refuse("the broadcast address of " + InterfaceChoice::Label(entry));
    return dotted;
}
