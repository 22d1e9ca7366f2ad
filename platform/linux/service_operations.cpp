// The host service's operations over the service manager: each one asks the manager for one
// job and says in a short sentence what went wrong, the manager's answer as its cause.
#include <thread>

#include "base/log.h"
#include "platform/service_manager.h"

namespace varoplatform::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Installs, starts, stops, removes and watches the host service by asking the service manager and
// polling its status, and builds and splits the command line the service is registered with.
// Changing or removing an installed service goes through stop_and_wait first, and goes on only
// once the manager reports it stopped. Refusals are worded by `refused`; the two waiting functions
// also use false for a service that did not get there in time. Nothing is remembered here between
// calls, so each decision rests on a fresh answer from the manager.
constexpr const char* kDidNotStop =
    "the Varo Pane service did not stop; try again, or stop it with `varopane-scm stop VaroPaneHost`";

// A refusal as the operations report it: no rights and no manager have words of their own.
varo::Error refused(const scm::Answer& a, const std::string& what) {
  // Missing rights replace the manager's text altogether; the other refusals keep it as their
  // cause.
  if (a.code == scm::kAccessDenied)
    return varo::Error("this needs administrator rights: run it as root (sudo) and try again");
  if (a.code == scm::kNoManager) return a.error().context("could not reach the service manager");
  return a.error().context(what);
}

bool is_stopped() {
  auto status = scm::query_status(kName);
  // A query that fails counts as not stopped, so a silent manager is never taken for a stopped
  // service.
  return status.ok() && status.state == scm::State::stopped;
}

// Sends the stop control (a refusal, e.g. not running, changes nothing), then waits up to the
// stop wait for the stopped state.
bool stop_and_wait(const Timing& timing) {
  (void)scm::control(kName, scm::kStop);
  const auto sent = Clock::now();
  for (;;) {
    auto status = scm::query_status(kName);
    // A failed query ends the wait early too. The result comes from the fresh query after the
    // loop, so a stop that completes just at the time limit still counts.
    if (!status.ok() || status.state == scm::State::stopped) break;
    if (Clock::now() - sent >= timing.stop_wait) break;
    std::this_thread::sleep_for(timing.poll);
  }
  return is_stopped();
}

}  // namespace

// Any failed query gives false, an unreachable manager included.
bool is_installed() { return scm::query_status(kName).ok(); }

