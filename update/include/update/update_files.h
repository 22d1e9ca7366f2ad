// The update's small files and folders: the program folder with its drop folder and result
// file, the machine host's update-key.json and update-seq.json, and the routines around them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/signature_file.h"
#include "update/digest.h"

namespace varopane::update {

// The machine-wide program folder: VAROPANE_PROGRAM_DIR when absolute, else /opt/varopane.
[[nodiscard]] varo::Result<std::filesystem::path> program_folder();
// The machine host's state folder: "state/host" in the program folder.
[[nodiscard]] varo::Result<std::filesystem::path> machine_state_dir();
// The folder "update" in the program folder, where any user hands programs to the service.
[[nodiscard]] varo::Result<std::filesystem::path> drop_folder();

// The text of the one JSON string in folder/name; empty when missing, unreadable or not exactly
// one JSON text.
std::string load_text(const std::filesystem::path& folder, std::string_view name);
// The unsigned number in folder/name; 0 in the same cases.
std::uint64_t load_number(const std::filesystem::path& folder, std::string_view name);
// Compact, without a line end, through "name.tmp" and a rename.
[[nodiscard]] varo::Status save_text(const std::filesystem::path& folder, std::string_view name, std::string_view text);
[[nodiscard]] varo::Status save_number(const std::filesystem::path& folder, std::string_view name,
                                       std::uint64_t number);

// The update key in update-key.json: none when the file holds no text, an error when its text
// is no key.
[[nodiscard]] varo::Result<std::optional<UpdateKey>> load_update_key(const std::filesystem::path& state_dir);

// Gives this PC its update key (or keeps the stored one, or takes the build's own); when a key
// is in force, raises update-seq.json to the current time in seconds and makes the drop folder.
// Returns whether this PC takes updates through the service.
[[nodiscard]] varo::Result<bool> set_update_key(const std::filesystem::path& state_dir,
                                                const std::optional<std::string>& key_text);

// The lower-case hex of a SHA-256 digest.
using varoupdate::hex_digest;
// Equal component by component, compared as lower-case text.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
// The words of a text split at Unicode white space, empty pieces dropped.
std::vector<std::string> words(std::string_view text);

inline constexpr std::string_view kKeyFile = "update-key.json";
inline constexpr std::string_view kSeqFile = "update-seq.json";

}  // namespace varopane::update