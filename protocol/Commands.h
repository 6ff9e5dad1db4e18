#pragma once
// The command conversation's fixed values: what is sent to a unit, where, and how fast.

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

// Units take commands on this TCP port; in boot mode it is also their discovery port.
inline constexpr std::uint16_t kUnitPort = 31781;

inline constexpr std::string_view kUidQuery = "UID:?";
inline constexpr std::string_view kBootUidQuery = "UID:";  // the boot loader knows only the short form
inline constexpr std::string_view kSerialQuery = "SER:";
inline constexpr std::string_view kMacQuery = "MAC:";
inline constexpr std::string_view kVersionQuery = "VER:";
inline constexpr std::string_view kDownloadCommand = "DWN:";

// What a new connection asks, in this order, one at a time.
constexpr std::array<std::string_view, 4> DetailQueries(bool bootMode) {
    return {bootMode ? kBootUidQuery : kUidQuery, kSerialQuery, kMacQuery, kVersionQuery};
}

// A command leaves no sooner than this after the reply that let it go: units need the pause.
inline constexpr std::chrono::milliseconds kCommandInterval{100};
// A firmware stream that the connection refused is tried again after this long.
inline constexpr std::chrono::milliseconds kStreamRetryInterval{10};
