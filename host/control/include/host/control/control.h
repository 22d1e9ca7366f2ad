// What the running host shares with its local control pipe: the facts it was started with, the
// link host and session it can be asked about, the paired list, the last pairing link and the
// pending pairing request; and the queue through which the pipe asks the host run to forget a
// device, quit or restart. The host run keeps it up to date; the pipe reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "host/session/control_records.h"

namespace varolink {
class Host;
}

namespace varopane::host {

struct SessionSlot;

namespace control {

// The pairing request that waits for an answer.
struct PendingRequest {
  std::string device_id;
  std::string name;
  std::string code;
  varo::Clock::time_point received_at;
  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

// How long a pending request counts from the instant it was stored.
inline constexpr std::chrono::seconds request_lifetime{60};

}  // namespace control

// What the pipe asks of the host run.
struct RunRequest {
  struct Forget {
    std::string device_id;
    friend bool operator==(const Forget&, const Forget&) = default;
  };
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  std::variant<Forget, Quit, Restart> body;
  friend bool operator==(const RunRequest&, const RunRequest&) = default;
};

// What a snapshot reads of the privacy side and what the pipe's `settings` changes. Each part
// may be left empty: the settings then read as all off, covers as impossible, no problem, and a
// change fails.
struct PrivacyAccess {
  std::function<control::Settings()> settings;
  std::function<varo::Status(const control::Settings&)> change;
  std::function<bool()> can_cover;
  std::function<std::optional<std::string>()> lock_problem;
};

class ControlState {
 public:
  // What the host was started with; fixed for the state's life.
  struct Facts {
    std::string host_name;
    std::string device_id;    // 64 lower-case hex digits
    std::string service_url;
    std::string source;       // "display" or "test-pattern"
    std::string input;        // "inject", "move-only" or "dry-run"
    std::string program;      // "<size>-<mtime ns>", empty when unknown
    bool as_service = false;  // the host runs as the system's service account
  };

  // The shared state and the receiving end of its request queue. The administrator flag is the
  // process's own (`administrator` overrides it, for tests); `clock` is where request ages are
  // read.
  static std::pair<std::shared_ptr<ControlState>, varo::Channel<RunRequest>> create(
      Facts facts, std::shared_ptr<varolink::Host> link_host, std::shared_ptr<SessionSlot> session_slot,
      varo::Clock* clock = nullptr, std::optional<bool> administrator = std::nullopt);

  ControlState(const ControlState&) = delete;
  ControlState& operator=(const ControlState&) = delete;

  const Facts& facts() const { return facts_; }
  const std::shared_ptr<varolink::Host>& link_host() const { return link_host_; }
  const std::shared_ptr<SessionSlot>& session_slot() const { return session_slot_; }
  bool administrator() const { return administrator_; }
  varo::Clock& clock() const { return *clock_; }
  // Queues a request to the host run; dropped once the host run stopped taking them.
  void send(RunRequest request) { (void)requests_.try_send(std::move(request)); }

  void set_paired(std::vector<control::Device> devices);
  void set_pairing_link(std::string link);
  void set_request(std::string device_id, std::string name, std::string code);
  // Drops the pending request when it is this device's (byte for byte).
  void clear_request(std::string_view device_id);

  // The privacy side and the log lines the snapshot reads; set before the pipe serves.
  void set_privacy(PrivacyAccess privacy);
  const PrivacyAccess& privacy() const { return privacy_; }
  void set_log_lines(std::function<std::vector<std::string>()> lines) { log_lines_ = std::move(lines); }

  // The host's state for one caller, built in a fixed order: the link host and the session slot
  // are asked before the state's lock is taken; a pairing link whose window closed and a request
  // 60 seconds old are dropped for good. A caller who may not manage the host sees no link, no
  // request and no log.
  control::Snapshot snapshot(bool may_manage);

  // Copies under the lock, for the pipe's snapshot and the console's answer.
  std::vector<control::Device> paired() const;
  std::optional<std::string> pairing_link() const;
  std::optional<control::PendingRequest> pending_request() const;

