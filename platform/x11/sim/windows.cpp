// The simulated window system.
#include "platform/x11/sim_windows.h"

#include <algorithm>
#include <cstdio>

namespace varoplatform {

namespace {
// Keeps a list of windows in memory and answers the window system's queries and requests from it.
// Tests fill it through add and the set_ methods; the code under test then asks by window id, and
// its requests change the list as a desktop would. The list runs from the topmost window down, and
// that order is what windows() returns. Requests are also written to a log that calls() gives
// back, whether or not they succeed. Public methods take the mutex and then use find and note,
// which take none.
std::string hex(WindowId w) {
  char buf[32];
  // The # flag puts 0x before the digits, except for zero: window 255 reads "0xff" and window 0
  // reads "0", which matters to a test that compares log lines.
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(w));
  return buf;
}
}  // namespace

void SimWindowSystem::add(SimTopWindow w) {
  std::lock_guard lk(mu_);
  // New windows go on top, so a test that adds A and then B gets B, A from windows().
  windows_.insert(windows_.begin(), std::move(w));
}

void SimWindowSystem::set_monitors(std::vector<WindowBox> monitors) {
  std::lock_guard lk(mu_);
  monitors_ = std::move(monitors);
}

void SimWindowSystem::set_foreground(std::optional<WindowId> w) {
  std::lock_guard lk(mu_);
  foreground_ = w;
}

void SimWindowSystem::set_description(const std::string& program, std::string description) {
  std::lock_guard lk(mu_);
  descriptions_[program] = std::move(description);
}

void SimWindowSystem::set_alt_held(bool held) {
  std::lock_guard lk(mu_);
  alt_held_ = held;
}

void SimWindowSystem::alt_tapped() {
  std::lock_guard lk(mu_);
  // The tap is remembered, not used up: no method here sets it back, so later request_front calls
  // pass the needs_alt_tap check too.
  alt_tapped_ = true;
  calls_.push_back("alt-tap");
}

std::vector<std::string> SimWindowSystem::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::optional<SimTopWindow> SimWindowSystem::get(WindowId w) const {
  // Hands out a copy, so a test has to call again to see a later change.
  std::lock_guard lk(mu_);
  for (auto& x : windows_)
    if (x.id == w) return x;
  return std::nullopt;
}

// The caller must already hold mu_. The pointer is good only until windows_ is next changed, since
// an insert, erase or rotate moves other windows into its place.
SimTopWindow* SimWindowSystem::find(WindowId w) {
  for (auto& x : windows_)
    if (x.id == w) return &x;
  return nullptr;
}

// Also expects mu_ to be held. The line is the verb, a space and the id, as in "close 0x1f".
void SimWindowSystem::note(const std::string& verb, WindowId w) { calls_.push_back(verb + " " + hex(w)); }

std::vector<WindowId> SimWindowSystem::windows() {
  std::lock_guard lk(mu_);
  std::vector<WindowId> out;
  for (auto& w : windows_) out.push_back(w.id);
  return out;
}

std::optional<WindowId> SimWindowSystem::foreground() {
  std::lock_guard lk(mu_);
  return foreground_;
}

bool SimWindowSystem::is_window(WindowId w) {
  std::lock_guard lk(mu_);
  return find(w) != nullptr;
}

bool SimWindowSystem::visible(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  return x && x->visible;
}

WindowRole SimWindowSystem::role(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  // An unknown id gets a role all the same, so this answer does not tell whether the window
  // exists; is_window does.
  return x ? x->role : WindowRole::application;
}

bool SimWindowSystem::cloaked(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  return x && x->cloaked;
}

std::optional<WindowId> SimWindowSystem::owner(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  return x ? x->owner : std::nullopt;
}

std::string SimWindowSystem::title(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  return x ? x->title : std::string();
}

std::optional<std::string> SimWindowSystem::program_path(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  return x ? x->program : std::nullopt;
}

std::optional<std::string> SimWindowSystem::program_description(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = descriptions_.find(path);
  if (it == descriptions_.end()) return std::nullopt;
  return it->second;
}

