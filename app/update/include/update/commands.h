// The update commands of the program: each takes the words after its command word, prints what
// it did, and returns the process's exit code ("Error: " and the chain on standard error).
#pragma once

#include <span>
#include <string>

namespace update {

// `check-update [--install] [--channel release|dev] [--service ADDRESS]`
int check_update_command(std::span<const std::string> args);
// `update PROGRAM [SIGNATURE-FILE]`
int update_command(std::span<const std::string> args);
// `finish-update`, started by the service's updater from the earlier program
int finish_update_command(std::span<const std::string> args);

}  // namespace update
