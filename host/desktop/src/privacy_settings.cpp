// The privacy choices: settings.json, the value in force and its changes, and "on"/"off".
#include <fmt/core.h>

#include "base/log.h"
#include "base/text.h"
#include "host/desktop/privacy.h"
#include "platform/system/machine_values.h"

namespace varopane::host::privacy {

namespace {
// Keeps the privacy choices in a JSON file and in the shared marks, where the rest of the host
// reads them. load reads the file and hands the values to apply, which swaps them into the marks
// under settings_mu and tells the covers. change writes the file first and applies only what was
// written, so a failed write leaves the values in force as they were. The free functions pass
// through to one keeper for the process.
constexpr const char* kTarget = "varopane::host::privacy";
}

VARO_JSON_OBJECT_RECORD(Settings, field("cover_screens", &Settings::cover_screens).when_missing(false),
                        field("lock_when_ended", &Settings::lock_when_ended).when_missing(false),
                        field("idle_minutes", &Settings::idle_minutes).when_missing(0u))

std::string settings_text(const Settings& s) {
  // The names have to match the record above, since read_settings reads this text back; "{{" and
  // "}}" print one brace each.
  return fmt::format("{{\n  \"cover_screens\": {},\n  \"lock_when_ended\": {},\n  \"idle_minutes\": {}\n}}",
                     s.cover_screens, s.lock_when_ended, s.idle_minutes);
}

varo::Result<Settings> read_settings(std::string_view text) {
  return varo::json::from_text<Settings>(text, varo::json::state_file_options());
}

std::string describe(const Settings& s) {
  std::string idle = s.idle_minutes ? fmt::format("sessions ended after {} idle minutes", s.idle_minutes)
                                    : std::string("idle sessions kept");
  return fmt::format("screens {}, {}, {}", s.cover_screens ? "covered while connected" : "not covered",
                     s.lock_when_ended ? "locked when a session ends" : "not locked when a session ends", idle);
}

// The first occurrence of the option decides. An absent option, or one that ends the arguments,
// gives an empty optional, and a value other than on or off is an error: with "on" it gives true,
// with "yes" it fails.
varo::Result<std::optional<bool>> parse_on_off(std::span<const std::string> args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 == args.size()) return std::optional<bool>();
    const auto& value = args[i + 1];
    if (value == "on") return std::optional<bool>(true);
    if (value == "off") return std::optional<bool>(false);
    return varo::fail(fmt::format("{} is on or off, not {}", option, varo::shown(value)));
  }
  return std::optional<bool>();
}

// A file that cannot be read or parsed still leads to apply, with every choice at its default, so
// values from an earlier load do not stay in force.
void SettingsKeeper::load(const std::filesystem::path& path) {
  Settings loaded;
  auto text = varo::json::read_owned_file(path);
  if (!text) {
    VARO_WARN(kTarget, "privacy: {} could not be read ({}); every choice is off", path.string(), text.error().cause());
  } else if (*text) {
    auto read = read_settings(**text);
    if (read)
      loaded = *read;
    else
      VARO_WARN(kTarget, "privacy: {} could not be read ({}); every choice is off", path.string(),
                read.error().text());
  }
  {
    std::lock_guard lock(path_mu_);
    // The first path stays: a later load from another file applies its values, but change goes on
    // writing to the first.
    if (!path_) path_ = path;
  }
  apply(loaded);
}

void SettingsKeeper::apply(const Settings& s) {
  Settings old;
  {
    std::lock_guard lock(marks_.settings_mu);
    old = {marks_.cover_screens, marks_.lock_when_ended, marks_.idle_minutes};
    marks_.cover_screens = s.cover_screens;
    marks_.lock_when_ended = s.lock_when_ended;
    marks_.idle_minutes = s.idle_minutes;
  }
  if (old != s) VARO_INFO(kTarget, "privacy: {}", describe(s));
  if (!covers_) return;
  if (s.cover_screens) covers_->start();
  // True only when this change switches covering off; switching it on or leaving it as it was
  // passes false.
  covers_->notify(old.cover_screens && !s.cover_screens);
}

// The settings returned are the ones in force, which can differ from those asked for, as
// idle_minutes is capped. Before a load has set a path, the change lasts only as long as the
// process.
varo::Result<Settings> SettingsKeeper::change(Settings s) {
  s.idle_minutes = std::min(s.idle_minutes, kMaxIdleMinutes);
  // Held over both the write and apply, so two changes at once cannot leave one's values in the
  // file and the other's in the marks.
  std::lock_guard save(save_mu_);
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(path_mu_);
    path = path_;
  }
  if (path) {
    auto written = varo::json::write_file_replacing(*path, settings_text(s));
    if (!written) {
      // The system's reason alone: the writer puts the file's name before it.
      std::string reason = written.error().cause();
      std::string named = "could not write " + path->filename().string() + ": ";
      // For settings.json, "could not write settings.json: No space left on device" becomes "No
      // space left on device".
      if (reason.starts_with(named)) reason.erase(0, named.size());
      return varo::fail(fmt::format("could not keep them in {}: {}", path->string(), reason));
    }
  }
  apply(s);
  return s;
}

Settings SettingsKeeper::current() const {
  std::lock_guard lock(marks_.settings_mu);
  return {marks_.cover_screens, marks_.lock_when_ended, marks_.idle_minutes};
}

SettingsKeeper& process_settings() {
  static SettingsKeeper keeper(process_marks());
  return keeper;
}

void load_settings(const std::filesystem::path& path) { process_settings().load(path); }
void apply_settings(const Settings& s) { process_settings().apply(s); }
varo::Result<Settings> change_settings(Settings s) { return process_settings().change(s); }
Settings settings() { return process_settings().current(); }

bool windows_build(varoplatform::MachineValues& values) {
  auto build = values.read_number(varoplatform::kSystemVersionKey, varoplatform::kBuildNumber);
  // A failed read and a missing value both count as no; 19041 itself is a yes.
  return build && *build && **build >= 19041;
}

namespace {
std::mutex machine_mu;
std::shared_ptr<varoplatform::MachineValues> machine_values;
}  // namespace

void use_machine_values(std::shared_ptr<varoplatform::MachineValues> values) {
  std::lock_guard lock(machine_mu);
  machine_values = std::move(values);
}

bool windows_build() {
  // Worked out on the first call and kept, so use_machine_values has to come before it: without
  // values by then the answer stays false.
  static const bool answer = [] {
    std::shared_ptr<varoplatform::MachineValues> values;
    {
      std::lock_guard lock(machine_mu);
      values = machine_values;
    }
    return values && windows_build(*values);
  }();
  return answer;
}

}  // namespace varopane::host::privacy
