// update-result.json: the service's answer to a program handed to it, read by the `update`
// command and by `finish-update`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace varopane::update {

struct Outcome {
  std::string signature_file;  // lower-case hex SHA-256 of the signature file's bytes
  std::uint64_t seq = 0;
  std::string sha256;
  std::string state;  // "installing", "rejected", "installed" or "rolled-back"
  std::string detail;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
VARO_JSON_DECLARE(Outcome);

// All five keys required, unknown keys skipped, only white space after the object.
[[nodiscard]] varo::Result<Outcome> read_outcome(std::string_view bytes);
// update-result.json in the program folder.
[[nodiscard]] varo::Result<std::filesystem::path> outcome_path();
// Writes the record pretty, keys in their order, through "tmp" in the same folder and a rename.
// A failure is logged ("update: could not write the result file: {}"), never returned.
void write_outcome(const Outcome& outcome);
void write_outcome_to(const std::filesystem::path& file, const Outcome& outcome);

}  // namespace varopane::update