// The update commands of the program: each takes the words after its command word, prints what
// it did, and returns the process's exit code ("Error: " and the chain on standard error).
#pragma once

#include <span>
#include <string>

namespace varopane::update {

// At the program's start: deletes what an earlier swap left beside a user's own program
// ("varopane.old", "varopane.old.*"). Never fails.
void remove_update_leftovers();

// `check-update [--install] [--channel release|dev] [--service ADDRESS]`
[[nodiscard]] varo::Status check_update_command(std::span<const std::string> args);
// `update PROGRAM [SIGNATURE-FILE]`
[[nodiscard]] varo::Status update_command(std::span<const std::string> args);
// `finish-update`, started by the service's updater from the earlier program
[[nodiscard]] varo::Status finish_update_command(std::span<const std::string> args);

}  // namespace varopane::update