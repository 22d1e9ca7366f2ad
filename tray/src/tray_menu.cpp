// The tray menu's entry list.
#include "tray/tray_menu.h"

#include "base/text.h"
#include "client/book/texts.h"

namespace varopane::tray {

namespace {
// Builds the tray menu as plain data and finds the chosen entry in it again. build_entries joins
// the tray's mode, the last host snapshot and the paired computers into one list, with the idle
// choices from idle_items as a submenu. Nothing here changes state: an entry's id is the link to
// the action, and menu_chosen in tray_state.cpp acts on it. Id 0 marks a check that is shown but
// can't be chosen.
MenuEntry label(std::string text) { return {MenuEntry::Kind::Label, std::move(text)}; }
MenuEntry item(std::string text, std::uint32_t id) { return {MenuEntry::Kind::Item, std::move(text), id}; }
MenuEntry check(std::string text, std::uint32_t id, bool checked) {
  return {MenuEntry::Kind::Check, std::move(text), id, checked};
}
MenuEntry separator() { return {}; }
}  // namespace

std::vector<HostItem> host_items(const std::vector<HostEntry>& hosts) {
  std::vector<HostItem> out;
  for (const auto& h : hosts) {
    // At most ten hosts are listed, in the order given, so their menu ids stay within ten of the
    // first one.
    if (out.size() == 10) break;
    out.push_back({"Connect to " + varopane::client::book::texts::shown_host_name(h), h.host_id});
  }
  return out;
}

// The id is first_id plus the place in the list, so 15 minutes gets first_id + 3. menu_chosen
// keeps the same six values in the same order, and the two lists must change together.
std::vector<MenuEntry> idle_items(std::uint32_t first_id, std::uint32_t idle_minutes) {
  static constexpr std::uint32_t values[] = {0, 5, 10, 15, 30, 60};
  std::vector<MenuEntry> out;
  bool known = false;
  for (std::uint32_t i = 0; i < 6; ++i) {
    std::uint32_t v = values[i];
    known = known || v == idle_minutes;
    out.push_back(check(v == 0 ? "Never" : "After " + std::to_string(v) + " Minutes", first_id + i, v == idle_minutes));
  }
  // A setting outside the list, such as 45, still shows as a checked line, but with id 0 because
  // there is no choice to send for it.
  if (!known) out.push_back(check("After " + std::to_string(idle_minutes) + " Minutes", 0, true));
  return out;
}

std::vector<MenuEntry> build_entries(const TrayMode& mode, const std::optional<host::control::Snapshot>& snapshot,
                                     const std::vector<HostItem>& hosts, const MenuExtras& extras) {
  std::vector<MenuEntry> e;
  bool normal = mode.kind == TrayMode::Kind::Normal;
  if (normal) {
    e.push_back(label("Connect"));
    // The id carries the position only. menu_chosen uses that position as an index into the
    // state's host_ids, so both lists need the same order.
    for (std::size_t i = 0; i < hosts.size(); ++i) e.push_back(item(hosts[i].label, menu_id::host_first + std::uint32_t(i)));
    if (hosts.empty()) e.push_back(label("No computer paired yet"));
    e.push_back(item("Open Varo Pane…", menu_id::open_window));
    e.push_back(separator());
    e.push_back(label("Hosting This PC"));
  }
  if (!snapshot)
    e.push_back(label("The host is not running"));
  else
    e.push_back(label(snapshot->service_connected ? "Reachable through the service"
                                                  : "Not reachable: no connection to the service"));
  if (snapshot && snapshot->session) {
    e.push_back(label("Connected: " + snapshot->session->client_name));
    e.push_back(item("Disconnect", menu_id::disconnect));
  }
  if (snapshot) {
    const auto& s = *snapshot;
    e.push_back(separator());
    e.push_back(label("While Connected"));
    if (s.privacy_problem && !s.privacy_problem->empty()) e.push_back(label(*s.privacy_problem));
    if (s.can_cover)
      e.push_back(check("Cover This PC's Screens", menu_id::cover_screens, s.settings.cover_screens));
    else
      e.push_back(check("Cover This PC's Screens (Not Possible on This Desktop)", 0, false));
    e.push_back(check("Lock This PC When It Ends", menu_id::lock_when_ended, s.settings.lock_when_ended));
    MenuEntry idle{MenuEntry::Kind::Submenu, "End Idle Sessions"};
    idle.entries = idle_items(menu_id::idle_first, s.settings.idle_minutes);
    e.push_back(std::move(idle));
  }
  e.push_back(separator());
  if (snapshot) e.push_back(item("Show Pairing Code…", menu_id::show_pairing));
  e.push_back(item("Status Window…", menu_id::status_window));
  if (extras.update_line)
    e.push_back(extras.update_offers_install ? item(*extras.update_line, menu_id::update) : label(*extras.update_line));
  e.push_back(label(extras.version_line));
  e.push_back(separator());
  // This is the same test that menu_chosen makes before it sends Quit, so the wording tells
  // whether the host stops or just the icon goes.
  bool quit = snapshot && !snapshot->as_service && snapshot->may_manage;
  e.push_back(item(quit ? "Quit Varo Pane Host" : "Close This Icon", menu_id::quit));
  return e;
}

// Searches depth first, going into submenus. The result points into the given list, so it lasts
// only while that list is alive and unchanged.
const MenuEntry* find_entry(const std::vector<MenuEntry>& entries, std::uint32_t id) {
  if (id == 0) return nullptr;
  for (const auto& e : entries) {
    if ((e.kind == MenuEntry::Kind::Item || e.kind == MenuEntry::Kind::Check) && e.id == id) return &e;
    if (e.kind == MenuEntry::Kind::Submenu)
      if (const auto* found = find_entry(e.entries, id)) return found;
  }
  return nullptr;
}

}  // namespace varopane::tray
