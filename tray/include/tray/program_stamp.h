// A program file's stamp (its size and last-write time), by which the tray notices that the
// host now runs a program file that replaced the one the tray started from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varopane::tray {

// "SIZE-NANOSECONDS" of the file's size in bytes and last-write time since 1970-01-01 UTC;
// none when the file's details cannot be read or its time lies before 1970.
std::optional<std::string> program_stamp(const std::filesystem::path& path);

// True when the host reports a stamp that differs from the tray's start stamp and is the stamp
// of the program file as it is now on disk.
bool same_program(const std::string& start_stamp, const std::string& reported, const std::filesystem::path& path);

}  // namespace varopane::tray
