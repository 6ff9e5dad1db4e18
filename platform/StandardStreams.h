#pragma once
// The standard streams of a command-line program, as the system has them.

#include <cstdio>
#include <optional>

// Readies the streams for a program's run: a write whose reader has gone (varnel info ... | head -1)
// fails, and is dropped, instead of ending the process; lines end as written (KeepLineEnds).
void PrepareStandardStreams();
// Standard output and standard error end each line with LF alone, as written, on every system: a script
// reads the same bytes from the program whichever it runs on (Windows would write CR LF).
void KeepLineEnds();
// Whether `stream` is a terminal, where progress may be drawn.
bool IsTerminal(std::FILE* stream);
// The rows of the terminal that `stream` writes to; nothing when that cannot be known.
std::optional<int> TerminalRows(std::FILE* stream);
