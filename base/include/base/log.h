// Structured logging: every event has a target (the module path, such as "varolink::mux")
// and a level; a process-wide receiver filters by target prefix and level and writes lines.
// Use the VARO_* macros: the message is only formatted when the event passes the filter.
//
// Filter directives come from the environment variable VARO_LOG, for example
//   VARO_LOG=varopane=debug,varolink::mux=trace      VARO_LOG=warn      VARO_LOG=
// (see Filter::parse; an empty value logs nothing, an unparseable one keeps the defaults).
// Colour on standard error is on unless NO_COLOR is set to a non-empty value.
#pragma once

#include "base/error.h"

#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// True when an event of this target and level passes the installed filter.
bool enabled(std::string_view target, Level level);
// Hands one event to the installed receiver (no filtering here: call enabled() first).
void write(std::string_view target, Level level, std::string_view message);

// The environment variable holding filter directives.
inline constexpr const char* filter_variable = "VARO_LOG";

// One filter directive: events of `target` and the targets below it ("target::..."), at
// `level` and above. An empty target stands for every target.
struct Directive {
  std::string target;
  Level level = Level::trace;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// Which events pass: the directive with the longest target that covers the event's target
// decides (a later one wins a tie); an event no directive covers does not pass.
class Filter {
 public:
  // Comma-separated directives, each "target=level", a bare level (every target) or a bare
  // target (every level of it); levels are trace, debug, info, warn, error, off in any case;
  // targets are module paths ("varolink::mux"). Blank entries are skipped, so "" is a filter
  // that lets nothing through. Anything else (span filters included) does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // The directives of VARO_LOG when it is set, valid UTF-8 and parses; else `defaults`
  // (which must parse; a programming error otherwise, and then nothing passes).
  static Filter from_environment(std::string_view defaults);

  bool enabled(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// True unless NO_COLOR is set to a non-empty value.
bool colour_wanted();

// "LEVEL" right-aligned in five characters: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_word(Level level);

// The full line of one event, line feed included:
//   2026-01-30T10:11:12.345678Z  INFO varopane::session: session: started
// With colour, the time and the target are dimmed and the level is coloured.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour);

// Where a receiver's lines go. Gets each event's whole line in one call, from any thread:
// an implementation holds its own lock for the call (the writer lock).
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
};

// A writer to standard error, one whole line per call.
std::unique_ptr<Writer> stderr_writer();

// Writes all bytes to a file descriptor, again when interrupted; any other error is returned
// at once. The usual last step of a Writer.
[[nodiscard]] Status write_fully(int fd, std::string_view bytes);

// A filter, the full line format and a writer joined. A write error loses that event's line
// and is reported on standard error; logging goes on.
class Receiver {
 public:
  Receiver(Filter filter, bool colour, std::unique_ptr<Writer> writer);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool enabled(std::string_view target, Level level) const;
  // Formats the event (time: now) and hands its line to the writer; no filtering here.
  void log(std::string_view target, Level level, std::string_view message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs the process-wide receiver, which then stays until the process ends. Only the
// first install counts: a later one is dropped and false returned. Until a receiver is
// installed, events go to standard error under VARO_LOG or "varopane=info,varolink=info",
// coloured only when standard error is a terminal (and NO_COLOR allows it).
bool install(std::unique_ptr<Receiver> receiver);

// Captures the events of every thread while alive, whatever the filter says, so tests can
// look for exact log lines. Captures nest: the innermost one receives.
class Capture {
 public:
  struct Event {
    std::string target;
    Level level;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // True when some event's message equals `message` exactly (any target, any level).
  bool has(std::string_view message) const;
  // True when some event's message contains `part`.
  bool contains(std::string_view part) const;
  // Number of events whose message contains `part`.
  size_t count(std::string_view part) const;
  void clear();

 private:
  friend void write(std::string_view, Level, std::string_view);
  struct Impl;
  Impl* impl_;
  Capture* outer_;
};

}  // namespace varo::log

#define VARO_LOG(level, target, ...)                                                  \
  do {                                                                                \
    if (::varo::log::enabled((target), (level)))                                      \
      ::varo::log::write((target), (level), ::fmt::format(__VA_ARGS__));              \
  } while (0)
#define VARO_TRACE(target, ...) VARO_LOG(::varo::log::Level::trace, target, __VA_ARGS__)
#define VARO_DEBUG(target, ...) VARO_LOG(::varo::log::Level::debug, target, __VA_ARGS__)
#define VARO_INFO(target, ...) VARO_LOG(::varo::log::Level::info, target, __VA_ARGS__)
#define VARO_WARN(target, ...) VARO_LOG(::varo::log::Level::warn, target, __VA_ARGS__)
#define VARO_ERROR(target, ...) VARO_LOG(::varo::log::Level::error, target, __VA_ARGS__)
