// Keep-awake and sleep notices: while a host runs, the PC does not fall asleep by idleness, and
// while a client is connected the display stays on; before the PC sleeps the link host is told
// (so its room does not stay online after the PC is gone), and again when it wakes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/neighbours/neighbours.h"
#include "platform/system/power.h"

namespace varopane::host::power {

// The thread "varopane-awake": sets the execution state from the session count at its start
// and at each poke (system required; the display too while a session is in progress).
class KeepAwake {
 public:
  KeepAwake(std::shared_ptr<varoplatform::PowerApi> api, Marks& marks);
  ~KeepAwake();  // ends the thread; the state it set ends with it
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  void poke();

 private:
  void run();

  std::shared_ptr<varoplatform::PowerApi> api_;
  Marks& marks_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t pokes_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

// The process's keep-awake: the first call starts it, later ones do nothing.
void start_keep_awake(std::shared_ptr<varoplatform::PowerApi> api);
// Tells the process's keep-awake to read the count again; nothing before it started.
void poke();

// Tells `set_asleep` of each suspend (true, then holds the suspend back 300 ms so the link
// host can act) and resume (false). Without notices: one warning, and the host goes on.
void watch_sleep(varoplatform::PowerApi& api, std::function<void(bool asleep)> set_asleep);

// logind's where it answers; else the simulated API, whose sleep watch fails with logind's
// reason (so the host warns once that no notice will come).
std::shared_ptr<varoplatform::PowerApi> system_power();

}  // namespace varopane::host::power