varo::Status install(const std::string& line) {
  // Creating comes first and its answer tells whether the service exists, so there is no gap
  // between a check and the creation.
  auto created = scm::create(kName, kDisplayName, line);
  if (created.code == scm::kExists) {
    auto status = scm::query_status(kName);
    // The service may have been removed since create found it.
    if (status.code == scm::kNotInstalled) return varo::fail("the service disappeared");
    if (!status.ok()) return refused(status, "could not open the Varo Pane service");
    // Stopped before the change, so that the start below runs the new command line.
    if (!stop_and_wait({})) return varo::fail(kDidNotStop);
    auto changed = scm::change_config(kName, line);
    if (!changed.ok()) return refused(changed, "could not change the Varo Pane service");
  } else if (!created.ok()) {
    return refused(created, "could not install the Varo Pane service");
  }
  // Delays of 5, 5 and 60 seconds, given in milliseconds, and a reset time of 86400 seconds, one
  // day. A refusal here is only printed, and the installation goes on.
  auto actions = scm::set_failure_actions(kName, {5000, 5000, 60000}, 86400);
  if (!actions.ok()) {
    std::string text = "the service manager will not start the service again by itself should it fail: " +
                       actions.error().text() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  auto started = scm::start(kName);
  if (!started.ok()) return refused(started, "the Varo Pane service is installed but did not start");
  return varo::ok();
}

varo::Status start() {
  auto started = scm::start(kName);
  // With no service installed there is nothing to start, and that counts as success.
  if (started.ok() || started.code == scm::kNotInstalled) return varo::ok();
  return refused(started, "the Varo Pane service did not start again (`varopane-scm start VaroPaneHost` tries once more)");
}

varo::Status stop() {
  auto status = scm::query_status(kName);
  if (status.code == scm::kNotInstalled) return varo::ok();
  if (!status.ok()) return refused(status, "could not open the Varo Pane service");
  if (!stop_and_wait({})) return varo::fail(kDidNotStop);
  return varo::ok();
}

varo::Result<bool> remove() {
  auto status = scm::query_status(kName);
  // False means there was nothing to remove, true that it was removed; the rest are errors.
  if (status.code == scm::kNotInstalled) return false;
  if (!status.ok()) return refused(status, "could not open the Varo Pane service");
  if (!stop_and_wait({})) return varo::fail(kDidNotStop);
  auto removed = scm::remove(kName);
  if (!removed.ok()) return refused(removed, "could not remove the Varo Pane service");
  return true;
}

varo::Result<bool> wait_stopped(std::chrono::milliseconds limit, const Timing& timing) {
  auto first = scm::query_status(kName);
  if (first.code == scm::kNotInstalled) return varo::fail("the Varo Pane service is not installed");
  // Other failures of this first query are left to the loop, which asks again until the limit.
  if (first.code == scm::kNoManager || first.code == scm::kAccessDenied)
    return refused(first, "could not open the Varo Pane service");
  const auto began = Clock::now();
  for (;;) {
    // Asked before the clock is read, so even a limit of zero checks once.
    if (is_stopped()) return true;
    if (Clock::now() - began >= limit) return false;
    std::this_thread::sleep_for(timing.poll);
  }
}

varo::Result<bool> start_and_wait_running(std::chrono::milliseconds stay, const Timing& timing) {
  auto first = scm::query_status(kName);
  if (first.code == scm::kNotInstalled) return varo::fail("the Varo Pane service is not installed");
  if (first.code == scm::kNoManager || first.code == scm::kAccessDenied)
    return refused(first, "could not open the Varo Pane service");
  // A start refused for another reason than "runs already" is tried again for a while.
  const auto start_began = Clock::now();
  // The first of three stages, each with its own clock: the start is accepted, the running state
  // is seen, and then it has to last for `stay`.
  for (;;) {
    auto started = scm::start(kName);
    if (started.ok() || started.code == scm::kAlreadyRunning) break;
    if (Clock::now() - start_began >= timing.start_retry_limit) {
      VARO_ERROR("varopane::host_service", "update: the service did not start: {}", started.error().text());
      return false;
    }
    std::this_thread::sleep_for(timing.start_retry);
  }
  const auto running_began = Clock::now();
  for (;;) {
    auto status = scm::query_status(kName);
    if (status.ok() && status.state == scm::State::running) break;
    if (Clock::now() - running_began >= timing.running_wait) return false;
    std::this_thread::sleep_for(timing.poll);
  }
  const auto stay_began = Clock::now();
  // One failed query or one other state ends this stage with false. A `stay` of zero gives true
  // without asking.
  for (;;) {
    if (Clock::now() - stay_began >= stay) return true;
    auto status = scm::query_status(kName);
    if (!status.ok() || status.state != scm::State::running) return false;
    std::this_thread::sleep_for(timing.poll);
  }
}

std::optional<InstalledService> installed_command_line() {
  auto config = scm::query_config(kName);
  if (!config.ok()) return std::nullopt;
  auto words = split_command_line(config.command_line);
  // Only a line of the form "/path/program service ..." is recognised; a relative program or
  // another second word gives nullopt.
  if (words.size() < 2 || !std::filesystem::path(words[0]).is_absolute() || words[1] != "service") return std::nullopt;
  // Options, each with at most one value.
  bool value_allowed = false;
  // "--a 1 --b" passes; "--a 1 2" does not, since 2 follows a value, and neither does a bare word
  // right after "service". A word that begins with "--" counts as an option, even where a value
  // could stand.
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i].starts_with("--")) {
      value_allowed = true;
    } else if (value_allowed) {
      value_allowed = false;
    } else {
      return std::nullopt;
    }
  }
  return InstalledService{words[0], std::vector<std::string>(words.begin() + 2, words.end())};
}

std::string quote_arg(const std::string& arg) {
  // An empty argument needs its quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      // Backslashes are held back, as how many to write depends on the character after them.
      ++backslashes;
      continue;
    }
    // Before a quote each backslash is doubled and one more escapes the quote: one backslash and a
    // quote become three backslashes and a quote. Before other characters they stay as they are.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so trailing backslashes are doubled to keep them from escaping
  // it.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string out = quote_arg(program.string());
  for (const auto& a : args) out += " " + quote_arg(a);
  return out;
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size()) return words;
  // The program: quotes delimit it, backslashes are part of the path.
  std::string program;
  if (text[i] == '"') {
    size_t end = text.find('"', i + 1);
    // Without a closing quote the program takes all the rest of the text.
    program = std::string(text.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
    i = end == std::string_view::npos ? text.size() : end + 1;
  } else {
    while (i < text.size() && !blank(text[i])) program += text[i++];
  }
  words.push_back(std::move(program));
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    while (i < text.size() && (quoted || !blank(text[i]))) {
      size_t backslashes = 0;
      while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
      if (i < text.size() && text[i] == '"') {
        // Two backslashes before a quote stand for one. An odd one left over makes the quote
        // literal: three and a quote give one backslash and a quote, while two and a quote give
        // one backslash and open or close the quoting.
        word.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          word += '"';
        } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          word += '"';  // "" inside quotes is one quote
          ++i;
        } else {
          // The quote itself is not kept: a" "b is the single word "a b", and a lone "" gives an
          // empty word.
          quoted = !quoted;
        }
        ++i;
      } else {
        word.append(backslashes, '\\');
        // Checked again because the backslashes may have run up to a blank or the end of the text.
        if (i < text.size() && (quoted || !blank(text[i]))) word += text[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace varoplatform::service
