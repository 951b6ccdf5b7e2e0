// zelctl's commands and what they share: each command takes its arguments
// (after its own name) and returns the exit code; failures go to stderr as
// "zelctl: ..." lines.
//
// Thread rules: zelctl is single-threaded.
#pragma once

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::tools {

// The usage text on `stream`.
void PrintUsage(std::FILE* stream);
// "zelctl: " + `text` on stderr.
void Fail(const std::string& text);
// `what` + ": " + strerror(`error`).
std::string ErrorText(std::string_view what, int error);

// The whole of `text` as a decimal number, or nothing.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// zelctl run [--verbose | --raw] [--] PROGRAM [ARGS...]
int Run(const std::vector<std::string>& arguments);
// zelctl control PID CODE
int Control(const std::vector<std::string>& arguments);
// zelctl check FOLDER [--connect]
int Check(const std::vector<std::string>& arguments);
// zelctl spool FOLDER [--requeue]
int Spool(const std::vector<std::string>& arguments);
// zelctl status [UNIT]
int Status(const std::vector<std::string>& arguments);

}  // namespace zel::tools
