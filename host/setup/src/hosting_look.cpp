// Looking at the host on this PC: how it is installed, whether it answers on its control pipe
// and what it says, what this copy of the program offers, and, once per window process, the
// start of the tray (or of the user's own host) when they should run and do not.
#include <cstdlib>
#include <fstream>

#include "base/log.h"
#include "base/text.h"
#include "host/control/control.h"
#include "host/setup/hosting.h"
#include "host/setup/placement.h"
#include "platform/system/elevation.h"
#include "platform/core/paths.h"
#include "platform/system/service_manager.h"

namespace varopane::host::hosting {
namespace {

namespace fs = std::filesystem;
namespace service = varoplatform::service;
constexpr const char* kTarget = "varopane::host::hosting";

// Folds A to Z alone, so the result does not depend on the locale. All other bytes must match
// exactly.
bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  // With the error code this does not throw: a path that cannot be examined counts as no file.
  return fs::is_regular_file(p, ec);
}

// The name comes from the environment. It must begin with the machine host's pipe name and hold
// nothing but ASCII letters, digits and hyphens, so a slash, dot or space turns it down.
bool valid_pipe_name(std::string_view name) {
  if (!name.starts_with(control::pipe_name(true, ""))) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The service's program: its registered one when that file is there, else the program folder's.
std::optional<fs::path> service_program() {
  if (auto installed = service::installed_command_line(); installed && is_file(installed->program))
    return installed->program;
  if (is_file(installed_program())) return installed_program();
  return std::nullopt;
}

std::optional<fs::path> user_program() {
  auto path = varoplatform::paths::user_program_path();
  if (!path || !is_file(*path)) return std::nullopt;
  return *path;
}

// The user's own host's state folder, as the host run finds it; not made here.
std::optional<fs::path> user_host_folder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_STATE_HOME is ignored in favour of HOME. With XDG_STATE_HOME=/srv/state the
  // folder is /srv/state/varopane/host; with just HOME=/home/user it is
  // /home/user/.local/state/varopane/host.
  if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "varopane" / "host";
  if (home && *home) return fs::path(home) / ".local" / "state" / "varopane" / "host";
  return std::nullopt;
}

varoplatform::RunningHost view_of(const control::Snapshot& s) {
  varoplatform::RunningHost v;
  v.host_name = s.host_name;
  v.paired = copy_devices(s.paired);
  v.service_error = s.service_error;
  // Without a session connected_device stays empty, which is how the view says that nobody is
  // connected.
  if (s.session) v.connected_device = s.session->client_name;
  v.privacy_problem = s.privacy_problem;
  v.idle_minutes = s.settings.idle_minutes;
  v.cover_screens = s.settings.cover_screens;
  v.can_cover = s.can_cover;
  v.lock_when_ended = s.settings.lock_when_ended;
  v.as_service = s.as_service;
  v.service_connected = s.service_connected;
  v.may_manage = s.may_manage;
  return v;
}

// A host that gives no answer is described by how it is installed: installed but silent counts as
// stopped.
HostStatus status_without_answer(InstallKind kind) {
  switch (kind) {
    case InstallKind::NotInstalled: return HostStatus::NotSetUp;
    case InstallKind::Service:
    case InstallKind::EarlierService: return HostStatus::ServiceStopped;
    case InstallKind::PerUser: return HostStatus::UserHostStopped;
  }
  return HostStatus::NotSetUp;
}

// Says what a copy that is not the installed program can do. The look uses this for
// ProgramPlace::NotProgram and offers nothing otherwise.
Offer offer_for(InstallKind kind) {
  switch (kind) {
    case InstallKind::NotInstalled: return Offer::Install;
    case InstallKind::Service: return Offer::OpenInstalled;
    case InstallKind::EarlierService: return Offer::Update;
    case InstallKind::PerUser: return Offer::UserOnly;
  }
  return Offer::None;
}

struct Start {
  fs::path program;
  std::vector<std::string> args;
};

Start tray_command(const fs::path& program, const std::string& pipe) { return {program, {"tray", "--pipe", pipe}}; }

// What the first look starts, if anything.
std::optional<Start> choose_start(const HostingWorld& world, InstallKind kind, const std::optional<std::string>& name,
                                  bool answered) {
  if (world.is_administrator()) return std::nullopt;  // it would run with the window's rights
  // A tray already serves this host, and a second one is not wanted.
  if (name && answered && world.tray_running(*name)) return std::nullopt;
  // With the pipe named in the environment, the tray is started from this very program and for
  // that pipe. The installed programs are left alone, and nothing starts unless that host
  // answered.
  if (varoplatform::elevation::switch_set("VAROPANE_HOST_PIPE")) {
    auto own = world.own_program();
    if (name && answered && own) return tray_command(*own, *name);
    return std::nullopt;
  }
  switch (kind) {
    case InstallKind::NotInstalled: return std::nullopt;
    case InstallKind::Service:
    case InstallKind::EarlierService: {
      auto program = service_program();
      // A silent service is not started from here; the tray is started once there is a host for it
      // to talk to.
      if (!answered || !program) return std::nullopt;
      return tray_command(*program, control::pipe_name(true, ""));
    }
    case InstallKind::PerUser: {
      auto program = user_program();
      if (!program) return std::nullopt;
      // An answering host needs just its tray. A silent one is itself started, from the start
      // entry below.
      if (answered) {
        if (!name) return std::nullopt;
        return tray_command(*program, *name);
      }
      // The user's host as its start at sign-in would start it.
      auto entry = main::read_start_entry();
      if (!entry) return std::nullopt;
      const auto& words = *entry;
      // The entry is used if it names the user's program and its first argument is "run". Anything
      // else is not what this code expects and is not executed.
      if (words.size() < 2 || !same_ascii_case(words[0], program->string()) || words[1] != "run") return std::nullopt;
      // The words after the program are passed on unchanged, so {program, "run", "x"} starts the
      // program with "run" and "x".
      return Start{words[0], std::vector<std::string>(words.begin() + 1, words.end())};
    }
  }
  return std::nullopt;
}

// A failed start is logged and goes no further: the look continues and the window shows no problem
// for it.
void first_start(const HostingWorld& world, InstallKind kind, const std::optional<std::string>& name, bool answered) {
  auto start = choose_start(world, kind, name, answered);
  if (!start) return;
  if (auto started = world.start(start->program, start->args, std::nullopt); !started) {
    VARO_WARN(kTarget, "the icon by the clock could not be started again ({}): {}", start->program.string(),
              started.error().text());
  }
}

}  // namespace

