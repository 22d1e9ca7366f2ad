// The window's pages on the recording window: what the host list and the connecting page show
// and what their buttons do, clicked where the page drew them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_fixture.h"
#include "client/window/host_list.h"
#include "update/feed.h"
#include "update/version.h"
#include "link/identity/identity.h"
#include "link/roles/pairing.h"
#include "link/identity/random.h"
#include "link/identity/secret.h"

namespace varopane::client {
namespace {

using namespace fixture;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* kFourHosts = R"([
  {"host_id": "aa00000000000000000000000000000000000000000000000000000000000000", "name": "Desk",
   "nickname": "  ", "platform": "windows", "service_url": "http://127.0.0.1:9"},
  {"host_id": "bb00000000000000000000000000000000000000000000000000000000000000", "name": "mac-mini",
   "nickname": "Studio", "platform": "macos", "service_url": "http://127.0.0.1:9"},
  {"host_id": "cc00000000000000000000000000000000000000000000000000000000000000", "name": "Lab",
   "platform": "linux", "service_url": "http://127.0.0.1:9"},
  {"host_id": "dd00000000000000000000000000000000000000000000000000000000000000", "name": "Old",
   "platform": "beos", "service_url": "http://127.0.0.1:9"}
])";

// The pages sit lower in taller windows: with 1000 points of height for the page (the window's
// 8-point padding above and below), the host list starts 180 points down and the connecting
// page 300.
TEST(HostListPage, ThePagesStartAShareOfTheirHeightDown) {
  AppWorld world = real_world();
  world.connect = never_connects;
  varoplatform::WindowSettings tall;
  tall.height = 1016;
  AppOnSim a({}, kFourHosts, world, tall);
  a.window().run_frame();
  const DrawnItem* heading = a.app().drawn().find("Varo Pane");
  ASSERT_TRUE(heading);
  EXPECT_FLOAT_EQ(heading->y, 8 + 180);
  ASSERT_TRUE(a.click("Connect to Lab (PC)"));
  a.window().run_frame();
  const DrawnItem* message = a.app().drawn().find("Connecting to Lab");
  ASSERT_TRUE(message);
  EXPECT_FLOAT_EQ(message->y, 8 + 300);
}

TEST(HostListPage, RowsNameEachHostWithItsMarkAndForgetSavesTheBook) {
  AppOnSim a({}, kFourHosts);
  a.window().run_frame();
  using Kind = DrawnItem::Kind;
  EXPECT_EQ(a.app().drawn().labels(Kind::Button),
            (std::vector<std::string>{"Connect to Desk (PC)", "Forget", "Connect to Studio (Mac)", "Forget",
                                      "Connect to Lab (PC)", "Forget", "Connect to Old", "Forget", "Pair"}));
  EXPECT_TRUE(a.app().drawn().has("Varo Pane"));
  EXPECT_TRUE(a.app().drawn().has("Pair with a host: paste the varopane://pair link it shows."));
  // Each row is 360 points wide, centred in the 1280-point window.
  const DrawnItem* connect = a.app().drawn().find("Connect to Studio (Mac)");
  ASSERT_TRUE(connect);
  EXPECT_FLOAT_EQ(connect->x, 460);
  EXPECT_FLOAT_EQ(connect->width, 280);
  // Nothing to pair with yet: the button does nothing.
  EXPECT_FALSE(a.app().drawn().find("Pair")->enabled);

  // "Forget" on the second row removes that host and writes the book.
  const auto& items = a.app().drawn().items();
  auto second_forget = std::find_if(items.begin(), items.end(), [&](const DrawnItem& i) {
    return i.label == "Forget" && i.y > connect->y - 1 && i.y < connect->y + 1;
  });
  ASSERT_NE(second_forget, items.end());
  auto [x, y] = second_forget->centre();
  a.click(x, y);
  ASSERT_EQ(a.app().hosts().entries().size(), 3u);
  EXPECT_EQ(a.app().hosts().entries()[1].name, "Lab");
  EXPECT_EQ(file_text(a.dir() / "hosts.json").find("mac-mini"), std::string::npos);
  EXPECT_NE(file_text(a.dir() / "hosts.json").find("Lab"), std::string::npos);
}

