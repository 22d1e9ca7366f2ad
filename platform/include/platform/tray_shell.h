// Where the tray's icon lives, and the few desktop services the tray uses beside its panes:
// message boxes. Linux desktops here have no notification area the tray can
// rely on, so the icon host is simulated: it records what the tray shows, can refuse an add and
// announce a restarted taskbar, lets a test open the menu and choose from it, and writes its
// state to a file so another process can watch it.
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

struct ShellIcon {
  std::string tooltip;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> bgra;  // empty: no picture
};

class TrayShell {
 public:
  enum class IconEvent : std::uint8_t { ContextMenu, DoubleClick, Select, KeySelect };
  struct Handlers {
    std::function<void(IconEvent)> icon;
    std::function<void()> taskbar_created;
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
};

// The simulated shell. `state_file`, when given, is rewritten after every change: JSON with
// "icon" (null or {"tooltip", "size"}), "menu" (the entries last shown), "boxes" (message
// boxes shown, oldest first).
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

  // ---- for tests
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

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace varoplatform
