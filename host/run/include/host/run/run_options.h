// The host's command line: the option readers that the run and other commands share, and the
// records the run builds from its options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/error.h"
#include "host/system/command_options.h"
#include "host/neighbours/neighbours.h"
#include "host/system/system_account.h"

namespace varopane::host::main {

using Args = std::span<const std::string>;

// Every option `run` takes, with its value and range; the program checks a run's command line
// against it before the host starts, and `run --help` prints it.
extern const varo::cli::Command run_command_line;
// The service's host takes the run's options, less those reject_service_options refuses.
extern const varo::cli::Command service_command_line;

// Options are whole words compared exactly; a value is the word after the first occurrence, and
// an option that is the last word is absent. A flag counts wherever it stands.
// None, a number, or "{word} takes a number" with the reader's error as its cause.
[[nodiscard]] varo::Result<std::optional<double>> number_option(Args args, std::string_view word);
// An optional "+" and decimal digits within range; anything else is none.
std::optional<uint32_t> parse_u32_option(const std::optional<std::string>& value);

std::optional<InputMode> match_input_mode(std::string_view word);
[[nodiscard]] varo::Result<InputMode> parse_input_mode(std::string_view word);
[[nodiscard]] varo::Result<RateControl> parse_rate_control_option(std::string_view word);

// The built-in address of the signalling service, used when --service is not given.
inline constexpr std::string_view built_in_service_url = "https://signal.varopane.net";
std::string default_service_url(const std::optional<std::string>& value);

// The session options from the run's option list, read in a fixed order so that the first bad
// option is the error. `computer_name` is the default name; `wake_token` the identity's.
// `look_up_microphone` is called with the --mic-device name in its place in that order, so its
// word comes before the error of an option read after it.
[[nodiscard]] varo::Result<RunOptions> build_run_options(
    Args args, std::string computer_name, std::string wake_token,
    const std::function<void(const std::string&)>& look_up_microphone = {});

// "--source" as the start-up's third line shows it ("Display" or "TestPattern") and as the
// control state shows it ("display" or "test-pattern").
const char* source_title(CaptureSource source);
const char* source_word(CaptureSource source);

// --exit-after: none, or a length of time; a number that is no length of time (negative,
// infinite, not a number, too large) is refused.
[[nodiscard]] varo::Result<std::optional<std::chrono::nanoseconds>> exit_after(Args args);

}  // namespace varopane::host::main
