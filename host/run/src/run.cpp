// The host run from start-up to shutdown. Start-up takes its steps in a fixed order so the
// first bad option or missing piece is the error; the main loop handles one thing at a time;
// the shutdown says goodbye to the client before the link host closes.
#include "host/run/run.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <variant>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "host/control/control.h"
#include "host/session/host_services.h"
#include "host/sound/sound.h"
#include "host/setup/paired.h"
#include "host/run/pairing_print.h"
#include "host/picture/pattern.h"
#include "host/desktop/power.h"
#include "host/desktop/privacy.h"
#include "host/desktop/privacy_covers.h"
#include "host/run/run_options.h"
#include "host/session/session.h"
#include "host/desktop/virtual_display.h"
#include "host/input/input.h"
#include "platform/x11/cover_windows.h"
#include "platform/system/machine_folder.h"
#include "host/system/logging.h"
#include "platform/x11/display_capture.h"
#include "platform/core/graphics.h"
#include "platform/core/paths.h"
#include "platform/system/process.h"
#include "platform/system/service_manager.h"
#include "link/roles/host.h"
#include "base/text.h"
#include "link/identity/derived_ids.h"
#include "link/identity/secret.h"

namespace varopane::host::main {

std::atomic<bool> restart_after_run{false};

namespace {

constexpr const char* kTarget = "varopane::host";
namespace process = varoplatform::process;
using namespace std::chrono_literals;

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool service_installed() { return varoplatform::service::is_installed(); }

std::vector<control::Device> devices_for_pipe(const std::vector<SavedDevice>& list) {
  std::vector<control::Device> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back({d.device_id, d.name, d.paired_at});
  return out;
}

varolink::PairedList pairs_of(const std::vector<SavedDevice>& list) {
  varolink::PairedList out;
  out.reserve(list.size());
  for (const auto& d : list) out.emplace_back(d.device_id, d.name);
  return out;
}

// The first `n` characters of an id, cut on a character boundary.
std::string id_prefix(std::string_view id, size_t n) { return std::string(varo::utf8_cut(id, n)); }

// Ctrl+C, SIGTERM and SIGHUP (the terminal of a foreground host closed) as a channel the loop
// can wait on with its other waits: each ends the run in order.
class StopSignals {
 public:
  explicit StopSignals(const varo::Executor& executor) : signals_(executor) {
    boost::system::error_code ec;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
      if (!ec) signals_.add(number, ec);
    if (ec) {
      // No listener: that ends the loop as a Ctrl+C would.
      (void)stopped_.try_send(0);
      return;
    }
    signals_.async_wait([ch = stopped_](const boost::system::error_code& error, int number) mutable {
      if (error) return;
      // With the terminal gone, what the end still prints must not end the process half way
      // (a pipe without a reader raises SIGPIPE).
      if (number == SIGHUP) ::signal(SIGPIPE, SIG_IGN);
      (void)ch.try_send(number);
    });
  }
  ~StopSignals() {
    boost::system::error_code ec;
    signals_.cancel(ec);
  }
  varo::Channel<int>& channel() { return stopped_; }

