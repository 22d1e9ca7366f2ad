// The process-wide log receiver: filter directives, the full line format, and an spdlog sink
// that hands each event's whole line to a Writer in one call.
#include "base/log.h"
#include "base/text.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

namespace varo::log {
namespace {

// The host's parts, and the layers below them that it runs: the runtime and the platform, whose
// lines (a screen that could not be read, a device that went away) are the host's own.
constexpr std::string_view default_directives = "varopane=info,varolink=info,varoplatform=info,varo=info";

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    default: return "";
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

// The receiver passes its level through spdlog and gets it back here when the line is formatted.
// spdlog's critical has no counterpart in Level, so it folds into error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

// A message as a log line may hold it: what a damaged file or a peer put into a message can
// neither make the log binary nor steer a terminal (escape_steering, with the line feeds and
// tabs of the program's own texts kept).
std::string_view printable(std::string_view message, std::string& scratch) {
  // The returned view points into scratch, so the caller must keep scratch alive and unchanged for
  // as long as it uses the message.
  scratch = escape_steering(message, /*keep_lines=*/true);
  return scratch;
}

template <class Buffer>
void append_line(Buffer& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, bool colour) {
  using namespace std::chrono;
  // Floor division keeps the microseconds in 0..999999 for times before 1970 as well.
  auto since = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = since / 1000000;
  auto micros = since % 1000000;
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder. For
  // example, -1500000 microseconds gives secs -1 and micros -500000, which become secs -2 and
  // micros 500000, the same instant.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The reentrant form is needed because several threads may build lines at once, and gmtime would
  // share one static buffer among them.
  gmtime_r(&t, &tm);
  // Declared at this level because message becomes a view into it and is read by the format call
  // at the end.
  std::string scratch;
  message = printable(message, scratch);
  auto it = std::back_inserter(out);
  // Without colour all three are empty, so the one format string below serves both plain and
  // coloured output. The dim style is switched on twice, for the time and for the target, because
  // the reset after each part ends it.
  std::string_view on_dim = colour ? dim : "", on_level = colour ? level_colour(level) : "",
                   off = colour ? reset : "";
  fmt::format_to(it, "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z{} {}{}{} {}{}{}: {}\n", on_dim,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros, off, on_level, level_word(level), off, on_dim, target, off, message);
}

// The full line format as an spdlog formatter; the event's target travels as the logger name.
class FullFormatter final : public spdlog::formatter {
 public:
  explicit FullFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_line(dest, msg.time, from_spdlog(msg.level),
                std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()), colour_);
  }
  // The colour flag is the whole state, so a formatter built from it writes the same lines.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<FullFormatter>(colour_);
  }

 private:
  bool colour_;
};

// No lock of its own: the formatter keeps no state, and the Writer takes the writer lock for
// the one write of each line, so lines are built in parallel and written one at a time.
class WriterSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  WriterSink(bool colour, std::unique_ptr<Writer> writer)
      : base_sink(std::make_unique<FullFormatter>(colour)), writer_(std::move(writer)) {}

 protected:
  // Runs on the logging thread, with a buffer of its own for each event. If the write fails, the
  // event is dropped and a report goes straight to stderr, because logging the failure would lead
  // back into this sink.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    auto written = writer_->write(std::string_view(line.data(), line.size()));
    if (!written.ok()) {
      auto report = fmt::format("log: an event could not be written: {}\n", written.error().text());
      std::fwrite(report.data(), 1, report.size(), stderr);
    }
  }
  // The sink holds nothing back: each line has been handed to the Writer by the time sink_it_
  // returns.
  void flush_() override {}

 private:
  std::unique_ptr<Writer> writer_;
};

class StderrWriter final : public Writer {
 public:
  Status write(std::string_view bytes) override {
    // write_fully may need several system calls for one line. Holding the lock across all of them
    // keeps lines from threads that share this writer from mixing.
    std::lock_guard lk(mu_);
    return write_fully(STDERR_FILENO, bytes);
  }

