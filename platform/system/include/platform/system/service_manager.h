// The service manager: systemd, reached over D-Bus (sd-bus). The host service is the unit
// `varopane-host.service`, written by `install` into systemd's unit folder, enabled and started;
// root talks to systemd on its private socket, everyone else on the system bus, where anyone
// may ask how a unit stands and only those polkit allows may change one. A service's own side
// reports its state with sd_notify and hears a stop as SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform::service {

enum class State : uint8_t { stopped, start_pending, running, stop_pending };

// Controls a service hears.
inline constexpr uint32_t kStop = 1;
inline constexpr uint32_t kShutdown = 5;

// A service's own side, for the program the manager started.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void report(State state, uint32_t exit_code = 0) = 0;
};
// Runs `service_main` on a thread of its own and hands each control to `handler` on this one
// (SIGTERM is a stop), until `service_main` has returned. Error: "`service` is for the service
// manager to start (see `varopane install`)" when this process is not the host service's.
[[nodiscard]] varo::Status run_dispatcher(const std::function<void(StatusReporter&)>& service_main,
                                          const std::function<void(StatusReporter&, uint32_t control)>& handler);

}  // namespace varoplatform::service

namespace varoplatform::service {

inline constexpr const char* kName = "VaroPaneHost";
inline constexpr const char* kDisplayName = "Varo Pane Host";
inline constexpr const char* kUnit = "varopane-host.service";

// The waits of the operations below; tests shorten none of them but the stay.
struct Timing {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds start_retry{500};
  std::chrono::seconds stop_wait{15};
  std::chrono::seconds start_retry_limit{10};
  std::chrono::seconds running_wait{15};
};

// Whether the unit is there; false also when systemd does not answer.
bool is_installed();
// The same, with a systemd that does not answer as the error "could not reach the service
// manager" (its reason as the cause).
[[nodiscard]] varo::Result<bool> check_installed();
// Writes the unit for `command_line` (the program, `service` and its options, in the quoting
// below) into systemd's unit folder, replacing one that exists (stopped first, its description
// kept), has systemd read it, enables it and starts it; fails when it does not come up.
[[nodiscard]] varo::Status install(const std::string& command_line);
// Starting a service that runs already fails; nothing installed is nothing to do.
[[nodiscard]] varo::Status start();
// A stop refused for want of rights fails at once, without waiting.
[[nodiscard]] varo::Status stop();
// Stops, disables and deletes the unit. True when removed, false when there was none.
[[nodiscard]] varo::Result<bool> remove();
[[nodiscard]] varo::Result<bool> wait_stopped(std::chrono::milliseconds limit, const Timing& timing = {});
// True when the service was started (or ran already), came up and kept running for `stay`.
[[nodiscard]] varo::Result<bool> start_and_wait_running(std::chrono::milliseconds stay, const Timing& timing = {});

// How the service stands now, as systemd tells it: a unit waiting to be started again after a
// failure counts as stopped. `pid` is its main process (0 when none).
struct Status {
  State state = State::stopped;
  uint32_t pid = 0;
};
[[nodiscard]] varo::Result<Status> query();

// The unit `install` writes for that program and those options (words, unquoted).
std::string unit_text(const std::filesystem::path& program, const std::vector<std::string>& options,
                      const std::string& description = kDisplayName);

struct InstalledService {
  std::filesystem::path program;
  std::vector<std::string> options;
};
// How the service is installed: its program and the options after "service"; none when it is
// not installed or its command line is not one `install` makes.
std::optional<InstalledService> installed_command_line();

// Command lines in the system's quoting: an argument with a space, tab or double quote (or an
// empty one) is quoted, backslashes before a quote doubled.
std::string quote_arg(const std::string& arg);
std::string command_line(const std::filesystem::path& program, const std::vector<std::string>& args);
// The reverse; the first word is a program path (quotes delimit it, backslashes are plain).
// White space alone gives no words.
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace varoplatform::service
