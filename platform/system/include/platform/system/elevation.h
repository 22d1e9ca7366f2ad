// Starting one of this program's own steps with an administrator's rights, for a window that
// runs without them: on Linux through pkexec, which asks for the password; without pkexec the
// simulated backend runs the program with the caller's own rights (so a step that needs root
// fails its own administrator test, truthfully). Whoever is asked only learns whether the
// prompt was declined, whether the program started and how it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform::elevation {

struct Outcome {
  enum class Kind : uint8_t {
    Cancelled,  // the prompt was declined (or a test switch said so); nothing ran
    Exited,     // started, waited for, ended with `code`
    Started,    // started and not waited for
  };
  Kind kind = Kind::Cancelled;
  uint32_t code = 0;  // Exited
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts `program` with `args` as an administrator; with `wait` blocks until it ends. Error:
  // "the system did not start it with an administrator's rights: {why}".
  [[nodiscard]] virtual varo::Result<Outcome> start(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, bool wait) = 0;
};

// pkexec (exit 126: the prompt was dismissed).
std::shared_ptr<Elevator> pkexec_elevator();
// Runs the program itself, with the caller's rights; never declines.
std::shared_ptr<Elevator> simulated_elevator();
// pkexec when it is installed, else the simulated one.
std::shared_ptr<Elevator> system_elevator();

// The test switches, read on every start, then the argument rule, then `elevator`:
//   VAROPANE_TEST_ELEVATE (non-empty UTF-8): "fail" gives Exited with code 1, anything else
//     Cancelled; nothing is started.
//   VAROPANE_TEST_NO_SERVICE (non-empty UTF-8): Cancelled; nothing is started.
// Every argument must be non-empty ASCII letters, digits and "-": else the error "not something
// to start an administrator's program with".
[[nodiscard]] varo::Result<Outcome> run_elevated(Elevator& elevator, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, bool wait);

// Whether this process has an administrator's rights: the effective user is root.
bool is_administrator();

// A variable counts as set when it is non-empty UTF-8.
bool switch_set(const char* name);

}  // namespace varoplatform::elevation
