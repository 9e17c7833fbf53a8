// Formatting of numbers and aligned tables for people.
#include "text.h"

#include <algorithm>
#include <cmath>

namespace vantor::report {

std::string numberText(const char* pattern, double value) {
  std::string text = format(pattern, value);
  // A sign before nothing but zeros says nothing about the value; "-0.0" reads as a fault.
  if (!text.empty() && (text[0] == '-' || text[0] == '+') &&
      text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

std::string mbpsText(double mbps) { return format(std::abs(mbps) >= 1 ? "%.1f" : "%.2f", mbps); }

std::string percentText(double percent) {
  if (percent == 0) return "0";
  if (std::abs(percent) < 0.1) return format("%.2f", percent);
  if (std::abs(percent) < 10) return format("%.1f", percent);
  return format("%.0f", percent);
}

std::string msText(double ms) { return numberText(std::abs(ms) < 10 ? "%.1f" : "%.0f", ms); }

std::string optionalText(const std::optional<double>& v, const char* pattern) {
  return v ? numberText(pattern, *v) : std::string("-");
}

namespace {

bool isWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

namespace {

// The code point at `text[i]` and its length in bytes (1 for a stray byte).
std::pair<char32_t, size_t> codePointAt(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + length > text.size()) length = text.size() - i;
  char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (text[i + k] & 0x3F);
  return {c, length};
}

}  // namespace

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    auto [c, length] = codePointAt(text, i);
    width += isWide(c) ? 2 : 1;
    i += length;
  }
  return width;
}

std::vector<std::string> wrapText(std::string_view text, size_t columns) {
  // Tokens: each wide character alone, other runs up to and with a space.
  std::vector<std::string> tokens;
  std::string current;
  for (size_t i = 0; i < text.size();) {
    auto [c, length] = codePointAt(text, i);
    const std::string_view piece = text.substr(i, length);
    i += length;
    if (isWide(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
      tokens.emplace_back(piece);
    } else {
      current += piece;
      if (c == ' ') {
        tokens.push_back(std::move(current));
        current.clear();
      }
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));

  static const std::string_view kNoLineStart[] = {"，", "。", "；", "：", "）", "、", "”"};
  std::vector<std::string> lines;
  std::string line;
  for (const auto& token : tokens) {
    const bool mustFollow = std::find(std::begin(kNoLineStart), std::end(kNoLineStart), token) !=
                            std::end(kNoLineStart);
    if (!line.empty() && !mustFollow && displayWidth(line) + displayWidth(token) > columns) {
      while (line.ends_with(' ')) line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
    }
    if (line.empty() && token == " ") continue;
    line += token;
  }
  while (line.ends_with(' ')) line.pop_back();
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string alignedTable(const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& rightAligned, std::string_view indent) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line(indent);
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string padding(widths[c] - displayWidth(row[c]), ' ');
      if (c > 0) line += "  ";
      const bool right = c < rightAligned.size() && rightAligned[c];
      line += right ? padding + row[c] : row[c] + padding;
    }
    while (line.ends_with(' ')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace vantor::report
