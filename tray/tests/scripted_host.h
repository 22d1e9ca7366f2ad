// A host for the tray's tests that answers the control pipe's commands from a snapshot it keeps.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "tray/host_records.h"
#include "tray/tray_render.h"

namespace varopane::tray {

// A host that answers from a snapshot it keeps, as the real one would for these commands.
class ScriptedHost {
 public:
  // Begins with no client connected and an empty log, so a test sets up only the state it is
  // about.
  ScriptedHost() {
    snapshot_ = sample_snapshot();
    snapshot_.session.reset();
    snapshot_.log.clear();
  }
  // The function returned holds a pointer to this host, so the host must outlive whatever calls
  // it. Calls may come from several threads.
  host::hosting::AskHost asker() {
    return [this](std::string_view, const host::control::Command& c) -> varo::Result<host::control::Answer> {
      std::unique_lock lock(mutex_);
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      // Recorded before the wait below, so a held command is already in commands() while it is
      // unanswered. State polls are left out, which lets a test compare the whole list.
      if (!host::control::is_state(c)) commands_.push_back(host::control::describe(c));
      // Waiting gives up the mutex, so with() and commands() still work while an ask is held, and
      // a second ask could enter and raise max_in_flight_.
      changed_.wait(lock, [&] { return !hold_ || released_; });
      // Comes before the answer is built, so the reply carries the snapshot as the command left
      // it.
      apply(c);
      --in_flight_;
      ++answers_;
      return host::control::Answer{host::control::Reply{refusal_, snapshot_}, ""};
    };
  }
  void with(const std::function<void(host::control::Snapshot&)>& f) {
    std::lock_guard lock(mutex_);
    f(snapshot_);
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  int max_in_flight() {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Final: released_ is not cleared again, so a later hold() no longer stops an ask.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // The command and snapshot count of everything answered so far.
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // An empty value makes the following answers carry no refusal again.
  void refuse(std::optional<std::string> why) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(why);
  }

 private:
  void apply(const host::control::Command& c) {
    if (std::holds_alternative<host::control::command::BeginPairing>(c)) {
      snapshot_.pairing_open = true;
      snapshot_.pairing_link = "varopane://pair?v=1&host=x";
    }
    // The command carries the device id but the name comes from the waiting request; without a
    // request an approval changes nothing.
    if (auto* a = std::get_if<host::control::command::Approve>(&c); a && snapshot_.request) {
      snapshot_.paired.push_back({a->device_id, snapshot_.request->name, 1796000000});
      snapshot_.request.reset();
    }
    if (std::holds_alternative<host::control::command::Deny>(c)) snapshot_.request.reset();
    if (auto* f = std::get_if<host::control::command::Forget>(&c))
      std::erase_if(snapshot_.paired, [&](const host::control::Device& d) { return d.device_id == f->device_id; });
    if (auto* s = std::get_if<host::control::command::ChangeSettings>(&c)) snapshot_.settings = s->settings;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  host::control::Snapshot snapshot_;
  std::vector<std::string> commands_;
  std::optional<std::string> refusal_;
  int in_flight_ = 0, max_in_flight_ = 0, answers_ = 0;
  bool hold_ = false, released_ = false;
};

}  // namespace varopane::tray
