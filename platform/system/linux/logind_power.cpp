// Keep-awake through logind: a block inhibitor on idle held for the host's life (the PC does not
// fall asleep by itself, while a person may still put it to sleep), a delay inhibitor on sleep
// that holds such a suspend back while the host is told, PrepareForSleep
// watched on a bus connection of its own, and the X screen saver suspended while the display
// is required.
#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <thread>

#include "base/thread.h"
#include "platform/system/power.h"
#include "platform/x11/x11_display.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

namespace varoplatform {

namespace {

std::string bus_error(int rc, const sd_bus_error* e) {
  if (e && e->message) return e->message;
  return varo::errno_text(-rc);
}

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

varo::Result<BusPtr> open_bus() {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc < 0) return varo::fail("logind does not answer: " + bus_error(rc, nullptr));
  return BusPtr(bus);
}

// An inhibitor lock: the descriptor logind hands out; the lock lasts until it is closed.
varo::Result<int> inhibit(sd_bus* bus, const char* what, const char* mode) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", what, "Varo Pane",
                              "a Varo Pane host is running", mode);
  if (rc < 0) {
    std::string why = "logind does not answer: " + bus_error(rc, &error);
    sd_bus_error_free(&error);
    return varo::fail(why);
  }
  int fd = -1;
  rc = sd_bus_message_read(reply, "h", &fd);
  int owned = rc >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  sd_bus_message_unref(reply);
  if (owned < 0) return varo::fail("logind gave no inhibitor");
  return owned;
}

class LogindPower final : public PowerApi {
 public:
  LogindPower(BusPtr bus, int block_fd, x11::DisplayPtr x) : bus_(std::move(bus)), block_fd_(block_fd), x_(std::move(x)) {}
  ~LogindPower() override {
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (delay_fd_ >= 0) ::close(delay_fd_);
    ::close(block_fd_);
  }

  bool set_execution_state(uint32_t state) override {
    // Idle stays blocked for the host's life; the display follows the state.
    if (!x_) return true;
    std::lock_guard lock(mu_);
    XScreenSaverSuspend(x_.get(), state == kDisplayRequired ? True : False);
    XFlush(x_.get());
    return true;
  }

  varo::Status watch_suspend(std::function<void(uint32_t)> notice) override {
    auto bus = open_bus();
    if (!bus) return std::move(bus).error();
    auto delay = inhibit(bus->get(), "sleep", "delay");
    if (!delay) return std::move(delay).error();
    delay_fd_ = *delay;
    int rc = sd_bus_match_signal(bus->get(), nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "PrepareForSleep", nullptr, nullptr);
    if (rc < 0) return varo::fail("logind will not say when it sleeps: " + bus_error(rc, nullptr));
    watcher_ = std::thread([this, bus = std::move(*bus), notice = std::move(notice)]() mutable {
      varo::set_current_thread_name("varopane-sleep");
      while (!stopping_) {
        sd_bus_message* m = nullptr;
        int got = sd_bus_process(bus.get(), &m);
        if (got < 0) return;
        if (m) {
          int start = 0;
          if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "PrepareForSleep") &&
              sd_bus_message_read(m, "b", &start) >= 0) {
            if (start) {
              notice(kSuspending);
              // The suspend waits for this lock: let it go now that the host was told.
              if (delay_fd_ >= 0) ::close(std::exchange(delay_fd_, -1));
            } else {
              notice(kResumedByUser);
              if (auto again = inhibit(bus.get(), "sleep", "delay")) delay_fd_ = *again;
            }
          }
          sd_bus_message_unref(m);
        }
        if (got == 0) sd_bus_wait(bus.get(), 200'000);
      }
    });
    return varo::ok();
  }

 private:
  BusPtr bus_;
  int block_fd_;
  int delay_fd_ = -1;
  x11::DisplayPtr x_;
  std::mutex mu_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace

varo::Result<std::shared_ptr<PowerApi>> logind_power(const std::string& x_display) {
  auto bus = open_bus();
  if (!bus) return std::move(bus).error();
  auto block = inhibit(bus->get(), "idle", "block");
  if (!block) return std::move(block).error();
  auto x = x11::open_display(x_display);
  return std::shared_ptr<PowerApi>(
      std::make_shared<LogindPower>(std::move(*bus), *block, x ? std::move(*x) : x11::DisplayPtr()));
}

}  // namespace varoplatform
