// The simulated console of desktops and its secure attention sequence.
#include "platform/system/desktop.h"

#include <vector>

#include "base/thread.h"

namespace varoplatform {

namespace {
// Keeps a mutex-guarded table from desktop handles to names, plus the name of the desktop now
// receiving input, so that desktop switches and refused calls can be played out in memory. A
// thread opens the input desktop, attaches to that handle and later closes it, while lock, unlock
// or the attention sequence changes which name the next open gets.
constexpr DesktopHandle kHome = 1;
}

SimDesktops::SimDesktops() { open_[kHome] = "Default"; }

varo::Result<DesktopHandle> SimDesktops::open_input_desktop() {
  std::lock_guard lock(mu_);
  if (refuse_open_) return varo::fail(*refuse_open_);
  // The name is copied at opening: a handle opened on "Default" still reads "Default" after
  // lock(), and only a new open gives "Winlogon".
  const DesktopHandle h = next_++;
  open_[h] = input_;
  ++opens_;
  return h;
}

std::optional<std::string> SimDesktops::name_of(DesktopHandle desktop) {
  std::lock_guard lock(mu_);
  if (refuse_names_) return std::nullopt;
  auto it = open_.find(desktop);
  if (it == open_.end()) return std::nullopt;
  return it->second;
}

std::optional<DesktopHandle> SimDesktops::thread_desktop() {
  std::lock_guard lock(mu_);
  auto it = attached_.find(std::this_thread::get_id());
  // A thread that never attached counts as being on the home desktop.
  return it == attached_.end() ? kHome : it->second;
}

varo::Status SimDesktops::set_thread_desktop(DesktopHandle desktop) {
  const std::string me = varo::current_thread_name();
  std::lock_guard lock(mu_);
  auto refused = refuse_attach_.find(me);
  if (refused != refuse_attach_.end()) return varo::fail(refused->second);
  auto it = open_.find(desktop);
  if (it == open_.end()) return varo::fail("the handle is invalid");
  attached_[std::this_thread::get_id()] = desktop;
  // The name is kept apart from the handle, so desktop_of still answers after that handle is
  // closed.
  attached_name_[std::this_thread::get_id()] = it->second;
  return varo::ok();
}

void SimDesktops::close_desktop(DesktopHandle desktop) {
  std::lock_guard lock(mu_);
  // The home entry must stay, since open_handles subtracts it: two opens and one close leave two
  // entries, reported as 1.
  if (desktop != kHome) open_.erase(desktop);
}

void SimDesktops::lock() { show("Winlogon"); }
void SimDesktops::unlock() { show("Default"); }

void SimDesktops::show(const std::string& name) {
  std::lock_guard lock(mu_);
  input_ = name;
}

void SimDesktops::refuse_open(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  refuse_open_ = std::move(why);
}

void SimDesktops::refuse_attach(const std::string& thread_name, std::string why) {
  std::lock_guard lock(mu_);
  // Stored in the form os_thread_name gives, because set_thread_desktop looks up the running
  // thread's current name.
  refuse_attach_[varo::os_thread_name(thread_name)] = std::move(why);
}

void SimDesktops::refuse_name_reads(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_names_ = refuse;
}

std::string SimDesktops::input_desktop() const {
  std::lock_guard lock(mu_);
  return input_;
}

std::string SimDesktops::desktop_of(std::thread::id id) const {
  std::lock_guard lock(mu_);
  auto it = attached_name_.find(id);
  return it == attached_name_.end() ? "Default" : it->second;
}

size_t SimDesktops::open_handles() const {
  std::lock_guard lock(mu_);
  return open_.size() - 1;  // the home desktop is not ours to close
}

size_t SimDesktops::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

varo::Status SimSasLibrary::load() {
  std::lock_guard lock(mu_);
  // Failed loads count too, unlike opens_, which skips refused opens.
  ++loads_;
  if (shape_ == Shape::missing) return varo::fail("The specified module could not be found.");
  return varo::ok();
}

varo::Result<std::function<void(bool)>> SimSasLibrary::entry() {
  if (shape_ == Shape::no_entry) return varo::fail("The specified procedure could not be found.");
  // The returned function captures this, so the library object must outlive it.
  return std::function<void(bool)>([this](bool as_user) {
    {
      // The inner scope releases this lock before show() takes the desktops' own mutex, so the two
      // are never held together here.
      std::lock_guard lock(mu_);
      calls_.push_back(as_user);
    }
    if (desktops_) desktops_->show("Winlogon");
  });
}

size_t SimSasLibrary::loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

std::vector<bool> SimSasLibrary::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace varoplatform
