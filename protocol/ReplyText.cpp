/*
 * Cuts pieces off the front of a reply in place, so that successive calls walk through it from
 * left to right.
 */
#include "protocol/ReplyText.h"

#include <algorithm>
#include <utility>

namespace {

std::string TakeUpTo(std::string& source, std::string::size_type p) {
    std::string taken = source.substr(0, p);
    // One more than the text taken, so the separator goes too: "UID:A,B" cut at 3 leaves "A,B".
    source.erase(0, p + 1);
    return taken;
}

}  // namespace

std::string TakeKeyword(std::string& source) {
    const auto p = source.find(':');
    if (p == std::string::npos) return {};
    return TakeUpTo(source, p);
}

std::string TakeField(std::string& source, char separator) {
    const auto p = source.find(separator);
    if (p == std::string::npos) return std::exchange(source, {});
    return TakeUpTo(source, p);
}

std::string FormatMac(std::string text) {
    for (std::string::size_type i = 0; i < 5; ++i) {
        const auto at = 3 * i + 2;
        text.insert(std::min(at, text.size()), 1, ':');
    }
    return text;
}
