// The hosting controller: what the client window knows of the host on this PC and how it steers
// it. The window holds a `HostingControl` (platform/hosting.h); behind it the controller looks
// at the host about once a second while the window watches (how the host is installed, whether
// it answers on its control pipe and what it says), carries out the window's requests one at a
// time on "varopane-hosting" (as pipe commands when this user may manage the host, else through
// the tray started with one option, as an administrator where needed), and runs the
// administrator's set-up. Every change of the state reaches the window through its callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/session/control_records.h"
#include "platform/system/elevation.h"
#include "platform/system/hosting.h"
#include "update/feed.h"

namespace varopane::host::hosting {

using varoplatform::HostingRequest;
using varoplatform::HostingState;
using HostStatus = varoplatform::HostOnThisPc;
using Offer = varoplatform::InstallOffer;
using SetupProgress = varoplatform::SetupProgress;

// How the host is installed on this PC.
enum class InstallKind : uint8_t {
  NotInstalled,
  Service,         // the service's program is an existing file named varopane
  EarlierService,  // the service is installed, its program missing or named otherwise
  PerUser,         // no service counts; the start at sign-in and the user's program exist
};

// What the controller reaches outside itself; the system's by default (`system_world`).
struct HostingWorld {
  std::function<varo::Result<control::Answer>(std::string_view pipe, const control::Command&)> ask;
  // Starts a program detached (its own session, standard streams on the null device), in
  // `folder` when given; not waited for.
  std::function<varo::Status(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::optional<std::filesystem::path>& folder)>
      start;
  std::shared_ptr<varoplatform::elevation::Elevator> elevator;
  std::function<varo::Result<std::filesystem::path>()> own_program;
  std::function<bool()> is_administrator;
  // Whether a tray already shows the icon for that pipe (its lock is held).
  std::function<bool(const std::string& pipe)> tray_running;
};
HostingWorld system_world();

// The record the control and the controller's threads share; each part has its own lock, and
// the only nesting is pending, then state.
class HostingShared {
 public:
  explicit HostingShared(HostingWorld world) : world(std::move(world)) {}
  HostingShared(const HostingShared&) = delete;
  HostingShared& operator=(const HostingShared&) = delete;

  const HostingWorld world;

  HostingState state() const;
  // Makes the change under the state lock; calls the callback (outside that lock, under the
  // notify lock) when the state is then other than before.
  void change_state(const std::function<void(HostingState&)>& change);
  // As change_state, then the requests still pending are applied over the result, in one step
  // with add_pending: a request added while a look asked the host is not lost under the look's
  // older view.
  void change_state_under_pending(const std::function<void(HostingState&)>& change);
  void set_problem(const varo::Error& error);
  void clear_problem();
  void set_setup(SetupProgress step);
  void set_notify(std::function<void()> notify);
  // The window's InstallService: false (dropped) while a set-up runs or has opened the
  // installed program; else the step becomes Installing, without calling the window back.
  bool begin_setup();

  // Requests taken and not yet finished (only Forget and the three switches).
  // True when it was added; false when an equal one waits already.
  bool add_pending(const HostingRequest& request);
  void finish_request(const HostingRequest& request);
  std::vector<HostingRequest> pending() const;

  std::optional<std::string> pipe_name() const;
  std::optional<control::Snapshot> snapshot() const;
  void set_found(std::optional<std::string> pipe, std::optional<control::Snapshot> snapshot);

  std::atomic<bool> watching{false};
  // The first look's start (the tray, or the user's host), made once; a look that loses the
  // race waits for it, so no look reports the host before that start was decided.
  std::once_flag first_start;
  std::atomic<int> threads{0};  // the controller's threads still running, for tests

 private:
  void tell_changed();
  mutable std::mutex pipe_mu_, pending_mu_, state_mu_, snapshot_mu_, notify_mu_;
  std::optional<std::string> pipe_;
  std::vector<HostingRequest> pending_;
  HostingState state_;
  std::optional<control::Snapshot> snapshot_;
  std::function<void()> notify_;
};

// The window's requests on their way to the request loop.
class RequestQueue {
 public:
  void push(HostingRequest request);
  // Waits up to `limit`; none on time-out; `closed` set when the queue is closed and empty.
  std::optional<HostingRequest> pop_for(std::chrono::milliseconds limit, bool& closed);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HostingRequest> queue_;
  bool closed_ = false;
};

// Runs `body` on a thread of that name that nobody joins (it holds `shared` while it runs);
// false when no thread could be started.
bool run_detached(const std::shared_ptr<HostingShared>& shared, std::string name, std::function<void()> body);

// Starts "varopane-hosting" and gives the window's control; releasing the control ends that
// thread (after the request it carries out).
std::shared_ptr<varoplatform::HostingControl> make_hosting_control(HostingWorld world);
// The same, also handing out the shared record (tests).
std::pair<std::shared_ptr<varoplatform::HostingControl>, std::shared_ptr<HostingShared>> make_hosting_parts(
    HostingWorld world);

// Applies the pending requests to a running host's view: devices forgotten, switches set.
void apply_pending(HostingState& state, const std::vector<HostingRequest>& pending);

// --- Looking at the host on this PC ---
InstallKind install_kind();
// varopane::update::feed::is_program_in of this program's file against the program folder.
varopane::update::feed::ProgramPlace program_place(const HostingWorld& world);
// The program folder's varopane.
std::filesystem::path installed_program();
// The HostView's devices: paired_at as local date and time text.
std::vector<varoplatform::PairedDevice> copy_devices(const std::vector<control::Device>& paired);
// The pipe name a look asks: VAROPANE_HOST_PIPE when it is a valid name (an invalid one gives
// none), the machine's for a service, else the user's own host's from its identity file.
std::optional<std::string> look_pipe_name(InstallKind kind);
// One look: never fails; its results go into the shared record.
void look(HostingShared& shared);

// --- Carrying out requests ---
std::vector<std::string> tray_args(const std::string& pipe, std::vector<std::string> options);
varo::Status run_request(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request);
varo::Status send_command(const HostingShared& shared, const std::string& pipe, const control::Command& command);
varo::Result<std::filesystem::path> elevated_program(const HostingWorld& world);

// --- Administrator steps ---
enum class SetupResult : uint8_t { Installed, Cancelled, Failed };
struct SetupOutcome {
  SetupResult result = SetupResult::Failed;
  std::string text;  // Failed: for the user
};
// What a failed set-up's log says: the text after the last "Error:" line (else the last line);
// none for no lines.
std::optional<std::string> setup_log_reason(std::string_view text);
SetupOutcome run_setup(const HostingWorld& world);
void setup_thread(const std::shared_ptr<HostingShared>& shared);
varo::Status start_elevated_thread(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request,
                                   std::vector<std::string> args);

}  // namespace varopane::host::hosting