// The self-updater's line sits between the notice and the version: an offer is a link that asks
// the updater to install, the other states are plain words, and Idle shows no line. Installing
// is allowed only while the host list shows.
TEST(HostListPage, TheUpdateLineOffersFollowsTheUpdaterAndAllowsInstallingOnlyHere) {
  AppWorld world = real_world();
  world.connect = never_connects;
  auto feed = std::make_shared<varopane::update::feed::SelfUpdate>();
  world.update_feed = feed;
  AppOnSim a({}, kFourHosts, world);
  using Kind = DrawnItem::Kind;
  const std::string version = varoupdate::feed::version_text();
  // Idle: no line; the version follows the "Pair" button.
  a.window().run_frame();
  EXPECT_TRUE(feed->may_install);
  const auto idle = a.app().drawn().labels();
  ASSERT_GE(idle.size(), 2u);
  EXPECT_EQ(idle[idle.size() - 2], "Pair");
  EXPECT_EQ(idle.back(), version);

  struct Case {
    varopane::update::feed::Status status;
    std::string line;
    Kind kind;
  } cases[] = {
      {{varopane::update::feed::Status::Kind::Available, "0.3.0"}, "Update to 0.3.0", Kind::Link},
      {{varopane::update::feed::Status::Kind::Updating, "0.3.0"}, "Updating to 0.3.0\u2026", Kind::Text},
      {{varopane::update::feed::Status::Kind::Updated, "0.3.0"}, "Updated to 0.3.0: starting again", Kind::Text},
      {{varopane::update::feed::Status::Kind::Failed, "could not fetch the manifest: timed out"}, "could not fetch the manifest: timed out",
       Kind::Text},
  };
  for (const auto& c : cases) {
    varopane::update::feed::set_status(*feed, c.status);
    a.window().run_frame();
    const auto labels = a.app().drawn().labels();
    ASSERT_GE(labels.size(), 2u);
    EXPECT_EQ(labels[labels.size() - 2], c.line);
    EXPECT_EQ(labels.back(), version);
    EXPECT_EQ(a.app().drawn().find(c.line)->kind, c.kind) << c.line;
  }
  // The plain words ask nothing; the offer's click asks for the install once.
  ASSERT_TRUE(a.click("could not fetch the manifest: timed out"));
  EXPECT_FALSE(feed->install_requested);
  varopane::update::feed::set_status(*feed, {varopane::update::feed::Status::Kind::Available, "0.3.0"});
  a.window().run_frame();
  ASSERT_TRUE(a.click("Update to 0.3.0"));
  EXPECT_TRUE(feed->install_requested.exchange(false));

  // Away from the host list (connecting to a host) installing would interrupt: not allowed.
  ASSERT_TRUE(a.click("Connect to Lab (PC)"));
  a.window().run_frame();
  EXPECT_FALSE(feed->may_install);
  ASSERT_TRUE(a.click("Cancel"));
  a.window().run_frame();
  EXPECT_TRUE(feed->may_install);
}

TEST(HostListPage, ConnectStartsTheConnectingPageWhichCanBeCancelled) {
  AppWorld world = real_world();
  // A connect that never answers.
  world.connect = never_connects;
  AppOnSim a({}, kFourHosts, world);
  a.window().run_frame();
  ASSERT_TRUE(a.click("Connect to Lab (PC)"));
  ASSERT_TRUE(a.connecting_page());
  a.window().run_frame();
  EXPECT_TRUE(a.app().drawn().has("Connecting to Lab"));
  EXPECT_EQ(a.app().current_host(), "cc00000000000000000000000000000000000000000000000000000000000000");
  ASSERT_TRUE(a.click("Cancel"));
  ASSERT_TRUE(a.hosts_page());
  EXPECT_EQ(a.hosts_page()->notice, "Stopped connecting.");
  a.window().run_frame();
  const DrawnItem* notice = a.app().drawn().find("Stopped connecting.");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->colour, 0xE6AA5Au);
}

// A pairing that reports the link it was asked with on `asked` and ends with the error the test
// sends on `answer`.
varo::awaitable<varolink::LinkResult<std::pair<std::shared_ptr<varolink::LinkSession>, PairedHost>>>
pairing_answered_by_test(varo::Channel<std::string> asked, varo::Channel<varolink::LinkError> answer,
                         std::string link) {
  asked.try_send(std::move(link));
  auto wait = answer.receive();
  auto error = co_await std::move(wait);
  co_return error ? *error : varolink::LinkError::timed_out();
}

