// The hosting controller's shared record, the window's control with its merge of pending
// requests, and the request loop on "varopane-hosting".
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "host/setup/hosting.h"

namespace varopane::host::hosting {
namespace {

using Kind = HostingRequest::Kind;

// A switch has a value that a later request can replace. Forget is left out because two of them
// can name different devices, and both must stay.
bool is_switch(Kind k) { return k == Kind::CoverScreens || k == Kind::LockWhenEnded || k == Kind::IdleMinutes; }
bool is_pending_kind(Kind k) { return k == Kind::Forget || is_switch(k); }

// Runs on a thread of its own and takes one request at a time, so commands reach the host in the
// order they were pushed. While the window watches, each turn begins with a look: about once a
// second when idle, and again straight after a request.
void request_loop(const std::shared_ptr<RequestQueue>& queue, const std::shared_ptr<HostingShared>& shared) {
  for (;;) {
    if (shared->watching.load()) look(*shared);
    bool closed = false;
    auto request = queue->pop_for(std::chrono::seconds(1), closed);
    // An empty result means either a closed queue or a second without requests, so closed has to
    // be tested first.
    if (closed) return;
    if (!request) continue;
    // Clearing the old problem first means that a message still shown afterwards belongs to this
    // request or a later one.
    shared->clear_problem();
    auto done = run_request(shared, *request);
    if (!done) {
      // The request must leave the pending list before the look. Otherwise the look would lay the
      // failed value over the host's answer and the switch would seem to have moved. A kind that
      // is never pending matches nothing here.
      shared->finish_request(*request);
      look(*shared);
      shared->set_problem(done.error());
    }
  }
}

class Control final : public varoplatform::HostingControl {
 public:
  Control(std::shared_ptr<HostingShared> shared, std::shared_ptr<RequestQueue> queue)
      : shared_(std::move(shared)), queue_(std::move(queue)) {}
  // Closing ends the loop without waiting for it. A request already being carried out runs to its
  // end; the thread has its own references to the queue and the shared record.
  ~Control() override { queue_->close(); }

  HostingState state() const override { return shared_->state(); }

  void act(HostingRequest request) override {
    // The request is recorded as pending before it is queued. In the other order the loop could
    // finish it first, and the late entry would then stay pending. An equal request that still
    // waits stops here, so a second Forget for the same device is not queued.
    if (is_pending_kind(request.kind) && !shared_->add_pending(request)) return;
    // The stage changes here and not in the loop, so a second InstallService is turned away even
    // while the first still waits in the queue.
    if (request.kind == Kind::InstallService && !shared_->begin_setup()) return;
    queue_->push(std::move(request));
  }

  void set_notify(std::function<void()> notify) override { shared_->set_notify(std::move(notify)); }

  void look(bool watch) override {
    if (!watch) {
      shared_->watching.store(false);
      return;
    }
    // The exchange returns the earlier value, so only the change from not watching to watching
    // starts a look. It gets its own thread so that the caller does not wait for the host's
    // answer.
    if (shared_->watching.exchange(true)) return;
    // Without a thread the request loop makes the first look.
    auto shared = shared_;
    (void)run_detached(shared, "varopane-hosting-look", [shared] { hosting::look(*shared); });
  }