  // Runs `body` under the state's lock, for the pipe's updates and its snapshot; `body` must
  // only copy or replace values.
  template <class F>
  auto with_lock(F&& body) {
    std::lock_guard lock(mu_);
    return body(locked_);
  }
  struct Locked {
    std::vector<control::Device> paired;
    std::optional<std::string> pairing_link;
    std::optional<control::PendingRequest> request;
  };

 private:
  ControlState(Facts facts, std::shared_ptr<varolink::Host> link_host, std::shared_ptr<SessionSlot> session_slot,
               varo::Clock* clock, bool administrator, varo::Channel<RunRequest> requests);

  const Facts facts_;
  const std::shared_ptr<varolink::Host> link_host_;
  const std::shared_ptr<SessionSlot> session_slot_;
  varo::Clock* const clock_;
  const bool administrator_;
  varo::Channel<RunRequest> requests_;

  PrivacyAccess privacy_;
  std::function<std::vector<std::string>()> log_lines_;

  mutable std::mutex mu_;
  Locked locked_;
};

namespace control {

// Who asked, as the server found out from the connection.
struct Caller {
  bool same_user = false;     // the host's own user
  bool same_session = false;  // at the host's own screen
  bool admin = false;         // one of the PC's administrators (root, or the sudo or wheel group)
};

// The caller's right to manage the host: an administrator's host is managed by administrators,
// any other by its own user.
bool may_manage(const ControlState& state, const Caller& caller);

// One command as the server carries it out for a caller: the right checked (a refusal does
// nothing), the effect, and the reply with a snapshot taken after it.
Reply answer(ControlState& state, const Caller& caller, const Command& command);

// Makes the first instance of the pipe and starts serving it on `executor` until the process
// ends: one command and one reply per connection, 3 seconds per connection, at most 7 served at
// once (8 ends with the listening one).
// Error: "the control pipe NAME could not be made: <why>".
[[nodiscard]] varo::Status start_server(const std::shared_ptr<ControlState>& state, const std::string& pipe_name,
                                        const varo::Executor& executor);

// The control pipe's name: "VaroPaneHost" for the machine's host, else "VaroPaneHost-" and the
// first 16 characters of the device id.
std::string pipe_name(bool machine_host, std::string_view device_id);

// The pipe name of the host that these options (a host's, a tray's, a command's) would start:
// the machine's host's without "--state" when this runs as the system account or the service
// is installed; else the one of the identity in the options' state folder (made there when it
// has none). Errors are the state folder's and the identity's.
[[nodiscard]] varo::Result<std::string> host_pipe_name(std::span<const std::string> options);

// Whole seconds left of a request's 60 at `now`: 60 less its age rounded down, never below 0;
// an age that cannot be worked out (the clock reads earlier) gives 60.
uint32_t seconds_left(varo::Clock::time_point received_at, varo::Clock::time_point now);

// The console's answer to a pending pairing request: prints the question, then "y" or "yes" in
// any case approves and any other line denies and prints "Not paired.". Only one reader is on
// the console at a time: a call while one reads makes this request the one the next line
// answers, and a line answers only the request that is still pending with the same device id
// and code, so a line meant for an ended request never answers a later one. What was typed
// before the question was asked is dropped. An ended input leaves the request pending. Blocks
// while it reads (until the request is answered or no longer pending); run it on a blocking
// thread.
void answer_on_console(const std::shared_ptr<varolink::Host>& host, const std::shared_ptr<ControlState>& state,
                       std::string question_text, std::string device_id, std::string code);

// The same over any input, output and answer.
struct ConsoleInput {
  int fd = 0;
  std::function<void(std::string_view text)> print;  // standard output when empty
};
void answer_from(ConsoleInput input, const std::shared_ptr<ControlState>& state, std::string question_text,
                 std::string device_id, std::string code,
                 std::function<void(const std::string& device_id, bool approve)> answer);

}  // namespace control
}  // namespace varopane::host