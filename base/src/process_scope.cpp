// The process's scope: one record, never destroyed (it is asked during the exit too), of the
// ends kept and the threads started for the process.
#include "base/process_scope.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/thread.h"

namespace varo {
namespace {

constexpr const char* kTarget = "varo::process";

// Shared by the record and the thread itself, so that a thread left to the exit still has
// its entry when it returns.
struct ScopeThread {
  std::string name;
  std::thread thread;
  bool done = false;  // under the record's lock
};
using ThreadEntry = std::shared_ptr<ScopeThread>;

struct Record {
  std::mutex mu;
  std::condition_variable thread_done;
  std::condition_variable end_begun;
  const ProcessScope* scope = nullptr;
  bool ending = false;
  std::vector<std::pair<std::string, std::function<void()>>> ends;
  std::list<ThreadEntry> threads;
};

Record& record() {
  static auto* r = new Record;
  return *r;
}

// Threads that have returned are joined at the next start, so the list holds the live ones.
void join_finished(Record& r, std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> finished;
  for (auto it = r.threads.begin(); it != r.threads.end();) {
    if ((*it)->done) {
      finished.push_back(std::move((*it)->thread));
      it = r.threads.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (auto& t : finished) t.join();
  lock.lock();
}

}  // namespace

ProcessScope::ProcessScope() {
  Record& r = record();
  std::lock_guard lock(r.mu);
  if (!r.scope && !r.ending) r.scope = this;
}

ProcessScope::~ProcessScope() {
  end();
  // What comes after (the exit, or a test's next scope) finds no scope.
  Record& r = record();
  std::lock_guard lock(r.mu);
  if (r.scope == this) {
    r.scope = nullptr;
    r.ending = false;
  }
}

void ProcessScope::end(std::chrono::milliseconds thread_wait) {
  Record& r = record();
  std::unique_lock lock(r.mu);
  if (r.scope != this || r.ending) return;
  r.ending = true;
  r.end_begun.notify_all();
  // The threads first: they are the users of the pieces.
  const auto deadline = std::chrono::steady_clock::now() + thread_wait;
  r.thread_done.wait_until(lock, deadline, [&] {
    return std::all_of(r.threads.begin(), r.threads.end(), [](const ThreadEntry& t) { return t->done; });
  });
  std::vector<std::thread> finished;
  for (auto& t : r.threads) {
    if (t->done) {
      finished.push_back(std::move(t->thread));
    } else {
      VARO_WARN(kTarget, "process: the thread {} did not end in {} ms; it is left to the exit", t->name,
                thread_wait.count());
      t->thread.detach();
    }
  }
  r.threads.clear();
  auto ends = std::move(r.ends);
  r.ends.clear();
  lock.unlock();
  for (auto& t : finished) t.join();
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    const auto began = std::chrono::steady_clock::now();
    it->second();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    VARO_DEBUG(kTarget, "process: ended {} in {} ms", it->first, took.count());
  }
}

bool ProcessScope::keep(std::string name, std::function<void()> end) {
  Record& r = record();
  std::lock_guard lock(r.mu);
  if (r.ending) return false;
  if (r.scope) r.ends.emplace_back(std::move(name), std::move(end));
  return true;
}

bool ProcessScope::start_thread(std::string name, std::function<void()> body) {
  Record& r = record();
  std::unique_lock lock(r.mu);
  if (r.ending) return false;
  if (!r.scope) {
    try {
      std::thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(name);
        body();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  join_finished(r, lock);
  if (r.ending) return false;
  auto entry = std::make_shared<ScopeThread>();
  entry->name = name;
  r.threads.push_back(entry);
  try {
    // The thread cannot tell it ended before this assignment: it takes the lock held here.
    entry->thread = std::thread([&r, entry, name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
      body = nullptr;  // what the body holds goes before the scope hears it ended
      std::lock_guard done_lock(r.mu);
      entry->done = true;
      r.thread_done.notify_all();
    });
  } catch (const std::system_error&) {
    r.threads.pop_back();
    return false;
  }
  return true;
}

bool ProcessScope::ending() {
  Record& r = record();
  std::lock_guard lock(r.mu);
  return r.ending;
}

bool ProcessScope::sleep_for(std::chrono::milliseconds length) {
  Record& r = record();
  std::unique_lock lock(r.mu);
  return !r.end_begun.wait_for(lock, length, [&] { return r.ending; });
}

}  // namespace varo
