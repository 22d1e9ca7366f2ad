// The encoder thread with simulated transforms: only the newest picture is encoded, key-frame
// requests survive dropped pictures, asynchronous transforms are fed on request, bad pictures
// are skipped, a lost frame is followed by a key frame, and stopping flushes what is inside.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "host/picture/capture.h"
#include "host/picture/pattern.h"
#include "platform/video/sim_encoders.h"
#include "platform/core/sim_graphics.h"
#include "testkit/testkit.h"

namespace varopane::host {
namespace {

namespace vp = varoplatform;
using varo::testkit::wait_until;

// Collects frames; can hold the encoder thread inside the sink until opened.
struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EncodedFrame> got;
  bool gate_open = true;
  bool inside = false;

  FrameSink sink() {
    return [this](EncodedFrame f) {
      std::unique_lock lk(mu);
      got.push_back(std::move(f));
      inside = true;
      cv.notify_all();
      cv.wait(lk, [&] { return gate_open; });
      inside = false;
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  bool wait_for(size_t n) { return wait_until([&] { return size() >= n; }); }
  void close_gate() {
    std::lock_guard lk(mu);
    gate_open = false;
  }
  void open_gate() {
    std::lock_guard lk(mu);
    gate_open = true;
    cv.notify_all();
  }
  bool wait_inside() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; });
  }
  EncodedFrame at(size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
};

EncoderSettings small(uint32_t fps = 60) {
  EncoderSettings s;
  s.width = 64;
  s.height = 64;
  s.frame_rate = fps;
  s.bitrate = 1'000'000;
  return s;
}

Picture picture(uint64_t n, uint32_t w = 64, uint32_t h = 64) {
  Picture p;
  p.pixels = pattern::draw_sdr(w, h, n);
  p.captured_at = MonoClock::now();
  p.time_us = 1000 + n;
  return p;
}

uint64_t fnv(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct Rig {
  std::shared_ptr<vp::SimEncoderRegistry> registry = std::make_shared<vp::SimEncoderRegistry>();
  Frames frames;
  EncoderThreadHandle encoder;

  explicit Rig(vp::SimEncoderRecipe recipe, EncoderSettings s = small(), SharedDeviceHandle device = nullptr) {
    registry->add(std::move(recipe));
    auto e = capture::start_encoder_thread(registry, s, std::move(device), frames.sink());
    EXPECT_TRUE(e.ok()) << e.error().text();
    if (e) encoder = *e;
  }
  std::shared_ptr<vp::SimTransformHandle> transform() { return registry->activated().back(); }
  std::vector<vp::SimTransformRecord::Input> inputs() { return transform()->record().inputs; }
};

vp::SimEncoderRecipe sync_spec() {
  vp::SimEncoderRecipe s;
  s.name = "Sim Encoder";
  return s;
}

TEST(EncoderThread, OnlyTheNewestPictureIsEncodedAndKeyRequestsSurvive) {
  Rig rig(sync_spec());
  ASSERT_TRUE(rig.encoder);
  EXPECT_EQ(rig.encoder->name(), "Sim Encoder (ldvbr)");
  rig.frames.close_gate();
  rig.encoder->send_picture(picture(0), false);
  ASSERT_TRUE(rig.frames.wait_inside());  // the thread is held inside the sink
  rig.encoder->send_picture(picture(1), false);
  rig.encoder->send_picture(picture(2), true);
  rig.encoder->send_picture(picture(3), false);
  EXPECT_EQ(rig.encoder->in_flight(), 3u);
  rig.frames.open_gate();
  ASSERT_TRUE(rig.frames.wait_for(2));
  auto inputs = rig.inputs();
  ASSERT_EQ(inputs.size(), 2u) << "pictures 1 and 2 were dropped on arrival";
  EXPECT_EQ(inputs[1].checksum, fnv(pattern::draw_sdr(64, 64, 3)));
  EXPECT_TRUE(inputs[1].key_frame) << "the dropped picture's key-frame request reaches the next one fed";
  auto second = rig.frames.at(1);
  EXPECT_TRUE(second.key_frame);
  EXPECT_EQ(second.parameter_sets.size(), 3u);
  EXPECT_EQ(second.time_us, 1003u);
  EXPECT_EQ(rig.encoder->in_flight(), 0u);
  EXPECT_EQ(rig.encoder->figures().fed.load(), 2u);
  EXPECT_EQ(rig.encoder->figures().produced.load(), 2u);
}

TEST(EncoderThread, EachEncodeEndsWithTheHookOfItsLastOwner) {
  Rig rig(sync_spec());
  ASSERT_TRUE(rig.encoder);
  int a_owner = 0, b_owner = 0;
  auto a = std::make_shared<std::atomic<int>>(0), b = std::make_shared<std::atomic<int>>(0);
  struct Step {
    const void* owner;
    std::shared_ptr<std::atomic<int>> count;  // null: the owner takes its hook away
    int a, b;                                 // each hook's calls after the next picture
  };
  const Step steps[] = {
      {&a_owner, a, 1, 0},        // a's hook is called as the picture's encode ends
      {&b_owner, nullptr, 2, 0},  // b takes away nothing of a's
      {&b_owner, b, 2, 1},        // the last hook set wins
      {&b_owner, nullptr, 2, 1},  // and once taken away it is not called
  };
  size_t n = 0;
  for (auto& step : steps) {
    std::function<void()> hook;
    if (step.count) hook = [c = step.count] { ++*c; };
    rig.encoder->set_on_free(step.owner, std::move(hook));
    rig.encoder->send_picture(picture(n), false);
    ASSERT_TRUE(rig.frames.wait_for(++n));
    EXPECT_EQ(a->load(), step.a) << "after picture " << n;
    EXPECT_EQ(b->load(), step.b) << "after picture " << n;
  }
}

TEST(EncoderThread, SampleTimesCountPicturesAtTheNominalRate) {
  for (uint32_t fps : {60u, 0u}) {
    Rig rig(sync_spec(), small(fps));
    for (uint64_t n = 0; n < 10; ++n) {
      rig.encoder->send_picture(picture(n), false);
      ASSERT_TRUE(rig.frames.wait_for(n + 1));
    }
    auto inputs = rig.inputs();
    ASSERT_EQ(inputs.size(), 10u);
    if (fps == 60) {
      EXPECT_EQ(inputs[9].time, 1'500'000);
      EXPECT_EQ(inputs[9].duration, 166'666);
    } else {
      EXPECT_EQ(inputs[9].duration, 10'000'000);
      EXPECT_EQ(inputs[9].time, 90'000'000);
    }
    // Only the first frame is a key frame, and only key frames carry parameter sets.
    EXPECT_TRUE(rig.frames.at(0).key_frame);
    EXPECT_FALSE(rig.frames.at(5).key_frame);
    EXPECT_TRUE(rig.frames.at(5).parameter_sets.empty());
  }
}

TEST(EncoderThread, AsynchronousTransformIsFedOnlyWhenItAsks) {
  auto recipe = sync_spec();
  recipe.asynchronous = true;
  recipe.initial_input_requests = 0;
  recipe.request_after_output = false;
  Rig rig(recipe);
  ASSERT_TRUE(rig.encoder);
  rig.encoder->send_picture(picture(1), false);
  rig.encoder->send_picture(picture(2), false);
  ASSERT_TRUE(wait_until([&] { return rig.encoder->in_flight() == 0; }));
  EXPECT_TRUE(rig.inputs().empty()) << "no input was asked for; the newest picture waits";
  EXPECT_TRUE(rig.transform()->record().unlocked);
  rig.transform()->request_input(1);
  ASSERT_TRUE(rig.frames.wait_for(1));
  auto inputs = rig.inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].checksum, fnv(pattern::draw_sdr(64, 64, 2)));
  // The credit is used up: the next picture waits for the next request.
  rig.encoder->send_picture(picture(3), false);
  ASSERT_TRUE(wait_until([&] { return rig.encoder->in_flight() == 0; }));
  EXPECT_EQ(rig.inputs().size(), 1u);
  rig.transform()->request_input(1);
  ASSERT_TRUE(rig.frames.wait_for(2));
}

TEST(EncoderThread, UnreadableFrameIsFollowedByAKeyFrame) {
  Rig rig(sync_spec());
  varo::log::Capture log;
  rig.encoder->send_picture(picture(0), false);
  ASSERT_TRUE(rig.frames.wait_for(1));
  rig.transform()->unreadable_next_output();
  rig.encoder->send_picture(picture(1), false);
  ASSERT_TRUE(wait_until([&] { return rig.inputs().size() == 2 && rig.encoder->in_flight() == 0; }));
  rig.encoder->send_picture(picture(2), false);
  ASSERT_TRUE(rig.frames.wait_for(2));
  EXPECT_TRUE(log.contains("encoder: a frame could not be read"));
  auto inputs = rig.inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_FALSE(inputs[1].key_frame);
  EXPECT_TRUE(inputs[2].key_frame) << "the picture after a lost frame is a key frame";
  auto f = rig.frames.at(1);
  EXPECT_TRUE(f.key_frame);
  EXPECT_EQ(f.parameter_sets.size(), 3u);
  EXPECT_EQ(f.time_us, 1002u) << "the lost frame's record went with it";
}

TEST(EncoderThread, BadPicturesAreSkippedWithTheirWarnings) {
  auto s = small();
  s.width = 1280;
  s.height = 720;
  Rig rig(sync_spec(), s);
  varo::log::Capture log;
  Picture short_one;
  short_one.pixels = std::vector<uint8_t>(1'382'399);
  rig.encoder->send_picture(std::move(short_one), false);
  // Only the newest picture waiting is taken: the next is sent once this one was looked at.
  ASSERT_TRUE(wait_until([&] { return log.contains("is not 1280x720 NV12"); }));
  vp::SimGraphics graphics;
  graphics.add_adapter("Sim GPU", {0, 1});
  auto device = graphics.create_device(*graphics.adapter(0));
  Picture on_gpu;
  on_gpu.pixels = *(*device)->create_texture({1280, 720, vp::PixelFormat::nv12});
  rig.encoder->send_picture(std::move(on_gpu), false);
  ASSERT_TRUE(wait_until([&] { return log.contains("graphics card"); }));
  EXPECT_TRUE(log.has("encoder: frame of 1382399 bytes is not 1280x720 NV12; skipped"));
  EXPECT_TRUE(log.has("encoder: a frame on the graphics card for an encoder that takes none; skipped"));
  EXPECT_TRUE(rig.inputs().empty());
  EXPECT_FALSE(rig.encoder->figures().texture_refused.load());
  // A right-sized picture still goes through afterwards.
  rig.encoder->send_picture(picture(0, 1280, 720), false);
  ASSERT_TRUE(rig.frames.wait_for(1));
}

TEST(EncoderThread, DevicePicturesReachAHardwareEncoderOnTheirDevice) {
  vp::SimGraphics graphics;
  graphics.add_adapter("Sim GPU", {0, 9});
  DeviceCache cache;
  auto device = gpu::shared_device(cache, graphics, DisplayAdapter{0, "Sim GPU"}, false);
  ASSERT_TRUE(device.ok());
  vp::SimEncoderRecipe recipe;
  recipe.name = "Sim GPU Encoder";
  recipe.hardware = true;
  recipe.adapter = vp::Luid{0, 9};
  recipe.reads_device = true;
  Rig rig(recipe, small(), *device);
  ASSERT_TRUE(rig.encoder);
  EXPECT_TRUE(rig.encoder->takes_textures());
  EXPECT_TRUE(rig.encoder->hardware());
  auto texture = *(*device)->device->create_texture({64, 64, vp::PixelFormat::nv12});
  ASSERT_TRUE(texture->write(pattern::draw_sdr(64, 64, 5)).ok());
  Picture p;
  p.pixels = texture;
  rig.encoder->send_picture(std::move(p), false);
  ASSERT_TRUE(rig.frames.wait_for(1));
  ASSERT_EQ(rig.inputs().size(), 1u);
  EXPECT_TRUE(rig.inputs()[0].texture);
  EXPECT_EQ(rig.inputs()[0].checksum, fnv(pattern::draw_sdr(64, 64, 5)));

  // A texture of another device is refused and marks the figures.
  varo::log::Capture log;
  auto stranger = *graphics.create_device(*graphics.adapter(0));
  Picture q;
  q.pixels = *stranger->create_texture({64, 64, vp::PixelFormat::nv12});
  rig.encoder->send_picture(std::move(q), false);
  ASSERT_TRUE(wait_until([&] { return rig.encoder->figures().texture_refused.load(); }));
  EXPECT_TRUE(log.has("encoder: input refused: the picture is not on this encoder's device"));
}

TEST(EncoderThread, BitrateChangesReachTheCodec) {
  auto recipe = sync_spec();
  Rig rig(recipe);
  rig.encoder->set_bitrate(5'000'000);
  rig.encoder->send_picture(picture(0), false);
  ASSERT_TRUE(rig.frames.wait_for(1));
  auto props = rig.transform()->record().properties;
  // The set-up ends with low-latency mode; what follows came from the running encoder.
  size_t start = 0;
  for (size_t i = 0; i < props.size(); ++i)
    if (props[i].property == vp::CodecProperty::low_latency) start = i + 1;
  std::vector<std::pair<vp::CodecProperty, uint32_t>> after;
  for (size_t i = start; i < props.size(); ++i)
    if (props[i].taken && std::holds_alternative<uint32_t>(props[i].value))
      after.push_back({props[i].property, std::get<uint32_t>(props[i].value)});
  // ldvbr: peak and buffer first, then the mean, then the key frame of the first picture.
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], std::make_pair(vp::CodecProperty::max_bitrate, 7'500'000u));
  EXPECT_EQ(after[1], std::make_pair(vp::CodecProperty::buffer_size, 625'000u));
  EXPECT_EQ(after[2], std::make_pair(vp::CodecProperty::mean_bitrate, 5'000'000u));

  auto refusing = sync_spec();
  refusing.refused_properties = {vp::CodecProperty::mean_bitrate};
  Rig other(refusing);
  varo::log::Capture log;
  other.encoder->set_bitrate(2'000'000);
  other.encoder->send_picture(picture(0), false);
  ASSERT_TRUE(other.frames.wait_for(1));
  EXPECT_TRUE(log.has("encoder: bitrate change to 2000000 refused: the parameter is incorrect"));
}

// A synchronous transform that gives each frame out in the call that takes its picture never
// needs a repeat, and no picture is copied for one. One that keeps each frame until the next
// picture goes in (as libx265 with two frame threads) gets the last picture again when no new
// one comes, so each picture's frame still comes out, and the repeat is that same picture.
TEST(EncoderThread, OnlyATransformThatHoldsFramesGetsRepeatsAndCopiesForThem) {
  for (bool lags : {false, true}) {
    SCOPED_TRACE(lags ? "holds frames" : "gives frames out at once");
    auto recipe = sync_spec();
    recipe.lags_one_frame = lags;
    Rig rig(recipe);
    for (uint64_t n = 0; n < 3; ++n) {
      rig.encoder->send_picture(picture(n), false);
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(rig.frames.mu);
        return std::any_of(rig.frames.got.begin(), rig.frames.got.end(),
                           [&](auto& f) { return f.time_us == 1000 + n && !f.repeat; });
      })) << "picture " << n << " never came out";
    }
    auto& figures = rig.encoder->figures();
    EXPECT_EQ(figures.fed.load(), 3u);
    EXPECT_EQ(figures.kept.load(), lags ? 3u : 0u);
    if (!lags) {
      EXPECT_EQ(figures.repeated.load(), 0u);
      EXPECT_EQ(rig.inputs().size(), 3u);
      continue;
    }
    EXPECT_GE(figures.repeated.load(), 3u);
    // Each input after the first is a new picture or the one before it again.
    auto inputs = rig.inputs();
    std::set<uint64_t> sums{inputs[0].checksum};
    for (size_t i = 1; i < inputs.size(); ++i) sums.insert(inputs[i].checksum);
    EXPECT_EQ(sums.size(), 3u);
    EXPECT_GT(inputs.size(), 3u);
  }
}

