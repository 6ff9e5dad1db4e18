#pragma once
// The firmware file `varnel upload` sends, read once before any unit is contacted. Only a file's bytes can
// be sent: a device (/dev/zero never ends), a folder or a socket is refused before it is even opened, as
// opening some devices already does something. A pipe stays allowed, so a file can come from a program.

#include <string>

// The file's bytes. Throws UsageError saying why it cannot be read: "fw.hex: no such file".
std::string ReadFirmwareFile(const std::string& path);
