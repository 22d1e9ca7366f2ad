// Administrator starts through pkexec, or with the caller's own rights where there is none.
#include "platform/system/elevation.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "platform/system/process.h"
#include "spawn.h"

namespace varoplatform::elevation {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts the words with standard input, output and error on the null device, in a session of
// its own; with `wait` gives the exit code (128 + the signal for a killed one).
varo::Result<std::optional<int>> spawn(const std::vector<std::string>& words, bool wait) {
  process::SpawnSetup setup;
  setup.new_session = true;
  pid_t pid = 0;
  int rc = process::spawn_with(setup, process::Words(words), nullptr, pid);
  if (rc != 0) {
    return varo::Error(process::system_text(rc))
        .context("the system did not start it with an administrator's rights");
  }
  if (!wait) return std::optional<int>{};
  auto ended = process::wait_for_end(pid);
  // A code that cannot be read counts as 1.
  if (!ended || ended->exit_code < 0) return std::optional<int>{1};
  return std::optional<int>{ended->exit_code};
}

class PkexecElevator final : public Elevator {
 public:
  explicit PkexecElevator(fs::path pkexec) : pkexec_(std::move(pkexec)) {}
  varo::Result<Outcome> start(const fs::path& program, const std::vector<std::string>& args, bool wait) override {
    std::vector<std::string> words{pkexec_.string(), program.string()};
    words.insert(words.end(), args.begin(), args.end());
    auto ran = spawn(words, wait);
    if (!ran) return std::move(ran).error();
    if (!*ran) return Outcome{Outcome::Kind::Started, 0};
    // pkexec's own codes: 126 the prompt was dismissed or refused, 127 no one could be asked.
    if (**ran == 126) return Outcome{Outcome::Kind::Cancelled, 0};
    return Outcome{Outcome::Kind::Exited, uint32_t(**ran)};
  }

 private:
  fs::path pkexec_;
};

class SimulatedElevator final : public Elevator {
 public:
  varo::Result<Outcome> start(const fs::path& program, const std::vector<std::string>& args, bool wait) override {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    auto ran = spawn(words, wait);
    if (!ran) return std::move(ran).error();
    if (!*ran) return Outcome{Outcome::Kind::Started, 0};
    return Outcome{Outcome::Kind::Exited, uint32_t(**ran)};
  }
};

bool plain_word(const std::string& arg) {
  if (arg.empty()) return false;
  for (unsigned char c : arg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Elevator> pkexec_elevator() {
  auto found = find_on_path("pkexec");
  return std::make_shared<PkexecElevator>(found ? *found : fs::path("/usr/bin/pkexec"));
}

std::shared_ptr<Elevator> simulated_elevator() { return std::make_shared<SimulatedElevator>(); }

std::shared_ptr<Elevator> system_elevator() {
  if (auto found = find_on_path("pkexec")) return std::make_shared<PkexecElevator>(*found);
  return simulated_elevator();
}

bool switch_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && varo::valid_utf8(value);
}

varo::Result<Outcome> run_elevated(Elevator& elevator, const fs::path& program, const std::vector<std::string>& args,
                                   bool wait) {
  if (switch_set("VAROPANE_TEST_ELEVATE")) {
    if (std::string_view(std::getenv("VAROPANE_TEST_ELEVATE")) == "fail") return Outcome{Outcome::Kind::Exited, 1};
    return Outcome{Outcome::Kind::Cancelled, 0};
  }
  if (switch_set("VAROPANE_TEST_NO_SERVICE")) return Outcome{Outcome::Kind::Cancelled, 0};
  // The words are handed on as they are; the rule keeps each one a plain word.
  for (const auto& arg : args) {
    if (!plain_word(arg)) return varo::fail("not something to start an administrator's program with");
  }
  return elevator.start(program, args, wait);
}

bool is_administrator() { return ::geteuid() == 0; }

}  // namespace varoplatform::elevation
