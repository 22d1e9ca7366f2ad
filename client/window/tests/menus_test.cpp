// The session menu's rows and actions, the quality page's rules and its debounced message, the
// window picker's keys, and the pop-ups drawn over a session on the recording window.
#include <gtest/gtest.h>

#include "client/window/session/menu.h"
#include "client/window/session/quality.h"

namespace varopane::client {
namespace {

using menu::MenuAction;
using menu::MenuRow;
using varopane::client::book::KeyMapping;
using namespace std::chrono_literals;

// What the session sent, in order.
class SentMessages final : public varopane::client::book::input::InputSink {
 public:
  // Pointer and pen traffic is dropped, so the message counts and indexes that the tests check
  // cover control messages alone.
  void send_pointer(const varopane::client::book::input::PointerDatagram&) override {}
  void send(varoproto::ControlMessage message) override { messages.push_back(std::move(message)); }
  void send_pen_state(const varopane::client::book::input::PenSample&, bool) override {}
  void send_pen_sample(const varopane::client::book::input::PenSample&) override {}
  // Picks the key events out of everything recorded, still in sending order; get yields null for a
  // message of another kind, which is skipped.
  std::vector<varoproto::KeyEvent> keys() const {
    std::vector<varoproto::KeyEvent> out;
    for (const auto& m : messages)
      if (auto* k = m.get<varoproto::Kind::Key>()) out.push_back(*k);
    return out;
  }
  std::vector<varoproto::ControlMessage> messages;
};

// A session as it stands after the host's welcome. The features decide which rows and actions the
// host supports, and the platform decides between the Mac rows and the others. An empty list still
// counts as welcomed, unlike a plain Session, whose welcome is unset.
Session welcomed(std::vector<std::string> features, std::string platform = "windows") {
  Session s;
  varoproto::HostWelcome w;
  w.features = std::move(features);
  w.platform = platform;
  s.welcome = w;
  return s;
}

// Separators become "--", so comparing the lists checks the grouping and order of the rows as well
// as their names.
std::vector<std::string> labels(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.type == MenuRow::Type::Separator ? "--" : r.label);
  return out;
}

TEST(SessionMenu, RowsFollowWhatTheHostOffers) {
  // Before the welcome: the rows that are always there, with "Windows Key" and Ctrl+Alt+Del.
  Session before;
  EXPECT_EQ(labels(menu::rows(before, false, false, KeyMapping::Position)),
            (std::vector<std::string>{"Statistics", "--", "Capture Mouse", "Capture Mouse for Games",
                                      "System Shortcuts to the Host", "Full Screen", "--", "Windows Key",
                                      "Send Ctrl+Alt+Del", "Refresh Picture", "--", "Put Away in the Corner",
                                      "Disconnect"}));
  // A Mac offering everything, magnified: every row, Spotlight and no Ctrl+Alt+Del.
  Session mac = welcomed({"dataSaver", "region", "virtualDisplay", "hdr", "quality", "windowList"}, "macos");
  // Any scale above 1 would count as magnified; it is what brings in "Whole Display", which the
  // last case here, at the default scale, must not show.
  mac.zoom.scale = 2;
  mac.data_saver = true;
  auto rows = menu::rows(mac, true, true, KeyMapping::Shortcuts);
  EXPECT_EQ(labels(rows),
            (std::vector<std::string>{"Data Saver", "Statistics", "--", "Magnify", "Reduce", "Whole Display", "--",
                                      "Capture Mouse", "Capture Mouse for Games", "System Shortcuts to the Host",
                                      "Full Screen", "Display Sized to This Window", "HDR", "Picture Quality…",
                                      "Windows…", "--", "Keys to the Mac", "Alt is ⌘ (in their order)",
                                      "Ctrl is ⌘ (shortcuts)", "Windows Key is ⌘ (as labelled)", "--", "Spotlight",
                                      "Refresh Picture", "--", "Put Away in the Corner", "Disconnect"}));
  // Returns a copy of the first row with that label. The label must be among the rows, since the
  // result of the search is dereferenced directly.
  auto find = [&](std::string_view label) {
    return *std::find_if(rows.begin(), rows.end(), [&](const MenuRow& r) { return r.label == label; });
  };
  EXPECT_TRUE(find("Data Saver").checked);
  EXPECT_TRUE(find("Full Screen").checked);
  EXPECT_TRUE(find("Ctrl is ⌘ (shortcuts)").checked);
  EXPECT_FALSE(find("Alt is ⌘ (in their order)").checked);
  EXPECT_EQ(find("Magnify").shortcut, "Ctrl+Alt+Wheel");
  // The row carries the complete action, mapping included, in the form menu::apply takes. The 0 in
  // the middle is the amount, which matters to actions such as ZoomStep and not here.
  EXPECT_EQ(find("Ctrl is ⌘ (shortcuts)").action, (MenuAction{MenuAction::Kind::SetKeyMapping, 0, KeyMapping::Shortcuts}));
  // A host offering only the frame rate still gets the quality page; not magnified, no "Whole Display".
  auto rate_only = labels(menu::rows(welcomed({"frameRate", "region"}), false, false, KeyMapping::Position));
  // "frameRate" alone is enough for the quality page, without "quality" among the features.
  EXPECT_NE(std::find(rate_only.begin(), rate_only.end(), "Picture Quality…"), rate_only.end());
  EXPECT_EQ(std::find(rate_only.begin(), rate_only.end(), "Whole Display"), rate_only.end());
}

TEST(SessionMenu, ActionsChangeTheSessionAndTellTheHost) {
  // A fixed time handed to every call, so nothing in this test depends on the real clock.
  const auto now = varo::Clock::time_point{} + 5s;
  {
    Session s = welcomed({});
    SentMessages sent;
    menu::WindowRequests out;
    menu::apply(s, {MenuAction::Kind::SendCtrlAltDel}, sent, false, now, out);
    std::vector<std::tuple<int64_t, bool, uint32_t>> keys;
    for (const auto& k : sent.keys()) keys.emplace_back(k.usage, k.down, k.modifiers);
    // Each entry is usage, down and the modifiers in force after that event. Control adds 2 and
    // Alt adds 4, so the presses give 2, then 6, and the releases run backwards through 2 to 0.
    // Ending at 0 matters: a missing release would leave a modifier held on the host.
    EXPECT_EQ(keys, (std::vector<std::tuple<int64_t, bool, uint32_t>>{
                        {0xE0, true, 2}, {0xE2, true, 6}, {0x4C, true, 6}, {0x4C, false, 6}, {0xE2, false, 2}, {0xE0, false, 0}}));
    EXPECT_EQ(s.notice, "Ctrl+Alt+Del sent.");
  }
  {
    // The mapping in force changes nothing; another is remembered and announced.
    Session s = welcomed({}, "macos");
    SentMessages sent;
    menu::WindowRequests out;
    // Position is what a new session already uses, so this choice must leave
    // remembered.key_mapping empty: a default that was merely confirmed is not stored as a choice.
    menu::apply(s, {MenuAction::Kind::SetKeyMapping, 0, KeyMapping::Position}, sent, false, now, out);
    EXPECT_TRUE(sent.messages.empty());
    EXPECT_FALSE(s.notice);
    EXPECT_FALSE(s.remembered.key_mapping);
    menu::apply(s, {MenuAction::Kind::SetKeyMapping, 0, KeyMapping::Literal}, sent, false, now, out);
    EXPECT_EQ(s.key_mapping, KeyMapping::Literal);
    EXPECT_EQ(s.remembered.key_mapping, KeyMapping::Literal);
    EXPECT_EQ(s.notice, "Keys as labelled: Ctrl is ⌃, Alt ⌥, Windows ⌘.");
  }
  {
    Session s = welcomed({"dataSaver", "hdr"});
    SentMessages sent;
    menu::WindowRequests out;
    // Both toggles start from off, so each message must say enabled. OpenWindows asks the host for
    // its list in the same step that opens the picker.
    menu::apply(s, {MenuAction::Kind::ToggleDataSaver}, sent, false, now, out);
    menu::apply(s, {MenuAction::Kind::ToggleHdr}, sent, false, now, out);
    menu::apply(s, {MenuAction::Kind::OpenWindows}, sent, false, now, out);
    ASSERT_EQ(sent.messages.size(), 3u);
    EXPECT_EQ(sent.messages[0].get<varoproto::Kind::DataSaver>()->enabled, true);
    EXPECT_EQ(sent.messages[1].get<varoproto::Kind::Hdr>()->enabled, true);
    EXPECT_EQ(sent.messages[2].kind(), varoproto::Kind::ListWindows);
    EXPECT_EQ(s.remembered.data_saver, true);
    EXPECT_EQ(s.remembered.hdr, true);
    EXPECT_TRUE(s.windows_open);
    // Two more actions ran after the data saver was switched, so this also shows that neither of
    // them replaced its notice.
    EXPECT_EQ(s.notice, "The data saver is on: a smaller picture, fewer frames, less sound.");
  }
  {
    // Zoom steps keep the middle of the view; a host without "region" only gets a notice.
    Session s = welcomed({"region"});
    SentMessages sent;
    menu::WindowRequests out;
    menu::apply(s, {MenuAction::Kind::ZoomStep, 1.0}, sent, false, now, out);
    EXPECT_DOUBLE_EQ(s.zoom.scale, 1.25);
    // The view is 1 / scale of the display wide, so its middle is the origin plus half of that. At
    // 1.25 the width is 0.8 and the origin has to be 0.1, as 0.1 + 0.4 = 0.5.
    EXPECT_NEAR(s.zoom.origin_x + 0.5 / s.zoom.scale, 0.5, 1e-9);
    menu::apply(s, {MenuAction::Kind::WholeDisplay}, sent, false, now, out);
    EXPECT_EQ(s.zoom.scale, 1);
    Session plain = welcomed({});
    menu::apply(plain, {MenuAction::Kind::ZoomStep, 1.0}, sent, false, now, out);
    EXPECT_EQ(plain.zoom.scale, 1);
    EXPECT_EQ(plain.notice, "This host cannot send part of its display.");
  }
  {
    // Turning capture for games off frees a mouse that a game captured, not one the user did.
    for (bool for_game : {true, false}) {
      Session s = welcomed({});
      s.input.set_captured(true);
      // The mouse is captured in both rounds; only this flag tells whether a game or the user did
      // it.
      s.captured_for_game = for_game;
      SentMessages sent;
      menu::WindowRequests out;
      menu::apply(s, {MenuAction::Kind::ToggleCaptureForGames}, sent, false, now, out);
      EXPECT_FALSE(s.capture_for_games);
      // An empty capture request means leave the mouse as it is, while false asks the window to
      // release it. The menu only asks through WindowRequests and does not touch the window
      // itself.
      EXPECT_EQ(out.capture, for_game ? std::optional<bool>(false) : std::nullopt);
      EXPECT_EQ(s.notice, "The mouse is no longer captured for games.");
    }
  }
  {
    Session s = welcomed({});
    SentMessages sent;
    menu::WindowRequests out;
    // The fourth argument says the window is full screen now, so the toggle asks for false. The
    // second call adds to the same requests and must not clear the first.
    menu::apply(s, {MenuAction::Kind::ToggleFullScreen}, sent, true, now, out);
    menu::apply(s, {MenuAction::Kind::PutAway}, sent, true, now, out);
    EXPECT_EQ(out.fullscreen, false);
    EXPECT_TRUE(out.put_away);
    EXPECT_FALSE(out.disconnect);
  }
}

TEST(QualityPage, BitrateStepsAndTheirTexts) {
  struct Case {
    uint64_t value;
    uint64_t step;
  };
  // The nearest step wins and a tie goes to the lower one: 1250000 lies exactly between 1000000
  // and 1500000 and takes 1000000, one bit more takes 1500000. Values beyond either end land on
  // the end step, as 0 and 900000000 show.
  for (auto [value, step] : {Case{7000000, 6000000}, Case{0, 500000}, Case{1250000, 1000000}, Case{1250001, 1500000},
                             Case{900000000, 100000000}, Case{10000000, 10000000}})
    EXPECT_EQ(quality::kBitrateSteps[quality::nearest_step(value)], step) << value;
  EXPECT_EQ(quality::megabits_text(500000), "0.5 Mbit/s");
  EXPECT_EQ(quality::megabits_text(1000000), "1 Mbit/s");
  EXPECT_EQ(quality::megabits_text(1500000), "1.5 Mbit/s");
  EXPECT_EQ(quality::megabits_text(12000000), "12 Mbit/s");
  EXPECT_EQ(quality::megabits_text(100000000), "100 Mbit/s");
  // Without a stream description the measured 3 and 60 are ignored.
  EXPECT_EQ(quality::stream_text(std::nullopt, 3, 60), "Waiting for the host.");
  const varoproto::StreamDescription stream{"hevc", 1920, 1080, 60, 12000000, "display"};
  // The measured rate is shown to one decimal and the frames as a whole number: 9.94 becomes 9.9
  // and 59.6 becomes 60. The measured rate keeps its decimal even at 0.0, whereas the target drops
  // it for whole megabits.
  EXPECT_EQ(quality::stream_text(stream, 9.94, 59.6),
            "Now 1920 × 1080, 60 frames a second, aiming for 12 Mbit/s.\nArrived in the last second: 9.9 Mbit/s, 60 frames.");
  auto slow = stream;
  slow.bitrate = 2500000;
  EXPECT_EQ(quality::stream_text(slow, 0, 0),
            "Now 1920 × 1080, 60 frames a second, aiming for 2.5 Mbit/s.\nArrived in the last second: 0.0 Mbit/s, 0 frames.");
  quality::QualityValues v;
  EXPECT_EQ(quality::closing_note(v), "This host chooses the bitrate and the resolution itself.");
  v.offers_quality = true;
  EXPECT_FALSE(quality::closing_note(v));
  v.bitrate = 6000000;
  EXPECT_EQ(quality::closing_note(v), "The host aims for the bitrate, and still sends less when the link does not keep up.");
  v.data_saver_on = true;
  // The bitrate chosen above is still set, so the data saver's note takes precedence over the one
  // about the bitrate.
  EXPECT_EQ(quality::closing_note(v), "The data saver is on: the host chooses the bitrate and the resolution.");
}

TEST(QualityPage, OneMessageOnceTheChoiceSettlesAtOnceWhenForced) {
  const auto t0 = varo::Clock::time_point{} + 10s;
  Session s = welcomed({"quality"});
  SentMessages sent;
  // quality_changed_at marks a pending change. Force skips the wait but does not make up a message
  // when that mark is empty.
  EXPECT_FALSE(quality::send_quality(s, true, t0, sent));  // nothing pending
  // Three changes within 250 ms: one message, with the last values.
  for (auto [ms, bitrate, resolution] : {std::tuple{0, 3000000, 100}, {100, 4000000, 50}, {200, 6000000, 25}}) {
    s.bitrate = uint64_t(bitrate);
    s.resolution = uint32_t(resolution);
    // Every change moves the mark, so the 250 ms count from the last one: the change at 200 ms is
    // due at 450 ms, and 449 ms is still too early.
    s.quality_changed_at = t0 + std::chrono::milliseconds(ms);
    EXPECT_FALSE(quality::send_quality(s, false, t0 + std::chrono::milliseconds(ms + 10), sent));
  }
  EXPECT_FALSE(quality::send_quality(s, false, t0 + 449ms, sent));
  EXPECT_TRUE(quality::send_quality(s, false, t0 + 450ms, sent));
  ASSERT_EQ(sent.messages.size(), 1u);
  const auto* q = sent.messages[0].get<varoproto::Kind::Quality>();
  EXPECT_EQ(q->bitrate, 6000000);
  // The session holds the resolution in percent while the message carries a fraction, so 25
  // becomes 0.25.
  EXPECT_DOUBLE_EQ(*q->scale, 0.25);
  // Sending clears the mark, so even a forced call finds nothing left to send.
  EXPECT_FALSE(quality::send_quality(s, true, t0 + 500ms, sent));  // sent once
  // Forced (the page closed): at once; full size sends no scale, automatic no bitrate.
  s.bitrate.reset();
  s.resolution = 100;
  s.quality_changed_at = t0 + 600ms;
  EXPECT_TRUE(quality::send_quality(s, true, t0 + 601ms, sent));
  // A default StreamQuality has neither bitrate nor scale, so equality shows both were left out.
  EXPECT_EQ(*sent.messages[1].get<varoproto::Kind::Quality>(), varoproto::StreamQuality{});
  // A host without "quality" never gets one; the pending change is dropped.
  Session other = welcomed({"frameRate"});
  other.quality_changed_at = t0;
  SentMessages none;
  EXPECT_FALSE(quality::send_quality(other, true, t0, none));
  EXPECT_TRUE(none.messages.empty());
  // The mark is cleared although nothing was sent; otherwise the change would stay pending for
  // good.
  EXPECT_FALSE(other.quality_changed_at);
}

TEST(WindowPicker, KeysMoveWithinTheListFromTheWindowWithTheKeyboard) {
  std::vector<varoproto::WindowInfo> w(4);
  // Ids start at 10 so that an id can't be mistaken for a position in the list.
  for (uint64_t i = 0; i < 4; ++i) w[i].id = 10 + i;
  w[2].focused = true;
  using K = quality::PickerKey;
  // A chosen id gives its position; with none, or one no longer listed, the focused window is
  // used, and failing that the first.
  EXPECT_EQ(quality::picker_position(w, std::nullopt), 2u);
  EXPECT_EQ(quality::picker_position(w, 11), 1u);
  EXPECT_EQ(quality::picker_position(w, 99), 2u);  // gone from the list
  w[2].focused = false;
  EXPECT_EQ(quality::picker_position(w, std::nullopt), 0u);
  // Arguments are the position, the number of windows and the key. Movement stops at both ends and
  // does not wrap around.
  EXPECT_EQ(quality::move_position(2, 4, K::Down), 3u);
  EXPECT_EQ(quality::move_position(3, 4, K::Down), 3u);
  EXPECT_EQ(quality::move_position(0, 4, K::Up), 0u);
  EXPECT_EQ(quality::move_position(1, 4, K::End), 3u);
  EXPECT_EQ(quality::move_position(3, 4, K::Home), 0u);
  // With an empty list there is no last position to stop at, so the result stays 0 and must not be
  // used as an index.
  EXPECT_EQ(quality::move_position(0, 0, K::Down), 0u);
}

}  // namespace
}  // namespace varopane::client
