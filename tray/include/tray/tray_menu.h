// The tray icon's menu: its entries, their ids, checks and greyed states, built afresh from the
// host's last snapshot every time the menu opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tray/host_records.h"
#include "tray/tray_options.h"
#include "client/book/hosts.h"

namespace varopane::tray {

using varopane::client::book::HostEntry;

namespace menu_id {
inline constexpr std::uint32_t status_window = 1, show_pairing = 2, disconnect = 3, quit = 4, open_window = 5,
                               cover_screens = 6, lock_when_ended = 7, update = 8, idle_first = 20, host_first = 100;
}

struct MenuEntry {
  enum class Kind : std::uint8_t { Label, Item, Check, Submenu, Separator };
  Kind kind = Kind::Separator;
  std::string text;
  std::uint32_t id = 0;  // Item, Check (0: greyed and inert)
  bool checked = false;
  std::vector<MenuEntry> entries;  // Submenu
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct HostItem {
  std::string label;  // "Connect to " + nickname or name
  std::string host_id;
};
// At most ten, in the book's order.
std::vector<HostItem> host_items(const std::vector<HostEntry>& hosts);
// The "End Idle Sessions" choices for 0, 5, 10, 15, 30, 60 minutes, ids from `first_id`; a
// current value that is none of them follows, greyed and checked.
std::vector<MenuEntry> idle_items(std::uint32_t first_id, std::uint32_t idle_minutes);

// What the menu is built from besides the snapshot: the self-updater's status line (and
// whether it offers the install), and the version line.
struct MenuExtras {
  std::optional<std::string> update_line;
  bool update_offers_install = false;
  std::string version_line;
};
std::vector<MenuEntry> build_entries(const TrayMode& mode, const std::optional<host::control::Snapshot>& snapshot,
                                     const std::vector<HostItem>& hosts, const MenuExtras& extras);

// The entry a chosen id stands for, searching submenus; none for an id the list lacks.
const MenuEntry* find_entry(const std::vector<MenuEntry>& entries, std::uint32_t id);

}  // namespace varopane::tray
