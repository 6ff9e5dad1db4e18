#include "engine/Redactor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

namespace {

// Shorter values are replaced only where they stand as an answer's value: looked for anywhere, a name
// such as "A" would take every A of the recording with it.
constexpr std::size_t kShortestAnywhere = 3;

constexpr std::size_t kMacDigits = 12;

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// The twelve hex digits of a MAC spelled as `text` spells it (0011223344AB, 00:11:22:33:44:ab,
// 00-11-..., 0011.2233.44ab), upper case; nothing for any other text.
std::optional<std::string> MacDigits(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (IsHex(c))
            digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else if (c != ':' && c != '-' && c != '.' && c != ' ')
            return std::nullopt;
    }
    if (digits.size() != kMacDigits) return std::nullopt;
    return digits;
}

// The length of the MAC-shaped token that starts at `at`, or 0: twelve hex digits alone, six pairs with
// one separator throughout, or three groups of four joined by dots. A longer run of hex digits is none.
std::size_t MacTokenAt(std::string_view text, std::size_t at) {
    const auto hexRun = [&](std::size_t from, std::size_t count) {
        if (from + count > text.size()) return false;
        return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                           text.begin() + static_cast<std::ptrdiff_t>(from + count), IsHex);
    };
    const auto endsThere = [&](std::size_t end) { return end == text.size() || !IsHex(text[end]); };
    if (hexRun(at, kMacDigits) && endsThere(at + kMacDigits)) return kMacDigits;
    if (hexRun(at, 2) && at + 2 < text.size()) {
        const char separator = text[at + 2];
        if (separator == ':' || separator == '-' || separator == ' ') {
            bool pairs = true;
            for (std::size_t group = 0; group < 6 && pairs; ++group) {
                const std::size_t from = at + group * 3;
                pairs = hexRun(from, 2) &&
                        (group == 5 || (from + 2 < text.size() && text[from + 2] == separator));
            }
            if (pairs && endsThere(at + 17)) return 17;
        }
    }
    if (hexRun(at, 4) && hexRun(at + 5, 4) && hexRun(at + 10, 4) && text[at + 4] == '.' &&
        text[at + 9] == '.' && endsThere(at + 14))
        return 14;
    return 0;
}

// The placeholder's digits in the token's spelling: its separators, and lower case if it used any.
std::string SpelledLike(std::string_view token, std::string_view digits) {
    const bool lower = std::any_of(token.begin(), token.end(),
                                   [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; });
    std::string spelled;
    std::size_t next = 0;
    for (const char c : token) {
        if (!IsHex(c)) {
            spelled += c;
            continue;
        }
        const char digit = next < digits.size() ? digits[next++] : '0';
        spelled += lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(digit))) : digit;
    }
    return spelled;
}

// The name in a "UID:" answer's fields: what follows the second comma (product, hardware, name), or the
// first in a discovery answer's shorter form (product, name); none in the boot loader's (product).
std::optional<std::pair<std::size_t, std::size_t>> NameField(std::string_view fields) {
    const std::size_t first = fields.find(',');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = fields.find(',', first + 1);
    const std::size_t from = (second != std::string_view::npos ? second : first) + 1;
    return std::pair{from, fields.size() - from};
}

}  // namespace

std::string Redactor::PlaceholderOf(std::map<std::string, std::string, std::less<>>& known,
                                    std::string_view value, Kind kind) {
    if (const auto found = known.find(value); found != known.end()) return found->second;
    std::string placeholder;
    switch (kind) {
        case Kind::Mac: {
            // Still twelve hex digits, a locally administered address: the replay's host reads it as a MAC.
            char text[16];
            std::snprintf(text, sizeof text, "02%010zX", macs_.size() + otherMacs_.size() + 1);
            placeholder = text;
            break;
        }
        case Kind::Serial:
            placeholder = "SERIAL-" + std::to_string(known.size() + 1);
            break;
        case Kind::Name:
        case Kind::None:
            placeholder = "NAME-" + std::to_string(known.size() + 1);
            break;
    }
    known.emplace(std::string(value), placeholder);
    return placeholder;
}

