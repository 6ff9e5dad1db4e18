#include "engine/FailureLimit.h"

#include <charconv>

std::optional<FailureLimit> FailureLimit::Parse(const std::string& text) {
    const bool percent = text.ends_with('%');
    const std::string digits = percent ? text.substr(0, text.size() - 1) : text;
    int value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || stop != end || value < 0) return std::nullopt;
    if (percent && (value < 1 || value > 100)) return std::nullopt;
    return FailureLimit(value, percent);
}

int FailureLimit::Tolerated(int units) const {
    return percent_ ? static_cast<int>(static_cast<long long>(value_) * units / 100) : value_;
}

std::string FailureLimit::Reason(int failed, int units) const {
    std::string text =
        "the run stopped after " + std::to_string(failed) + (failed == 1 ? " failure" : " failures");
    if (percent_) text += " of " + std::to_string(units) + (units == 1 ? " unit" : " units");
    return text + ": --max-failed " + std::to_string(value_) + (percent_ ? "%" : "");
}