TEST(EncoderThread, StopFlushesFramesStillInside) {
  auto recipe = sync_spec();
  recipe.asynchronous = true;
  Rig rig(recipe);
  rig.transform()->hold_outputs(true);
  rig.encoder->send_picture(picture(0), false);
  ASSERT_TRUE(wait_until([&] { return rig.inputs().size() == 1; }));
  auto transform = rig.transform();
  rig.encoder.reset();  // joins the encoder thread and its event thread
  auto r = transform->record();
  EXPECT_EQ(rig.frames.size(), 0u);
  EXPECT_TRUE(r.shut_down);
  ASSERT_GE(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[r.messages.size() - 2], vp::TransformMessage::end_of_stream);
  EXPECT_EQ(r.messages.back(), vp::TransformMessage::flush);
}

TEST(EncoderThread, StarterRefusesOddAndTinySizes) {
  struct Case {
    uint32_t w, h;
    bool ok;
  };
  for (auto c : {Case{64, 64, true}, Case{1920, 1080, true}, Case{66, 64, true}, Case{63, 64, false},
                 Case{64, 63, false}, Case{1366, 767, false}, Case{62, 64, false}, Case{64, 62, false}}) {
    auto s = capture::check_encoder_size(c.w, c.h);
    EXPECT_EQ(s.ok(), c.ok) << c.w << "x" << c.h;
    if (!c.ok) {
      EXPECT_EQ(s.error().text(),
                "encoder size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " must be even and at least 64");
    }
  }
  auto registry = std::make_shared<vp::SimEncoderRegistry>();
  auto s = small();
  s.width = 65;
  auto e = capture::start_encoder_thread(registry, s, nullptr, [](EncodedFrame) {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "encoder size 65x64 must be even and at least 64");
  // The thread's error answer comes back as it is.
  e = capture::start_encoder_thread(registry, small(), nullptr, [](EncodedFrame) {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "no HEVC encoder is installed (Media Foundation lists none for NV12 to HEVC)");
}

TEST(PictureSink, MarksKeyFramesAndDropsWhileClosed) {
  Rig rig(sync_spec());
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto key = std::make_shared<std::atomic<bool>>(false);
  PictureSink sink(open, key, rig.encoder);
  sink.send(picture(0));
  EXPECT_EQ(rig.encoder->in_flight(), 0u) << "a closed sink drops the picture";
  open->store(true);
  for (uint64_t n = 1; n <= 3; ++n) {
    if (n == 3) key->store(true);
    sink.send(picture(n));
    ASSERT_TRUE(rig.frames.wait_for(n));
  }
  EXPECT_FALSE(key->load()) << "the request was taken";
  auto inputs = rig.inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_TRUE(inputs[0].key_frame) << "the first picture through a new sink";
  EXPECT_FALSE(inputs[1].key_frame);
  EXPECT_TRUE(inputs[2].key_frame) << "the first picture after the request";
}

// A stream opens its sink after its source started: the pattern's first picture is drawn for
// the open sink, not dropped and followed a frame interval later.
TEST(PatternThread, TheFirstPictureWaitsForTheSinkToOpen) {
  Rig rig(sync_spec(), small(200));
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto key = std::make_shared<std::atomic<bool>>(true);
  auto source = capture::start_pattern_thread(64, 64, 200, false, PictureSink(open, key, rig.encoder));
  // Sixty intervals while closed: a pattern that drew on regardless would be past picture 60.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(rig.inputs().empty());
  open->store(true);
  ASSERT_TRUE(wait_until([&] { return !rig.inputs().empty(); }));
  auto first = rig.inputs().front();
  // Picture 0, unless a busy encoder let a few newer ones take its place.
  uint64_t n = 0;
  while (n < 60 && fnv(pattern::draw_sdr(64, 64, n)) != first.checksum) ++n;
  EXPECT_LT(n, 30u) << "the pattern drew its pictures while nobody took them";
  EXPECT_TRUE(first.key_frame);
}

TEST(PatternThread, FeedsTheEncoderAndStopsWhenDropped) {
  Rig rig(sync_spec(), small(200));
  auto open = std::make_shared<std::atomic<bool>>(true);
  auto key = std::make_shared<std::atomic<bool>>(false);
  {
    auto source = capture::start_pattern_thread(64, 64, 200, false, PictureSink(open, key, rig.encoder));
    EXPECT_STREQ(source.source(), "test-pattern");
    EXPECT_TRUE(source.running());
    ASSERT_TRUE(rig.frames.wait_for(5));
    auto stats = capture::take_stats(source);
    EXPECT_EQ(stats.changes, 0u);
    EXPECT_EQ(stats.outcomes[0].count, 0u);
    EXPECT_FALSE(capture::pointer_area(source).at.has_value());
    capture::set_region(source, std::nullopt);
    EXPECT_TRUE(source.cells()->region_changed.load());
  }
  // The pattern thread is joined: after a picture of ours, no pattern picture follows.
  auto ours = fnv(pattern::draw_sdr(64, 64, 99));
  rig.encoder->send_picture(picture(99), false);
  ASSERT_TRUE(wait_until([&] { return !rig.inputs().empty() && rig.inputs().back().checksum == ours; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // ten of its intervals
  EXPECT_EQ(rig.inputs().back().checksum, ours);
  // The pictures were the pattern's, in its order. The encoder takes only the newest picture
  // waiting, so on a busy machine some numbers may have been passed over: look for each input
  // among the numbers after the last one found.
  auto inputs = rig.inputs();
  ASSERT_GE(inputs.size(), 6u);
  uint64_t next = 0;
  for (size_t i = 0; i < 5; ++i) {
    uint64_t n = next;
    while (n < next + 500 && fnv(pattern::draw_sdr(64, 64, n)) != inputs[i].checksum) ++n;
    ASSERT_LT(n, next + 500) << "input " << i << " is not one of the pattern's later pictures";
    next = n + 1;
  }
}

}  // namespace
}  // namespace varopane::host