// The set-up rules with the worked examples: hello refusals and their texts, keyboard reading,
// the feature lists and the host's offer, the quality bounds and the virtual display's size.
#include "protocol/session_setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varoproto {
namespace {

using setup::HostAbilities;
using Names = std::vector<std::string>;

// Fills in a hello that is valid apart from what the caller passes, so a row's outcome depends on
// its arguments alone. Features and platform are absent by default.
ClientHello hello(std::int64_t version, Names codecs, Names features = {}, std::optional<std::string> platform = {}) {
  ClientHello h;
  h.protocolVersion = version;
  h.deviceName = "pc";
  h.viewport = {800, 600, 1.0, "window"};
  h.codecs = std::move(codecs);
  h.features = std::move(features);
  h.platform = std::move(platform);
  return h;
}

// A refusal is the text sent as the goodbye, and no value means the client is accepted.
TEST(SessionSetup, HelloRefusalsAndKeyboardReading) {
  struct Case {
    const char* what;
    ClientHello hello;
    std::optional<std::string> bye;
  };
  // Only version 1 passes, and it is checked before the codecs, so a hello with both faults names
  // the version. Codec names must match exactly, which is why HEVC in capitals is refused, and
  // hevc may stand anywhere in the list.
  const Case cases[] = {
      {"a good hello", hello(1, {"hevc"}), std::nullopt},
      {"hevc among others", hello(1, {"av1", "hevc"}), std::nullopt},
      {"version 2", hello(2, {"hevc"}), "protocol version 2 not supported (host speaks 1)"},
      {"version 0 and no codec: the version is named first", hello(0, {}),
       "protocol version 0 not supported (host speaks 1)"},
      {"codec in capitals", hello(1, {"HEVC"}), "client does not decode HEVC"},
      {"no codec", hello(1, {}), "client does not decode HEVC"},
  };
  for (const Case& c : cases) EXPECT_EQ(setup::hello_refusal(c.hello), c.bye) << c.what;
  EXPECT_EQ(setup::kByeStreamFailed, "could not start the stream");

  // Either sign is enough by itself: the hostKeys feature without a platform, or the platform
  // linux or android without the feature.
  EXPECT_TRUE(setup::keys_as_sent(hello(1, {"hevc"}, {"hostKeys"})));
  EXPECT_TRUE(setup::keys_as_sent(hello(1, {"hevc"}, {}, "linux")));
  EXPECT_TRUE(setup::keys_as_sent(hello(1, {"hevc"}, {}, "android")));
  EXPECT_FALSE(setup::keys_as_sent(hello(1, {"hevc"})));  // no features, no platform: an Apple keyboard
  // Neither another feature nor the platform macos counts as a sign.
  EXPECT_FALSE(setup::keys_as_sent(hello(1, {"hevc"}, {"mouse"}, "macos")));
}

// With both flags off, clipboard and gamepad drop out and the rest keep their order. The flags
// change together here, so this test does not tell which one governs which name.
TEST(SessionSetup, ClientFeatureList) {
  EXPECT_EQ(setup::client_features(true, true),
            (Names{"displays", "windowList", "hostKeys", "mouse", "clipboard", "dataSaver", "region", "audio", "mic",
                   "gamepad", "pen", "virtualDisplay", "frameRate", "hdr", "quality"}));
  EXPECT_EQ(setup::client_features(false, false),
            (Names{"displays", "windowList", "hostKeys", "mouse", "dataSaver", "region", "audio", "mic", "pen",
                   "virtualDisplay", "frameRate", "hdr", "quality"}));
}

TEST(SessionSetup, OfferTable) {
  // Taken from the host's own list, so a name added there joins the request in these rows, while
  // the offers spelled out below have to be updated by hand.
  const Names everything(setup::kHostFeatureOrder.begin(), setup::kHostFeatureOrder.end());
  HostAbilities able;
  able.sound = able.microphone = able.clipboard = able.controllers = able.pen = able.virtual_display = true;
  able.hdr_display = able.monitor_covers = true;
  HostAbilities bare;  // a display, inject mode, nothing else ready
  // This host and the next differ from the bare one in a single ability, so a change in the offer
  // can be traced to it.
  HostAbilities pattern = bare;
  pattern.test_pattern = true;
  HostAbilities move_only = bare;
  move_only.input_mode = "move-only";

  struct Case {
    const char* what;
    Names asked;
    HostAbilities host;
    Names offered;
  };
  // The first row asks in reverse and still gets the host's order, so the request only selects.
  // Some offers depend on others: previews and actions vanish when the window list is not asked
  // for, even on a host that could do them. The test pattern brings hdr without an HDR display.
  const Case cases[] = {
      {"all asked, all ready: the host's order", {everything.rbegin(), everything.rend()}, able, everything},
      {"all asked, nothing ready", everything, bare,
       {"displays", "dataSaver", "region", "hostKeys", "mouse", "frameRate", "quality", "windowList", "windowPreviews",
        "windowActions"}},
      {"test pattern: no region nor windows, but HDR", everything, pattern,
       {"displays", "dataSaver", "hostKeys", "mouse", "frameRate", "hdr", "quality"}},
      {"input not injected: no windows", everything, move_only,
       {"displays", "dataSaver", "region", "hostKeys", "mouse", "frameRate", "quality"}},
      {"previews and actions without the window list", {"windowPreviews", "windowActions", "mouse"}, able, {"mouse"}},
      {"nothing asked", {}, able, {}},
      {"unknown names are not offered", {"teleport", "audio"}, able, {"audio"}},
  };
  for (const Case& c : cases) EXPECT_EQ(setup::offered_features(c.asked, c.host), c.offered) << c.what;
}

// An absent value means no wish and stays absent, which is different from a value brought to its
// limit.
TEST(SessionSetup, QualityBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    StreamQuality asked;
    StreamQuality applied;
  };
  // Bit rates are held to 500,000..100,000,000, negative ones included. Scales below 0.25 rise to
  // it, and 1 or more becomes absent, as the picture is then sent unreduced. Minus infinity also
  // becomes absent and does not rise to 0.25, so finiteness has to be tested before the lower
  // bound.
  const Case host_cases[] = {
      {{10, std::nullopt}, {500000, std::nullopt}},
      {{200000000, std::nullopt}, {100000000, std::nullopt}},
      {{-5, std::nullopt}, {500000, std::nullopt}},
      {{std::nullopt, 0.1}, {std::nullopt, 0.25}},
      {{std::nullopt, 0.5}, {std::nullopt, 0.5}},
      {{std::nullopt, 1.5}, {std::nullopt, std::nullopt}},
      {{std::nullopt, 1.0}, {std::nullopt, std::nullopt}},
      {{std::nullopt, inf}, {std::nullopt, std::nullopt}},
      {{std::nullopt, -inf}, {std::nullopt, std::nullopt}},
      {{}, {}},
  };
  for (const Case& c : host_cases) {
    EXPECT_EQ(setup::applied_quality(c.asked), c.applied)
        << c.asked.bitrate.value_or(-1) << " " << c.asked.scale.value_or(-1);
  }