TEST(PairingPage, ThePastedTextEitherWaitsForTheHostWithItsCodeOrStaysWithANotice) {
  auto host = varolink::Identity::generate();
  varolink::crypto::Secret<16> secret(varolink::crypto::random_bytes<16>());
  const std::string link = varolink::pairing::link_text(host.device_id(), secret, "http://127.0.0.1:9", "Desk");
  struct Case {
    std::string text;
    std::string kept;  // the field's text afterwards
    std::string notice;
  };
  const Case cases[] = {
      {"   ", "   ", "Paste the pairing link the host shows."},
      {"1234 5678 9012", "1234 5678 9012", "One of the code's digits is wrong. Check it against the host."},
      {"12-34", "12-34", "A pairing code has twelve digits."},
      {"see https://example.com", "see https://example.com", "That is not a Varo Pane pairing link."},
  };
  for (const auto& c : cases) {
    AppOnSim a;
    a.app().spawn_pairing(c.text);
    a.window().run_frame();
    ASSERT_TRUE(a.hosts_page()) << c.text;
    EXPECT_EQ(a.hosts_page()->pair_text, c.kept);
    EXPECT_EQ(a.hosts_page()->notice, c.notice);
    EXPECT_TRUE(a.app().drawn().has(c.notice));
  }
  // A valid link in a sentence: the pairing is asked with the link alone, the page waits with the
  // code for as long as the host does not answer, and there is no Cancel while pairing. The host
  // answers when the test says so: a real pairing against no host is refused within milliseconds,
  // which on a busy machine may come before the first frame.
  AppWorld world = real_world();
  varo::Channel<std::string> asked;
  varo::Channel<varolink::LinkError> answer;
  world.pair = [asked, answer](std::string link, std::vector<uint8_t>, std::string, varopane::client::session::ConnectFlags) {
    return pairing_answered_by_test(asked, answer, std::move(link));
  };
  AppOnSim a({}, "", world);
  a.app().spawn_pairing("Here: " + link + ").");
  EXPECT_EQ(asked.receive_blocking_for(10s), link);
  a.window().run_frame();
  ASSERT_TRUE(a.connecting_page());
  const std::string code = *a.connecting_page()->code;
  EXPECT_EQ(code.size(), 6u);
  EXPECT_TRUE(a.app().drawn().has("Waiting for the host to approve this computer"));
  EXPECT_TRUE(a.app().drawn().has("The host should show the same code:"));
  EXPECT_TRUE(a.app().drawn().has(code));
  EXPECT_FALSE(a.app().drawn().has("Cancel"));
  // The host's refusal ends the wait with its text on the host list.
  ASSERT_TRUE(answer.try_send(varolink::LinkError::rejected("pairing_denied")));
  ASSERT_TRUE(a.frames_until([&] { return a.hosts_page() != nullptr; }));
  EXPECT_EQ(a.hosts_page()->notice, "Could not connect: The host's owner did not allow this computer.");
}

// Return in the pairing field does what the Pair button does.
TEST(PairingPage, ReturnInTheFieldPairs) {
  auto host = varolink::Identity::generate();
  varolink::crypto::Secret<16> secret(varolink::crypto::random_bytes<16>());
  const std::string link = varolink::pairing::link_text(host.device_id(), secret, "http://127.0.0.1:9", "Desk");
  AppWorld world = real_world();
  varo::Channel<std::string> asked;
  varo::Channel<varolink::LinkError> answer;
  world.pair = [asked, answer](std::string link, std::vector<uint8_t>, std::string, varopane::client::session::ConnectFlags) {
    return pairing_answered_by_test(asked, answer, std::move(link));
  };
  AppOnSim a({}, "", world);
  a.window().run_frame();
  const DrawnItem* field = nullptr;
  for (const auto& item : a.app().drawn().items())
    if (item.kind == DrawnItem::Kind::Field) field = &item;
  ASSERT_TRUE(field);
  auto [x, y] = field->centre();
  a.click(x, y);
  a.window().push(varoplatform::window_event::Text{link});
  a.window().run_frame();
  EXPECT_EQ(a.hosts_page()->pair_text, link);
  a.window().push(varoplatform::window_event::KeyPress{varoplatform::Key::Enter, varoplatform::Key::Enter, -1, 0, true});
  a.window().run_frame();
  a.window().push(varoplatform::window_event::KeyPress{varoplatform::Key::Enter, varoplatform::Key::Enter, -1, 0, false});
  a.window().run_frame();
  EXPECT_EQ(asked.receive_blocking_for(10s), link);
  ASSERT_TRUE(a.connecting_page());
  ASSERT_TRUE(answer.try_send(varolink::LinkError::rejected("pairing_denied")));
  ASSERT_TRUE(a.frames_until([&] { return a.hosts_page() != nullptr; }));
}

TEST(PairingPage, RefusalsHaveTheirOwnTexts) {
  using varolink::LinkError;
  EXPECT_EQ(pairing_error_text(LinkError::rejected("pairing_denied")), "The host's owner did not allow this computer.");
  EXPECT_EQ(pairing_error_text(LinkError::rejected("pairing_timeout")),
            "The host's owner did not answer in time. Start pairing again.");
  EXPECT_EQ(pairing_error_text(LinkError::rejected("not_paired")), "rejected by the host: not_paired");
  EXPECT_EQ(pairing_error_text(LinkError::timed_out()), "timed out");
}

}  // namespace
}  // namespace varopane::client
