// The host session's streams on simulated graphics cards and encoders, over a real link session
// pair: an encoder put aside when the stream moves to the other card and taken back when it
// returns, encoders whose pictures on the card do not work, a lost device, and a display that
// comes back while the test pattern stands in for it. One virtual clock runs the session and
// the simulated desktop, which moves it on while the capture waits.
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/x11/sim_display_capture.h"
#include "platform/video/sim_encoders.h"
#include "platform/core/sim_graphics.h"
#include "session_pair.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using test::SessionPair;
using varo::testkit::wait_until;
using varoproto::ControlMessage;
using varoproto::Kind;
namespace vp = varoplatform;

const vp::Luid kCardA{0, 1};
const vp::Luid kCardB{0, 2};

HostDisplay display(uint32_t id, std::string name, std::string card, uint32_t adapter, int32_t left) {
  HostDisplay d;
  d.id = id;
  d.friendly_name = std::move(name);
  d.adapter_name = std::move(card);
  d.adapter_index = adapter;
  d.left = left;
  d.right = left + 640;
  d.bottom = 360;
  d.refresh_hz = 60;
  d.primary = id == 1;
  return d;
}

vp::SimEncoderRecipe card_encoder(std::string name, vp::Luid card) {
  vp::SimEncoderRecipe r;
  r.name = std::move(name);
  r.hardware = true;
  r.adapter = card;
  r.reads_device = true;
  return r;
}

RunOptions display_options() {
  RunOptions o = SessionPair::pattern_options();
  o.source = CaptureSource::display;
  return o;
}

// Display 1 on card A and display 2 on card B, each card with an encoder of its own that reads
// pictures on the card (`change` adjusts both recipes).
struct CardsRig {
  explicit CardsRig(std::function<void(vp::SimEncoderRecipe&)> change = {}) : pair(display_options()) {
    graphics->add_adapter("GPU A", kCardA);
    graphics->add_adapter("GPU B", kCardB);
    for (auto recipe : {card_encoder("GPU A Encoder", kCardA), card_encoder("GPU B Encoder", kCardB)}) {
      if (change) change(recipe);
      encoders->add(recipe);
    }
    for (uint32_t adapter : {0u, 1u}) {
      vp::DisplayOutput o;
      o.adapter_index = adapter;
      o.left = int32_t(adapter) * 640;
      o.right = o.left + 640;
      o.bottom = 360;
      desk->add_output(o);
    }
    desk->set_desktop(vp::SimImage::solid(640, 360, 40, 80, 120));
    pair.services->displays = {display(1, "Left", "GPU A", 0, 0), display(2, "Right", "GPU B", 1, 640)};
    pair.clock = &clock;
    pair.display_capture = desk;
    pair.encoders = encoders;
    pair.graphics = graphics;
  }

  void start() {
    pair.start();
    auto welcome = pair.hello(test::small_hello({"displays"}));
    ASSERT_TRUE(welcome);
    first = welcome->stream;
  }

  // The next stream description the client is told of.
  std::optional<varoproto::StreamDescription> next_stream() {
    auto m = pair.next(Kind::Stream, 30s);
    if (!m) return std::nullopt;
    return *m->get<Kind::Stream>();
  }

  struct Running {
    std::shared_ptr<vp::GraphicsDevice> device;  // none: pictures through memory
    bool takes_textures = false;
    uint32_t display_id = 0;
    uint64_t in_flight = 0;  // pictures on their way to the encoder
  };
  std::optional<Running> running() {
    std::lock_guard lk(pair.session->mu);
    auto& r = pair.session->state.running_stream;
    if (!r) return std::nullopt;
    return Running{r->device ? r->device->device : nullptr, r->encoder->takes_textures(), r->display_id,
                   r->encoder->in_flight()};
  }
  // The card of the put-aside encoder's device; none when nothing is put aside, or a device-less
  // Luid when the encoder read memory.
  std::optional<vp::Luid> kept_card() {
    std::lock_guard lk(pair.session->kept_mu);
    auto& k = pair.session->kept_encoder;
    if (!k) return std::nullopt;
    return k->device ? k->device->luid : vp::Luid{-1, 0};
  }
  bool memory_forced() {
    std::lock_guard lk(pair.session->mu);
    return pair.session->state.memory_frames_forced;
  }
  bool key_frame_sent() {
    std::lock_guard lk(pair.session->mu);
    return !pair.session->state.awaiting_key_frame;
  }

