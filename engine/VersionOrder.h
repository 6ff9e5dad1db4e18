#pragma once
// Firmware versions compared as dotted numbers: 2.9 < 2.10 < 2.12, 2.1 == 2.1.0. A text that does not read
// as dotted numbers ("2.10-rc1", "", "v3") has no place in that order: it is never newer than anything, so
// that a unit whose version cannot be read is never left alone for being "newer".

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The numbers of "2.10.3", or nothing when the text is not one or more whole numbers joined by dots.
std::optional<std::vector<std::uint64_t>> DottedNumbers(std::string_view version);

// True only when both read as dotted numbers and `version` comes after `than`.
bool IsNewerVersion(std::string_view version, std::string_view than);
