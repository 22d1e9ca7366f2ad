// Opening files that must not be links, and copying a file while hashing it, so that what is
// installed is exactly what was checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace varopane::update {

// An open descriptor that closes itself.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens for reading without following a link (O_NOFOLLOW|O_NONBLOCK) and requires a regular
// file: "not a plain file" for a link, folder, pipe or device; else the system's text.
[[nodiscard]] varo::Result<OpenFile> open_plain_file(const std::filesystem::path& path);
// Whether an error of open_plain_file is the "not a plain file" refusal.
bool is_not_plain_file(const varo::Error& e);

struct Copied {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  bool too_large = false;  // more than `most` bytes: the copy is incomplete
};

// Copies everything readable from `from` into `to` (created or truncated, mode 0755, not
// following a link), hashing each piece as it is written, 64 KiB at a time, and stops once
// more than `most` bytes were read. The copy is flushed to disk. Errors carry the system's text.
[[nodiscard]] varo::Result<Copied> copy_hashing(int from, const std::filesystem::path& to, std::uint64_t most);

// Gives `program` the second name `old_file`, then renames `staging` over `program`: at every
// instant the program's name holds a whole file, the earlier or the new one. On failure the
// name still holds the earlier program and `old_file` is gone again. Errors: the system's text.
[[nodiscard]] varo::Status replace_keeping_old(const std::filesystem::path& program, const std::filesystem::path& staging,
                                               const std::filesystem::path& old_file);

// Flushes a folder's entries (after renames) to disk; failures are ignored.
void sync_folder(const std::filesystem::path& folder);

}  // namespace varopane::update