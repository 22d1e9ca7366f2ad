// The host session end to end in two processes on loopback: the host streams the test pattern
// through `session::start`, the client's session decodes every frame, a viewport change
// rebuilds at the new size from a key frame, a lower frame rate keeps the encoder, and "bye"
// ends both. The same through libavcodec's encoder class (the GPU encoders' road) with libx265.
#include <gtest/gtest.h>

#include "stream_pair.h"

namespace varopane::host {
namespace {

TEST(HostStream, TwoProcessesStreamRebuildAndEnd) {
  test::PairSetup setup;  // before any thread of this process
  RunOptions options;
  options.name = "stream host";
  options.source = CaptureSource::test_pattern;
  options.input = InputMode::dry_run;
  options.encoder_speed = 100;
  varo::testkit::Forked host([&](int fd) { test::run_host_process(fd, setup, options); });

  test::StreamClient client;
  ASSERT_TRUE(client.connect(setup, test::stream_hello(320, 180)));
  EXPECT_EQ(host.line(), "started");
  ASSERT_TRUE(client.wait([](auto& f) { return f.welcome && f.decoded >= 30; }));
  auto f = client.figures();
  EXPECT_EQ(f.welcome->stream.width, 320);
  EXPECT_EQ(f.welcome->stream.source, "test-pattern");
  EXPECT_EQ(f.key_after_stream, 1);

  // A new viewport: a stream of the new size that starts with a key frame.
  client.session().set_viewport({640, 360, 1.0, "window"});
  ASSERT_TRUE(client.wait([](auto& f) {
    return f.streams.size() >= 2 && f.streams.back().width == 640 && f.last_width == 640;
  }));
  f = client.figures();
  EXPECT_EQ(f.streams.back().height, 360);
  EXPECT_EQ(f.streams.back().generation, 2);
  EXPECT_EQ(f.key_after_stream, 1);

  // 57 frames a second at the same size: the encoder is kept, and its frames go on numbering
  // from the last. Counted from here: a send the loaded link refused earlier leaves a gap too.
  (void)client.session().take_counters();
  client.session().send(varoproto::ControlMessage::make<varoproto::Kind::FrameRate>({57}));
  ASSERT_TRUE(client.wait([](auto& f) { return f.streams.size() >= 3 && f.streams.back().fps == 57; }));
  uint64_t frames_at_57 = client.figures().frames;
  ASSERT_TRUE(client.wait([&](auto& f) { return f.frames >= frames_at_57 + 20; }));
  EXPECT_EQ(client.session().take_counters().frame_gaps, 0u) << "frame numbers climb one by one";

  client.session().close();
  ASSERT_TRUE(client.wait([](auto& f) { return f.ended.has_value(); }));
  EXPECT_EQ(host.line(), "ended builds 3 kept 1 stream gone true");
  EXPECT_EQ(host.wait(), 0);
  client.stop();
  f = client.figures();
  EXPECT_EQ(f.decoded, f.frames) << "every frame decodes";
  for (auto& s : f.statuses) EXPECT_EQ(s, "waiting for a keyframe") << "no decoder failure";
}

// libx265 through the encoder class the GPU encoders share: the GPU encoders the search looks
// for are absent here and a second stream is built; every frame of both decodes.
TEST(HostStream, ThroughLibavcodecsEncoderClassEveryFrameDecodes) {
  test::PairSetup setup;  // before any thread of this process
  RunOptions options;
  options.name = "stream host";
  options.source = CaptureSource::test_pattern;
  options.input = InputMode::dry_run;
  options.encoder_speed = 100;
  varo::testkit::Forked host([&](int fd) {
    varoplatform::LibavcodecChoice road;
    road.software = varoplatform::LibavcodecChoice::Software::libavcodec;
    test::run_host_process(fd, setup, options, nullptr, varoplatform::libavcodec_registry(road));
  });

  test::StreamClient client;
  ASSERT_TRUE(client.connect(setup, test::stream_hello(320, 180)));
  EXPECT_EQ(host.line(), "started");
  ASSERT_TRUE(client.wait([](auto& f) { return f.welcome && f.decoded >= 30; }));
  client.session().set_viewport({640, 360, 1.0, "window"});
  ASSERT_TRUE(client.wait([](auto& f) {
    return f.streams.size() >= 2 && f.streams.back().width == 640 && f.last_width == 640 && f.decoded >= 50;
  }));
  EXPECT_EQ(client.figures().key_after_stream, 1);
  client.session().close();
  ASSERT_TRUE(client.wait([](auto& f) { return f.ended.has_value(); }));
  // The streaming line names the encoder once and says once that it is a software one.
  EXPECT_EQ(host.line(), "encoders libx265 HEVC encoder through libavcodec (ldvbr) (software); libx265 HEVC "
                         "encoder through libavcodec (ldvbr) (software)");
  EXPECT_EQ(host.line(), "ended builds 2 kept 0 stream gone true");
  EXPECT_EQ(host.wait(), 0);
  client.stop();
  auto f = client.figures();
  EXPECT_EQ(f.decoded, f.frames) << "every frame decodes";
  for (auto& s : f.statuses) EXPECT_EQ(s, "waiting for a keyframe") << "no decoder failure";
}

}  // namespace
}  // namespace varopane::host