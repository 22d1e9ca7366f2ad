// Carrying out the window's requests on "varopane-hosting": as pipe commands when this user may
// manage the host, else through the tray started with one option (as an administrator for the
// machine's host); the set-up and the start of the installed program besides.
#include "host/control/ask_host.h"
#include "host/setup/hosting.h"
#include "host/setup/placement.h"
#include "platform/system/elevation.h"
#include "platform/core/paths.h"
#include "platform/system/process.h"

namespace varopane::host::hosting {
namespace {

namespace fs = std::filesystem;
using Kind = HostingRequest::Kind;

// Turns a request into the tray's options, for example IdleMinutes with 15 into "--idle-minutes"
// and "15". Kinds without an option give an empty list.
std::vector<std::string> tray_options(const HostingRequest& r) {
  switch (r.kind) {
    case Kind::ShowPairing: return {"--pairing"};
    case Kind::Forget: return {"--forget", r.device_id};
    case Kind::CoverScreens: return {"--cover-screens", r.on ? "on" : "off"};
    case Kind::LockWhenEnded: return {"--lock-when-ended", r.on ? "on" : "off"};
    case Kind::IdleMinutes: return {"--idle-minutes", std::to_string(r.minutes)};
    default: return {};
  }
}

// ChangeSettings carries the whole settings record, so it starts from the host's last known
// settings and alters the one requested. Sending a fresh record would reset the others.
control::Settings switched(control::Settings s, const HostingRequest& r) {
  if (r.kind == Kind::CoverScreens) s.cover_screens = r.on;
  if (r.kind == Kind::LockWhenEnded) s.lock_when_ended = r.on;
  if (r.kind == Kind::IdleMinutes) s.idle_minutes = r.minutes;
  return s;
}

varo::Status start_program(const HostingWorld& world, const fs::path& program) {
  // The program's folder becomes its working folder, so a bare file name without one is refused.
  if (!program.has_parent_path()) return varo::fail("no folder");
  auto started = world.start(program, {}, program.parent_path());
  if (!started) return varo::Error(started.error().cause()).context(program.string() + " could not be started");
  return varo::ok();
}

varo::Status open_installed(const std::shared_ptr<HostingShared>& shared) {
  // A user's own host is opened from the user's program path, every other kind of installation
  // from the program folder.
  varo::Result<fs::path> program = install_kind() == InstallKind::PerUser ? varoplatform::paths::user_program_path()
                                                                          : varo::Result<fs::path>(installed_program());
  if (!program) return std::move(program).error();
  if (auto started = start_program(shared->world, *program); !started) return started;
  // Done is set after the start has succeeded. It also makes begin_setup refuse a later
  // InstallService.
  shared->set_setup(SetupProgress{SetupProgress::Stage::Done, {}});
  return varo::ok();
}

// For a user who may manage the host: the tray is started with this user's rights, without an
// administrator prompt.
varo::Status open_pairing_window(const HostingWorld& world, const std::vector<std::string>& args) {
  auto program = elevated_program(world);
  if (!program) return std::move(program).error();
  auto started = world.start(*program, args, std::nullopt);
  if (!started) return varo::Error(started.error().cause()).context("the pairing window could not be started");
  return varo::ok();
}

varo::Status show_pairing_unmanaged(const std::shared_ptr<HostingShared>& shared, const std::string& pipe,
                                    const control::Snapshot& snapshot) {
  // The service's host opens the pane at this user's screen itself.
  if (snapshot.as_service && send_command(*shared, pipe, control::command::ShowPairing{})) return varo::ok();
  auto program = elevated_program(shared->world);
  if (!program) return std::move(program).error();
  auto ran = varoplatform::elevation::run_elevated(*shared->world.elevator, *program,
                                                   tray_args(pipe, {"--pairing"}), false);
  // An error here means that the program could not be run. A declined prompt is an outcome and not
  // an error, so it passes as success.
  if (!ran) return std::move(ran).error();
  return varo::ok();
}

// The requests about the running host.
varo::Status run_on_host(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request) {
  auto pipe = shared->pipe_name();
  if (!pipe) return varo::fail("no host is running on this PC");
  auto snapshot = shared->snapshot();
  if (!snapshot) return varo::fail("the host on this PC is not running");
  const bool manage = snapshot->may_manage;
  varo::Status done = varo::ok();
  switch (request.kind) {
    case Kind::Disconnect: done = send_command(*shared, *pipe, control::command::Disconnect{}); break;
    case Kind::ShowPairing:
      done = manage ? open_pairing_window(shared->world, tray_args(*pipe, {"--pairing"}))
                    : show_pairing_unmanaged(shared, *pipe, *snapshot);
      break;
    case Kind::Forget:
    case Kind::CoverScreens:
    case Kind::LockWhenEnded:
    case Kind::IdleMinutes:
      // Returns before finish_request below on purpose. The request stays pending while the
      // administrator prompt is open, and the elevated thread finishes it. Finishing it here would
      // let the next look flip the switch back too early.
      if (!manage) return start_elevated_thread(shared, request, tray_args(*pipe, tray_options(request)));
      done = request.kind == Kind::Forget
                 ? send_command(*shared, *pipe, control::command::Forget{request.device_id})
                 : send_command(*shared, *pipe, control::command::ChangeSettings{switched(snapshot->settings, request)});
      break;
    // These kinds are not about the running host. StartHost and InstallService are handled in
    // run_request before it comes to this.
    default: return varo::ok();
  }
  // On failure the request loop finishes the request, looks again and shows the problem, so none
  // of that is done here.
  if (!done) return done;
  // Finishing comes before the look, because the look lays pending values over the host's answer.
  // This way the window shows what the host really took over.
  shared->finish_request(request);
  look(*shared);
  return varo::ok();
}

}  // namespace

// Puts the options between the tray command and the pipe: the options "--idle-minutes", "15" and a
// pipe p give tray --idle-minutes 15 --pipe p.
std::vector<std::string> tray_args(const std::string& pipe, std::vector<std::string> options) {
  std::vector<std::string> args{"tray"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--pipe");
  args.push_back(pipe);
  return args;
}

// Two things count as failure: no answer on the pipe, and an answer in which the host reports an
// error. The latter's text is passed on for the window.
varo::Status send_command(const HostingShared& shared, const std::string& pipe, const control::Command& command) {
  auto answer = shared.world.ask(pipe, command);
  if (!answer) return std::move(answer).error();
  if (answer->reply.error) return varo::fail("the host said: " + *answer->reply.error);
  return varo::ok();
}

varo::Result<fs::path> elevated_program(const HostingWorld& world) {
  // A copy under another name lets the installed program do the work.
  if (program_place(world) == varopane::update::feed::ProgramPlace::NotProgram) {
    std::error_code ec;
    // If the installed file is missing, this copy does the work itself.
    if (fs::is_regular_file(installed_program(), ec)) return installed_program();
  }
  return world.own_program();
}

// An error returned here is shown by the request loop. Success may mean just that the work was
// handed to another thread, which then reports through the shared record.
varo::Status run_request(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request) {
  switch (request.kind) {
    case Kind::StartHost: return open_installed(shared);
    case Kind::InstallService:
      // The set-up gets a thread of its own because it waits for the installer; on the loop's
      // thread it would hold up looks and other requests. Its result arrives through set_setup,
      // not through this return value.
      shared->set_setup(SetupProgress{SetupProgress::Stage::Installing, {}});
      (void)run_detached(shared, "varopane-setup", [shared] { setup_thread(shared); });
      return varo::ok();
    default: return run_on_host(shared, request);
  }
}

namespace {

// Programs the controller starts (the tray, the installed host) run apart from the window:
// a session of their own, every standard stream on the null device.
varo::Status start_in_folder(const fs::path& program, const std::vector<std::string>& args,
                             const std::optional<fs::path>& folder) {
  return varoplatform::process::start_detached(program, args, true, folder);
}

}  // namespace

// Fills in the calls by which the controller reaches the host, other programs and the
// administrator prompt. Not everything passes through here: install_kind and the path helpers
// query the system directly. The elevator must be set, since its users dereference it without a
// test.
HostingWorld system_world() {
  HostingWorld world;
  world.ask = [](std::string_view pipe, const control::Command& command) { return ask_host(pipe, command); };
  world.start = start_in_folder;
  world.elevator = varoplatform::elevation::system_elevator();
  world.own_program = [] { return main::own_program(); };
  world.is_administrator = [] { return varoplatform::elevation::is_administrator(); };
  world.tray_running = [](const std::string& pipe) { return varoplatform::paths::tray_lock_held(pipe); };
  return world;
}

}  // namespace varopane::host::hosting
