// The update feed's self-updater: one pass fetches and verifies the manifest of this PC's
// channel, downloads and checks a newer program, waits until installing interrupts nobody, and
// installs it, by swapping the program file or by handing it to the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "update/feed_settings.h"

namespace varopane::update::feed {

// The feed settings and downloads of the library, by their names.
using namespace varoupdate::feed;

// The platform this program's artifacts are listed under.
inline constexpr std::string_view kPlatform = "linux-x64";
// The program file and its companions during a swap.
inline constexpr std::string_view kProgramName = "varopane";
inline constexpr std::string_view kOldName = "varopane.old";
inline constexpr std::string_view kNewName = "varopane.new";

// A newer build found in the feed.
struct Release {
  std::string version;
  std::string notes;
  std::string file;
  std::string sha256;
  std::optional<std::string> plist;
  std::optional<std::string> sig;
  std::uint64_t size = 0;
  std::uint64_t build = 0;
};

struct Downloaded {
  std::filesystem::path program;
  std::optional<std::filesystem::path> signature;
};

enum class ProgramPlace {
  InFolder,    // named varopane, in the machine-wide program folder: the service's program
  Elsewhere,   // named varopane anywhere else: a user's own program
  NotProgram,  // another name: never replaced
};

// The self-updater's state as people see it.
struct Status {
  enum class Kind { Idle, Available, Updating, Updated, Failed };
  Kind kind = Kind::Idle;
  std::string text;  // the version, or the failure's text
  friend bool operator==(const Status&, const Status&) = default;
};

// Shared between the self-update thread and its owner (the tray or the client window).
struct SelfUpdate {
  std::mutex lock;
  Status status;                             // under `lock`
  std::atomic<bool> may_install{false};      // set by the owner while installing interrupts nobody
  std::atomic<bool> install_requested{false};  // set by the owner when the user asks; taken by a pass
};

struct StatusLine {
  std::string text;
  bool offer = false;  // choosing the line installs
  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

// A private folder for one pass's downloads: made with mkdtemp in the user's runtime folder as
// "varopane-update-PID-XXXXXX", mode 0700, its owner checked; the folders there of this user's
// processes that have ended go first. Error: "could not create {}" with the cause.
[[nodiscard]] varo::Result<std::filesystem::path> download_dir();

// Fetches and verifies manifest.json and manifest.sig of the channel; none when this build is
// not older or no artifact is there for this platform.
[[nodiscard]] varo::Result<std::optional<Release>> fetch_manifest(const FeedSettings& settings,
                                                                  const std::filesystem::path& dir);
// The same with the program's build number given (the build's own by default).
[[nodiscard]] varo::Result<std::optional<Release>> fetch_manifest_for(const FeedSettings& settings,
                                                                      const std::filesystem::path& dir,
                                                                      std::uint64_t this_build);

// Downloads the release's program into dir/varopane and checks its size and SHA-256; then its
// service signature file, when the release has one, into dir/varopane.sig.
[[nodiscard]] varo::Result<Downloaded> download_program(const FeedSettings& settings, const Release& release,
                                                        const std::filesystem::path& dir);

ProgramPlace is_program_in(const std::filesystem::path& program, const std::optional<std::filesystem::path>& folder);

// Installs a downloaded release over `program`: by a swap for a user's own program, through the
// `update` command for the service's.
[[nodiscard]] varo::Status install_through_service(const Release& release, const Downloaded& downloaded,
                                                   const std::filesystem::path& program,
                                                   const std::optional<std::filesystem::path>& folder);

// What the copy put in place must be: it is hashed while it is copied, and only a copy that
// matches is installed.
struct Expected {
  std::string sha256;
  std::uint64_t size = 0;
};

// Puts a copy of `new_file` in the place of `program`, keeping the earlier file as varopane.old.
// The program's name always holds a whole program: the earlier file is hard-linked to
// varopane.old and the checked copy is renamed over the name.
[[nodiscard]] varo::Status swap_program(const std::filesystem::path& program, const std::filesystem::path& new_file,
                                        const std::optional<Expected>& expected);

// Deletes "varopane.old.*" beside a user's own program. Never fails.
void remove_leftovers(const std::filesystem::path& program, const std::optional<std::filesystem::path>& folder);

void set_status(SelfUpdate& shared, Status status);
// None for Idle; "Update to {}" (an offer), "Updating to {}…", "Updated to {}: starting
// again", or the failure's text.
std::optional<StatusLine> status_line(SelfUpdate& shared);

// One pass. True when a new program was installed and the caller is to start again.
// `failed_build` lives across passes: a build that failed to install is not tried again.
[[nodiscard]] varo::Result<bool> check_and_install(SelfUpdate& shared, const FeedSettings& settings,
                                                   const std::filesystem::path& program,
                                                   const std::optional<std::filesystem::path>& folder,
                                                   std::optional<std::uint64_t>& failed_build);
// The same for a given build number of the running program.
[[nodiscard]] varo::Result<bool> check_and_install_for(SelfUpdate& shared, const FeedSettings& settings,
                                                       const std::filesystem::path& program,
                                                       const std::optional<std::filesystem::path>& folder,
                                                       std::optional<std::uint64_t>& failed_build,
                                                       std::uint64_t this_build);

// The running program's own file (/proc/self/exe).
[[nodiscard]] varo::Result<std::filesystem::path> running_program();

}  // namespace varopane::update::feed