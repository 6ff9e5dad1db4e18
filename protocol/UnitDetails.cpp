/*
 * Reads the answers to the four queries: each reader checks the keyword, then cuts comma-separated
 * fields off its own copy of the reply, so the caller's chunk stays whole.
 */
#include "protocol/UnitDetails.h"

#include "protocol/ReplyText.h"

std::optional<UidAnswer> ReadUidReply(std::string reply) {
    if (TakeKeyword(reply) != "UID") return std::nullopt;
    UidAnswer answer;
    answer.product = TakeField(reply, ',');
    TakeField(reply, ',');  // the hardware field, which nobody shows
    answer.name = TakeField(reply, ',');
    return answer;
}

std::optional<std::string> ReadSerialReply(std::string reply) {
    if (TakeKeyword(reply) != "SER") return std::nullopt;
    return TakeField(reply, ',');
}

std::optional<std::string> ReadVersionReply(std::string reply, bool bootMode) {
    if (TakeKeyword(reply) != "VER") return std::nullopt;
    std::string version = TakeField(reply, ',');
    // Replaces the first field by the second: "VER:1.0,2.0" gives "2.0" in boot mode and "1.0"
    // otherwise. Without a second field the version is empty, not refused.
    if (bootMode) version = TakeField(reply, ',');
    return version;
}

std::optional<std::string> ReadMacReply(std::string reply) {
    if (TakeKeyword(reply) != "MAC") return std::nullopt;
    return FormatMac(TakeField(reply, ','));
}