  EXPECT_EQ(setup::requested_quality(std::nullopt, std::nullopt), StreamQuality{});
  // The first argument is in the same unit as the bound, so 1000 rises to 500,000. The second is a
  // percentage: 100 is a scale of 1.0 and therefore absent.
  EXPECT_EQ(setup::requested_quality(1000, 100), (StreamQuality{500000, std::nullopt}));
  EXPECT_EQ(setup::requested_quality(std::nullopt, 50), (StreamQuality{std::nullopt, 0.5}));
  EXPECT_EQ(setup::requested_quality(std::nullopt, 10), (StreamQuality{std::nullopt, 0.25}));
  // NaN compares false with any bound, so it would slip through plain range tests and has to be
  // caught separately.
  EXPECT_EQ(setup::requested_quality(std::nullopt, nan), StreamQuality{});
}

// Width is held to 640..7680 and height to 480..4320, and odd values go down to the next even one,
// so 1365 by 767 gives 1364 by 766.
TEST(SessionSetup, VirtualDisplaySize) {
  struct Case {
    std::int64_t width, height;
    PixelSize size;
  };
  // The sides are bounded independently and the proportions are not kept: 10000 by 100 becomes
  // 7680 by 480. Since all four limits are even, rounding down cannot push a size below its
  // minimum.
  const Case cases[] = {
      {10000, 100, {7680, 480}},
      {1365, 767, {1364, 766}},
      {1920, 1080, {1920, 1080}},
      {641, 481, {640, 480}},
      {0, -7, {640, 480}},
      {7681, 4321, {7680, 4320}},
  };
  for (const Case& c : cases) {
    // The scale of 1.5 has no effect on the result: 1920 by 1080 stays as it is.
    EXPECT_EQ(setup::virtual_display_size({c.width, c.height, 1.5, "window"}), c.size) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace varoproto
