// The running tray: the hidden tray window and its icon, the two panes on their windows, the
// thread that asks the host, and the runner of the actions its rules produce.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray/tray_shell.h"
#include "platform/tray/window_loop.h"
#include "tray/host_records.h"
#include "tray/tray_state.h"

namespace varopane::update::feed {
struct SelfUpdate;
}

namespace varopane::tray {

// Messages the tray window takes from other threads.
namespace message {
inline constexpr std::uint32_t close = 0x0010, answers = 0x8002, update_done = 0x8003, problem = 0x8004;
}

struct TrayServices {
  varoplatform::WindowLoop* loop = nullptr;
  varoplatform::TrayShell* shell = nullptr;
  host::hosting::AskHost ask;
  // Starts this program with the arguments, detached.
  std::function<varo::Status(const std::vector<std::string>&)> start_program;
  // Starts this program with the arguments as an administrator; a declined prompt is success.
  std::function<varo::Status(const std::vector<std::string>&)> start_elevated;
  std::string version_line = "Varo Pane";
  // Normal mode without a host process to follow: this program's file and its stamp at start.
  // When the host reports running a newer file that is now on disk, `restart` (release the
  // icon's lock, start this program again with the same arguments) runs once and the tray ends
  // when it succeeded.
  std::optional<std::string> start_stamp;
  std::filesystem::path program_file;
  std::function<varo::Status()> restart;
  // Normal mode: lets go of the icon's single-instance lock (before an update's restart).
  std::function<void()> release_lock;
  // Normal mode: starts the self-updater, whose `installed` runs once on its own thread after it
  // put a new program in place. None when no updater runs in this build or from this file.
  std::function<std::shared_ptr<varopane::update::feed::SelfUpdate>(std::function<void()> installed)> start_self_update;
  // How long the ask thread waits between state polls while the panes are hidden, and shown.
  std::chrono::milliseconds poll_hidden{1000}, poll_shown{300};
};

class TrayApp {
 public:
  TrayApp(TrayServices services, std::string pipe, TrayMode mode, std::vector<std::string> window_options);
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Makes the windows and panes, starts the ask thread with the mode's first command, shows the
  // icon or the pane, and for `host_pid` watches that process.
  [[nodiscard]] varo::Status start(std::optional<std::uint32_t> host_pid);
  // Runs the loop until the tray window is gone.
  void run();
  // For any thread: sets the problem text the status pane shows (after start).
  std::function<void(std::string)> problem_reporter();

  // ---- for tests and the program
  TrayState& state() { return state_; }
  varoplatform::WindowId tray_window() const { return tray_window_; }
  varoplatform::WindowId pane_window(PaneKind kind) const;
  bool closed() const { return closed_; }
  const varoplatform::DesktopTheme& theme() const { return theme_; }
  // The buttons the pane's last paint drew.
  const std::vector<draw::PaneButton>& buttons(PaneKind kind) const;
  // The self-updater's shared state; none when no updater runs.
  const std::shared_ptr<varopane::update::feed::SelfUpdate>& self_update() const { return self_update_; }
  std::int32_t scroll(PaneKind kind) const;
  // The warnings shown, oldest first.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  struct Pane;
  struct Asker;

  void tray_event(const varoplatform::LoopEvent& e);
  void pane_event(PaneKind kind, const varoplatform::LoopEvent& e);
  void icon_event(varoplatform::TrayShell::IconEvent e);
  void show_menu();
  void restart_check();
  void update_restart();
  void run_actions(std::vector<TrayAction> actions);
  void send_outbox();
  void update_icon();
  void theme_check();
  void layout_pane(PaneKind kind);
  void show_pane(PaneKind kind, bool activate);
  void paint(PaneKind kind);
  void start_window(const std::optional<std::string>& host_id);
  void destroy_tray();
  Pane* pane(PaneKind kind);
  const Pane* pane(PaneKind kind) const;

  TrayServices services_;
  TrayState state_;
  varoplatform::WindowId tray_window_ = 0;
  std::vector<std::unique_ptr<Pane>> panes_;
  std::shared_ptr<Asker> asker_;
  std::shared_ptr<varopane::update::feed::SelfUpdate> self_update_;
  std::shared_ptr<varoplatform::LoopPoster> poster_;
  struct Watch;
  std::unique_ptr<Watch> watch_;
  struct Problems;
  std::shared_ptr<Problems> problems_;
  varoplatform::DesktopTheme theme_;  // the desktop's, as the shell last told it
  bool icon_added_ = false;
  int icon_kind_ = 255;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> icon_pictures_;
  bool borrowed_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_window_start_;
  std::vector<std::string> warnings_;
};

// Arguments an administrator's copy of this program may be started with: non-empty words of
// ASCII letters, digits and "-".
varo::Status check_elevated_args(const std::vector<std::string>& args);

}  // namespace varopane::tray
