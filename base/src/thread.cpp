// Named, owned threads over std::jthread and pthread names.
#include "base/thread.h"

#include <pthread.h>
#include <sched.h>

namespace varo {

// Linux keeps 16 bytes including the terminating zero.
static constexpr size_t max_thread_name = 15;

// pthread_setname_np refuses a longer name outright, so a 20-byte name is cut to its first 15
// bytes.
std::string os_thread_name(std::string_view name) {
  return std::string(name.substr(0, max_thread_name));
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  // Never 0: RowWorkers::helpers_for_machine subtracts 1 from this unsigned count, and 0 would
  // wrap round.
  return hw ? hw : 1;
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::string current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

NamedThread::~NamedThread() { join(); }

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  // Assigning to itself must not join its own running thread.
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void NamedThread::join(bool stop) {
  // A thread never started, moved away or already joined has nothing to wait for, so repeated
  // calls do no harm.
  if (!thread_.joinable()) return;
  if (stop) thread_.request_stop();
  thread_.join();
}

}  // namespace varo