 private:
  std::mutex mu_;
};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> words[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
  // A word must match in full, in either case. Setting bit 0x20 turns an ASCII capital into its
  // small letter, so "WARN" and "Warn" both match "warn", while "warning" fails on length.
  for (auto& [word, level] : words) {
    if (s.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i)
      same = (s[i] | 0x20) == word[i];
    if (same) return level;
  }
  return std::nullopt;
}

// Module paths: segments of letters, digits, "_" and "-", joined by "::".
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  // Counts the characters of the current segment, so that empty segments are refused: "a::b"
  // passes, while "::a", "a:::b" and "a::" do not, nor does the single colon in "a:b".
  size_t seg = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') {
      if (seg == 0 || i + 1 >= s.size() || s[i + 1] != ':') return false;
      ++i;
      seg = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
    ++seg;
  }
  return seg > 0;
}


// Guards capture_top and the chain of outer captures behind it. Where a capture's own lock is
// needed too, this one is taken first.
std::mutex capture_mu;
Capture* capture_top = nullptr;
// Mirrors whether capture_top is set, so that logging without a capture skips the lock. It is only
// a hint; capture_top, read under capture_mu, decides.
std::atomic<bool> capturing{false};

std::atomic<Receiver*> installed{nullptr};

// Never destroyed: threads may still log while the process's statics are torn down.
Receiver& default_receiver() {
  // Built on first use, when the environment and the terminal check are read once; later changes
  // to them have no effect on this receiver.
  static Receiver* r = new Receiver(Filter::from_environment(default_directives),
                                    colour_wanted() && isatty(STDERR_FILENO) == 1,
                                    std::make_unique<StderrWriter>());
  return *r;
}

Receiver& receiver() {
  // The acquire load pairs with the exchange in install, so a thread that sees the pointer also
  // sees the finished Receiver.
  Receiver* r = installed.load(std::memory_order_acquire);
  return r ? *r : default_receiver();
}

}  // namespace

