// One pass of the feed's self-updater and the steps it is made of.
#include "update/feed.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "file_copy.h"
#include "platform/system/process.h"
#include "update/build.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/update_files.h"

namespace varopane::update::feed {
namespace fs = std::filesystem;

namespace {

varo::Error error_of(const varoupdate::FeedError& e) { return e.to_error(); }

std::string not_installed_text(const fs::path& program) {
  return program.string() + " is not an installed " + std::string(kProgramName) + ": it is not replaced";
}
constexpr std::string_view kNoServiceSignature =
    "this release has no service signature: the Varo Pane service would not install it";

// Accepts kOldName itself or kOldName followed by a dot, which is the form swap_program gives a
// file it moves aside, such as kOldName plus ".1700000000". A longer name without the dot does not
// match.
bool is_old_program_name(std::string_view name) {
  return name == kOldName || (name.starts_with(kOldName) && name.size() > kOldName.size() && name[kOldName.size()] == '.');
}

// A bare file name has an empty parent path, which could not be opened as a folder; "." stands for
// the same place.
fs::path folder_of(const fs::path& program) {
  fs::path folder = program.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// A clock set before 1970 gives 0 rather than a huge number from the unsigned cast.
std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count())
                           : 0;
}

// XDG_RUNTIME_DIR counts only when it is an absolute path to an existing folder owned by the
// effective user. Otherwise the system's temporary folder is used, which other users may share, so
// callers must check the owner of what they find there.
fs::path runtime_folder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return dir;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

}  // namespace

// The path returned is where this program was started from, which may by now hold a different file
// than the one running. Linux adds " (deleted)" to the link's text once that name is gone or
// replaced, so "/opt/x (deleted)" becomes "/opt/x".
varo::Result<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return varo::fail(varo::Error(ec.message()).context("could not find this program's file"));
  // After a swap the running program's first name belongs to the new file.
  std::string text = exe.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return fs::path(text);
}

