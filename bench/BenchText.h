// Small text helpers the benchmark driver's parts share: option lists,
// numbers, the key=value lines of its helper programs, and labels.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zel::bench {

// "a,b,c" as its items.
inline std::vector<std::string> SplitList(std::string_view text, char separator = ',') {
  std::vector<std::string> items;
  while (!text.empty()) {
    const std::size_t comma = text.find(separator);
    items.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return items;
}

// The whole of `text` as a number; raises otherwise.
inline double ToDouble(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error("not a number: " + std::string(text));
  }
  return value;
}

// The key=value words of a line such as zel_loadgen's.
inline std::map<std::string, std::string> KeyValues(std::string_view text) {
  std::map<std::string, std::string> values;
  std::istringstream in{std::string(text)};
  for (std::string item; in >> item;) {
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos) {
      values[item.substr(0, equals)] = item.substr(equals + 1);
    }
  }
  return values;
}

// 100000 as "100,000".
inline std::string Thousands(double value) {
  std::string digits = std::to_string(static_cast<unsigned long long>(std::llround(value)));
  for (std::size_t i = digits.size(); i > 3; i -= 3) {
    digits.insert(i - 3, ",");
  }
  return digits;
}

// An offered rate as "5000/s", 0 as "flat out".
inline std::string RateLabel(double rate) {
  if (rate <= 0) {
    return "flat out";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.0f/s", rate);
  return text;
}

}  // namespace zel::bench
