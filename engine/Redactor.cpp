/*
 * Scans text line by line for the prefixes SER:, MAC: and UID: and returns where the values lie,
 * with their placeholders; changing the text is left to the caller. Each kind has its own map from
 * value to placeholder, which lives as long as the object, so sharing one Redactor is what keeps
 * placeholders equal across texts.
 */
#include "engine/Redactor.h"

#include <cstdio>

namespace {

// The value after `keyword` on the line that starts at `at`: up to the line's end.
std::pair<std::size_t, std::size_t> ValueAfter(std::string_view text, std::size_t at, std::size_t skip) {
    const std::size_t start = at + skip;
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    return {start, end - start};
}

}  // namespace

std::string Redactor::Placeholder(std::map<std::string, std::string, std::less<>>& known,
                                  std::string_view value, std::string_view kind) {
    const auto found = known.find(value);
    if (found != known.end()) return found->second;
    // Numbers count up from 1 within each map; entries are never removed, so the size plus one is
    // always unused.
    const std::size_t number = known.size() + 1;
    std::string placeholder;
    if (kind == "mac") {
        // Still twelve hex digits, a locally administered address: the replay's host reads it as a MAC.
        char text[16];
        // The first address gives 020000000001, the tenth 02000000000A: twelve characters and the
        // terminator fit the buffer.
        std::snprintf(text, sizeof text, "02%010zX", number);
        placeholder = text;
    } else {
        placeholder = std::string(kind == "serial" ? "SERIAL-" : "NAME-") + std::to_string(number);
    }
    known.emplace(std::string(value), placeholder);
    return placeholder;
}

std::vector<Redactor::Replacement> Redactor::Find(std::string_view text) {
    std::vector<Replacement> found;
    std::size_t line = 0;
    while (line < text.size()) {
        const std::string_view rest = text.substr(line);
        std::pair<std::size_t, std::size_t> value{0, 0};
        std::map<std::string, std::string, std::less<>>* known = nullptr;
        std::string_view kind;
        if (rest.starts_with("SER:")) {
            value = ValueAfter(text, line, 4);
            known = &serials_;
            kind = "serial";
        } else if (rest.starts_with("MAC:")) {
            value = ValueAfter(text, line, 4);
            known = &macs_;
            kind = "mac";
        } else if (rest.starts_with("UID:")) {
            // product, hardware, name: the name is what follows the second comma (or the first, in a
            // discovery answer's shorter form).
            const auto [start, length] = ValueAfter(text, line, 4);
            const std::string_view fields = text.substr(start, length);
            const std::size_t first = fields.find(',');
            if (first != std::string_view::npos) {
                const std::size_t second = fields.find(',', first + 1);
                // For "UID:P,H,N" the fields are "P,H,N" with commas at 1 and 3, so the name
                // starts at 4; for "UID:P,N" it starts at 2. Further commas stay part of the name.
                const std::size_t from = (second != std::string_view::npos ? second : first) + 1;
                value = {start + from, length - from};
                known = &names_;
                kind = "name";
            }
        }
        // An empty value gets no placeholder and uses up no number.
        if (known && value.second > 0)
            found.push_back({value.first, value.second,
                             Placeholder(*known, text.substr(value.first, value.second), kind)});
        const std::size_t end = text.find('\n', line);
        if (end == std::string_view::npos) break;
        line = end + 1;
    }
    return found;
}
