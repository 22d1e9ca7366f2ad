// The process-wide log receiver. Until a receiver is installed, events at info and above
// for the "varopane" and "varolink" targets go to standard error.
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace varo::log {
namespace {

std::mutex capture_mu;
Capture* capture_top = nullptr;
std::atomic<bool> capturing{false};

bool default_filter(std::string_view target, Level level) {
  auto under = [&](std::string_view root) {
    return target.substr(0, root.size()) == root &&
           (target.size() == root.size() || target.substr(root.size(), 2) == "::");
  };
  return level >= Level::info && (under("varopane") || under("varolink"));
}

const char* level_word(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    default: return "  OFF";
  }
}

}  // namespace

struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<Event> events;
};

Capture::Capture() : impl_(new Impl) {
  std::lock_guard lk(capture_mu);
  outer_ = capture_top;
  capture_top = this;
  capturing = true;
}

Capture::~Capture() {
  {
    std::lock_guard lk(capture_mu);
    capture_top = outer_;
    capturing = capture_top != nullptr;
  }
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
  if (capturing.load(std::memory_order_relaxed)) return true;
  return default_filter(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  if (capturing.load(std::memory_order_relaxed)) {
    std::lock_guard lk(capture_mu);
    if (capture_top) {
      std::lock_guard lk2(capture_top->impl_->mu);
      capture_top->impl_->events.push_back({std::string(target), level, std::string(message)});
    }
  }
  if (!default_filter(target, level)) return;
  std::string line = fmt::format("{} {}: {}\n", level_word(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace varo::log
