// Keep-awake and sleep notices over the platform's power API.
#include "host/desktop/power.h"

#include "base/log.h"
#include "base/process_scope.h"
#include "base/thread.h"

namespace varopane::host::power {

namespace {
constexpr const char* kTarget = "varopane::host::power";
using namespace std::chrono_literals;
}  // namespace

KeepAwake::KeepAwake(std::shared_ptr<varoplatform::PowerApi> api, Marks& marks)
    : api_(std::move(api)), marks_(marks), thread_([this] { run(); }) {}

KeepAwake::~KeepAwake() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void KeepAwake::poke() {
  {
    std::lock_guard lock(mu_);
    ++pokes_;
  }
  cv_.notify_all();
}

void KeepAwake::run() {
  varo::set_current_thread_name("varopane-awake");
  uint64_t seen = 0;
  for (;;) {
    bool display = marks_.watching_clients.load() > 0;
    if (!api_->set_execution_state(display ? varoplatform::kDisplayRequired : varoplatform::kSystemRequired))
      VARO_WARN(kTarget, "power: the system refused to keep the PC awake");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || pokes_ != seen; });
    if (closed_) return;
    seen = pokes_;
  }
}

namespace {
std::once_flag keep_awake_once;
std::mutex keep_awake_mu;
std::shared_ptr<KeepAwake>& process_keep_awake() {
  // The slot is never freed; what it holds (the thread, the power API and its bus and X
  // connections) ends with the process's scope.
  static auto* slot = new std::shared_ptr<KeepAwake>();
  return *slot;
}
}  // namespace

void start_keep_awake(std::shared_ptr<varoplatform::PowerApi> api) {
  std::call_once(keep_awake_once, [&] {
    if (varo::ProcessScope::ending()) return;
    std::shared_ptr<KeepAwake> made;
    try {
      made = std::make_shared<KeepAwake>(std::move(api), process_marks());
    } catch (const std::system_error&) {
      return;  // no thread: the host runs without keep-awake
    }
    {
      std::lock_guard lock(keep_awake_mu);
      process_keep_awake() = made;
    }
    auto end = [] {
      std::shared_ptr<KeepAwake> last;
      std::lock_guard lock(keep_awake_mu);
      last = std::exchange(process_keep_awake(), nullptr);
    };
    if (!varo::ProcessScope::keep("keep-awake", end)) end();
  });
}

void poke() {
  std::shared_ptr<KeepAwake> k;
  {
    std::lock_guard lock(keep_awake_mu);
    k = process_keep_awake();
  }
  if (k) k->poke();
}

void watch_sleep(varoplatform::PowerApi& api, std::function<void(bool)> set_asleep) {
  auto watched = api.watch_suspend([set_asleep = std::move(set_asleep)](uint32_t event) {
    if (event == varoplatform::kSuspending) {
      set_asleep(true);
      // Holds the suspend back so the link host can leave its room first.
      std::this_thread::sleep_for(300ms);
    } else if (event == varoplatform::kResumedByUser || event == varoplatform::kResumedAutomatically) {
      set_asleep(false);
    }
  });
  if (!watched) {
    VARO_WARN(kTarget, "power: no word from the system before it sleeps ({}): the room stays online about a minute "
              "after the PC sleeps", watched.error().text());
  }
}

std::shared_ptr<varoplatform::PowerApi> system_power() {
  auto logind = varoplatform::logind_power("");
  if (logind) return *logind;
  // Without logind nothing keeps the PC awake: the stand-in says no to every state, so the
  // host says so, and gives no sleep notices.
  auto sim = std::make_shared<varoplatform::SimPowerApi>();
  sim->refuse_states(true);
  sim->refuse_watching(logind.error().text());
  return sim;
}

}  // namespace varopane::host::power
