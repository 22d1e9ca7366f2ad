// The self-update threads of the tray and of the client window: a pass of the feed updater at
// once, then one about every 6 hours on the system clock, until a pass installs a new program.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process_scope.h"
#include "update/feed.h"

namespace varopane::update::feed {

// The thread's view of time, injectable for tests: the system clock (which may be set back)
// and a sleep, cut short when the process's scope ends.
struct LoopClock {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) { (void)varo::ProcessScope::sleep_for(s); };
};

// One pass, given the failed build it keeps across passes.
using Pass = std::function<varo::Result<bool>(std::optional<std::uint64_t>& failed_build)>;

// Runs passes until one installs a new program (then returns), or the process's scope ends. A
// failed pass becomes the status `Failed` with the whole chain; between passes it waits until
// 6 hours have passed on the clock, or the clock went back, looking once a minute.
void update_loop(SelfUpdate& shared, const Pass& pass, const LoopClock& clock = {});

// Starts "varopane-self-update" for the client window: after an install it starts the program
// again with `restart_args` and ends this process. None (and no thread) for a developer's build
// without a feed, a program not named varopane, or when the thread cannot start.
std::shared_ptr<SelfUpdate> start_window_self_update(std::string_view default_base,
                                                     std::optional<std::filesystem::path> folder,
                                                     std::vector<std::string> restart_args);

// The same for the tray: after an install it calls `installed` once (the tray then has its host
// restarted or starts itself again) and the thread ends.
std::shared_ptr<SelfUpdate> start_tray_self_update(std::string_view default_base,
                                                   std::optional<std::filesystem::path> folder,
                                                   std::function<void()> installed);

}  // namespace varopane::update::feed