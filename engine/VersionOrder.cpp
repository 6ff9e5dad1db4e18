/*
 * Both texts are split at their dots into vectors of numbers, padded to one length, then compared
 * element by element from the left.
 */
#include "engine/VersionOrder.h"

#include <algorithm>
#include <limits>

std::optional<std::vector<std::uint64_t>> DottedNumbers(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    while (true) {
        // After the last dot this is the text's end, so "2." yields a second, empty part and is
        // refused.
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string_view part = version.substr(start, dot - start);
        // At most 19 digits, leading zeros included, so the sum below cannot overflow 64 bits.
        if (part.empty() || part.size() > std::numeric_limits<std::uint64_t>::digits10) return std::nullopt;
        std::uint64_t number = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        numbers.push_back(number);
        if (dot == version.size()) return numbers;
        start = dot + 1;
    }
}

bool IsNewerVersion(std::string_view version, std::string_view than) {
    auto a = DottedNumbers(version);
    auto b = DottedNumbers(than);
    if (!a || !b) return false;
    // Missing parts count as 0: 2.1 and 2.1.0 are the same version.
    const std::size_t size = std::max(a->size(), b->size());
    a->resize(size, 0);
    b->resize(size, 0);
    return *a > *b;
}