  varo::VirtualClock clock;
  std::shared_ptr<vp::SimGraphics> graphics = std::make_shared<vp::SimGraphics>();
  std::shared_ptr<vp::SimEncoderRegistry> encoders = std::make_shared<vp::SimEncoderRegistry>();
  std::shared_ptr<vp::SimDisplayCapture> desk = std::make_shared<vp::SimDisplayCapture>(clock);
  SessionPair pair;
  varoproto::StreamDescription first;
};

// A desktop that changes every 10 ms, `count` times, between two images.
std::vector<vp::SimStep> moving_desktop(int count) {
  std::shared_ptr<const vp::SimImage> images[] = {vp::SimImage::solid(640, 360, 10, 90, 200),
                                                  vp::SimImage::solid(640, 360, 200, 90, 10)};
  std::vector<vp::SimStep> steps;
  for (int i = 0; i < count; ++i) steps.push_back(vp::SimStep::picture(10ms, images[i % 2]));
  return steps;
}

TEST(SessionDevices, EncoderPutAsideOnOneCardIsTakenBackWhenTheStreamReturns) {
  varo::log::Capture log;
  CardsRig rig;
  rig.start();
  EXPECT_EQ(rig.first.source, "display");
  auto r = rig.running();
  ASSERT_TRUE(r && r->device);
  EXPECT_EQ(r->device->luid(), kCardA);
  EXPECT_TRUE(r->takes_textures);
  EXPECT_EQ(rig.encoders->activated().size(), 1u);

  // Onto card B: a new encoder there; card A's is put aside with its device.
  rig.pair.send(ControlMessage::make<Kind::SelectDisplay>({2}));
  auto to_b = rig.next_stream();
  ASSERT_TRUE(to_b);
  EXPECT_EQ(to_b->generation, 2);
  r = rig.running();
  ASSERT_TRUE(r && r->device);
  EXPECT_EQ(r->device->luid(), kCardB);
  EXPECT_EQ(r->display_id, 2u);
  // The client hears of the stream before the old one is retired.
  EXPECT_TRUE(wait_until([&] { return rig.kept_card() == kCardA; }, 30s));
  EXPECT_EQ(rig.encoders->activated().size(), 2u);

  // Back to card A with the same choices: the put-aside encoder runs again, its frames under the
  // new stream number, and card B's takes its place aside.
  rig.pair.send(ControlMessage::make<Kind::SelectDisplay>({1}));
  auto back = rig.next_stream();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->generation, 3);
  EXPECT_EQ(back->source, "display");
  EXPECT_EQ(rig.encoders->activated().size(), 2u) << "no encoder was started";
  // The build says so after the client heard of the stream.
  EXPECT_TRUE(wait_until([&] { return log.count(" (kept)") > 0; }, 30s));
  EXPECT_EQ(log.count(" (kept)"), 1u);
  r = rig.running();
  ASSERT_TRUE(r && r->device);
  EXPECT_EQ(r->device->luid(), kCardA);
  EXPECT_TRUE(wait_until([&] { return rig.kept_card() == kCardB; }, 30s));
  EXPECT_TRUE(wait_until([&] { return rig.key_frame_sent(); }, 30s)) << "the kept encoder's key frame went out";
  EXPECT_FALSE(rig.encoders->activated()[1]->record().shut_down);

  // Another viewport changes the client's choices: the encoder aside is let go before the build.
  rig.pair.send(ControlMessage(varoproto::Viewport{640, 360, 1.0, "window"}));
  auto bigger = rig.next_stream();
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->width, 640);
  EXPECT_TRUE(log.has("session: the encoder put aside is let go (the client's choices changed, or its graphics "
                      "card's device is gone)"));
  EXPECT_TRUE(wait_until([&] { return rig.encoders->activated()[1]->record().shut_down; }, 30s));
  EXPECT_EQ(rig.encoders->activated().size(), 3u);
  EXPECT_FALSE(rig.kept_card()) << "an encoder on the same card is let go, not put aside";
}