 private:
  varo::Channel<int> stopped_{1};
  boost::asio::signal_set signals_;
};

const char* signal_word(int number) {
  switch (number) {
    case SIGINT: return " (Ctrl+C)";
    case SIGTERM: return " (SIGTERM)";
    case SIGHUP: return " (SIGHUP: the terminal closed)";
  }
  return "";
}

// What the host run owns for its whole life.
struct Run {
  std::vector<std::string> args;
  varo::Executor executor;
  std::filesystem::path folder;
  bool state_given = false;
  bool local_system = false;
  std::optional<process::OwnedFd> lock;
  std::optional<varolink::Identity> identity;
  std::vector<SavedDevice> paired;
  std::shared_ptr<const RunOptions> options;
  std::string service_url;
  // The link (its socket, the QUIC endpoint, the sessions' connections) on a thread of its
  // own: with two threads a frame's packets often waited for the scheduler to hand its lock
  // from one thread to the other, and a frame took some 150 us longer at the median.
  // Declared before the link host, so it outlives it.
  std::unique_ptr<varo::Runtime> link_runtime;
  std::shared_ptr<varolink::Host> host;
  std::optional<varo::Channel<varolink::HostEvent>> events;
  std::shared_ptr<SessionSlot> current = std::make_shared<SessionSlot>();
  std::shared_ptr<HostServices> services;
  std::shared_ptr<varoplatform::DisplayCapture> capture;
  std::string pipe_name;
  std::shared_ptr<ControlState> control;
  std::optional<varo::Channel<RunRequest>> requests;
  std::optional<int64_t> paired_time;
  bool dry_run = false;
  bool virtual_display_found = false;
  bool console_question = false;
  bool pairing_was_open = false;
  std::optional<std::chrono::nanoseconds> exit_after;
  // Every session started, so the shutdown can wait for their ends to finish before the
  // runtime they run on goes.
  std::vector<std::weak_ptr<HostSession>> sessions;
  // The control pipe's own thread: a tray's ask is served there from accept to reply without
  // waking another thread. Declared last, so it stops first.
  std::unique_ptr<varo::Runtime> pipe_runtime;

  // The known time is the file's own after the host's writes, so they are not taken for
  // another program's edit.
  void save(std::vector<SavedDevice> list) {
    auto saved = save_paired(folder, list);
    if (!saved) VARO_ERROR(kTarget, "could not save the paired devices: {}", saved.error().text());
    paired = std::move(list);
    paired_time = paired_file_time(folder);
  }

