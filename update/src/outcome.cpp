/*
 * Reads and writes the small JSON file that tells how an update handed to the service went.
 * read_outcome parses bytes the caller has already loaded, while write_outcome finds the file's
 * place through outcome_path and passes it to write_outcome_to, which also takes a place of the
 * caller's choosing. Writing goes through a temporary file and a rename, so a reader that polls
 * the file gets the earlier text or the new one, not half of one. A failed write is logged, and
 * the caller is not told.
 */
#include "update/outcome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "update/update_files.h"

namespace varopane::update {

VARO_JSON_OBJECT_RECORD(Outcome, field("signature_file", &Outcome::signature_file), field("seq", &Outcome::seq),
                        field("sha256", &Outcome::sha256), field("state", &Outcome::state),
                        field("detail", &Outcome::detail))

varo::Result<Outcome> read_outcome(std::string_view bytes) { return varo::json::from_text<Outcome>(bytes); }

varo::Result<std::filesystem::path> outcome_path() {
  auto folder = program_folder();
  if (!folder) return folder;
  return *folder / "update-result.json";
}

namespace {

varo::Status write_replacing(const std::filesystem::path& file, const std::string& text) {
  // The temporary name is fixed ("tmp"), so a link planted there must not redirect the write.
  const std::filesystem::path tmp = file.parent_path() / "tmp";
  ::unlink(tmp.c_str());
  // The name was just unlinked, so O_EXCL makes the open fail if something has taken it again in
  // between.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return varo::system_error("could not write " + tmp.string(), errno);
  // Every user waits on this file; the service's umask must not hide it from them.
  if (::fchmod(fd, 0644) != 0) {
    const int e = errno;
    ::close(fd);
    return varo::system_error("could not write " + tmp.string(), e);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take less than it is given: if it takes 100 of 300 bytes, the next turn starts at
    // byte 100.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return varo::system_error("could not write " + tmp.string(), e);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // Both names are in the same folder, so the new file replaces the old one in a single step.
  if (::rename(tmp.c_str(), file.c_str()) != 0) return varo::system_error("could not move " + tmp.string(), errno);
  return varo::ok();
}

}  // namespace

void write_outcome_to(const std::filesystem::path& file, const Outcome& outcome) {
  const std::string text =
      varo::json::to_pretty_text(outcome, varo::json::WriteOptions{varo::json::KeyOrder::AsHeld}) + "\n";
  if (varo::Status s = write_replacing(file, text); !s)
    VARO_WARN("varopane::update", "update: could not write the result file: {}", s.error().text());
}

void write_outcome(const Outcome& outcome) {
  auto path = outcome_path();
  if (!path) {
    VARO_WARN("varopane::update", "update: could not write the result file: {}", path.error().text());
    return;
  }
  write_outcome_to(*path, outcome);
}

}  // namespace varopane::update
