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
int check_update_command(std::span<const std::string> args);
// `update PROGRAM [SIGNATURE-FILE]`
int update_command(std::span<const std::string> args);
// `finish-update`, started by the service's updater from the earlier program
int finish_update_command(std::span<const std::string> args);

}  // namespace varopane::update