// The host's shared control state, its request queue, the pipe's name and the console's answer
// to a pairing request.
#include "host/control/control.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "base/text.h"
#include "host/system/command_options.h"
#include "host/system/logging.h"
#include "host/session/session.h"
#include "host/system/system_account.h"
#include "platform/core/paths.h"
#include "platform/system/service_manager.h"
#include "link/roles/host.h"

namespace varopane::host {

namespace {

// The process's own check: Linux's counterpart of the Administrators group is the root user.
bool process_is_administrator() { return ::geteuid() == 0; }

}  // namespace

// The constructor is private, so the state is made with new here rather than with
// std::make_shared. The same channel goes to the state, which only sends on it, and back to the
// caller, who takes the requests out.
std::pair<std::shared_ptr<ControlState>, varo::Channel<RunRequest>> ControlState::create(
    Facts facts, std::shared_ptr<varolink::Host> link_host, std::shared_ptr<SessionSlot> session_slot,
    varo::Clock* clock, std::optional<bool> administrator) {
  varo::Channel<RunRequest> requests;
  bool admin = administrator ? *administrator : process_is_administrator();
  std::shared_ptr<ControlState> state(new ControlState(std::move(facts), std::move(link_host),
                                                       std::move(session_slot), clock ? clock : &varo::real_clock(),
                                                       admin, requests));
  return {std::move(state), requests};
}

ControlState::ControlState(Facts facts, std::shared_ptr<varolink::Host> link_host,
                           std::shared_ptr<SessionSlot> session_slot, varo::Clock* clock, bool administrator,
                           varo::Channel<RunRequest> requests)
    : facts_(std::move(facts)),
      link_host_(std::move(link_host)),
      session_slot_(std::move(session_slot)),
      clock_(clock),
      administrator_(administrator),
      requests_(std::move(requests)) {}

void ControlState::set_paired(std::vector<control::Device> devices) {
  std::lock_guard lock(mu_);
  locked_.paired = std::move(devices);
}

void ControlState::set_pairing_link(std::string link) {
  std::lock_guard lock(mu_);
  locked_.pairing_link = std::move(link);
}

// The time is read from the same clock that snapshot() later measures the age with. A new request
// replaces whatever was pending, answered or not, and starts its own 60 seconds.
void ControlState::set_request(std::string device_id, std::string name, std::string code) {
  control::PendingRequest request{std::move(device_id), std::move(name), std::move(code), clock_->now()};
  std::lock_guard lock(mu_);
  locked_.request = std::move(request);
}

void ControlState::clear_request(std::string_view device_id) {
  std::lock_guard lock(mu_);
  // A request from another device that has taken the place of this one stays.
  if (locked_.request && locked_.request->device_id == device_id) locked_.request.reset();
}

// Takes no lock, and privacy() and snapshot() read the same field, so calling this while another
// thread may be in either would be a data race.
void ControlState::set_privacy(PrivacyAccess privacy) { privacy_ = std::move(privacy); }

control::Snapshot ControlState::snapshot(bool may_manage) {
  // The link host and the session slot first, each under its own lock only.
  varolink::HostStatus link;
  if (link_host_) link = link_host_->status();
  // The slot's lock is held just long enough to copy the pointer. The copy keeps the session alive
  // until its info is read below, even if the slot is emptied meanwhile.
  std::shared_ptr<HostSession> session;
  if (session_slot_) {
    std::lock_guard slot(session_slot_->mu);
    session = session_slot_->session;
  }
  auto now = clock_->now();

  control::Snapshot out;
  std::lock_guard lock(mu_);
  if (!link.pairing_open) locked_.pairing_link.reset();
  // A request stored while this call waited for the lock can be later than `now`; the first
  // comparison keeps it. Received at 100 s, a request is still there at 159.9 s with 0 whole
  // seconds left, and is dropped at 160 s.
  if (locked_.request && now >= locked_.request->received_at &&
      now - locked_.request->received_at >= control::request_lifetime)
    locked_.request.reset();
  out.host_name = facts_.host_name;
  out.device_id = facts_.device_id;
  out.service_url = facts_.service_url;
  out.as_service = facts_.as_service;
  out.program = facts_.program;
  out.source = facts_.source;
  out.input = facts_.input;
  out.service_connected = link.service_connected;
  out.service_error = link.service_error;
  out.sessions = link.sessions;
  out.pairing_open = link.pairing_open;
  if (session) out.session = session->info();
  session.reset();
  out.paired = locked_.paired;
  out.may_manage = may_manage;
  // The paired list above and the privacy settings below go to every caller; only the link, the
  // request and the log depend on the right to manage.
  if (may_manage) {
    out.pairing_link = locked_.pairing_link;
    if (const auto& r = locked_.request)
      out.request = control::Request{r->device_id, r->name, r->code, control::seconds_left(r->received_at, now)};
    // The state's lock is still held here and for the privacy functions below. The mutex is not
    // recursive, so none of these functions may call back into a method of this state that takes
    // it, such as paired() or pending_request().
    out.log = log_lines_ ? log_lines_() : main::recent_log_lines().read();
  }
  if (privacy_.settings) out.settings = privacy_.settings();
  if (privacy_.can_cover) out.can_cover = privacy_.can_cover();
  if (privacy_.lock_problem) out.privacy_problem = privacy_.lock_problem();
  return out;
}

std::vector<control::Device> ControlState::paired() const {
  std::lock_guard lock(mu_);
  return locked_.paired;
}

std::optional<std::string> ControlState::pairing_link() const {
  std::lock_guard lock(mu_);
  return locked_.pairing_link;
}

// Returns the request as stored, without looking at its age; dropping an old one is left to
// snapshot().
std::optional<control::PendingRequest> ControlState::pending_request() const {
  std::lock_guard lock(mu_);
  return locked_.request;
}

namespace control {

std::string pipe_name(bool machine_host, std::string_view device_id) {
  // The device id is not used for the machine's host, which is why host_pipe_name() can pass an
  // empty one before any identity is loaded.
  if (machine_host) return "VaroPaneHost";
  return "VaroPaneHost-" + std::string(device_id.substr(0, 16));
}

varo::Result<std::string> host_pipe_name(std::span<const std::string> options) {
  bool state_given = main::option_value(options, "--state").has_value();
  // A given "--state" skips both checks, so options that name a state folder lead to a
  // per-identity name even on a PC where the service is installed.
  if (!state_given && (main::is_local_system() || varoplatform::service::is_installed())) return pipe_name(true, {});
  auto folder = main::default_host_state_dir(options);
  if (!folder) return std::move(folder).error();
  auto identity = varoplatform::paths::load_identity(varoplatform::paths::StateDir{*folder, false});
  if (!identity) return std::move(identity).error();
  return pipe_name(false, identity->device_id().hex());
}

uint32_t seconds_left(varo::Clock::time_point received_at, varo::Clock::time_point now) {
  // Without this, a clock that reads 5 s earlier than the request would give 65.
  if (now < received_at) return 60;
  auto age = now - received_at;
  // Keeps the difference below from going negative: at an age of 61 s it would be -1, which as an
  // unsigned number is over four billion.
  if (age >= request_lifetime) return 0;
  // Rounded down: an age of 0.2 s leaves 59.
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(request_lifetime - age).count());
}

namespace {

// The question a console reader answers next.
struct Question {
  std::shared_ptr<ControlState> state;
  std::string device_id;
  std::string code;
  std::function<void(const std::string&, bool)> answer;
  std::function<void(std::string_view)> print;
  // Tells one question from the next even when device id and code are equal. Numbers given out
  // start at 1, so 0 marks a question not yet filled in.
  uint64_t number = 0;
};

// One reader per input at a time; the question it answers may change while it reads.
struct ConsoleReaders {
  std::mutex mu;
  std::map<int, Question> questions;  // an entry exists while a reader is on that input
  uint64_t next = 1;
};

// Made on first use and never deleted, so a reader thread still running while the process exits
// does not find the map destroyed.
ConsoleReaders& readers() {
  static ConsoleReaders* all = new ConsoleReaders;
  return *all;
}

// The code is compared too, because the same device may ask again with a new code, and a line
// meant for the first request must not answer the second.
bool still_pending(const Question& question) {
  auto pending = question.state->pending_request();
  return pending && pending->device_id == question.device_id && pending->code == question.code;
}

// An empty line is not a yes, so pressing Enter alone denies the request.
bool is_yes(std::string_view line) {
  std::string word = varo::lower_case(varo::trim_white_space(line));
  return word == "y" || word == "yes";
}

// Drops what was typed before the question was asked: it cannot answer it.
void drop_waiting_input(int fd) {
  char buffer[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A zero time-out makes poll return at once, so the read below runs only when something is
    // waiting and the loop ends when nothing is.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
  }
}

}  // namespace

void answer_from(ConsoleInput input, const std::shared_ptr<ControlState>& state, std::string question_text,
                 std::string device_id, std::string code,
                 std::function<void(const std::string& device_id, bool approve)> answer) {
  std::function<void(std::string_view)> print = std::move(input.print);
  if (!print) {
    print = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  ConsoleReaders& all = readers();
  {
    std::lock_guard lock(all.mu);
    // Whoever creates the entry becomes the reader of this input; a later call only swaps the
    // question in it and returns.
    auto [it, first] = all.questions.try_emplace(input.fd);
    it->second = Question{state, std::move(device_id), std::move(code), std::move(answer), std::move(print), all.next++};
    if (!first) {
      it->second.print(question_text);
      return;  // the reader on that input answers this question now
    }
  }
  drop_waiting_input(input.fd);
  std::function<void(std::string_view)> first_print;
  {
    std::lock_guard lock(all.mu);
    // `print` was moved into the entry, and a later call may have replaced that entry by now. The
    // copy lets the printing happen outside the lock.
    first_print = all.questions.at(input.fd).print;
  }
  first_print(question_text);

  std::string pending_text;
  char buffer[512];
  for (;;) {
    Question question;
    {
      std::lock_guard lock(all.mu);
      // Copied afresh each round so that a newer question takes effect. The entry must exist,
      // since only this reader erases it.
      question = all.questions.at(input.fd);
    }
    if (!still_pending(question)) {
      std::lock_guard lock(all.mu);
      // A newer question may have come in since the copy: keep reading for it.
      if (all.questions.at(input.fd).number != question.number) continue;
      all.questions.erase(input.fd);
      return;
    }
    pollfd p{input.fd, POLLIN, 0};
    // Wakes every 200 ms without input, so the reader soon notices a request that was answered or
    // dropped elsewhere.
    int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ready < 0 ? -1 : ::read(input.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The input ended or failed: the request stays pending for the pipe or its time-out.
      std::lock_guard lock(all.mu);
      all.questions.erase(input.fd);
      return;
    }
    // A line may come in pieces: after "ye" and then "s\nab", the line is "yes" and "ab" waits for
    // its line feed. Text still without one when the input ends is not taken as an answer.
    pending_text.append(buffer, size_t(n));
    size_t end;
    while ((end = pending_text.find('\n')) != std::string::npos) {
      std::string line = pending_text.substr(0, end);
      pending_text.erase(0, end + 1);
      {
        std::lock_guard lock(all.mu);
        question = all.questions.at(input.fd);
      }
      // A line answers only the question still pending; one for an ended request is dropped.
      if (!still_pending(question)) continue;
      bool yes = is_yes(line);
      // Called with no lock held here. Clearing the request afterwards makes further lines from
      // the same read count for nothing: of "y\nn\n", the "y" approves and the "n" finds no
      // pending request.
      question.answer(question.device_id, yes);
      if (!yes) question.print("Not paired.\n");
      question.state->clear_request(question.device_id);
    }
  }
}

void answer_on_console(const std::shared_ptr<varolink::Host>& host, const std::shared_ptr<ControlState>& state,
                       std::string question_text, std::string device_id, std::string code) {
  // The callback is not an owner of the host. If the host is gone when a line arrives, nothing is
  // approved or denied, but answer_from() still clears the request.
  std::weak_ptr<varolink::Host> weak = host;
  answer_from(ConsoleInput{}, state, std::move(question_text), std::move(device_id), std::move(code),
              [weak](const std::string& id, bool approve) {
                auto link_host = weak.lock();
                if (!link_host) return;
                if (approve) {
                  link_host->approve_pairing(id);
                } else {
                  link_host->deny_pairing(id);
                }
              });
}

}  // namespace control
}  // namespace varopane::host
