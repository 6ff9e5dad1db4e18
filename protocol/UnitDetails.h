#pragma once
// What a unit's answers to the four queries say about it. Each reader takes one reply chunk as it came
// (line end included) and gives the values as they are shown: nothing trimmed, nothing cut at a line
// end. Nothing at all means the reply is not the one asked for.

#include <optional>
#include <string>

struct UnitDetails {
    std::string product;
    std::string serial;
    std::string firmware;
    std::string mac;  // formatted as the window shows it: "00:11:22:33:44:55"
    std::string name;
};

// "UID:product,hardware,name": the first and the third field.
struct UidAnswer {
    std::string product;
    std::string name;
};
std::optional<UidAnswer> ReadUidReply(std::string reply);

std::optional<std::string> ReadSerialReply(std::string reply);

// The first field; a boot loader reports its own version in the second.
std::optional<std::string> ReadVersionReply(std::string reply, bool bootMode);

// The first field, formatted with colons.
std::optional<std::string> ReadMacReply(std::string reply);
