#pragma once
// Names that stand for no file on Windows: the device namespace (\\.\pipe\name, \\.\COM1) and the names
// that are a device in every folder and with any extension (NUL, CON, COM1, nul.txt).

#include <string_view>

enum class DeviceName { None, Device, Pipe };

DeviceName DeviceNamed(std::string_view path);
