// Named, owned threads: every plain thread in Varo Pane has a name the debugger and `top -H`
// show ("varopane-encoder", ...) and one owner that stops and joins it.
//
//   varo::NamedThread t("varopane-decoder", [&](std::stop_token stop) {
//     while (!stop.stop_requested()) { ... }
//   });   // the destructor requests stop and joins
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace varo {

// The name the system shows for a thread: Linux keeps at most 15 bytes, so longer names are
// cut to their first 15 bytes ("varopane-encoder" shows as "varopane-encode"). Pass names
// that stay distinct within 15 bytes.
std::string os_thread_name(std::string_view name);
// The processors this process may run on (its CPU affinity), at least 1. Thread teams are sized
// for these, not for the whole machine: a host held to half of the processors runs its encoder
// on that half.
unsigned usable_processors();
// Names the calling thread (truncated as above).
void set_current_thread_name(std::string_view name);
// The calling thread's name as the system keeps it.
std::string current_thread_name();

class NamedThread {
 public:
  NamedThread() = default;
  // Starts fn(std::stop_token) on a new thread named `name`; fn should return soon after its
  // token says stop. fn may be move-only.
  template <class F>
  NamedThread(std::string name, F fn) : name_(std::move(name)) {
    thread_ = std::jthread([n = name_, fn = std::move(fn)](std::stop_token stop) mutable {
      set_current_thread_name(n);
      fn(std::move(stop));
    });
  }
  // Requests stop and joins.
  ~NamedThread();
  NamedThread(NamedThread&&) noexcept = default;
  // Stops and joins the thread held before taking the other one.
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  void request_stop() { thread_.request_stop(); }
  std::stop_token stop_token() const { return thread_.get_stop_token(); }
  // Requests stop (unless `stop` is false) and waits for the thread to end.
  void join(bool stop = true);

 private:
  std::string name_;
  std::jthread thread_;
};

}  // namespace varo