Redactor::Kind Redactor::Learn(std::string_view line) {
    const std::string_view value = line.size() > 4 ? line.substr(4) : std::string_view();
    if (value.empty()) return Kind::None;
    if (line.starts_with("SER:")) {
        PlaceholderOf(serials_, value, Kind::Serial);
        return Kind::Serial;
    }
    if (line.starts_with("MAC:")) {
        if (const auto digits = MacDigits(value))
            PlaceholderOf(macs_, *digits, Kind::Mac);
        else
            PlaceholderOf(otherMacs_, value, Kind::Mac);
        return Kind::Mac;
    }
    if (line.starts_with("UID:")) {
        const auto name = NameField(value);
        if (!name || name->second == 0) return Kind::None;
        PlaceholderOf(names_, value.substr(name->first, name->second), Kind::Name);
        return Kind::Name;
    }
    return Kind::None;
}

void Redactor::FindAnswerValues(std::string_view text, std::vector<Replacement>& found) const {
    const auto lookup = [](const auto& known, std::string_view value) -> const std::string* {
        const auto it = known.find(value);
        return it == known.end() ? nullptr : &it->second;
    };
    std::size_t line = 0;
    while (line < text.size()) {
        std::size_t end = line;
        while (end < text.size() && !IsLineEnd(text[end])) ++end;
        const std::string_view whole = text.substr(line, end - line);
        const std::size_t at = line + 4;
        const std::string_view value = whole.size() > 4 ? whole.substr(4) : std::string_view();
        if (!value.empty()) {
            if (whole.starts_with("SER:")) {
                if (const std::string* placeholder = lookup(serials_, value))
                    found.push_back({at, value.size(), *placeholder});
            } else if (whole.starts_with("MAC:")) {
                if (const auto digits = MacDigits(value)) {
                    if (const std::string* placeholder = lookup(macs_, *digits))
                        found.push_back({at, value.size(), SpelledLike(value, *placeholder)});
                } else if (const std::string* placeholder = lookup(otherMacs_, value)) {
                    found.push_back({at, value.size(), *placeholder});
                }
            } else if (whole.starts_with("UID:")) {
                if (const auto name = NameField(value); name && name->second > 0) {
                    if (const std::string* placeholder =
                            lookup(names_, value.substr(name->first, name->second)))
                        found.push_back({at + name->first, name->second, *placeholder});
                }
            }
        }
        line = end + 1;
    }
}

void Redactor::FindExact(std::string_view text, std::vector<Replacement>& found) const {
    for (const auto* known : {&serials_, &names_, &otherMacs_}) {
        for (const auto& [value, placeholder] : *known) {
            if (value.size() < kShortestAnywhere) continue;
            for (std::size_t at = text.find(value); at != std::string_view::npos;
                 at = text.find(value, at + 1))
                found.push_back({at, value.size(), placeholder});
        }
    }
}

void Redactor::FindMacs(std::string_view text, std::vector<Replacement>& found) const {
    if (macs_.empty()) return;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!IsHex(text[at]) || (at > 0 && IsHex(text[at - 1]))) continue;
        const std::size_t length = MacTokenAt(text, at);
        if (length == 0) continue;
        const std::string_view token = text.substr(at, length);
        const auto digits = MacDigits(token);
        if (!digits) continue;
        if (const auto known = macs_.find(*digits); known != macs_.end()) {
            found.push_back({at, length, SpelledLike(token, known->second)});
            at += length - 1;
        }
    }
}

std::vector<Redactor::Replacement> Redactor::Find(std::string_view text) const {
    std::vector<Replacement> found;
    FindAnswerValues(text, found);
    FindExact(text, found);
    FindMacs(text, found);
    // Earliest first, and of those the longest; whatever overlaps a value already taken is left out.
    std::sort(found.begin(), found.end(), [](const Replacement& a, const Replacement& b) {
        return a.start != b.start ? a.start < b.start : a.length > b.length;
    });
    std::vector<Replacement> kept;
    for (Replacement& replacement : found) {
        if (!kept.empty() && replacement.start < kept.back().start + kept.back().length) continue;
        kept.push_back(std::move(replacement));
    }
    return kept;
}

std::string Redactor::Redacted(std::string_view text) const {
    std::string redacted;
    std::size_t from = 0;
    for (const Replacement& replacement : Find(text)) {
        redacted.append(text.substr(from, replacement.start - from));
        redacted += replacement.placeholder;
        from = replacement.start + replacement.length;
    }
    redacted.append(text.substr(from));
    return redacted;
}
