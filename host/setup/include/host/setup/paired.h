// The paired devices of a host: paired.json in its state folder, the only store of the pairings.
// The host run reads it at start and whenever its write time changes, and writes it when a
// device pairs or is forgotten; the device commands list and edit it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace varopane::host::main {

inline constexpr std::string_view paired_file_name = "paired.json";
// The most characters of a device's name the list holds; a longer name in the file is cut on read.
inline constexpr std::size_t kLongestName = 32;

struct SavedDevice {
  std::string device_id;              // 64 lower-case hex digits, as the host wrote it
  std::string name;
  std::optional<uint64_t> paired_at;  // seconds since 1970; absent when unknown
  friend bool operator==(const SavedDevice&, const SavedDevice&) = default;
};
VARO_JSON_DECLARE(SavedDevice);

// The list in the file's order. A missing file is the empty list; a file that cannot be read or
// does not parse, or is over a state file's limits (varo::json::kStateFileBytes and
// kStateTextBytes), is an error naming the file, so that no writer replaces the devices it holds.
// Names longer than kLongestName characters are cut.
[[nodiscard]] varo::Result<std::vector<SavedDevice>> read_paired(const std::filesystem::path& folder,
                                                                 std::string_view file_name = paired_file_name);

// The list for those who only show or count it: every failure reads as the empty list.
std::vector<SavedDevice> load_paired(const std::filesystem::path& folder, std::string_view file_name = paired_file_name);

// The list for the host run's start: as load_paired, and a file that cannot be read is told
// (an error-level log line with the reason, and that the host keeps it aside when it next writes).
std::vector<SavedDevice> load_paired_telling(const std::filesystem::path& folder,
                                             std::string_view file_name = paired_file_name);

// The list for a writer that must go on (the host run): a file that cannot be read is moved aside
// as "<file>.unreadable" and the list starts empty; `problem` then tells what happened.
std::vector<SavedDevice> load_paired_for_writing(const std::filesystem::path& folder, std::optional<varo::Error>& problem,
                                                 std::string_view file_name = paired_file_name);

// Pretty JSON, keys in the record's order, "[]" for none, no final line feed.
std::string paired_text(const std::vector<SavedDevice>& devices);

// Writes through "<file>.tmp" and a rename, so the file is the old list or the new one. The error
// is the system's message of the failed step, with no context in front.
[[nodiscard]] varo::Status save_paired(const std::filesystem::path& folder, const std::vector<SavedDevice>& devices,
                                       std::string_view file_name = paired_file_name);

// The file's last write time in nanoseconds since 1970 (may be negative); none when its
// details cannot be read.
std::optional<int64_t> paired_file_time(const std::filesystem::path& folder,
                                        std::string_view file_name = paired_file_name);

}  // namespace varopane::host::main
