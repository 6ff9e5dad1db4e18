#pragma once
// The program's commands. Each takes its own arguments (its name first), parses them, runs, and returns
// the exit code; a usage or input error leaves as a UsageError before anything is sent.

#include <QStringList>

#include "cli/Environment.h"

int RunInterfaces(const QStringList& arguments, const Environment& environment);
int RunDiscover(const QStringList& arguments, const Environment& environment);
int RunInfo(const QStringList& arguments, const Environment& environment);
int RunUpload(const QStringList& arguments, const Environment& environment);

// The whole program: `arguments` as main() has them, the program's name first.
int RunVarnel(const QStringList& arguments, const Environment& environment);
