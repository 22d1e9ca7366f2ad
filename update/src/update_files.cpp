// The update's small files: written compact through a temporary file and a rename, read
// leniently (a missing or damaged file counts as no key and as number 0).
#include "update/update_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "platform/core/paths.h"
#include "update/feed_settings.h"

namespace varopane::update {

// Keeps an update key and a number as JSON values in a state folder, and compares and splits text
// and paths. The readers share load_value, while both savers replace the whole file.
// set_update_key joins these parts: it stores a key if needed, reads it back, raises the number
// and then opens the drop folder to all users. It stops at the first failure and leaves its
// earlier writes in place. The helpers at the end keep no state.
varo::Result<std::filesystem::path> program_folder() { return varoplatform::paths::program_dir(); }

varo::Result<std::filesystem::path> machine_state_dir() {
  auto folder = program_folder();
  if (!folder) return folder;
  return *folder / "state" / "host";
}

varo::Result<std::filesystem::path> drop_folder() {
  auto folder = program_folder();
  if (!folder) return folder;
  return *folder / "update";
}

namespace {

// The outer test of text catches a failed read and the inner one an absent content; both end as
// nullopt, like text that does not parse, so callers cannot tell these cases apart.
std::optional<varo::json::Value> load_value(const std::filesystem::path& folder, std::string_view name) {
  auto text = varo::json::read_file(folder / name);
  if (!text || !*text) return std::nullopt;
  auto value = varo::json::parse(**text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::string load_text(const std::filesystem::path& folder, std::string_view name) {
  auto value = load_value(folder, name);
  if (!value || value->if_string() == nullptr) return {};
  return *value->if_string();
}

// A value that is not an unsigned number, such as a JSON string, also gives 0.
std::uint64_t load_number(const std::filesystem::path& folder, std::string_view name) {
  auto value = load_value(folder, name);
  if (!value) return 0;
  return value->if_unsigned().value_or(0);
}

varo::Status save_text(const std::filesystem::path& folder, std::string_view name, std::string_view text) {
  return varo::json::write_file_replacing(folder / name, varo::json::write(varo::json::Value(text)));
}

varo::Status save_number(const std::filesystem::path& folder, std::string_view name, std::uint64_t number) {
  // Plain decimal digits are already a JSON number, so load_number can parse them back.
  return varo::json::write_file_replacing(folder / name, std::to_string(number));
}

// No stored text is a success with an empty optional; stored text that is no key is an error.
// Callers must test both layers.
varo::Result<std::optional<UpdateKey>> load_update_key(const std::filesystem::path& state_dir) {
  const std::string text = load_text(state_dir, kKeyFile);
  if (text.empty()) return std::optional<UpdateKey>();
  auto key = update_key_from_base64(text);
  if (!key) return std::move(key).error();
  return std::optional<UpdateKey>(*key);
}

// Returns true once a key is in place and the drop folder is ready, and false if there is no key
// at all; in that case the number and the folder stay untouched.
varo::Result<bool> set_update_key(const std::filesystem::path& state_dir, const std::optional<std::string>& key_text) {
  // Decodes before saving, so a bad key never replaces the stored one.
  auto store = [&](std::string_view text) -> varo::Status {
    auto key = update_key_from_base64(text);
    if (!key) return std::move(key).error();
    return save_text(state_dir, kKeyFile, varo::trim_white_space(text));
  };
  if (key_text) {
    // A given key overwrites the stored one. The built-in key is used just when the stored text
    // loads as empty, so stored text that is present but invalid is kept and fails in
    // load_update_key below.
    if (varo::Status s = store(*key_text); !s) return std::move(s).error();
  } else if (load_text(state_dir, kKeyFile).empty()) {
    if (std::optional<std::string> builtin = varoupdate::feed::builtin_update_key()) {
      if (varo::Status s = store(*builtin); !s) return std::move(s).error();
    }
  }
  auto key = load_update_key(state_dir);
  if (!key) return std::move(key).error();
  if (!*key) return false;

  // A clock set before 1970 gives 0, which skips the raise below.
  auto now_seconds = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count())
                             : 0;
  };
  const std::uint64_t stored = load_number(state_dir, kSeqFile);
  // The number is raised to the current Unix time and never lowered here: stored 500 at time 900
  // becomes 900, stored 1000 stays.
  if (const std::uint64_t now = now_seconds(); now > 0 && stored < now) {
    if (varo::Status s = save_number(state_dir, kSeqFile, now_seconds()); !s) return std::move(s).error();
  }

  auto drop = drop_folder();
  if (!drop) return std::move(drop).error();
  // Any user may add files; the sticky bit keeps each user's files their own. The service opens
  // what it finds without following links and copies it before it checks it.
  std::error_code ec;
  std::filesystem::create_directories(*drop, ec);
  if (ec) return varo::fail(varo::Error(ec.message()).context("could not create " + drop->string()));
  struct stat st {};
  // lstat does not follow a link, so a link to a folder, which create_directories accepts, is
  // refused here.
  if (::lstat(drop->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return varo::fail(varo::Error("not a folder").context("could not create " + drop->string()));
  // Set separately because the umask can cut the mode of a newly created folder; this also resets
  // an existing one.
  if (::chmod(drop->c_str(), 01777) != 0) return varo::system_error("could not share " + drop->string(), errno);
  return true;
}

// Folds A to Z alone; other bytes, including those of UTF-8 sequences, must match exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Compares element by element without touching the disk: "/opt//x" equals "/opt/x", but ".." and
// links are not resolved. Both paths must end together, so a parent folder does not match its
// child.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
    if (varo::lower_case(ia->string()) != varo::lower_case(ib->string())) return false;
  return ia == a.end() && ib == b.end();
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  // Walk code points; white space ends a word.
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xE3 >> 4 is 14, so three bytes. A byte that starts no
    // sequence counts as one.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads below
    // in range.
    if (i + len > text.size()) len = 1;
    char32_t cp = c;
    if (len > 1) {
      // Keeps the lead byte's payload bits, then adds six per following byte: E3 80 80 gives 3,
      // 0xC0, 0x3000.
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (varo::is_white_space(cp)) {
      // Runs of white space add no empty words.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace varopane::update