// Reads entries separated by commas, such as "warn, varolink=debug". Empty entries are skipped, so
// a trailing comma does no harm, but one malformed entry rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  while (true) {
    size_t comma = directives.find(',');
    std::string_view entry = trim(directives.substr(0, comma));
    if (!entry.empty()) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first, so "info" sets the level for all targets. Any
        // other valid name lets that target through from trace upwards.
        if (auto level = parse_level(entry)) {
          f.directives_.push_back({"", *level});
        } else if (valid_target(entry)) {
          f.directives_.push_back({std::string(entry), Level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(entry.substr(0, eq));
        auto level = parse_level(trim(entry.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return f;
}

Filter Filter::from_environment(std::string_view defaults) {
  // A variable that is unset, not UTF-8 or malformed gives way to the defaults. Should those fail
  // to parse as well, the empty Filter enables nothing.
  if (const char* value = std::getenv(filter_variable); value && valid_utf8(value)) {
    if (auto f = parse(value)) return std::move(*f);
  }
  return parse(defaults).value_or(Filter{});
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A directive covers its own target and the paths below it: "varo" covers "varo::process" but
    // not "varolink", where "li" follows instead of "::". The prefix test comes first, so the
    // second substr never starts past the end of a shorter target.
    bool covers = d.target.empty() ||
                  (target.substr(0, d.target.size()) == d.target &&
                   (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::"));
    // The longest covering target wins wherever it stands in the list, and among equal ones the
    // last. With "varo::process=debug,varo=warn", a debug event from "varo::process" still passes.
    if (covers && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // Off needs its own tests on both sides: an event at off is never enabled, and a directive at
  // off silences its target. A target that no directive covers is silent too.
  return best && level != Level::off && best->level != Level::off && level >= best->level;
}

bool colour_wanted() {
  // An empty NO_COLOR counts as unset.
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

// The words are padded to five characters, so the targets after them line up.
std::string_view level_word(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    default: return "  OFF";
  }
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  std::string line;
  append_line(line, time, level, target, message, colour);
  return line;
}

std::unique_ptr<Writer> stderr_writer() { return std::make_unique<StderrWriter>(); }

// One write call may take only part of the bytes: if 60 of 100 go out, the next round sends the
// other 40. An interrupted call is repeated; another error ends the loop, with the earlier part
// already written.
Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

struct Receiver::Impl {
  Filter filter;
  WriterSink sink;
  Impl(Filter f, bool colour, std::unique_ptr<Writer> w) : filter(std::move(f)), sink(colour, std::move(w)) {}
};

Receiver::Receiver(Filter filter, bool colour, std::unique_ptr<Writer> writer)
    : impl_(std::make_unique<Impl>(std::move(filter), colour, std::move(writer))) {}

// Defined here, where Impl is complete, because destroying the unique_ptr to it needs the full
// type.
Receiver::~Receiver() = default;

bool Receiver::enabled(std::string_view target, Level level) const { return impl_->filter.enabled(target, level); }

// Does not consult the filter; the caller asks enabled first, as write below does. The message
// object only refers to the caller's texts, which is enough because the sink finishes with them
// before this returns.
void Receiver::log(std::string_view target, Level level, std::string_view message) {
  spdlog::details::log_msg msg(std::chrono::system_clock::now(), spdlog::source_loc{},
                               spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  impl_->sink.log(msg);
}

// Only the first install succeeds. A null or later receiver returns false and is destroyed with r.
// Lines logged earlier went to the default receiver; those after a success go to the new one.
bool install(std::unique_ptr<Receiver> r) {
  Receiver* expected = nullptr;
  if (!r || !installed.compare_exchange_strong(expected, r.get(), std::memory_order_acq_rel)) return false;
  r.release();  // lives until the process ends
  return true;
}

struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<Event> events;
};

Capture::Capture() : impl_(new Impl) {
  std::lock_guard lk(capture_mu);
  // Captures form a stack linked through outer_, and the newest one receives the events.
  outer_ = capture_top;
  capture_top = this;
  capturing = true;
}

Capture::~Capture() {
  {
    std::lock_guard lk(capture_mu);
    // This puts back the capture that was on top at construction, so nested captures must end in
    // the reverse order of their creation.
    capture_top = outer_;
    capturing = capture_top != nullptr;
  }
  // Writers append while holding capture_mu, so once the block above has unlinked this capture,
  // none of them can still be using impl_.
  delete impl_;
}

std::vector<Capture::Event> Capture::events() const {
  std::lock_guard lk(impl_->mu);
  return impl_->events;
}

bool Capture::has(std::string_view message) const {
  std::lock_guard lk(impl_->mu);
  for (auto& e : impl_->events)
    if (e.message == message) return true;
  return false;
}

bool Capture::contains(std::string_view part) const { return count(part) > 0; }

// Counts events, not occurrences: a message that holds the part twice adds one. An empty part
// matches every event.
size_t Capture::count(std::string_view part) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (auto& e : impl_->events)
    if (e.message.find(part) != std::string::npos) ++n;
  return n;
}

void Capture::clear() {
  std::lock_guard lk(impl_->mu);
  impl_->events.clear();
}

bool enabled(std::string_view target, Level level) {
  // While a capture is open everything counts as enabled, so that callers who ask first still pass
  // on events the receiver's filter would refuse.
  if (capturing.load(std::memory_order_relaxed)) return true;
  return receiver().enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  if (capturing.load(std::memory_order_relaxed)) {
    std::lock_guard lk(capture_mu);
    // Checked again under the lock, because the last capture may have ended after the flag was
    // read. The event is stored before any filtering, and only in the innermost capture.
    if (capture_top) {
      std::lock_guard lk2(capture_top->impl_->mu);
      capture_top->impl_->events.push_back({std::string(target), level, std::string(message)});
    }
  }
  Receiver& r = receiver();
  // The filter is asked here even if the caller asked already, since enabled answers true for
  // everything during a capture. A captured event still reaches the receiver when its filter
  // allows it.
  if (r.enabled(target, level)) r.log(target, level, message);
}

}  // namespace varo::log
