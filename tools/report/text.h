// Small text helpers of the report tools: printf-style formatting, the numbers as people read
// them, and padding by the columns a terminal gives each character.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::report {

// printf into a string; texts longer than 1 KiB are cut (no caller comes near that).
template <class... Args>
std::string format(const char* pattern, Args... args) {
  char text[1024];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// `value` through the printf conversion `pattern` (one conversion of a double), except that a
// value that rounds to zero loses its sign: "0.0", never "-0.0" or "+0.0".
std::string numberText(const char* pattern, double value);

// A rate in Mbps: one decimal from 1 Mbps on, two below ("7.7", "0.50").
std::string mbpsText(double mbps);

// A percentage: "0", then two decimals below 0.1, one below 10, none from 10 on.
std::string percentText(double percent);

// A delay in ms: one decimal below 10 ms, none from 10 on ("0.3", "-0.1", "165"; "0.0" for
// -0.04).
std::string msText(double ms);

// numberText of the value, or "-" without one.
std::string optionalText(const std::optional<double>& v, const char* pattern);

// Columns a terminal gives `text` (UTF-8): two for East Asian wide characters, one otherwise.
size_t displayWidth(std::string_view text);

// A table of text cells whose columns line up by display width, two spaces apart. Columns
// listed in `rightAligned` are aligned to the right. Every line ends in a line feed and starts
// with `indent`; trailing spaces are dropped.
std::string alignedTable(const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& rightAligned, std::string_view indent = "");

// `text` cut into lines of at most `columns` display columns, at spaces where it can and
// between wide characters otherwise.
std::vector<std::string> wrapText(std::string_view text, size_t columns);

}  // namespace vantor::report