// An encoder that refuses pictures on its card: one warning, one rebuild through memory, and
// every later stream of the session through memory too.
TEST(SessionDevices, PicturesOnTheCardThatFailSendTheStreamThroughMemoryForGood) {
  varo::log::Capture log;
  CardsRig rig([](auto& r) { r.refuse_textures = true; });
  rig.start();
  auto r = rig.running();
  ASSERT_TRUE(r && r->device && r->takes_textures);

  auto rebuilt = rig.next_stream();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->generation, 2);
  EXPECT_EQ(log.count("session: frames on the graphics card do not work here after all; they go through memory "
                      "from now on"),
            1u);
  EXPECT_TRUE(rig.memory_forced());
  r = rig.running();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->device);
  EXPECT_FALSE(r->takes_textures);
  EXPECT_FALSE(rig.kept_card()) << "an encoder that fails on the card is never put aside";
  // The memory encoder gets the display's pictures.
  auto memory_encoder = rig.encoders->activated().back();
  ASSERT_TRUE(wait_until([&] { return !memory_encoder->record().inputs.empty(); }, 30s));
  EXPECT_FALSE(memory_encoder->record().inputs.front().texture);

  // The other card later: still through memory, no second warning.
  rig.pair.send(ControlMessage::make<Kind::SelectDisplay>({2}));
  auto other = rig.next_stream();
  ASSERT_TRUE(other);
  r = rig.running();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->display_id, 2u);
  EXPECT_FALSE(r->device);
  EXPECT_EQ(log.count("session: frames on the graphics card do not work here after all"), 1u);
}

// A lost device: the stream starts again on a new device of the same card, the old encoder put
// aside with the lost device is let go at the next request, and pictures that fail because the
// device is gone do not send the session through memory for good.
TEST(SessionDevices, LostDeviceRebuildsOnANewDeviceOfTheCard) {
  varo::log::Capture log;
  CardsRig rig;
  rig.start();
  auto r = rig.running();
  ASSERT_TRUE(r && r->device);
  auto lost = r->device;
  size_t made = rig.graphics->devices_made();

  // A still desktop: once its first pictures are in, nothing more is fed to the encoder, so
  // the loss leaves the encoder passing and it is put aside with its lost device.
  auto first_encoder = rig.encoders->activated().back();
  auto settled = rig.clock.now() + 300ms;
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = rig.running();
        return now && now->in_flight == 0 && rig.clock.now() >= settled && !first_encoder->record().inputs.empty();
      },
      30s));
  rig.graphics->lose_devices(0);
  auto rebuilt = rig.next_stream();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->generation, 2);
  EXPECT_EQ(log.count("session: the graphics card's device was lost; starting the stream again"), 1u);
  r = rig.running();
  ASSERT_TRUE(r && r->device);
  EXPECT_NE(r->device, lost);
  EXPECT_EQ(r->device->luid(), kCardA);
  EXPECT_TRUE(r->device->removed_reason().ok());
  EXPECT_GT(rig.graphics->devices_made(), made);
  // It was put aside with its lost device; the next tick asks the pipeline to let it go.
  EXPECT_TRUE(wait_until(
      [&] {
        return log.has("session: the encoder put aside is let go (the client's choices changed, or its graphics "
                       "card's device is gone)");
      },
      30s));
  EXPECT_FALSE(rig.kept_card());

  // A moving desktop when the device goes: the capture's and the encoder's failures come from the
  // loss, and the stream starts again on the card.
  auto encoder = rig.encoders->activated().back();
  rig.desk->script(moving_desktop(300));
  ASSERT_TRUE(wait_until([&] { return encoder->record().inputs.size() >= 3; }, 30s));
  rig.graphics->lose_devices(0);
  auto again = rig.next_stream();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 3);
  EXPECT_EQ(log.count("session: the graphics card's device was lost; starting the stream again"), 2u);
  EXPECT_EQ(log.count("session: frames on the graphics card do not work here after all"), 0u);
  EXPECT_FALSE(rig.memory_forced());
  r = rig.running();
  ASSERT_TRUE(r && r->device);
  EXPECT_TRUE(r->device->removed_reason().ok());
  EXPECT_TRUE(r->takes_textures);
}

