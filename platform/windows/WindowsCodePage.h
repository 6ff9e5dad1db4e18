#pragma once
// A code page of the system's by its number (1252, 932), as Windows reads and writes it.

#include <windows.h>

#include <memory>

#include "platform/CodePage.h"

// Null when the system has no such code page.
std::unique_ptr<CodePage> MakeWindowsCodePage(UINT number);
