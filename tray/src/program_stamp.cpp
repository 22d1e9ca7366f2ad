// Program file stamps.
#include "tray/program_stamp.h"

#include <sys/stat.h>

namespace varopane::tray {

// A 4096-byte file modified at 2 s and 5 ns gives "4096-2000000005". Times before 1970 yield none,
// since the unsigned arithmetic cannot hold them.
std::optional<std::string> program_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  unsigned long long ns = (unsigned long long)st.st_mtim.tv_sec * 1000000000ull + (unsigned long long)st.st_mtim.tv_nsec;
  return std::to_string((unsigned long long)st.st_size) + "-" + std::to_string(ns);
}

// True just when `reported` differs from the starting stamp and matches the file's present one.
bool same_program(const std::string& start_stamp, const std::string& reported, const std::filesystem::path& path) {
  if (reported.empty() || reported == start_stamp) return false;
  auto now = program_stamp(path);
  return now && *now == reported;
}

}  // namespace varopane::tray