// A GPU encoder whose own device stops working while it streams: one warning, and the stream
// starts again on the next encoder the search finds, the failed one no longer listed.
TEST(SessionDevices, EncoderWhoseDeviceFailsHandsTheStreamToTheNextEncoder) {
  varo::log::Capture log;
  SessionPair pair;
  auto encoders = std::make_shared<vp::SimEncoderRegistry>();
  vp::SimEncoderRecipe gpu;
  gpu.name = "Sim GPU HEVC";
  gpu.hardware = true;
  gpu.device_fails_after = 5;
  encoders->add(gpu);
  encoders->add({.name = "Soft HEVC"});
  pair.encoders = encoders;
  pair.start();
  ASSERT_TRUE(pair.hello());
  auto running_name = [&] {
    std::lock_guard lk(pair.session->mu);
    auto& r = pair.session->state.running_stream;
    return r && r->encoder ? r->encoder->name() : std::string();
  };
  EXPECT_TRUE(running_name().starts_with("Sim GPU HEVC (")) << running_name();

  auto rebuilt = pair.next(Kind::Stream, 30s);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->get<Kind::Stream>()->generation, 2);
  EXPECT_TRUE(running_name().starts_with("Soft HEVC (")) << running_name();
  EXPECT_EQ(log.count("session: the encoder Sim GPU HEVC ("), 1u);
  EXPECT_TRUE(log.contains("stopped working; starting the stream again on the next one"));
  EXPECT_TRUE(log.contains("encoder: Sim GPU HEVC stopped working: the device stopped responding"));
  auto made = encoders->activated();
  ASSERT_EQ(made.size(), 2u) << "the failed encoder is not tried again";
  EXPECT_EQ(made[0]->record().inputs.size(), 5u);
  ASSERT_TRUE(wait_until([&] { return made[1]->record().inputs.size() >= 3; }, 30s)) << "the next encoder streams";
  auto left = encoders->left_out();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "Sim GPU HEVC");
}

// The display cannot be duplicated at first: the test pattern streams while the capture keeps
// trying; its pictures never reach the pattern's encoder, and once the display is back a stream
// of the display takes the pattern's place.
TEST(SessionDevices, DisplayBackFromTheTestPatternGetsItsOwnStream) {
  varo::log::Capture log;
  CardsRig rig;
  rig.desk->fail_opens(2, "not available now");
  rig.start();
  EXPECT_EQ(rig.first.source, "test-pattern");
  EXPECT_TRUE(log.contains("session: display 1 capture failed: "));

  // Only the test moves the clock now: the capture's retries wait on it.
  std::optional<varoproto::StreamDescription> back;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    rig.clock.advance(100ms);
    if (auto m = rig.pair.next(Kind::Stream, 100ms)) back = *m->get<Kind::Stream>();
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, "display");
  EXPECT_EQ(back->generation, 2);
  EXPECT_TRUE(log.has("session: display 1 is back; its stream takes the test pattern's place"));
  {
    std::lock_guard lk(rig.pair.session->mu);
    EXPECT_FALSE(rig.pair.session->state.fell_back_to_pattern);
  }
  // The retrying capture was stopped before the new one opened the display: two duplications.
  EXPECT_EQ(rig.desk->opens(), 2u);
  auto r = rig.running();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->display_id, 1u);
}

}  // namespace
}  // namespace varopane::host