namespace {

// Download folders of this user's processes that have ended: a process that ends while its
// program waits to be installed leaves its folder (a whole program, in a folder held in memory).
void remove_ended_downloads(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    constexpr std::string_view prefix = "varopane-update-";
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    // The first character that is not a digit must be the first dash. For "1234-abcdef" both are
    // at 4 and the name passes; for "12x4-abcdef" they are at 4 and 2 and it is skipped.
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    // Signal 0 is not delivered, it only asks whether the process exists. Just ESRCH proves that
    // it ended; EPERM means it lives under another user. Zero and negative numbers are excluded
    // because kill would take them as process groups.
    if (pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is not taken for one. The owner check
    // matters in a shared temporary folder, where another user may have picked such a name.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

// Creates a new private folder for one pass; removing it is the caller's task. The process id in
// its name is what remove_ended_downloads later reads to tell whether the folder is still in use.
varo::Result<fs::path> download_dir() {
  const fs::path parent = runtime_folder();
  remove_ended_downloads(parent);
  std::string pattern = (parent / ("varopane-update-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  auto failure = [&](varo::Error cause) { return varo::fail(std::move(cause).context("could not create " + pattern)); };
  // mkdtemp writes the chosen letters over the X's in place, so from here on `pattern` is the real
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) return failure(varo::Error(std::strerror(errno)));
  struct stat st {};
  if (::lstat(pattern.c_str(), &st) != 0) return failure(varo::Error(std::strerror(errno)));
  // The mask includes the setuid, setgid and sticky bits, so the mode has to be exactly 0700.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return failure(varo::Error("it is not this user's private folder"));
  }
  return fs::path(pattern);
}

// An error means the feed could not be read or verified. An empty optional means there is nothing
// to install: the build is not newer, or the manifest has no artifact for this platform. The
// signature is checked over the manifest's text before any of its fields is used.
varo::Result<std::optional<Release>> fetch_manifest_for(const FeedSettings& settings, const fs::path& dir,
                                                        std::uint64_t this_build) {
  // The release channel's manifest lies directly under base_url, another channel's in a folder of
  // its name, such as "dev/". base_url must end in a slash, as settings_from makes it.
  const std::string address = settings.channel == "release" ? settings.base_url : settings.base_url + settings.channel + "/";
  const fs::path json_file = dir / "manifest.json", sig_file = dir / "manifest.sig";
  if (varo::Status s = download(address + "manifest.json", json_file, 1048576, 60); !s) return std::move(s).error();
  if (varo::Status s = download(address + "manifest.sig", sig_file, 4096, 60); !s) return std::move(s).error();
  auto json_text = varo::json::read_file(json_file);
  auto sig_text = varo::json::read_file(sig_file);
  if (!json_text) return std::move(json_text).error();
  if (!sig_text) return std::move(sig_text).error();
  if (!*json_text || !*sig_text) return varo::fail("a downloaded manifest file is gone");
  if (!varo::valid_utf8(**sig_text))
    return varo::fail(varo::Error("it is not UTF-8 text").context("could not read " + sig_file.string()));
  auto manifest = varoupdate::verify_manifest(**json_text, **sig_text, settings.key, settings.channel);
  if (!manifest) return error_of(manifest.error()).context(address + "manifest.json");
  // The running build itself does not count as an update, and neither does an earlier one. With
  // build 120 running, 119 and 120 give nothing and 121 goes on.
  if (this_build >= manifest->build) return std::optional<Release>();
  auto found = manifest->artifacts.find(std::string(kPlatform));
  if (found == manifest->artifacts.end()) return std::optional<Release>();
  const varoupdate::Artifact& a = found->second;
  // The values are matched to Release's fields by position. Several are strings, so a changed
  // order could compile and still mix them up.
  return std::optional<Release>(Release{manifest->version, manifest->notes, a.file, a.sha256, a.plist, a.sig, a.size,
                                        manifest->build});
}

varo::Result<std::optional<Release>> fetch_manifest(const FeedSettings& settings, const fs::path& dir) {
  return fetch_manifest_for(settings, dir, varoupdate::build::number());
}

// Program and signature come from "files/" under base_url, whatever the channel. The program's
// size and hash are checked here; the signature is only fetched, for the `update` command to be
// given later.
varo::Result<Downloaded> download_program(const FeedSettings& settings, const Release& release, const fs::path& dir) {
  Downloaded out{dir / kProgramName, std::nullopt};
  // The manifest's size is also the transfer's limit, so a longer file is cut off while it arrives
  // instead of after filling the folder. The last number is the time limit in seconds.
  if (varo::Status s = download(settings.base_url + "files/" + release.file, out.program, release.size, 1800); !s)
    return std::move(s).error();
  if (auto checked = varoupdate::verify_download(out.program, release.sha256, release.size); !checked)
    return error_of(checked.error());
  if (release.sig) {
    fs::path sig = dir / (std::string(kProgramName) + ".sig");
    if (varo::Status s = download(settings.base_url + "files/" + *release.sig, sig, 4096, 60); !s)
      return std::move(s).error();
    out.signature = sig;
  }
  return out;
}

// The file name decides first, so a program under another name is NotProgram even inside `folder`.
// Without a `folder` the answer is never InFolder.
ProgramPlace is_program_in(const fs::path& program, const std::optional<fs::path>& folder) {
  if (!update::eq_ignore_ascii_case(program.filename().string(), kProgramName)) return ProgramPlace::NotProgram;
  if (folder && program.has_parent_path() && update::same_path(program.parent_path(), *folder))
    return ProgramPlace::InFolder;
  return ProgramPlace::Elsewhere;
}

// Copies the new file to a staging name beside the program, checks the copy, then lets
// replace_keeping_old exchange the names. Staging must be in the same folder because a rename
// cannot cross file systems. Without `expected` the copy is neither limited nor checked.
varo::Status swap_program(const fs::path& program, const fs::path& new_file, const std::optional<Expected>& expected) {
  const fs::path folder = folder_of(program);
  const fs::path old_file = folder / kOldName, staging = folder / kNewName;

  // The old name has to be free, since the link made in replace_keeping_old fails on an existing
  // one. If it cannot be removed, it is moved aside under a name that remove_leftovers recognises.
  if (::unlink(old_file.c_str()) != 0 && errno != ENOENT) {
    const fs::path aside = folder / (std::string(kOldName) + "." + std::to_string(unix_seconds()));
    if (::rename(old_file.c_str(), aside.c_str()) != 0)
      return varo::fail(varo::Error(std::strerror(errno)).context("the program of the update before is in the way"));
  }

  auto replace_failed = [&](varo::Error cause) {
    ::unlink(staging.c_str());
    return varo::fail(std::move(cause).context("could not replace " + program.string()));
  };
  {
    auto source = update::open_plain_file(new_file);
    if (!source) return replace_failed(std::move(source).error());
    auto copied = update::copy_hashing(source->fd(), staging, expected ? expected->size : UINT64_MAX);
    if (!copied) return replace_failed(std::move(copied).error());
    if (expected) {
      // Only the bytes just copied are installed, so they are the ones that must match.
      std::optional<varoupdate::FeedError> wrong;
      // A copy that grew too large was stopped early and has no hash, so the size is judged before
      // the SHA-256.
      if (copied->too_large || copied->size != expected->size)
        wrong = varoupdate::FeedError::mismatch("its size is not " + std::to_string(expected->size) + " bytes");
      else if (!update::eq_ignore_ascii_case(copied->sha256, expected->sha256))
        wrong = varoupdate::FeedError::mismatch("its SHA-256 is not the manifest's");
      if (wrong) {
        ::unlink(staging.c_str());
        return varo::fail(wrong->to_error());
      }
    }
  }
  if (varo::Status s = update::replace_keeping_old(program, staging, old_file); !s) return replace_failed(std::move(s).error());
  return varo::ok();
}

// Acts only on a program outside `folder`. Inside it, the old file may be the one finish_update is
// running from and would restore.
void remove_leftovers(const fs::path& program, const std::optional<fs::path>& folder) {
  if (is_program_in(program, folder) != ProgramPlace::Elsewhere) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_of(program), ec)) {
    if (is_old_program_name(entry.path().filename().string())) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

// Chooses the way in by place: a program Elsewhere is swapped directly, while one InFolder is
// asked to run its own `update` command with the downloaded program and signature. Success is
// judged by exit code, or by the program's file matching the release.
varo::Status install_through_service(const Release& release, const Downloaded& downloaded, const fs::path& program,
                                     const std::optional<fs::path>& folder) {
  // Compares the installed file with the release, so an update that something else has already put
  // in place counts as done.
  auto already = [&] { return static_cast<bool>(varoupdate::verify_download(program, release.sha256, release.size)); };
  if (already()) return varo::ok();
  const ProgramPlace place = is_program_in(program, folder);
  if (place == ProgramPlace::NotProgram) return varo::fail(not_installed_text(program));
  if (place == ProgramPlace::InFolder && !release.sig) return varo::fail(std::string(kNoServiceSignature));
  // download_program fills in the signature whenever the release names one, so its InFolder
  // results go on to the command below.
  if (place == ProgramPlace::Elsewhere || !downloaded.signature)
    return swap_program(program, downloaded.program, Expected{release.sha256, release.size});

  auto ran = varoplatform::process::run_captured(
      program, {"update", downloaded.program.string(), downloaded.signature->string()},
      {.keep_output = false, .limit = 65536});
  if (!ran) return varo::fail(std::move(ran).error().context("could not start `varopane update`"));
  if (ran->exit_code == 0) return varo::ok();
  if (already()) return varo::ok();  // the service put it in place after all
  std::string_view said = ran->err;
  std::string text;
  // Joining with single spaces turns the command's error output into one line for the status.
  // Leading "Error: " marks are then removed as often as they occur: "Error: Error: disk full"
  // becomes "disk full".
  for (const std::string& w : update::words(said)) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  while (text.starts_with("Error: ")) text.erase(0, 7);
  // A process ended by a signal has no exit code of its own and is shown as -1.
  if (text.empty()) text = "`varopane update` ended with code " + std::to_string(ran->signal ? -1 : ran->exit_code);
  return varo::fail(text);
}

// The updating pass writes the status while status_line may read it from another thread, so both
// take the same lock.
void set_status(SelfUpdate& shared, Status status) {
  std::lock_guard lock(shared.lock);
  shared.status = std::move(status);
}

// Idle has no line to show. The flag is true only for Available, the one state in which the pass
// waits for a go-ahead.
std::optional<StatusLine> status_line(SelfUpdate& shared) {
  std::lock_guard lock(shared.lock);
  const Status& s = shared.status;
  switch (s.kind) {
    case Status::Kind::Idle: return std::nullopt;
    case Status::Kind::Available: return StatusLine{"Update to " + s.text, true};
    case Status::Kind::Updating: return StatusLine{"Updating to " + s.text + "\u2026", false};
    case Status::Kind::Updated: return StatusLine{"Updated to " + s.text + ": starting again", false};
    case Status::Kind::Failed: return StatusLine{s.text, false};
  }
  return std::nullopt;
}

// Returns true once the release is installed, false when there is nothing to do or the feed could
// not be read, and an error whose text can be shown. It does not set the Failed status itself.
// `failed_build` belongs to the caller and must be kept between passes, or a build that failed
// would be tried again each time.
varo::Result<bool> check_and_install_for(SelfUpdate& shared, const FeedSettings& settings, const fs::path& program,
                                         const std::optional<fs::path>& folder,
                                         std::optional<std::uint64_t>& failed_build, std::uint64_t this_build) {
  auto dir = download_dir();
  if (!dir) return std::move(dir).error();
  // Removes the download folder on every return, errors included. It has to outlive the wait and
  // the installation below, which still use the files in it.
  struct RemoveDir {
    fs::path path;
    ~RemoveDir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_dir{*dir};

  auto found = fetch_manifest_for(settings, *dir, this_build);
  if (!found) return false;  // an unreachable feed is no news: the status stays
  // No newer release any more: going back to Idle clears a line left by an earlier pass.
  if (!*found) {
    set_status(shared, Status{});
    return false;
  }
  const Release& release = **found;
  // An empty failed_build equals no number. After build 121 failed, 121 is passed over and 122 is
  // tried.
  if (failed_build == release.build) return false;
  auto not_installed = [&](varo::Error e) { return std::move(e).context("Varo Pane " + release.version + " was not installed"); };

  const ProgramPlace place = is_program_in(program, folder);
  // Decided before the download, because these cases would be refused after it anyway. Recording
  // the build means the refusal is reported once, not on each pass.
  if (place == ProgramPlace::NotProgram || (place == ProgramPlace::InFolder && !release.sig)) {
    failed_build = release.build;
    return not_installed(varo::Error(place == ProgramPlace::NotProgram ? not_installed_text(program)
                                                                       : std::string(kNoServiceSignature)));
  }
  auto downloaded = download_program(settings, release, *dir);
  // failed_build stays unset here, so a download that broke off is tried again on the next pass.
  if (!downloaded) return not_installed(std::move(downloaded).error());

  set_status(shared, Status{Status::Kind::Available, release.version});
  // With may_install set there is no wait. Otherwise it looks once a second, and exchange takes
  // the request away as it reads it, so one request starts one installation.
  while (!shared.may_install.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (shared.install_requested.exchange(false)) break;
  }
  set_status(shared, Status{Status::Kind::Updating, release.version});
  if (varo::Status s = install_through_service(release, *downloaded, program, folder); !s) {
    failed_build = release.build;
    return not_installed(std::move(s).error());
  }
  set_status(shared, Status{Status::Kind::Updated, release.version});
  return true;
}

varo::Result<bool> check_and_install(SelfUpdate& shared, const FeedSettings& settings, const fs::path& program,
                                     const std::optional<fs::path>& folder, std::optional<std::uint64_t>& failed_build) {
  return check_and_install_for(shared, settings, program, folder, failed_build, varoupdate::build::number());
}

}  // namespace varopane::update::feed
