#pragma once
// Texts between the program and Windows: the program's UTF-8 as the system's UTF-16, and the system's
// reasons as the program's short texts.

#include <windows.h>

#include <string>

// UTF-8 as UTF-16, for the system's wide functions: a path in any language.
std::wstring Wide(const std::string& text);
std::string Utf8(const wchar_t* text);
// The system's reason for `error`, its first letter small and its full stop left off ("access is denied").
std::string Reason(DWORD error);