  // The list a writer starts from: an unreadable file is moved aside first, never overwritten
  // with a shorter list.
  std::vector<SavedDevice> list_for_writing() {
    std::optional<varo::Error> problem;
    auto list = load_paired_for_writing(folder, problem);
    if (problem) VARO_ERROR(kTarget, "{}", problem->text());
    return list;
  }
};

varo::Status start_up(Run& run);
varo::awaitable<void> main_loop(Run& run, StopSignals& signals);
varo::awaitable<void> shut_down(Run& run);

}  // namespace

void start_tray(process::Launcher& launcher, const std::string& pipe_name) {
  auto program = launcher.program_path();
  if (!program) {
    VARO_WARN("varopane::host::control", "the tray icon could not be started: {}", program.error().text());
    return;
  }
  // Its standard error goes nowhere, as its other streams do: the tray is a process of its own,
  // whose lines are not this host's.
  auto started = launcher.spawn_detached(
      *program, {"tray", "--pipe", pipe_name, "--host-pid", std::to_string(process::self_id())},
      process::ErrorsTo::nowhere);
  if (!started) VARO_WARN("varopane::host::control", "the tray icon could not be started: {}", started.error().text());
}

namespace {

// Watches the service's process and ends this one when it is gone; the run's shutdown does not
// happen then.
varo::Status watch_service_process(uint32_t pid) {
  auto watched = process::open_for_waiting(int(pid));
  if (!watched) return std::move(watched).error().context("the service that started this host is gone");
  auto handle = std::make_shared<process::OwnedFd>(std::move(*watched));
  // A service that is its parent takes the host with it at once; the watch covers the rest.
  if (::getppid() == pid_t(pid)) (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  try {
    std::thread([handle] {
      varo::set_current_thread_name("varopane-service-watch");
      process::wait_until_ended(*handle);
      VARO_WARN("varopane::host_service", "the service that started this host is gone: ending");
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }).detach();
  } catch (const std::system_error& e) {
    return varo::fail(std::string("could not start the service watch: ") + e.what());
  }
  return varo::ok();
}

// The covers over this PC's monitors follow the display list the sessions see, leave out the
// virtual display's monitor, and are told of every change of the settings loaded here.
void start_privacy(Run& run) {
  privacy::CoverSetup covers;
  covers.list_displays = [services = run.services] { return services->list_displays(); };
  if (run.virtual_display_found) covers.virtual_monitor = VirtualDisplaySettings().monitor_name;
  covers.open_windows = [] { return varoplatform::x11_cover_windows(""); };
  covers.exclusion = varoplatform::x11_capture_exclusion();
  covers.can_exclude = [] { return privacy::windows_build(); };
  privacy::configure_covers(std::move(covers));
  privacy::process_settings().set_covers(&privacy::process_covers());
  privacy::load_settings(run.folder / "settings.json");
}

// The privacy settings as the control pipe shows and changes them: the privacy module keeps
// them (settings.json, the covers, the end-of-session marks); the pipe speaks its own record.
PrivacyAccess privacy_access() {
  PrivacyAccess access;
  access.settings = [] {
    auto in_force = privacy::settings();
    return control::Settings{in_force.cover_screens, in_force.lock_when_ended, in_force.idle_minutes};
  };
  access.change = [](const control::Settings& wanted) -> varo::Status {
    auto changed = privacy::change_settings(privacy::Settings{wanted.cover_screens, wanted.lock_when_ended,
                                                              wanted.idle_minutes});
    if (!changed) return changed.error();
    return varo::ok();
  };
  access.can_cover = [] { return privacy::windows_build(); };
  access.lock_problem = [] { return privacy::lock_problem(); };
  return access;
}

// Takes host.lock in the state folder and writes this process's id into it, so that a second
// host can say which process holds it.
varo::Result<process::OwnedFd> take_host_lock(const std::filesystem::path& folder) {
  auto lock = process::lock_file(folder / "host.lock");
  if (!lock) return lock;
  std::string pid = std::to_string(process::self_id()) + "\n";
  if (::ftruncate(lock->get(), 0) != 0 || ::pwrite(lock->get(), pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    VARO_WARN(kTarget, "could not write this host's process id into {}: {}", (folder / "host.lock").string(),
              std::strerror(errno));
  }
  return lock;
}

// The refusal of a second host: which process holds the lock, when the file says.
std::string lock_refusal(const std::filesystem::path& folder, bool machine) {
  std::string holder;
  char buffer[32] = {};
  std::ifstream in(folder / "host.lock", std::ios::binary);
  in.read(buffer, sizeof buffer - 1);
  std::string text(buffer, size_t(in.gcount()));
  {
    auto digits = varo::trim_white_space(text);
    if (!digits.empty() && digits.size() <= 10 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      holder = fmt::format(" (process {})", digits);
  }
  if (machine) {
    return "another Varo Pane host" + holder +
           " is running on this PC's identity already (the service's, or one an administrator started)";
  }
  return "another Varo Pane host" + holder + " is running on the identity in " + folder.string() +
         " already: end it first, or give this one a state folder of its own (--state DIR)";
}

// The state folder, the one-host lock, the identity and the paired devices.
varo::Status take_identity(Run& run) {
  const auto& args = run.args;
  auto folder = default_host_state_dir(args);
  if (!folder) return std::move(folder).error();
  run.folder = *folder;
  run.state_given = option_value(args, "--state").has_value();
  run.local_system = is_local_system();

  if (run.local_system) {
    if (auto pid_text = option_value(args, "--service-pid")) {
      auto pid = parse_u32(*pid_text);
      if (!pid) return std::move(pid).error().context("--service-pid takes a process id");
      auto watching = watch_service_process(*pid);
      if (!watching) return watching;
    }
  }

  // One host an identity: a second host on the same state folder would take the first one's
  // room at the signalling service and leave it unreachable.
  auto lock = take_host_lock(run.folder);
  if (!lock) {
    bool machine = !run.state_given && (run.local_system || service_installed());
    return std::move(lock).error().context(lock_refusal(run.folder, machine));
  }
  run.lock.emplace(std::move(*lock));

  auto identity = varoplatform::paths::load_identity({run.folder, run.local_system && !run.state_given});
  if (!identity) return std::move(identity).error();
  run.identity.emplace(std::move(*identity));

  run.paired = load_paired_telling(run.folder);

  // The service's host: its threads follow the desktop that takes input (an X session has one,
  // so there is nothing to follow) and services may raise Ctrl+Alt+Del.
  if (run.local_system) start_as_system_account(nullptr, *varoplatform::machine_folder_values());
  return varo::ok();
}

// A virtual display an earlier host left on goes before anything else can fail the start.
void remove_earlier_virtual_display(Run& run) {
  auto driver = DriverVirtualDisplay::find({});
  run.virtual_display_found = driver.has_value();
  if (driver) driver->remove_leftover();
}

// The options, the picture's source and the session services.
varo::Status choose_source(Run& run) {
  const auto& args = run.args;
  pattern::set_noise(has_flag(args, "--pattern-noise"));
  std::string token = varolink::derived::wake_token(run.identity->secret().bytes());
  // The microphone's device is looked up as it is read, so that a wrong name is told at start;
  // a session looks it up again when a client's microphone begins, since devices come and go.
  auto options =
      build_run_options(args, varoplatform::paths::computer_name(), token,
                        [](const std::string& name) { (void)sound::choose_microphone_device(name); });
  varolink::crypto::wipe(token.data(), token.size());
  if (!options) return std::move(options).error();
  // The displays are listed, and shown in previews, whatever the clients see: a host over the
  // test pattern reads them too where it can reach an X display, and where it cannot it lists
  // none, quietly, as before.
  run.capture = std::shared_ptr<varoplatform::DisplayCapture>(varoplatform::x11_display_capture(""));
  if (options->source != CaptureSource::display && !run.capture->outputs()) run.capture.reset();
  run.services = linux_host_services(run.capture);
  run.options = std::make_shared<const RunOptions>(std::move(*options));
  run.service_url = default_service_url(option_value(args, "--service"));
  return varo::ok();
}

// The link host, on the identity's secret; the copies of the secret are wiped.
varo::Status start_link_host(Run& run) {
  const auto& args = run.args;
  bool auto_approve = has_flag(args, "--auto-approve-pairing");
  if (auto_approve && !run.state_given) {
    return varo::fail("--auto-approve-pairing is for tests, with a state folder of their own: give --state DIR");
  }
  if (auto_approve) VARO_WARN(kTarget, "pairing is approved without asking (--auto-approve-pairing): for tests only");

  varolink::HostConfig config;
  const auto& secret = run.identity->secret().bytes();
  config.secret.assign(secret.begin(), secret.end());
  config.name = run.options->name;
  config.service_url = run.service_url;
  config.paired = pairs_of(run.paired);
  config.allow_loopback = has_flag(args, "--allow-loopback");
  config.force_relay = has_flag(args, "--force-relay");
  config.auto_approve_pairing = auto_approve;
  run.link_runtime = std::make_unique<varo::Runtime>(1, "varopane-link");
  auto started = varolink::Host::start(run.link_runtime->executor(), std::move(config));
  // The link host wipes the copy it was given; this one was moved from, and is wiped all the same.
  if (!config.secret.empty()) varolink::crypto::wipe(config.secret.data(), config.secret.size());
  if (!started) return varo::fail("the host could not start: " + started.error().text());
  run.host = started->first;
  run.events.emplace(started->second);
  return varo::ok();
}

// The program's size and write time, so a tray can tell when the program was replaced.
std::optional<std::string> program_stamp(process::Launcher& launcher) {
  auto program = launcher.program_path();
  if (!program) return std::nullopt;
  std::error_code ec;
  auto size = std::filesystem::file_size(*program, ec);
  auto time = ec ? std::filesystem::file_time_type() : std::filesystem::last_write_time(*program, ec);
  if (ec) return std::nullopt;
  auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(time).time_since_epoch());
  if (since.count() < 0) return std::nullopt;
  return std::to_string(size) + "-" + std::to_string(since.count());
}

// The control pipe's state and server; true when the pipe serves.
bool start_control(Run& run, process::Launcher& launcher) {
  const auto& device = run.identity->device_id();
  bool machine = !run.state_given && (run.local_system || service_installed());
  run.pipe_name = control::pipe_name(machine, device.hex());

  ControlState::Facts facts;
  facts.host_name = run.options->name;
  facts.device_id = device.hex();
  facts.service_url = run.service_url;
  facts.source = source_word(run.options->source);
  facts.input = input_mode_word(run.options->input);
  if (auto stamp = program_stamp(launcher)) facts.program = *stamp;
  facts.as_service = run.local_system;
  auto [control_state, requests] = ControlState::create(std::move(facts), run.host, run.current);
  run.control = control_state;
  run.requests.emplace(requests);
  run.control->set_paired(devices_for_pipe(run.paired));

  run.control->set_privacy(privacy_access());
  run.pipe_runtime = std::make_unique<varo::Runtime>(1, "varopane-pipe");
  if (auto served = control::start_server(run.control, run.pipe_name, run.pipe_runtime->executor()); !served) {
    VARO_WARN(kTarget, "no tray icon for this host: {}", served.error().text());
    return false;
  }
  return true;
}

// The tray icon and the pairing link for a host a user started; the service's host says how
// to pair instead.
void offer_pairing(Run& run, process::Launcher& launcher, bool pipe_started) {
  const auto& args = run.args;
  bool background = has_flag(args, "--background");
  if (run.local_system) {
    if (run.paired.empty()) {
      VARO_WARN(kTarget, "no paired devices: pair one from the tray icon (Show Pairing Code), as an administrator");
    }
    return;
  }
  if (pipe_started && !has_flag(args, "--no-tray") && (background || has_flag(args, "--tray"))) {
    start_tray(launcher, run.pipe_name);
  }
  if (has_flag(args, "--pair") || run.paired.empty()) {
    std::string link = run.host->open_pairing();
    run.control->set_pairing_link(link);
    print_pairing_link(link, run.folder);
  }
  run.console_question = !background;
}

// A host that shows a desktop says at start when it cannot reach one: its clients would get
// the test pattern.
void tell_when_no_display(Run& run) {
  if (run.options->source != CaptureSource::display) return;
  auto outputs = run.capture ? run.capture->outputs()
                             : varo::Result<std::vector<varoplatform::DisplayOutput>>(varo::Error("no display capture"));
  std::string why;
  if (!outputs) why = outputs.error().text();
  else if (outputs->empty()) why = "the display has no monitors";
  else return;
  VARO_WARN(kTarget,
            "no desktop to show: {}. Clients get the test pattern in its place: start the host where it can open "
            "the display (DISPLAY), or give --source test-pattern",
            why);
}

varo::Status start_up(Run& run) {
  if (auto taken = take_identity(run); !taken) return taken;
  remove_earlier_virtual_display(run);
  if (auto chosen = choose_source(run); !chosen) return chosen;

  const auto& device = run.identity->device_id();
  // The name may be as long as a command line: the banner shows its start.
  print_out("Varo Pane host on " + varo::shown(run.options->name, 64) + " (" + varolink::host::id8(device) + ")\n");
  print_out("service: " + varo::shown(run.service_url) + "\n");  // as given: cut where it is long
  print_out(std::string("source: ") + source_title(run.options->source) + ", input: " +
            input_mode_word(run.options->input) + ", paired devices: " + std::to_string(run.paired.size()) + "\n");
  tell_when_no_display(run);

  if (auto started = start_link_host(run); !started) return started;
  {
    auto power_api = power::system_power();
    power::start_keep_awake(power_api);
    power::watch_sleep(*power_api, [host = std::weak_ptr<varolink::Host>(run.host)](bool asleep) {
      if (auto h = host.lock()) h->set_asleep(asleep);
    });
  }
  start_privacy(run);
  run.dry_run = run.options->input == InputMode::dry_run;

  auto launcher = process::linux_launcher();
  bool pipe_started = start_control(run, *launcher);
  offer_pairing(run, *launcher, pipe_started);

  auto exit_length = exit_after(run.args);
  if (!exit_length) return std::move(exit_length).error();
  run.exit_after = *exit_length;
  run.paired_time = paired_file_time(run.folder);
  return varo::ok();
}

void handle_request(Run& run, const RunRequest& request, bool& end) {
  if (auto* forget = std::get_if<RunRequest::Forget>(&request.body)) {
    auto list = run.list_for_writing();
    std::erase_if(list, [&](const SavedDevice& d) { return d.device_id == forget->device_id; });
    auto saved = save_paired(run.folder, list);
    if (!saved) {
      VARO_ERROR(kTarget, "could not save the paired devices: {}", saved.error().text());
    } else {
      VARO_INFO(kTarget, "forgot a paired device from the tray: {} now", list.size());
    }
    run.paired = std::move(list);
    run.paired_time = paired_file_time(run.folder);
    run.host->set_paired(pairs_of(run.paired));
    run.control->set_paired(devices_for_pipe(run.paired));
  } else if (std::holds_alternative<RunRequest::Quit>(request.body)) {
    VARO_INFO(kTarget, "asked to end from the tray");
    end = true;
  } else {
    VARO_INFO(kTarget, "asked to start again from the tray, after an update");
    restart_after_run = true;
    end = true;
  }
}

void handle_event(Run& run, varolink::HostEvent& event) {
  if (auto* status = event.get<varolink::HostEvent::Status>()) {
    const auto& s = status->status;
    VARO_INFO(kTarget, "status: service {}{}, pairing {}, sessions {}", s.service_connected ? "connected" : "disconnected",
              s.service_error ? " (" + *s.service_error + ")" : std::string(), s.pairing_open ? "open" : "closed",
              s.sessions);
    // The pairing picture is the pairing secret: it goes when pairing closes.
    if (s.pairing_open) {
      run.pairing_was_open = true;
    } else if (run.pairing_was_open) {
      run.pairing_was_open = false;
      remove_pairing_picture(run.folder);
    }
  } else if (auto* request = event.get<varolink::HostEvent::PairingRequest>()) {
    run.control->set_request(request->device_id, request->name, request->code);
    VARO_INFO(kTarget, "{} asks to pair", request->name);
    if (run.console_question) {
      std::string question = "\n" + request->name + " wants to pair. It should be showing the code " + request->code +
                             ".\nAllow it to control this PC? [y/N] \n";
      auto body = varo::run_blocking([host = run.host, control = run.control, question, id = request->device_id,
                                      code = request->code] {
        control::answer_on_console(host, control, question, id, code);
      });
      varo::spawn(run.executor, std::move(body)).detach();
    }
  } else if (auto* ended = event.get<varolink::HostEvent::PairingEnded>()) {
    VARO_INFO(kTarget, "the pairing request of {} ended", id_prefix(ended->device_id, 16));
    run.control->clear_request(ended->device_id);
  } else if (auto* paired = event.get<varolink::HostEvent::Paired>()) {
    print_out("Paired with " + paired->name + ".\n");
    run.control->clear_request(paired->device_id);
    auto list = run.list_for_writing();
    std::erase_if(list, [&](const SavedDevice& d) { return d.device_id == paired->device_id; });
    SavedDevice device{paired->device_id, paired->name, std::nullopt};
    auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (since.count() >= 0) device.paired_at = uint64_t(since.count());
    list.push_back(std::move(device));
    run.save(std::move(list));
    run.control->set_paired(devices_for_pipe(run.paired));
  } else if (auto* session = event.get<varolink::HostEvent::Session>()) {
    SessionNeighbours neighbours;
    neighbours.options = run.options;
    neighbours.services = run.services;
    neighbours.display_capture = run.capture;
    if (run.capture) neighbours.graphics = varoplatform::cpu_graphics();
    std::shared_ptr<HostSession> older;
    {
      std::lock_guard lock(run.current->mu);
      HandOver hand_over{run.current, std::make_shared<SessionSlot>(), run.dry_run};
      auto started = session::start(run.executor, session->session, neighbours, hand_over);
      if (!started) return;
      {
        std::lock_guard own(hand_over.own->mu);
        hand_over.own->session = started;
      }
      older = std::exchange(run.current->session, started);
      std::erase_if(run.sessions, [](const std::weak_ptr<HostSession>& s) { return s.expired(); });
      run.sessions.push_back(started);
    }
    if (older) {
      VARO_INFO(kTarget, "replacing the session of {}", older->fmt_status());
      session::send_bye(*older, "replaced by a new session");
    }
  }
}

void check_paired_file(Run& run) {
  auto now = paired_file_time(run.folder);
  if (now == run.paired_time) return;
  run.paired_time = now;
  run.paired = load_paired(run.folder);
  VARO_INFO(kTarget, "the list of paired devices changed: {} now", run.paired.size());
  run.host->set_paired(pairs_of(run.paired));
  run.control->set_paired(devices_for_pipe(run.paired));
}

varo::awaitable<void> main_loop(Run& run, StopSignals& signals) {
  auto& clock = varo::real_clock();
  auto exit_deadline =
      run.exit_after ? std::optional<varo::Clock::time_point>(clock.now() + *run.exit_after) : std::nullopt;
  varo::Channel<int> never;
  auto next_tick = clock.now();
  bool requests_open = true;
  for (;;) {
    auto stop_wait = signals.channel().receive();
    auto exit_wait = exit_deadline ? clock.sleep_until(*exit_deadline) : [](varo::Channel<int> ch) -> varo::awaitable<void> {
      co_await ch.receive();
    }(never);
    auto tick_wait = clock.sleep_until(next_tick);
    auto request_wait = requests_open ? run.requests->receive()
                                      : [](varo::Channel<int> ch) -> varo::awaitable<std::optional<RunRequest>> {
                                          co_await ch.receive();
                                          co_return std::nullopt;
                                        }(never);
    auto event_wait = run.events->receive();
    auto round = varo::race(std::move(stop_wait), std::move(exit_wait), std::move(tick_wait), std::move(request_wait),
                            std::move(event_wait));
    auto ready = co_await std::move(round);
    switch (ready.index()) {
      case 0: {
        const auto& number = std::get<0>(ready);
        VARO_INFO(kTarget, "asked to stop{}", number ? signal_word(*number) : "");
        co_return;
      }
      case 1:
        co_return;
      case 2:
        next_tick = clock.now() + 2s;
        check_paired_file(run);
        break;
      case 3: {
        auto& request = std::get<3>(ready);
        if (!request) {
          requests_open = false;
          break;
        }
        bool end = false;
        handle_request(run, *request, end);
        if (end) co_return;
        break;
      }
      case 4: {
        auto& event = std::get<4>(ready);
        if (!event) co_return;
        handle_event(run, *event);
        break;
      }
    }
  }
}

varo::awaitable<void> shut_down(Run& run) {
  std::shared_ptr<HostSession> last;
  {
    std::lock_guard lock(run.current->mu);
    last = std::move(run.current->session);
  }
  VARO_INFO(kTarget, "the host is shutting down");
  // What the lock at shutdown asks is read now; it runs once the link is closed, so that its
  // time cannot let the session's writer close the connection first (with its own reason,
  // not the host's shutdown).
  auto& marks = privacy::process_marks();
  bool screen_request = marks.screen_sessions.load() > 0;
  marks.shutting_down.store(true);  // the session's end leaves the lock to the shutdown
  auto lock = [dry_run = run.dry_run, in_session = last != nullptr, screen_request, &marks] {
    privacy::lock_at_shutdown(dry_run, in_session, screen_request, marks, privacy::process_lock());
  };
  // Should the writer close the connection before the link host does, it closes it with the
  // same code.
  if (last) session::send_bye(*last, "the host is shutting down", varolink::CloseCode::HostShutdown);
  // The goodbye goes out before the link host closes the connection (which would drop what is
  // still unsent); the session's own writer would close it 150 ms after the goodbye.
  if (last) {
    // The writer has sent the goodbye once it took the end marker behind it.
    auto until = varo::real_clock().now() + 140ms;
    while (last->control_queue.size() > 0 && varo::real_clock().now() < until) {
      co_await varo::real_clock().sleep_for(5ms);
    }
    co_await varo::real_clock().sleep_for(20ms);
  }
  last.reset();
  run.host->shutdown();
  remove_pairing_picture(run.folder);
  co_await varo::run_blocking(std::move(lock));
  // A console question still open would keep its reader on standard input.
  if (auto pending = run.control->pending_request()) run.control->clear_request(pending->device_id);
  co_await varo::real_clock().sleep_for(400ms);
  // A session's end finishes on the blocking pool; it must not outlive the runtime.
  auto deadline = varo::real_clock().now() + 5s;
  while (varo::real_clock().now() < deadline &&
         std::any_of(run.sessions.begin(), run.sessions.end(), [](const auto& s) { return !s.expired(); })) {
    co_await varo::real_clock().sleep_for(20ms);
  }
}

}  // namespace

varo::awaitable<varo::Status> run_host(std::vector<std::string> args) {
  Run run;
  run.args = std::move(args);
  run.executor = co_await boost::asio::this_coro::executor;
  // Caught from the start: a stop signal that comes during the start-up ends the run once
  // the loop begins, in order, as one in the loop does.
  StopSignals signals(run.executor);
  auto started = start_up(run);
  if (!started) {
    // A start-up that failed after the link host started stops it again.
    if (run.host) run.host->shutdown();
    co_return started;
  }
  co_await main_loop(run, signals);
  co_await shut_down(run);
  VARO_INFO(kTarget, "the host has stopped");
  co_return varo::ok();
}

namespace {

// A host a user starts in the foreground on a PC whose service keeps a host: the service's host
// holds this PC's identity, so the service is stopped while this one runs. True when it was.
varo::Result<bool> stop_service_for_run(const std::vector<std::string>& words) {
  if (has_flag(words, "--background") || is_local_system() || option_value(words, "--state")) return false;
  if (!service_installed()) return false;
  if (auto stopped = varoplatform::service::stop(); !stopped) return std::move(stopped).error();
  print_out("The Varo Pane service is stopped while this host runs, and starts again when it ends (Ctrl+C).\n");
  return true;
}

void start_service_after_run() {
  if (auto started = varoplatform::service::start(); !started) {
    auto line = started.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  print_out("The Varo Pane service is running again.\n");
}

}  // namespace

varo::Status run_command(std::span<const std::string> args) {
  // Every thread that allocates gets an arena of its own up to eight a processor, and a
  // session's threads (encoder, capture, sound, pointer) come new with each session: what they
  // freed stayed in arenas no later thread reused, and a host grew by some 14 MiB a session
  // (bench_host_memory). Four arenas are shared by every thread, and the memory comes back.
  ::mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> words(args.begin(), args.end());
  auto service_stopped = stop_service_for_run(words);
  if (!service_stopped) return std::move(service_stopped).error();
  varo::Status result = varo::fail("the host did not run");
  {
    unsigned threads = std::max(2u, varo::usable_processors());
    varo::Runtime runtime(threads, "varopane-host");
    auto body = run_host(words);
    result = runtime.block_on(std::move(body));
  }
  if (restart_after_run) {
    auto launcher = process::linux_launcher();
    auto program = launcher->program_path();
    std::vector<std::string> again{"run"};
    again.insert(again.end(), words.begin(), words.end());
    varo::Status started =
        program ? launcher->spawn_detached(*program, again, process::ErrorsTo::shared) : varo::Status(program.error());
    if (!started) VARO_ERROR(kTarget, "could not start the host again after the update: {}", started.error().text());
  }
  if (*service_stopped) start_service_after_run();
  return result;
}

}  // namespace varopane::host::main
