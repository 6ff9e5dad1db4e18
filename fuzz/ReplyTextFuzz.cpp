// Cutting keywords and fields from any bytes, and formatting any MAC field: each result is checked
// against the input it came from, so a wrong cut is a finding, not only a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/ReplyText.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckKeyword(const std::string& input) {
    std::string source = input;
    const std::string keyword = TakeKeyword(source);
    const auto colon = input.find(':');
    if (colon == std::string::npos)
        Check(keyword.empty() && source == input);
    else
        Check(keyword == input.substr(0, colon) && keyword + ':' + source == input);
}

// Cuts more fields than any reply handler reads; each must be the next piece of the input, and what is
// left must be the rest of it.
void CheckFields(const std::string& input, char separator) {
    std::string source = input;
    std::size_t at = 0;  // where the source now begins in the input
    for (int cut = 0; cut < 16 && !source.empty(); ++cut) {
        const std::string field = TakeField(source, separator);
        Check(field.find(separator) == std::string::npos && input.compare(at, field.size(), field) == 0);
        at += field.size();
        if (at < input.size()) Check(input[at++] == separator);
        Check(source.size() == input.size() - at);
    }
    Check(input.compare(at, std::string::npos, source) == 0);
    if (source.empty()) Check(TakeField(source, separator).empty() && source.empty());
}

// Undoes the five insertions, last one first: each must have put a colon where the rule says.
void CheckMac(const std::string& input) {
    std::string shown = FormatMac(input);
    Check(shown.size() == input.size() + 5);
    for (std::size_t i = 5; i-- > 0;) {
        const std::size_t at = std::min(3 * i + 2, input.size() + i);
        Check(shown[at] == ':');
        shown.erase(at, 1);
    }
    Check(shown == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckKeyword(input);
    CheckFields(input, ',');
    if (!input.empty()) CheckFields(input.substr(1), input[0]);
    CheckMac(input);
    Check(IsReplyChunk(input) == (input.find('\r') != std::string::npos));
    return 0;
}
