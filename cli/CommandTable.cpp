/*
 * Keeps the commands in one constant array and hands out views of it: the whole table as a span,
 * or a pointer to a single entry. Both point into static storage, so they stay valid for the whole
 * run and nobody frees them.
 */
#include "cli/CommandTable.h"

#include <algorithm>
#include <array>

#include "cli/Commands.h"

namespace {

constexpr std::array kCommands{
    CommandEntry{"interfaces", "", "the host's usable interfaces, numbered as discovery numbers them",
                 RunInterfaces},
    CommandEntry{"discover", "", "every unit that answers the discovery query", RunDiscover},
    CommandEntry{"info", "ADDRESS...", "each unit's product, serial, firmware, MAC address and name",
                 RunInfo},
    CommandEntry{"upload", "FILE ADDRESS...", "a firmware file to every unit", RunUpload},
};

}  // namespace

std::span<const CommandEntry> VarnelCommands() {
    return kCommands;
}

// Names must match exactly, case included: "Upload" gives null.
const CommandEntry* FindCommand(std::string_view name) {
    const auto* found = std::find_if(kCommands.begin(), kCommands.end(),
                                     [&](const CommandEntry& entry) { return entry.name == name; });
    return found == kCommands.end() ? nullptr : &*found;
}
