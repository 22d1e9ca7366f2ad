// Structured logging: every event has a target (the module path, such as "varolink::mux")
// and a level; a process-wide receiver filters by target prefix and level and writes lines.
// Use the VARO_* macros: the message is only formatted when the event passes the filter.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

namespace varo::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// True when an event of this target and level passes the installed filter.
bool enabled(std::string_view target, Level level);
// Hands one event to the installed receiver (no filtering here: call enabled() first).
void write(std::string_view target, Level level, std::string_view message);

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
