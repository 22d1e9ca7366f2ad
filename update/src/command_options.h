// Reading the update commands' options and ending a command with its error.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace varopane::update {

// The word after the first `name`; none when absent or last.
inline std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

inline bool has_flag(std::span<const std::string> args, std::string_view name) {
  for (const std::string& a : args)
    if (a == name) return true;
  return false;
}


}  // namespace varopane::update