fs::path installed_program() { return varoplatform::paths::program_dir() / main::kProgramName; }

varopane::update::feed::ProgramPlace program_place(const HostingWorld& world) {
  auto own = world.own_program();
  // An unknown own path counts as Elsewhere, for which the look makes no offer.
  if (!own) return varopane::update::feed::ProgramPlace::Elsewhere;
  return varopane::update::feed::is_program_in(*own, varoplatform::paths::program_dir());
}

// The service is tested first and wins over a user's own host. It counts as Service if its program
// file exists under the current name; a missing file or another name makes it EarlierService,
// which leads to the offer Update. PerUser needs both the start entry and the program file.
InstallKind install_kind() {
  if (service::is_installed() && !varoplatform::elevation::switch_set("VAROPANE_TEST_NO_SERVICE")) {
    fs::path program;
    if (auto installed = service::installed_command_line()) program = installed->program;
    else program = installed_program();
    return is_file(program) && same_ascii_case(program.filename().string(), main::kProgramName)
               ? InstallKind::Service
               : InstallKind::EarlierService;
  }
  if (!main::read_start_entry()) return InstallKind::NotInstalled;
  return user_program() ? InstallKind::PerUser : InstallKind::NotInstalled;
}

std::vector<varoplatform::PairedDevice> copy_devices(const std::vector<control::Device>& paired) {
  std::vector<varoplatform::PairedDevice> out;
  for (const auto& d : paired) {
    varoplatform::PairedDevice device{d.device_id, d.name, std::nullopt};
    // A device without a pairing time keeps paired_on empty.
    if (d.paired_at) device.paired_on = varo::format_local_time(*d.paired_at);
    out.push_back(std::move(device));
  }
  return out;
}

std::optional<std::string> look_pipe_name(InstallKind kind) {
  if (varoplatform::elevation::switch_set("VAROPANE_HOST_PIPE")) {
    std::string name = std::getenv("VAROPANE_HOST_PIPE");
    if (valid_pipe_name(name)) return name;
    // A bad name gives no pipe at all. Falling back to the usual host would address one that the
    // variable was set to avoid.
    return std::nullopt;
  }
  if (kind == InstallKind::Service || kind == InstallKind::EarlierService) return control::pipe_name(true, "");
  auto folder = user_host_folder();
  std::error_code ec;
  // The identity file is tested first, so the calls below are not reached for a user who has no
  // host of their own.
  if (!folder || !fs::exists(*folder / "identity.bin", ec)) return std::nullopt;
  auto dir = varoplatform::paths::app_data_dir(*folder, "host");
  if (!dir) return std::nullopt;
  auto identity = varoplatform::paths::load_identity(*dir);
  if (!identity) return std::nullopt;
  // The user's pipe name is built from the host's device id, which is why the identity has to be
  // loaded.
  return control::pipe_name(false, identity->device_id().hex());
}

// Can run on several threads at once: the request loop, the window's first look and the elevated
// steps all call it. It collects its findings in locals and hands them over through methods of the
// shared record that lock.
void look(HostingShared& shared) {
  const InstallKind kind = install_kind();
  auto name = look_pipe_name(kind);
  std::optional<control::Snapshot> snapshot;
  if (name) {
    auto answer = shared.world.ask(*name, control::command::State{});
    // A reply that carries an error counts as no answer, and the host is then shown as stopped or
    // not set up.
    if (answer && !answer->reply.error) snapshot = std::move(answer->reply.state);
  }
  HostingState found;
  if (snapshot) {
    found.host = HostStatus::Running;
    found.running = view_of(*snapshot);
  } else {
    found.host = status_without_answer(kind);
  }
  // Runs once for this shared record, with what the first look found; a look on another thread
  // waits here until it is done. If the host answers only later, no tray is started for it.
  std::call_once(shared.first_start, [&] { first_start(shared.world, kind, name, snapshot.has_value()); });
  // Stored before the state changes. When the notification shows a running host, a request made in
  // response already finds its pipe and snapshot.
  shared.set_found(name, snapshot);
  const Offer offer = program_place(shared.world) == varopane::update::feed::ProgramPlace::NotProgram ? offer_for(kind) : Offer::None;
  shared.change_state_under_pending([&](HostingState& s) {
    // Just these three fields are written, so the set-up progress and the last problem survive a
    // look.
    s.host = found.host;
    s.running = std::move(found.running);
    s.offer = offer;
  });
}

}  // namespace varopane::host::hosting
