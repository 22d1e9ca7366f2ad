// What one process keeps for its whole run and nobody else owns (a thread, an X connection, a
// device, a socket) ends in the scope `main` makes, before `main` returns, and in order: first
// the threads started for the process, then each piece, the last one kept first. Left to the
// C library's exit handlers, such things were torn down while other threads still used them
// (a clipboard's X connection closed in an exit handler waited for ever).
//
//   int main() {
//     varo::ProcessScope scope;  // everything kept below ends when it goes
//     ...
//   }
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace varo {

class ProcessScope {
 public:
  // Becomes the process's scope (one at a time; a second one made meanwhile keeps nothing).
  ProcessScope();
  // end(); after it the process has no scope again.
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

  // Joins the process's threads (each is waited for up to `thread_wait`; one that has not
  // returned by then is left to the exit, and said so), then runs every end kept, the last
  // first. Later calls do nothing.
  void end(std::chrono::milliseconds thread_wait = std::chrono::milliseconds(1500));

  // `end` runs when the scope ends. False once that end has begun: the piece must not start
  // then. Without a scope (a test program makes none) the piece stays until the process
  // exits, and the answer is true.
  [[nodiscard]] static bool keep(std::string name, std::function<void()> end);

  // Runs `body` on a thread named `name` that only the scope joins: the body must return by
  // itself soon after what it serves has ended. False when the end has begun or no thread
  // could be started (nothing runs then). Without a scope the thread is left to run on.
  [[nodiscard]] static bool start_thread(std::string name, std::function<void()> body);

  // True once the scope's end has begun.
  static bool ending();

  // Waits `length`, or less when the scope's end begins; false then. For a thread of the
  // scope's that waits between its rounds.
  static bool sleep_for(std::chrono::milliseconds length);
};

}  // namespace varo
