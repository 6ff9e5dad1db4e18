#pragma once
// Every unit in flight holds one connection, and every connection one of the process's open files; past
// the limit on those, a connection fails ("Out of resources") although the unit is fine. So the limit
// is raised as far as the system allows, and units beyond it wait their turn.

#include <cstdio>

// How many units may be in flight at once: `wanted`, or fewer when the open-files limit (first raised to
// its hard limit) cannot hold that many beside the files the process has open and a margin for those it
// opens later. `units`: how many there are, or -1 while more may come. Says so on `err`, in one line,
// when it holds back units that would otherwise have gone at once.
int UnitsAtOnce(int wanted, long units, std::FILE* err);
