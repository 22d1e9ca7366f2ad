/*
 * Runs a background thread that looks for a new program, installs it and then acts on it. Both
 * start functions ask may_start first, and return null when it declines or when no thread could be
 * started. The thread runs update_loop, which calls check_and_install until it reports an install
 * or the process is ending, with about six hours between tries. The SelfUpdate the caller gets is
 * the same object the thread works with. After an install the window variant starts the new
 * program and exits, while the tray variant calls the function it was given.
 */
#include "update/self_update_thread.h"

#include <cstdlib>

#include "base/thread.h"
#include "platform/system/process.h"

namespace varopane::update::feed {

void update_loop(SelfUpdate& shared, const Pass& pass, const LoopClock& clock) {
  // Lives as long as the loop, so what one pass leaves in it is there for the next.
  std::optional<std::uint64_t> failed_build;
  for (;;) {
    if (varo::ProcessScope::ending()) return;
    varo::Result<bool> installed = pass(failed_build);
    if (!installed) set_status(shared, Status{Status::Kind::Failed, installed.error().text()});
    else if (*installed) return;
    const auto start = clock.now();
    for (;;) {
      const auto now = clock.now();
      // The wait is made of naps of a minute so that the end of the process is noticed soon. A
      // clock set back to before start ends the wait instead of stretching it.
      if (now < start || now - start >= std::chrono::hours(6)) break;
      clock.sleep(std::chrono::seconds(60));
      if (varo::ProcessScope::ending()) return;
    }
  }
}

namespace {

struct Start {
  FeedSettings settings;
  std::filesystem::path program;
};

std::optional<Start> may_start(std::string_view default_base, const std::optional<std::filesystem::path>& folder) {
  std::optional<FeedSettings> settings = FeedSettings::from_env(default_base);
  if (!settings) return std::nullopt;
  auto program = running_program();
  if (!program || is_program_in(*program, folder) == ProgramPlace::NotProgram) return std::nullopt;
  return Start{std::move(*settings), std::move(*program)};
}

std::shared_ptr<SelfUpdate> start_thread(Start start, std::optional<std::filesystem::path> folder,
                                         std::function<void()> after) {
  auto shared = std::make_shared<SelfUpdate>();
  // The process's scope joins it: its waits and downloads end with the scope.
  bool started = varo::ProcessScope::start_thread(
      "varopane-self-update", [shared, start = std::move(start), folder = std::move(folder), after = std::move(after)] {
        // update_loop runs to its end within this thread, so a local can be captured by reference.
        // It stays false when the loop stopped because the process is ending, and after() is then
        // not called.
        bool installed = false;
        update_loop(*shared, [&](std::optional<std::uint64_t>& failed_build) {
          auto done = check_and_install(*shared, start.settings, start.program, folder, failed_build);
          installed = done && *done;
          return done;
        });
        if (installed) after();
      });
  if (!started) return nullptr;
  return shared;
}

}  // namespace

std::shared_ptr<SelfUpdate> start_window_self_update(std::string_view default_base,
                                                     std::optional<std::filesystem::path> folder,
                                                     std::vector<std::string> restart_args) {
  std::optional<Start> start = may_start(default_base, folder);
  if (!start) return nullptr;
  return start_thread(std::move(*start), std::move(folder), [args = std::move(restart_args)] {
    auto program = running_program();  // the new program's file now
    if (!program) return;
    // _Exit skips destructors and exit handlers, which other threads may still depend on. If the
    // new program could not be started, this one keeps running.
    if (varoplatform::process::start_detached(*program, args, true)) std::_Exit(0);
  });
}

std::shared_ptr<SelfUpdate> start_tray_self_update(std::string_view default_base,
                                                   std::optional<std::filesystem::path> folder,
                                                   std::function<void()> installed) {
  std::optional<Start> start = may_start(default_base, folder);
  if (!start) return nullptr;
  return start_thread(std::move(*start), std::move(folder), std::move(installed));
}

}  // namespace varopane::update::feed
