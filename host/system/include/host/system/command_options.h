// Reading a maintenance command's words: an option's value is the word after its first
// occurrence (absent when that is the last word), flags are present or not, and numbers are
// read strictly, with the number reader's own complaint as the error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varopane::host::main {

// The word after the first word equal to `option`; none when absent or when that is the last.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view option);
bool has_flag(std::span<const std::string> args, std::string_view flag);

// Decimal, an optional leading "+", nothing else. Errors: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target type".
[[nodiscard]] varo::Result<uint32_t> parse_u32(std::string_view text);
[[nodiscard]] varo::Result<uint64_t> parse_u64(std::string_view text);
// Decimal with an optional sign ("-" or "+"); "number too small to fit in target type" below.
[[nodiscard]] varo::Result<int32_t> parse_i32(std::string_view text);
// A decimal floating-point number; "invalid float literal" otherwise.
[[nodiscard]] varo::Result<double> parse_f64(std::string_view text);

// The option's number when given: none when absent, the reader's error when it does not read.
[[nodiscard]] varo::Result<std::optional<uint32_t>> u32_option(std::span<const std::string> args,
                                                               std::string_view option);
[[nodiscard]] varo::Result<std::optional<uint64_t>> u64_option(std::span<const std::string> args,
                                                               std::string_view option);

}  // namespace varopane::host::main
