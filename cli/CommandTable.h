#pragma once
// The program's commands, once: their names, what each does and the arguments it takes. `varnel --help`,
// the dispatch, and each command's own usage line are all made from this table.

#include <QStringList>

#include <span>
#include <string_view>

#include "cli/Environment.h"

struct CommandEntry {
    std::string_view name;
    // The arguments after the options, as the usage lines show them ("FILE ADDRESS..."); may be empty.
    std::string_view arguments;
    // What it does, in a few words, for `varnel --help`.
    std::string_view summary;
    // Takes the command's own arguments (its name first), runs, and returns the exit code.
    int (*run)(const QStringList& arguments, const Environment& environment);
};

std::span<const CommandEntry> VarnelCommands();
// The entry of that name, or null.
const CommandEntry* FindCommand(std::string_view name);
