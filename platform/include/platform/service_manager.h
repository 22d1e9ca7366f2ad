// The service manager: its client, a service's own side of it, and the host service's
// operations built on them. On this system the manager is `varopane-scm`, a root process that
// keeps the services' records, runs their programs and restarts them when they fail. Callers
// reach it on a Unix socket (VAROPANE_SCM_SOCKET, else "scm.sock" in the runtime folder): anyone
// may ask how a service stands, only root may change one. A service's process is handed a
// socket of its own (descriptor VAROPANE_SCM_FD) on which it reports its state and hears its
// controls; a process started any other way has none.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform::scm {

// The manager's answers, numbered as the system's errors are.
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kAlreadyRunning = 1056;
inline constexpr uint32_t kNotInstalled = 1060;
inline constexpr uint32_t kNotActive = 1062;
inline constexpr uint32_t kExists = 1073;
inline constexpr uint32_t kNoManager = 1722;  // the manager does not answer
inline constexpr uint32_t kNoAnswer = 0xFFFFFFFF;

// Controls a service hears.
inline constexpr uint32_t kStop = 1;
inline constexpr uint32_t kInterrogate = 4;
inline constexpr uint32_t kShutdown = 5;
inline constexpr uint32_t kSessionChange = 14;

enum class State : uint8_t { stopped, start_pending, running, stop_pending };
const char* state_word(State state);
std::optional<State> state_from_word(std::string_view word);

// One answer of the manager; what it carries depends on the call.
struct Answer {
  uint32_t code = kNoAnswer;  // 0: done; else why not
  std::string text;           // the manager's words for a refusal
  State state = State::stopped;
  uint32_t pid = 0;
  std::string display_name;
  std::string command_line;
  bool auto_start = false;
  std::vector<uint32_t> restart_ms;  // failure actions: a restart after each delay, in order
  uint32_t reset_s = 0;              // failures are counted again after this long
  bool ok() const { return code == 0; }
  // The refusal as an error: "{text} (os error {code})" (the text alone for no manager).
  varo::Error error() const;
};

std::filesystem::path socket_path();

Answer create(const std::string& name, const std::string& display_name, const std::string& command_line);
// Keeps the display name when `display_name` is none.
Answer change_config(const std::string& name, const std::string& command_line,
                     const std::optional<std::string>& display_name = std::nullopt);
Answer set_failure_actions(const std::string& name, const std::vector<uint32_t>& restart_ms, uint32_t reset_s);
Answer start(const std::string& name);
Answer control(const std::string& name, uint32_t control);
Answer query_status(const std::string& name);
Answer query_config(const std::string& name);
Answer remove(const std::string& name);

// A service's own side, for the program the manager started.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void report(State state, uint32_t exit_code = 0) = 0;
};
// Runs `service_main` on a thread of its own and hands each control the manager sends to
// `handler` on this one, until `service_main` has returned. A lost manager counts as a
// shutdown. Error: "`service` is for the service manager to start (see `varopane install`)"
// when this process was not started by it.
[[nodiscard]] varo::Status run_dispatcher(const std::function<void(StatusReporter&)>& service_main,
                                          const std::function<void(StatusReporter&, uint32_t control)>& handler);

}  // namespace varoplatform::scm

namespace varoplatform::service {

inline constexpr const char* kName = "VaroPaneHost";
inline constexpr const char* kDisplayName = "Varo Pane Host";

// The waits of the operations below; tests shorten none of them but the stay.
struct Timing {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds start_retry{500};
  std::chrono::seconds stop_wait{15};
  std::chrono::seconds start_retry_limit{10};
  std::chrono::seconds running_wait{15};
};

bool is_installed();
// Registers `command_line` as the host service (replacing the command line of one that exists,
// which is stopped first and keeps its display name), sets its failure actions and starts it.
[[nodiscard]] varo::Status install(const std::string& command_line);
// Starting a service that runs already fails; nothing installed is nothing to do.
[[nodiscard]] varo::Status start();
[[nodiscard]] varo::Status stop();
// True when removed, false when there was none.
[[nodiscard]] varo::Result<bool> remove();
[[nodiscard]] varo::Result<bool> wait_stopped(std::chrono::milliseconds limit, const Timing& timing = {});
// True when the service was started (or ran already), came up and kept running for `stay`.
[[nodiscard]] varo::Result<bool> start_and_wait_running(std::chrono::milliseconds stay, const Timing& timing = {});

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
