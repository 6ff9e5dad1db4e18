#pragma once
// The project's one version, set in project() in CMakeLists.txt.

// Only Version.cpp is compiled with the version, so a new one recompiles that file alone.
const char* VarnelVersion();
