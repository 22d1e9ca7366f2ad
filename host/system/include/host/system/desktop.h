// Following the desktop that receives input. A host that runs as the system account moves each
// working thread (the input thread, capture, the pointer loop) onto whatever desktop the person
// at the PC sees (the normal one, the lock screen, a consent prompt) before its work; the name
// of that desktop tells the rest of the host whether the normal one shows. A per-user host, and
// every Linux host, stays where it is and makes no desktop calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/system/desktop.h"

namespace varopane::host::desktop {

class InputDesktop {
 public:
  InputDesktop() = default;
  InputDesktop(const InputDesktop&) = delete;
  InputDesktop& operator=(const InputDesktop&) = delete;

  // Set by the host run when it is the system account: from then on threads follow the
  // desktop of `service`. Without it (or after a null one, at the run's end) follow() returns
  // at once.
  void follow_desktops(std::shared_ptr<varoplatform::DesktopService> service);
  bool following() const { return following_.load(); }

  // Moves the calling thread onto the desktop that receives input; never fails towards its
  // caller. A thread that ends while attached goes back to its home desktop.
  void follow();

  // The input desktop's name as last seen (empty at first), raised generation by generation.
  std::string input_name() const;
  uint64_t input_generation() const { return generation_.load(); }
  // Whether that name is "default" in any letter case; false until a name was seen.
  bool input_is_default() const { return is_default_.load(); }

 private:
  std::atomic<bool> following_{false};
  mutable std::mutex service_mu_;
  std::shared_ptr<varoplatform::DesktopService> service_;
  std::atomic<bool> unavailable_{false};
  mutable std::mutex name_mu_;
  std::string name_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> is_default_{false};
};

// The process's follower, which every working thread calls.
InputDesktop& process();

inline void follow_input_desktop() { process().follow(); }
inline bool follow_desktops() { return process().following(); }
inline bool input_is_default() { return process().input_is_default(); }
// Whether the follower has seen the input desktop's name yet (before that, the ordinary one
// is taken to show).
inline bool input_desktop_known() { return process().input_generation() > 0; }

}  // namespace varopane::host::desktop
