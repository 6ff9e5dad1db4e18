/*
 * Integers are grouped digit by digit; durations go through printf formats, which do the rounding.
 */
#include "engine/Wording.h"

#include <cstdio>

std::string Grouped(std::int64_t number) {
    const std::string digits = std::to_string(number);
    const std::size_t sign = number < 0 ? 1 : 0;
    // Built forwards, a comma before every group of three that has digits in front of it.
    std::string grouped(digits, 0, sign);
    for (std::size_t i = sign; i < digits.size(); ++i) {
        // For 1204 the comma falls at i = 1, with three digits left; i > sign keeps -123 from
        // becoming "-,123".
        if (i > sign && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string SecondsText(std::chrono::milliseconds duration) {
    return SecondsNumber(duration) + " s";
}

std::string SecondsNumber(std::chrono::milliseconds duration) {
    char text[32];
    // %g drops trailing zeros and keeps six significant digits: 250 ms gives "0.25", 1234567 ms
    // "1234.57".
    std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

std::string MeasuredSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}
