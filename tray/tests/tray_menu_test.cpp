// The icon menu's entry lists.
#include "tray/tray_menu.h"

#include <gtest/gtest.h>

#include "tray/tray_render.h"

namespace varopane::tray {
namespace {

// One line per entry: "label Text", "item 5 Text", "check 6 [x] Text", "sub Text{...}", "---".
std::vector<std::string> lines(const std::vector<MenuEntry>& entries, const std::string& indent = "") {
  // The result is flat text, so a whole menu compares as one vector and a mismatch prints
  // readably. The order of the lines is the order of the entries.
  std::vector<std::string> out;
  for (const auto& e : entries) {
    switch (e.kind) {
      case MenuEntry::Kind::Label: out.push_back(indent + "label " + e.text); break;
      case MenuEntry::Kind::Item: out.push_back(indent + "item " + std::to_string(e.id) + " " + e.text); break;
      case MenuEntry::Kind::Check:
        // The number is printed even when it is 0, so the expectations below can tell a check
        // entry that has a number of its own from one that has none.
        out.push_back(indent + "check " + std::to_string(e.id) + (e.checked ? " [x] " : " [ ] ") + e.text);
        break;
      case MenuEntry::Kind::Submenu: {
        out.push_back(indent + "sub " + e.text);
        // Children follow their parent directly, two spaces deeper for each level. A search for a
        // top-level line therefore never matches the same text inside a submenu, because the
        // indent is part of the line.
        auto inner = lines(e.entries, indent + "  ");
        out.insert(out.end(), inner.begin(), inner.end());
        break;
      }
      case MenuEntry::Kind::Separator: out.push_back(indent + "---"); break;
    }
  }
  return out;
}

// Without an update text the menu goes from the status entry straight to the version label; the
// next test passes a text and gets item 8 between them.
const MenuExtras extras{std::nullopt, false, "Varo Pane 0.1.0"};

TEST(TrayMenu, HostNotRunning) {
  // With no snapshot there is nothing to manage: the privacy checks, the pairing code and
  // Disconnect are absent, and the last entry closes the icon instead of quitting the host. The
  // empty host list leaves a label where the connect items would be.
  EXPECT_EQ(lines(build_entries({}, std::nullopt, {}, extras)),
            (std::vector<std::string>{"label Connect", "label No computer paired yet", "item 5 Open Varo Pane…", "---",
                                      "label Hosting This PC", "label The host is not running", "---",
                                      "item 1 Status Window…", "label Varo Pane 0.1.0", "---",
                                      "item 4 Close This Icon"}));
}

TEST(TrayMenu, RunningHostWithSessionAndOddIdleTime) {
  auto s = sample_snapshot();
  // The three values are cover, lock and idle minutes. Since 45 is none of the fixed choices 5,
  // 10, 15, 30 and 60, entries 20 to 25 all stay unchecked and an extra checked line with number 0
  // shows the current time.
  s.settings = {true, false, 45};
  // The problem is shown as a label at the head of the privacy block, above the checks it
  // concerns.
  s.privacy_problem = "the screen could not be locked";
  // The label is used as it stands, and the entry's number is 100 plus the host's place in this
  // list.
  std::vector<HostItem> hosts{{"Connect to Den", "id"}};
  EXPECT_EQ(lines(build_entries({}, s, hosts, {"Update 0.2.0 ready: Install", true, "Varo Pane 0.1.0"})),
            (std::vector<std::string>{"label Connect",
                                      "item 100 Connect to Den",
                                      "item 5 Open Varo Pane…",
                                      "---",
                                      "label Hosting This PC",
                                      "label Reachable through the service",
                                      "label Connected: Galaxy Tab",
                                      "item 3 Disconnect",
                                      "---",
                                      "label While Connected",
                                      "label the screen could not be locked",
                                      "check 6 [x] Cover This PC's Screens",
                                      "check 7 [ ] Lock This PC When It Ends",
                                      "sub End Idle Sessions",
                                      "  check 20 [ ] Never",
                                      "  check 21 [ ] After 5 Minutes",
                                      "  check 22 [ ] After 10 Minutes",
                                      "  check 23 [ ] After 15 Minutes",
                                      "  check 24 [ ] After 30 Minutes",
                                      "  check 25 [ ] After 60 Minutes",
                                      "  check 0 [x] After 45 Minutes",
                                      "---",
                                      "item 2 Show Pairing Code…",
                                      "item 1 Status Window…",
                                      "item 8 Update 0.2.0 ready: Install",
                                      "label Varo Pane 0.1.0",
                                      "---",
                                      "item 4 Quit Varo Pane Host"}));
}

TEST(TrayMenu, QuitOrCloseAndCoverState) {
  // Quitting needs both a host that is not run as a service and a user who may manage it. Rows two
  // and three each break one of these and get Close instead. The number is 4 either way, so only
  // the text tells the two apart.
  struct Case {
    bool as_service, may_manage, can_cover;
    const char* last;
    // When covering is impossible the entry stays visible, but its number drops from 6 to 0 and
    // its text gains the reason.
    const char* cover;
  } cases[] = {
      {false, true, true, "item 4 Quit Varo Pane Host", "check 6 [ ] Cover This PC's Screens"},
      {true, true, true, "item 4 Close This Icon", "check 6 [ ] Cover This PC's Screens"},  // even to root
      {false, false, true, "item 4 Close This Icon", "check 6 [ ] Cover This PC's Screens"},
      {false, true, false, "item 4 Quit Varo Pane Host", "check 0 [ ] Cover This PC's Screens (Not Possible on This Desktop)"},
  };
  for (const auto& c : cases) {
    auto s = sample_snapshot();
    // The sample snapshot comes with a session, which would add the Disconnect entry that the loop
    // checks is absent.
    s.session.reset();
    s.as_service = c.as_service;
    s.may_manage = c.may_manage;
    s.can_cover = c.can_cover;
    auto l = lines(build_entries({}, s, {}, extras));
    EXPECT_EQ(l.back(), c.last);
    // The search compares whole lines, so number, check mark and text must all agree.
    EXPECT_NE(std::find(l.begin(), l.end(), c.cover), l.end()) << c.cover;
    EXPECT_EQ(std::find(l.begin(), l.end(), "item 3 Disconnect"), l.end());
  }
  // One-shot and pairing trays have no Connect block.
  TrayMode pairing{TrayMode::Kind::Pairing};
  // The pairing tray also leaves out the "Hosting This PC" heading, so the host's state is the
  // very first line.
  EXPECT_EQ(lines(build_entries(pairing, std::nullopt, {}, extras)).front(), "label The host is not running");
}

TEST(TrayMenu, TwelveHostsGiveTenEntriesAndNicknamesWin) {
  std::vector<HostEntry> hosts;
  // Hosts 0 to 11 get distinct identifiers, 64 times 'a' up to 64 times 'l'.
  for (int i = 0; i < 12; ++i) {
    HostEntry h;
    h.host_id = std::string(64, char('a' + i));
    h.name = "Host " + std::to_string(i);
    if (i == 1) h.nickname = "Attic";
    // A nickname of nothing but spaces counts as none, so this host keeps its name in the menu.
    if (i == 2) h.nickname = "  ";
    hosts.push_back(h);
  }
  auto items = host_items(hosts);
  // The list is cut to the first ten in file order. This has to be an assertion that stops the
  // test, as the next lines index into the result.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[1].label, "Connect to Attic");
  EXPECT_EQ(items[2].label, "Connect to Host 2");
  auto entries = build_entries({}, std::nullopt, items, extras);
  // Numbers run from 100, so the tenth host has 109 and 110 would belong to the eleventh, which
  // was cut.
  EXPECT_EQ(find_entry(entries, 109)->text, "Connect to Host 9");
  EXPECT_EQ(find_entry(entries, 110), nullptr);
  // Number 0 finds nothing; it is what the menus above give the extra idle time and the cover that
  // is not possible.
  EXPECT_EQ(find_entry(entries, 0), nullptr);
}

}  // namespace
}  // namespace varopane::tray