 private:
  std::shared_ptr<HostingShared> shared_;
  std::shared_ptr<RequestQueue> queue_;
};

}  // namespace

// The count goes up before the thread exists and down after the body, so it covers a thread from
// before its first step. The body must not let an exception out, since that would end the process.
bool run_detached(const std::shared_ptr<HostingShared>& shared, std::string name, std::function<void()> body) {
  shared->threads.fetch_add(1);
  try {
    std::thread([shared, name = std::move(name), body = std::move(body)] {
      varo::set_current_thread_name(name);
      body();
      shared->threads.fetch_sub(1);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // The body never ran, so the count is taken back here.
    shared->threads.fetch_sub(1);
    return false;
  }
}

HostingState HostingShared::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

// Applies the change under the lock and notifies if the state really differs. The notification
// comes after the lock is released, so the callback may call state(). The change itself must not.
void HostingShared::change_state(const std::function<void(HostingState&)>& change) {
  bool changed = false;
  {
    std::lock_guard lock(state_mu_);
    HostingState before = state_;
    change(state_);
    changed = !(before == state_);
  }
  if (changed) tell_changed();
}

void HostingShared::change_state_under_pending(const std::function<void(HostingState&)>& change) {
  bool changed = false;
  {
    std::lock_guard pending_lock(pending_mu_);  // the order add_pending takes them in
    std::lock_guard state_lock(state_mu_);
    HostingState before = state_;
    change(state_);
    // The merge follows the change because the change may replace the whole running view. If the
    // host still reports cover_screens off while a request for on waits, the state stays on and no
    // notification goes out.
    apply_pending(state_, pending_);
    changed = !(before == state_);
  }
  if (changed) tell_changed();
}

void HostingShared::tell_changed() {
  // The lock is held during the callback, so once set_notify returns, the earlier function is no
  // longer running. The callback must therefore not call set_notify or change the state itself.
  std::lock_guard lock(notify_mu_);
  if (notify_) notify_();
}

void HostingShared::set_problem(const varo::Error& error) {
  change_state([&](HostingState& s) { s.problem = error.text(); });
}

void HostingShared::clear_problem() {
  change_state([](HostingState& s) { s.problem.reset(); });
}

void HostingShared::set_setup(SetupProgress step) {
  change_state([&](HostingState& s) { s.setup = std::move(step); });
}

void HostingShared::set_notify(std::function<void()> notify) {
  std::lock_guard lock(notify_mu_);
  notify_ = std::move(notify);
}

// Test and change share one lock, so of two simultaneous callers one gets true. After Failed or
// Cancelled the set-up may be tried again; after Done it may not.
bool HostingShared::begin_setup() {
  std::lock_guard lock(state_mu_);
  using Stage = SetupProgress::Stage;
  if (state_.setup.stage == Stage::Installing || state_.setup.stage == Stage::Done) return false;
  state_.setup = SetupProgress{Stage::Installing, {}};
  return true;
}

// Returns false if an equal request already waits. With IdleMinutes 10 waiting, a request for 30
// leaves just 30 in the list, while Forgets for two devices both stay.
bool HostingShared::add_pending(const HostingRequest& request) {
  std::lock_guard pending_lock(pending_mu_);
  for (const auto& p : pending_)
    if (p == request) return false;
  // A switch replaces what waits for the same switch; the window shows only the latest value.
  std::erase_if(pending_, [&](const HostingRequest& p) { return p.kind == request.kind && is_switch(p.kind); });
  pending_.push_back(request);
  std::lock_guard state_lock(state_mu_);
  // The wanted value enters the state at once, before the host has confirmed it.
  apply_pending(state_, pending_);
  return true;
}

// Removes entries equal to the request, value included: finishing IdleMinutes 10 leaves a newer 30
// waiting. The state is not touched, so callers follow this with a look.
void HostingShared::finish_request(const HostingRequest& request) {
  std::lock_guard lock(pending_mu_);
  std::erase(pending_, request);
}

std::vector<HostingRequest> HostingShared::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

std::optional<std::string> HostingShared::pipe_name() const {
  std::lock_guard lock(pipe_mu_);
  return pipe_;
}

std::optional<control::Snapshot> HostingShared::snapshot() const {
  std::lock_guard lock(snapshot_mu_);
  return snapshot_;
}

// Each look replaces both values, also with nothing, so run_on_host does not address a host that
// the last look found silent.
void HostingShared::set_found(std::optional<std::string> pipe, std::optional<control::Snapshot> snapshot) {
  {
    std::lock_guard lock(pipe_mu_);
    pipe_ = std::move(pipe);
  }
  std::lock_guard lock(snapshot_mu_);
  snapshot_ = std::move(snapshot);
}

// Without a running host there is no view to change. The caller must hold the locks for both
// arguments.
void apply_pending(HostingState& state, const std::vector<HostingRequest>& pending) {
  if (state.host != HostStatus::Running || !state.running) return;
  auto& view = *state.running;
  for (const auto& p : pending) {
    switch (p.kind) {
      case Kind::Forget:
        std::erase_if(view.paired, [&](const varoplatform::PairedDevice& d) { return d.device_id == p.device_id; });
        break;
      case Kind::CoverScreens: view.cover_screens = p.on; break;
      case Kind::LockWhenEnded: view.lock_when_ended = p.on; break;
      case Kind::IdleMinutes: view.idle_minutes = p.minutes; break;
      default: break;
    }
  }
}

void RequestQueue::push(HostingRequest request) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // the loop has ended: the request is dropped
    queue_.push_back(std::move(request));
  }
  cv_.notify_one();
}

// Gives a request, or nothing with closed false after the limit, or nothing with closed true. The
// condition is tested again on each wake-up, so a spurious one does not end the wait early.
std::optional<HostingRequest> RequestQueue::pop_for(std::chrono::milliseconds limit, bool& closed) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); });
  closed = closed_;
  if (closed_) return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  auto request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void RequestQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Requests not yet taken are discarded; closing does not work them off.
    queue_.clear();
  }
  cv_.notify_all();
}

std::pair<std::shared_ptr<varoplatform::HostingControl>, std::shared_ptr<HostingShared>> make_hosting_parts(
    HostingWorld world) {
  auto shared = std::make_shared<HostingShared>(std::move(world));
  auto queue = std::make_shared<RequestQueue>();
  auto control = std::make_shared<Control>(shared, queue);
  // The thread gets the queue and the shared record but not the control. If it held the control,
  // the destructor that closes the queue would not run and the loop would not end.
  if (!run_detached(shared, "varopane-hosting", [queue, shared] { request_loop(queue, shared); })) {
    VARO_ERROR("varopane::host::hosting", "the hosting controller's thread could not start");
  }
  return {control, shared};
}

std::shared_ptr<varoplatform::HostingControl> make_hosting_control(HostingWorld world) {
  return make_hosting_parts(std::move(world)).first;
}

}  // namespace varopane::host::hosting
