// The per-thread attachment to the input desktop and the name of the desktop last seen.
#include "host/system/desktop.h"

#include <unistd.h>

#include <map>

#include "base/log.h"
#include "base/thread.h"

namespace varopane::host::desktop {
namespace {

constexpr const char* kTarget = "varopane::host::desktop";

// Folds ASCII letters only. The loop stops at the shorter text, so the last line checks that both
// have ended; otherwise "def" would equal "default".
bool equals_ignoring_case(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

// One thread's attachment, per follower; given back when the thread ends.
struct Guard {
  // Shared ownership keeps the service alive until this thread has closed its handle, even if
  // follow_desktops() has replaced it by then.
  std::shared_ptr<varoplatform::DesktopService> service;
  std::optional<varoplatform::DesktopHandle> held;
  // Where the thread was before its first move. It is only returned to and never closed here,
  // unlike held, which the guard owns.
  std::optional<varoplatform::DesktopHandle> home;
  // Holds the generation plus one at the last warning, so 0 means this thread has not warned yet.
  uint64_t warned_generation = 0;
};

struct ThreadGuards {
  std::map<const InputDesktop*, Guard> guards;
  ~ThreadGuards() {
    for (auto& [owner, g] : guards) {
      if (!g.held) continue;
      // The thread goes home first, so that it is no longer on the held desktop when that handle
      // is closed.
      if (g.home) (void)g.service->set_thread_desktop(*g.home);
      g.service->close_desktop(*g.held);
    }
  }
};

thread_local ThreadGuards thread_guards;

std::string thread_label() {
  if (gettid() == getpid()) return "main";
  std::string name = varo::current_thread_name();
  return name.empty() ? "(unnamed)" : name;
}

}  // namespace

void InputDesktop::follow_desktops(std::shared_ptr<varoplatform::DesktopService> service) {
  std::lock_guard lock(service_mu_);
  // Lets follow() return without touching the mutex while there is no service to follow.
  following_.store(service != nullptr);
  service_ = std::move(service);
}

std::string InputDesktop::input_name() const {
  std::lock_guard lock(name_mu_);
  return name_;
}

// Moves the calling thread only, so each thread that depends on the input desktop has to call this
// itself, and again after a switch. Every call opens a fresh handle, which ends up either in the
// thread's guard or closed.
void InputDesktop::follow() {
  if (!following_.load()) return;
  std::shared_ptr<varoplatform::DesktopService> held;
  {
    std::lock_guard lock(service_mu_);
    // The copy lets the service calls below run without the mutex, and keeps the service alive if
    // it is replaced meanwhile.
    held = service_;
  }
  if (!held) return;
  auto& service = *held;
  auto opened = service.open_input_desktop();
  if (!opened) {
    // exchange() returns the former value, so of all the threads failing in a row only the first
    // one warns.
    if (!unavailable_.exchange(true))
      VARO_WARN(kTarget, "input: could not open the desktop showing ({}); threads stay where they are until it can be",
                opened.error().text());
    return;
  }
  if (unavailable_.exchange(false)) VARO_INFO(kTarget, "input: the desktop showing can be opened again");
  const varoplatform::DesktopHandle desktop = *opened;
  if (auto name = service.name_of(desktop)) {
    std::lock_guard lock(name_mu_);
    // Comparing and storing under one lock means that a switch seen by several threads is logged
    // once and raises the generation once.
    if (*name != name_) {
      VARO_INFO(kTarget, "input: now on the {} desktop", *name);
      is_default_.store(equals_ignoring_case(*name, "default"));
      generation_.fetch_add(1);
      name_ = *name;
    }
  }
  Guard& guard = thread_guards.guards[this];
  if (guard.service != held) {
    // Another service since this thread last came: its old handle goes with it.
    if (guard.service && guard.held) guard.service->close_desktop(*guard.held);
    guard = Guard{held};
  }
  if (!guard.home) guard.home = service.thread_desktop();
  auto attached = service.set_thread_desktop(desktop);
  if (attached) {
    // The old handle is closed only after the thread has left it for the new desktop.
    if (guard.held) service.close_desktop(*guard.held);
    guard.held = desktop;
    return;
  }
  const uint64_t mark = generation_.load() + 1;
  if (guard.warned_generation != mark) {
    guard.warned_generation = mark;
    std::lock_guard lock(name_mu_);
    VARO_WARN(kTarget, "input: thread {} could not go to the {} desktop ({}): what it does there is lost",
              thread_label(), name_, attached.error().text());
  }
  // The move failed, so no guard owns the new handle; guard.held still names the desktop from the
  // last successful move.
  service.close_desktop(desktop);
}

InputDesktop& process() {
  static auto* follower = new InputDesktop;  // never freed: threads may call during exit
  return *follower;
}

}  // namespace varopane::host::desktop