bool SimWindowSystem::minimised(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  return x && x->minimised;
}

std::optional<WindowBox> SimWindowSystem::frame(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  if (!x) return std::nullopt;
  return x->frame;
}

std::vector<WindowBox> SimWindowSystem::monitors() {
  std::lock_guard lk(mu_);
  return monitors_;
}

bool SimWindowSystem::restore(WindowId w) {
  std::lock_guard lk(mu_);
  // Noted before the lookup, so a request for a window that has gone is in the log too, although
  // it returns false.
  note("restore", w);
  auto* x = find(w);
  if (!x) return false;
  x->minimised = false;
  return true;
}

bool SimWindowSystem::request_front(WindowId w) {
  std::lock_guard lk(mu_);
  note("front", w);
  auto* x = find(w);
  if (!x) return false;
  // True means here that the request was made, not that the window came forward: foreground_ and
  // the order stay as they were. A caller has to ask foreground() to learn the outcome.
  if (x->needs_alt_tap && !alt_tapped_) return true;  // asked, and held back
  foreground_ = w;
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& v) { return v.id == w; });
  // Lifts the one window to the top and keeps the order of the rest: A, B, C with C requested
  // becomes C, A, B. After this x points at a slot that may hold another window.
  std::rotate(windows_.begin(), it, it + 1);
  return true;
}

bool SimWindowSystem::close(WindowId w) {
  std::lock_guard lk(mu_);
  note("close", w);
  auto* x = find(w);
  if (!x) return false;
  if (x->hung) return true;  // the request waits in a program that does not read it
  if (x->asks_before_close) {
    // The window stays and a question it owns appears on top. The frame and program are copied
    // before the insert, which makes x invalid. Each further close adds another question with the
    // next id.
    SimTopWindow q;
    q.id = next_popup_++;
    q.title = "Save changes?";
    q.owner = w;
    q.frame = x->frame;
    q.program = x->program;
    windows_.insert(windows_.begin(), q);
    return true;
  }
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [&](auto& v) { return v.id == w; }),
                 windows_.end());
  // A closed foreground window leaves no foreground at all; the next window down is not picked in
  // its place.
  if (foreground_ == w) foreground_.reset();
  return true;
}

bool SimWindowSystem::minimise(WindowId w) {
  std::lock_guard lk(mu_);
  note("minimise", w);
  auto* x = find(w);
  if (!x) return false;
  x->minimised = true;
  return true;
}

bool SimWindowSystem::enabled(WindowId w) {
  std::lock_guard lk(mu_);
  if (!find(w)) return false;
  // No flag is stored: a window counts as disabled while a visible window names it as owner.
  // Closing that owned window, such as the question from close, enables it again.
  for (auto& v : windows_)
    if (v.owner == w && v.visible) return false;
  return true;
}

bool SimWindowSystem::hung(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  return x && x->hung;
}

bool SimWindowSystem::alt_held() {
  std::lock_guard lk(mu_);
  return alt_held_;
}

bool SimWindowSystem::move(WindowId w, int32_t x, int32_t y) {
  std::lock_guard lk(mu_);
  note("move", w);
  auto* v = find(w);
  if (!v) return false;
  // The size is taken from the old frame before it is overwritten, so a move never resizes: a
  // frame from 10,10 to 110,60 moved to 0,0 ends at 100,50.
  int32_t width = v->frame.right - v->frame.left, height = v->frame.bottom - v->frame.top;
  v->frame = WindowBox{x, y, x + width, y + height};
  return true;
}

varo::Result<WindowImage> SimWindowSystem::picture(WindowId w) {
  std::lock_guard lk(mu_);
  auto* x = find(w);
  if (!x) return varo::fail("the window is gone");
  // Kept apart from the missing window, so that a test can tell a window that exists without a
  // picture from one that has gone.
  if (!x->image) return varo::fail("the window did not draw itself");
  return *x->image;
}

}  // namespace varoplatform
