// The host's privacy choices and what they do: the three settings kept in settings.json, the
// black covers over this PC's own monitors while a session is live, and the lock of this PC
// when the last session ends. The counts and marks the sessions share live in neighbours.h;
// this is the part that reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "host/neighbours/neighbours.h"
#include "host/desktop/privacy_settings.h"

namespace varoplatform {
class MachineValues;
class ScreenLocker;
}  // namespace varoplatform

namespace varopane::host::privacy {

// "screens covered while connected, locked when a session ends, idle sessions kept".
std::string describe(const Settings& settings);

// The value after the first `option` in `args`: "on" true, "off" false; none when the option
// is missing or last. Any other value: "{option} is on or off, not {value}".
[[nodiscard]] varo::Result<std::optional<bool>> parse_on_off(std::span<const std::string> args,
                                                            std::string_view option);

// What the settings tell the covers when they change.
class CoverControl {
 public:
  virtual ~CoverControl() = default;
  // Starts the covers once; later calls return at once.
  virtual void start() = 0;
  // Asks the covers to look at the counts and settings again; `now` removes unwanted covers
  // without the grace time.
  virtual void notify(bool now) = 0;
};

// The privacy choices of one host process: the value in force (kept in the marks every session
// reads), the file it is saved to, and the covers it tells of each change.
class SettingsKeeper {
 public:
  explicit SettingsKeeper(Marks& marks, CoverControl* covers = nullptr) : marks_(marks), covers_(covers) {}
  SettingsKeeper(const SettingsKeeper&) = delete;
  SettingsKeeper& operator=(const SettingsKeeper&) = delete;

  void set_covers(CoverControl* covers) { covers_ = covers; }

  // Reads settings.json once at start: a missing file means every choice off, silently; an
  // unreadable one, a warning and every choice off. The first path given is where changes go.
  void load(const std::filesystem::path& path);
  // Makes `settings` the value in force; logs the new choices when they differ.
  void apply(const Settings& settings);
  // A change through the control pipe: the idle limit clamped to a day, saved before it is
  // applied. "could not keep them in {path}: {reason}" leaves the choices in force as they were.
  [[nodiscard]] varo::Result<Settings> change(Settings settings);
  Settings current() const;

 private:
  Marks& marks_;
  CoverControl* covers_;
  std::mutex path_mu_;
  std::optional<std::filesystem::path> path_;
  std::mutex save_mu_;  // one change at a time, from write to apply
};

// The process's own.
SettingsKeeper& process_settings();
void load_settings(const std::filesystem::path& path);
void apply_settings(const Settings& settings);
[[nodiscard]] varo::Result<Settings> change_settings(Settings settings);
Settings settings();

// Whether this system can leave a window out of the picture: build 19041 or later in the
// machine's values. Real Linux hosts keep no such value, so they answer false. `values` none:
// the process's answer, read once.
bool windows_build(varoplatform::MachineValues& values);
bool windows_build();
// Gives the process its machine values before anything asks `windows_build()` (tests and the
// simulated machine); without it the answer is false.
void use_machine_values(std::shared_ptr<varoplatform::MachineValues> values);

// Locks this PC and checks for up to 3 s that it reads locked; keeps the problem of the last
// failed lock for the control pipe until a lock works.
class PcLock {
 public:
  // `local_system`: whether the host runs as the system account, which locks the console's
  // session; others lock their own.
  PcLock(std::shared_ptr<varoplatform::ScreenLocker> locker, varo::Clock& clock, std::function<bool()> local_system);
  PcLock(const PcLock&) = delete;
  PcLock& operator=(const PcLock&) = delete;

  // True when this PC was seen locked. Blocks its thread while it checks.
  bool lock_pc();
  // "Could not lock this PC at HH:MM" after a failed lock; none after one that worked.
  std::optional<std::string> problem() const;

 private:
  bool failed(const std::string& text);

  std::shared_ptr<varoplatform::ScreenLocker> locker_;
  varo::Clock& clock_;
  std::function<bool()> local_system_;
  mutable std::mutex problem_mu_;
  std::optional<std::string> problem_;
};

// The process's own: logind's locker on the real clock.
PcLock& process_lock();
bool lock_pc();
std::optional<std::string> lock_problem();

// The host run's last word on the lock, on its way out: owed, or due because a session was
// live (`in_session`) under the lock rule or a screen request (`screen_request`). Returns once
// the lock attempt is over.
void lock_at_shutdown(bool dry_run, bool in_session, bool screen_request, Marks& marks, PcLock& lock);

}  // namespace varopane::host::privacy
