// The simulated icon host: records what the tray shows and writes it to a state file.
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "platform/tray/tray_shell.h"

namespace varoplatform {

// Keeps everything the simulated tray was told in one State and, if a path was given, mirrors
// icon, add count, last menu and message boxes to a JSON file. Calls that change one of these
// finish with save, so the file follows them. Events run the other way: context_menu,
// double_click, set_theme and restart_taskbar call the stored handlers directly, on the caller's
// thread, and an unset handler is skipped.
struct SimTrayShell::State {
  std::optional<std::filesystem::path> file;
  Handlers handlers;
  std::optional<ShellIcon> icon;
  bool refuse = false;
  int adds = 0;
  std::vector<ShellMenuItem> menu;
  std::vector<std::string> boxes;
  std::string choose;
  std::map<std::string, int> own_windows;
  DesktopTheme theme;

  static nlohmann::json items_json(const std::vector<ShellMenuItem>& items) {
    // Indexed by the number of the kind, so the names must stand in the order of the enumeration.
    static constexpr const char* kinds[] = {"label", "item", "check", "submenu", "separator"};
    auto out = nlohmann::json::array();
    for (const auto& i : items) {
      nlohmann::json j{{"kind", kinds[int(i.kind)]}, {"text", i.text}, {"id", i.id}, {"checked", i.checked}};
      // Submenus nest by recursion; an entry without children gets no "items" key.
      if (!i.items.empty()) j["items"] = items_json(i.items);
      out.push_back(std::move(j));
    }
    return out;
  }

  void save() const {
    if (!file) return;
    nlohmann::json j;
    // Stays null in the file while there is no icon, so a reader can tell that from an icon with
    // an empty tooltip.
    nlohmann::json icon_json(nullptr);
    if (icon) {
      auto sizes = nlohmann::json::array();
      for (const auto& [n, bgra] : icon->pictures) sizes.push_back(n);
      icon_json = nlohmann::json{{"tooltip", icon->tooltip}, {"sizes", sizes}};
    }
    j["icon"] = icon_json;
    j["adds"] = adds;
    j["menu"] = items_json(menu);
    j["boxes"] = boxes;
    // Written beside the target and then renamed over it, so a reader does not meet a half-written
    // file. The inner block closes the stream before the rename, and a failed rename is ignored.
    auto tmp = *file;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << j.dump(1) << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(tmp, *file, ec);
  }
};

SimTrayShell::SimTrayShell(std::optional<std::filesystem::path> state_file) : s_(std::make_unique<State>()) {
  s_->file = std::move(state_file);
  // Puts a file with no icon and no adds in place before the first call.
  s_->save();
}
SimTrayShell::~SimTrayShell() = default;

void SimTrayShell::set_handlers(Handlers handlers) { s_->handlers = std::move(handlers); }

bool SimTrayShell::add_icon(const ShellIcon& icon) {
  if (s_->refuse) return false;
  s_->icon = icon;
  // Counts only accepted adds, so an icon added again after restart_taskbar shows as a second one.
  ++s_->adds;
  s_->save();
  return true;
}

void SimTrayShell::modify_icon(const ShellIcon& icon) {
  if (!s_->icon) return;  // the shell forgot it: modifying fails, as it would
  s_->icon = icon;
  s_->save();
}

void SimTrayShell::delete_icon() {
  s_->icon.reset();
  s_->save();
}

namespace {
// Searches depth first and returns the first item or check entry with this text; with duplicates
// the earlier wins. 0 means not found, so an entry whose own id is 0 cannot be told from a miss.
std::uint32_t find_id(const std::vector<ShellMenuItem>& items, const std::string& text) {
  for (const auto& i : items) {
    if ((i.kind == ShellMenuItem::Kind::Item || i.kind == ShellMenuItem::Kind::Check) && i.text == text) return i.id;
    if (i.kind == ShellMenuItem::Kind::Submenu)
      if (auto id = find_id(i.items, text)) return id;
  }
  return 0;
}
}  // namespace

// Answers at once instead of waiting for a user: the choice comes from context_menu, and outside
// of it the result is 0, as for a dismissed menu.
std::uint32_t SimTrayShell::track_menu(const std::vector<ShellMenuItem>& items) {
  s_->menu = items;
  s_->save();
  return s_->choose.empty() ? 0 : find_id(items, s_->choose);
}

void SimTrayShell::message_box(const std::string& text, const std::string& caption) {
  s_->boxes.push_back(caption + ": " + text);
  s_->save();
}

bool SimTrayShell::bring_own_window_to_front(const std::string& title) {
  auto it = s_->own_windows.find(title);
  if (it == s_->own_windows.end()) return false;
  ++it->second;
  return true;
}

// A title already present keeps its count, as emplace does not overwrite.
void SimTrayShell::add_own_window(const std::string& title) { s_->own_windows.emplace(title, 0); }
int SimTrayShell::brought(const std::string& title) const {
  auto it = s_->own_windows.find(title);
  return it == s_->own_windows.end() ? 0 : it->second;
}

void SimTrayShell::refuse_adds(bool refuse) { s_->refuse = refuse; }

DesktopTheme SimTrayShell::theme() { return s_->theme; }

void SimTrayShell::set_theme(DesktopTheme theme) {
  // Stored before the handler runs, so theme() already gives the new value inside it.
  s_->theme = theme;
  if (s_->handlers.theme_changed) s_->handlers.theme_changed();
}

void SimTrayShell::restart_taskbar() {
  // The icon is forgotten before the handler runs, so modify_icon does nothing until add_icon is
  // called again.
  s_->icon.reset();
  s_->save();
  if (s_->handlers.taskbar_created) s_->handlers.taskbar_created();
}

void SimTrayShell::context_menu(const std::string& choose) {
  // Set only while the handler runs, so track_menu must be called from within it to see the
  // choice.
  s_->choose = choose;
  if (s_->handlers.icon) s_->handlers.icon(IconEvent::ContextMenu);
  s_->choose.clear();
}

void SimTrayShell::double_click() {
  if (s_->handlers.icon) s_->handlers.icon(IconEvent::DoubleClick);
}

const std::optional<ShellIcon>& SimTrayShell::icon() const { return s_->icon; }
int SimTrayShell::adds() const { return s_->adds; }
const std::vector<ShellMenuItem>& SimTrayShell::last_menu() const { return s_->menu; }
const std::vector<std::string>& SimTrayShell::boxes() const { return s_->boxes; }

}  // namespace varoplatform
