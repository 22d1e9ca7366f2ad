// The GPU encoders' search through libavcodec on a machine without them: what it leaves out and
// why, and a hardware encoder that is listed but cannot open giving way to libx265 on the same
// libavcodec road, whose stream decodes.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "collected.h"
#include "host/picture/capture.h"
#include "host/picture/encoder.h"
#include "host/picture/pattern.h"
#include "testkit/testkit.h"

namespace varopane::host {
namespace {

namespace vp = varoplatform;
using varo::testkit::TempDir;
using varo::testkit::wait_until;

vp::LibavcodecChoice choice(const std::string& nodes, const std::string& nvidia) {
  vp::LibavcodecChoice c;
  c.software = vp::LibavcodecChoice::Software::libavcodec;
  c.render_nodes = nodes;
  c.nvidia_library = nvidia;
  return c;
}

TEST(HardwareSearch, SaysWhyEachGpuEncoderIsLeftOut) {
  TempDir empty;
  TempDir fake;
  // A render node that is not a device: its driver cannot open it.
  std::ofstream(fake / "renderD128") << "not a device";
  std::ofstream(fake / "card0") << "not a render node";
  struct Case {
    std::string nodes;
    std::string nvidia;
    std::vector<std::pair<std::string, std::string>> left_out;  // name, the reason's start
  } cases[] = {
      {empty.path().string(), "libnvidia-encode.so.1",
       {{"hevc_vaapi", "no render node in " + empty.path().string()},
        {"hevc_nvenc", "the NVIDIA encoder library (libnvidia-encode.so.1) was not found"}}},
      {fake.path().string(), "libvaro-absent.so.7",
       {{"hevc_vaapi on " + (fake / "renderD128").string(), "its VA-API driver did not open ("},
        {"hevc_nvenc", "the NVIDIA encoder library (libvaro-absent.so.7) was not found"}}},
  };
  for (auto& c : cases) {
    auto registry = vp::libavcodec_registry(choice(c.nodes, c.nvidia));
    auto listed = encoder::list_hevc_encoders(*registry, false);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u) << c.nodes;
    EXPECT_EQ((*listed)[0].name, "libx265 HEVC encoder through libavcodec");
    EXPECT_FALSE((*listed)[0].hardware);
    auto left = registry->left_out();
    ASSERT_EQ(left.size(), c.left_out.size()) << c.nodes;
    for (size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(left[i].name, c.left_out[i].first);
      EXPECT_TRUE(left[i].reason.starts_with(c.left_out[i].second)) << left[i].reason;
    }
  }
}

// NVENC is listed wherever its library loads (the C library stands in for it here); without
// NVIDIA's driver it does not open, and the stream takes the next encoder: libx265 through the
// same libavcodec class.
TEST(HardwareSearch, GpuEncoderThatCannotOpenGivesWayToLibx265) {
  varo::log::Capture log;
  TempDir empty;
  auto registry = vp::libavcodec_registry(choice(empty.path().string(), "libc.so.6"));
  auto listed = encoder::list_hevc_encoders(*registry, false);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "NVIDIA NVENC HEVC encoder");
  EXPECT_TRUE((*listed)[0].hardware);

  EncoderSettings s;
  s.width = 320;
  s.height = 180;
  s.frame_rate = 60;
  s.bitrate = 1'000'000;
  s.speed = 0;
  auto out = std::make_shared<test::Collected<EncodedFrame>>();
  auto started = capture::start_encoder_thread(registry, s, nullptr, [out](EncodedFrame f) { out->add(std::move(f)); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto encoder = *started;
  EXPECT_EQ(encoder->name(), "libx265 HEVC encoder through libavcodec (ldvbr)");
  EXPECT_FALSE(encoder->hardware());
  EXPECT_TRUE(log.contains("encoder: NVIDIA NVENC HEVC encoder is not usable: ")) << "the hardware one was tried first";
  for (uint64_t n = 0; n < 10; ++n) {
    Picture p;
    p.pixels = pattern::draw_sdr(s.width, s.height, n);
    p.time_us = 100 + n;
    encoder->send_picture(std::move(p), false);
    ASSERT_TRUE(wait_until([&] { return out->size() > n; }, std::chrono::seconds(20))) << n;
  }
  encoder.reset();
  auto frames = out->take();
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_TRUE(frames[0].key_frame);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].time_us, 100 + i);
}

}  // namespace
}  // namespace varopane::host
