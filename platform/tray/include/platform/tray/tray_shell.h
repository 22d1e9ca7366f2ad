// Where the tray's icon lives, and the few desktop services the tray uses beside its panes: its
// pop-up menu, message boxes, and bringing a window of this program to the front. The desktop's
// shell shows the icon in the notification area (a StatusNotifierItem where a watcher runs on
// the session bus, else an XEmbed system tray icon); the simulated one records what the tray
// shows, for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

struct ShellMenuItem {
  enum class Kind : std::uint8_t { Label, Item, Check, Submenu, Separator };
  Kind kind = Kind::Separator;
  std::string text;
  std::uint32_t id = 0;
  bool checked = false;
  std::vector<ShellMenuItem> items;  // Submenu
};

// The desktop's light or dark choice as the tray draws in it: the panes' dark look, and whether
// the desktop says plainly that it is light, where a dark grey icon shows better than a white one.
struct DesktopTheme {
  bool dark_apps = false;
  bool light_taskbar = false;
  friend bool operator==(const DesktopTheme&, const DesktopTheme&) = default;
};

// The choice from what the desktop says: the desktop portal's org.freedesktop.appearance
// color-scheme (1 prefers dark, 2 prefers light, 0 or none says nothing), else the XSETTINGS
// theme name (Net/ThemeName), dark when it holds "dark" in any case. Nothing known: light panes
// and a white icon.
DesktopTheme desktop_theme(std::optional<std::uint32_t> color_scheme, const std::optional<std::string>& theme_name);

struct ShellIcon {
  std::string tooltip;
  // BGRA pictures, square, rows from the top, alpha not premultiplied, one for each size the
  // tray draws (empty: no picture); the shell shows the one that fits its place best.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> pictures;
};

class TrayShell {
 public:
  enum class IconEvent : std::uint8_t { ContextMenu, DoubleClick, Select, KeySelect };
  struct Handlers {
    std::function<void(IconEvent)> icon;
    std::function<void()> taskbar_created;
    // The desktop's theme may have changed: `theme()` says how it is now.
    std::function<void()> theme_changed;
  };
  virtual ~TrayShell() = default;
  virtual void set_handlers(Handlers handlers) = 0;

  // False when the shell does not take the icon now.
  virtual bool add_icon(const ShellIcon& icon) = 0;
  virtual void modify_icon(const ShellIcon& icon) = 0;
  virtual void delete_icon() = 0;

  // Shows the menu and returns the chosen id, 0 for none.
  virtual std::uint32_t track_menu(const std::vector<ShellMenuItem>& items) = 0;
  // A warning the user must close before the caller goes on.
  virtual void message_box(const std::string& text, const std::string& caption) = 0;
  // Brings a visible top-level window with this title, of a process running this program's
  // file, to the front (restoring it when minimised); false when there is none.
  virtual bool bring_own_window_to_front(const std::string& title) = 0;
  // The desktop's theme as last heard.
  virtual DesktopTheme theme() = 0;
};

class WindowLoop;

// The desktop's shell on the X display of $DISPLAY, with its events on `loop` (which must
// outlive it): the icon as a StatusNotifierItem when a watcher owns its name on the session
// bus, else docked in the screen's XEmbed system tray, else not added (a later add tries
// again); menus and message boxes are windows of its own. Its theme is the desktop portal's
// color-scheme on the session bus (asked without waiting, followed through its SettingChanged
// signal), else the XSETTINGS theme name of the screen's settings manager (followed through its
// property). "no X display: ..." when the display
// cannot be opened.
[[nodiscard]] varo::Result<std::unique_ptr<TrayShell>> open_desktop_tray_shell(WindowLoop& loop);

// The shell of a tray that shows nothing (no display): it adds no icon and shows no menu; a
// message box is a line on standard error.
std::unique_ptr<TrayShell> make_console_tray_shell();

// The simulated shell, for tests. `state_file`, when given, is rewritten after every change:
// JSON with "icon" (null or {"tooltip", "sizes"}), "menu" (the entries last shown), "boxes"
// (message boxes shown, oldest first).
class SimTrayShell : public TrayShell {
 public:
  explicit SimTrayShell(std::optional<std::filesystem::path> state_file = std::nullopt);
  ~SimTrayShell() override;

  void set_handlers(Handlers handlers) override;
  bool add_icon(const ShellIcon& icon) override;
  void modify_icon(const ShellIcon& icon) override;
  void delete_icon() override;
  std::uint32_t track_menu(const std::vector<ShellMenuItem>& items) override;
  void message_box(const std::string& text, const std::string& caption) override;
  bool bring_own_window_to_front(const std::string& title) override;
  DesktopTheme theme() override;

  // ---- for tests
  // The desktop changes its theme: the tray is told.
  void set_theme(DesktopTheme theme);
  void refuse_adds(bool refuse);
  // Forgets the icon and tells the tray, as a restarted taskbar would.
  void restart_taskbar();
  // The icon's events as the user would cause them; a context menu answers with `choose` (the
  // first entry with that text, or 0 when none or when `choose` is empty).
  void context_menu(const std::string& choose);
  void double_click();
  const std::optional<ShellIcon>& icon() const;
  int adds() const;
  const std::vector<ShellMenuItem>& last_menu() const;
  const std::vector<std::string>& boxes() const;
  // Windows that bring_own_window_to_front finds, by title, and how often each was brought.
  void add_own_window(const std::string& title);
  int brought(const std::string& title) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace varoplatform
