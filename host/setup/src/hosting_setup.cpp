// The controller's administrator steps: one elevated request on a thread of its own, and the
// set-up, which runs `setup` elevated and reads its fresh setup.log for why it failed.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host/setup/hosting.h"
#include "host/setup/placement.h"
#include "platform/core/paths.h"

namespace varopane::host::hosting {
namespace {

namespace fs = std::filesystem;
using Stage = SetupProgress::Stage;
using varoplatform::elevation::Outcome;

// Runs on its own thread because the call can last as long as the prompt and the program do.
void elevated_thread(const std::shared_ptr<HostingShared>& shared, const fs::path& program,
                     const HostingRequest& request, const std::vector<std::string>& args) {
  auto ran = varoplatform::elevation::run_elevated(*shared->world.elevator, program, args, true);
  // Finished whether or not the run succeeded. A request left pending would keep covering the
  // host's real value in each later look.
  shared->finish_request(request);
  look(*shared);
  // A declined prompt or an exit code is not shown: the look shows what the host now says.
  if (!ran) shared->set_problem(ran.error());
}

// The log's text when it was written during this run (a second's grace for coarse times).
std::optional<std::string> fresh_log(std::chrono::system_clock::time_point start) {
  const fs::path log = varoplatform::paths::program_dir() / "setup.log";
  std::error_code ec;
  auto written = fs::last_write_time(log, ec);
  if (ec) return std::nullopt;
  // File times have their own clock, so the time is converted before it is compared with the
  // system clock's start.
  auto when = std::chrono::file_clock::to_sys(written);
  // With a start at 12:00:05.4, a log stamped 12:00:05 becomes 12:00:06 and is kept. One stamped
  // 12:00:04 becomes 12:00:05 and is taken for an earlier run's.
  if (when + std::chrono::seconds(1) < start) return std::nullopt;
  std::ifstream in(log, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string_view s) {
  const char* blank = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blank);
  // Text of nothing but blanks gives an empty string; without this return, substr would be called
  // with npos and throw.
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blank);
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

// The program is found before the thread starts, so a failure there still reaches the request
// loop. The thread gets copies of the request and arguments, because the loop's own request is
// gone after its turn.
varo::Status start_elevated_thread(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request,
                                   std::vector<std::string> args) {
  auto program = elevated_program(shared->world);
  if (!program) return std::move(program).error();
  (void)run_detached(shared, "varopane-hosting-elevated",
                     [shared, program = *program, request, args = std::move(args)] {
                       elevated_thread(shared, program, request, args);
                     });
  return varo::ok();
}

// Picks the last line beginning with "Error:", or else the last line, and returns it without the
// prefix and outer blanks. "Copying\nError: disk full\nDone\n" gives "disk full". Empty text gives
// nothing.
std::optional<std::string> setup_log_reason(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // A newline at the very end adds no empty line, because the loop stops once the position reaches
  // the size.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Logs with CRLF line ends give the same lines as those with LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  std::string chosen = lines.back();
  // The search runs from the end, so of several errors the last one is reported.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->size() >= 6 && it->starts_with("Error:")) {
      chosen = *it;
      break;
    }
  }
  std::string_view rest = chosen;
  while (rest.starts_with("Error:")) rest.remove_prefix(6);
  return trimmed(rest);
}

SetupOutcome run_setup(const HostingWorld& world) {
  // Taken before the installer runs, so that fresh_log can tell this run's log from one left by an
  // earlier run.
  const auto start = std::chrono::system_clock::now();
  auto program = world.own_program();
  if (!program) return {SetupResult::Failed, program.error().text()};
  auto ran = varoplatform::elevation::run_elevated(*world.elevator, *program,
                                                   {"setup", std::to_string(::getpid())}, true);
  if (!ran) return {SetupResult::Failed, ran.error().text()};
  switch (ran->kind) {
    case Outcome::Kind::Cancelled: return {SetupResult::Cancelled, {}};
    // Without an exit code success cannot be confirmed, so this counts as failed.
    case Outcome::Kind::Started: return {SetupResult::Failed, "the system did not say how the installer went"};
    case Outcome::Kind::Exited: break;
  }
  if (ran->code == 0) return {SetupResult::Installed, {}};
  // A missing or old log becomes empty text, which gives no reason, and the message then falls
  // back to the exit code.
  auto reason = setup_log_reason(fresh_log(start).value_or(""));
  if (!reason) {
    return {SetupResult::Failed, "the installer ended with code " + std::to_string(ran->code) + ", and said nothing"};
  }
  return {SetupResult::Failed, *reason};
}

// Each result ends in set_setup with a stage other than Installing. That matters because
// begin_setup refuses a new attempt as long as Installing stands.
void setup_thread(const std::shared_ptr<HostingShared>& shared) {
  auto outcome = run_setup(shared->world);
  SetupProgress step;
  switch (outcome.result) {
    case SetupResult::Installed: {
      // The service hosts from now on: the user's own host no longer starts at sign-in.
      (void)main::remove_start_entry();
      const fs::path program = installed_program();
      auto started = shared->world.start(program, {}, program.parent_path());
      if (started) {
        step = {Stage::Done, {}};
      } else {
        auto error = varo::Error(started.error().cause()).context(program.string() + " could not be started");
        // The installation itself succeeded and is not undone; the stage is Failed because the
        // program did not open, and the text tells the user how to open it.
        step = {Stage::Failed, "installed, but " + error.text() + ": open Varo Pane from the applications menu"};
      }
      break;
    }
    case SetupResult::Cancelled: step = {Stage::Cancelled, {}}; break;
    case SetupResult::Failed: step = {Stage::Failed, outcome.text}; break;
  }
  shared->set_setup(std::move(step));
}

}  // namespace varopane::host::hosting
