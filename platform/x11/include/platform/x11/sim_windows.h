// A simulated window system for tests: windows with roles, owners, cloaking, programs and their
// descriptions, minimising, a window manager that may keep a window from the front until Alt is
// tapped, programs that ask a question before closing or do not answer at all, and the task
// switcher. Every call is recorded.
#pragma once

#include <map>
#include <mutex>

#include "platform/x11/windows.h"

namespace varoplatform {

struct SimTopWindow {
  WindowId id = 0;
  std::string title;
  WindowRole role = WindowRole::application;
  std::optional<WindowId> owner;
  bool visible = true;
  bool cloaked = false;
  bool minimised = false;
  WindowBox frame;
  std::optional<std::string> program;  // none: the program cannot be read
  bool hung = false;
  // Closing shows a modal question (a new window owned by this one) instead.
  bool asks_before_close = false;
  // The window manager keeps it from the front until Alt was tapped.
  bool needs_alt_tap = false;
  std::optional<WindowImage> image;  // none: the window draws nothing
};

class SimWindowSystem final : public WindowSystem {
 public:
  // Added on top of the others.
  void add(SimTopWindow w);
  void set_monitors(std::vector<WindowBox> monitors);
  void set_foreground(std::optional<WindowId> w);
  void set_description(const std::string& program, std::string description);
  void set_alt_held(bool held);
  // Alt went down and up (the host's taps reach the window manager).
  void alt_tapped();
  // The calls in order, as "verb id".
  std::vector<std::string> calls() const;
  std::optional<SimTopWindow> get(WindowId w) const;

  std::vector<WindowId> windows() override;
  std::optional<WindowId> foreground() override;
  bool is_window(WindowId w) override;
  bool visible(WindowId w) override;
  WindowRole role(WindowId w) override;
  bool cloaked(WindowId w) override;
  std::optional<WindowId> owner(WindowId w) override;
  std::string title(WindowId w) override;
  std::optional<std::string> program_path(WindowId w) override;
  std::optional<std::string> program_description(const std::string& path) override;
  bool minimised(WindowId w) override;
  std::optional<WindowBox> frame(WindowId w) override;
  std::vector<WindowBox> monitors() override;
  bool restore(WindowId w) override;
  bool request_front(WindowId w) override;
  bool close(WindowId w) override;
  bool minimise(WindowId w) override;
  bool enabled(WindowId w) override;
  bool hung(WindowId w) override;
  bool alt_held() override;
  bool move(WindowId w, int32_t x, int32_t y) override;
  varo::Result<WindowImage> picture(WindowId w) override;

 private:
  SimTopWindow* find(WindowId w);
  void note(const std::string& verb, WindowId w);

  mutable std::mutex mu_;
  std::vector<SimTopWindow> windows_;  // top first
  std::vector<WindowBox> monitors_;
  std::optional<WindowId> foreground_;
  std::map<std::string, std::string> descriptions_;
  bool alt_held_ = false;
  bool alt_tapped_ = false;
  WindowId next_popup_ = 0x7000;
  std::vector<std::string> calls_;
};

}  // namespace varoplatform
