#pragma once
// How numbers read in the program's messages: "1,204", "5 s", "0.5 s", "12.3 s".

#include <chrono>
#include <cstdint>
#include <string>

// Thousands grouped with commas, as counts of lines read in the error texts.
std::string Grouped(std::int64_t number);

// A time-out as the user gave it: "5 s", "0.25 s".
std::string SecondsText(std::chrono::milliseconds duration);
// The same number without its unit, as an option's value is written: "5", "0.25".
std::string SecondsNumber(std::chrono::milliseconds duration);

// A measured time, one decimal: "12.3 s".
std::string MeasuredSeconds(double seconds);
