// The video frame layout: header fields, parameter sets, the refusal of frames the layout
// cannot hold, and how short or foreign frames are reported.
#include "protocol/video_frame.h"

#include <gtest/gtest.h>

namespace varoproto {
namespace {

Bytes header(std::uint8_t flags) {
  Bytes b = {1, flags, 0x01, 0x02, 0x03, 0x04, 0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00, 0x07, 0x80, 0x04, 0x38};
  return b;
}

TEST(VideoFrame, EncodesTheHeaderBigEndian) {
  VideoFrame f{0x01020304, 0x0000018BCFE56800ull, 1920, 1080, true, {}, {0xAA, 0xBB}};
  auto bytes = f.encode();
  ASSERT_TRUE(bytes.ok());
  Bytes want = header(1);
  want.insert(want.end(), {0xAA, 0xBB});
  EXPECT_EQ(*bytes, want);

  f.key = false;
  f.data.clear();
  EXPECT_EQ(*f.encode(), header(0));  // no sets: flags 0 and an 18-byte header

  f.parameter_sets = {{0x40, 0x01}, {}, {0x44}};
  f.data = {0x01};
  Bytes with_sets = header(2);
  with_sets.insert(with_sets.end(), {3, 0, 2, 0x40, 0x01, 0, 0, 0, 1, 0x44, 0x01});
  EXPECT_EQ(*f.encode(), with_sets);
  auto back = VideoFrame::decode(with_sets);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);  // the empty set is kept as an empty set
}

TEST(VideoFrame, DecodeTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<VideoFrameError> error;
    bool key = false;
    std::size_t sets = 0;
    std::size_t data = 0;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  auto plus = [](Bytes b, std::initializer_list<int> more) {
    for (int x : more) b.push_back(static_cast<std::uint8_t>(x));
    return b;
  };
  Bytes layout2 = cut(header(0), 17);
  layout2[0] = 2;
  const Case cases[] = {
      {"empty", {}, VideoFrameError::truncated()},
      {"17 bytes of layout 1", cut(header(0), 17), VideoFrameError::truncated()},
      {"17 bytes of layout 2", layout2, VideoFrameError::unsupported_layout(2)},
      {"layout 255, one byte", {255}, VideoFrameError::unsupported_layout(255)},
      {"18 bytes, flags 0", header(0), std::nullopt, false, 0, 0},
      {"18 bytes, flags 2", header(2), VideoFrameError::truncated()},
      {"second set cut short", plus(header(2), {2, 0, 3, 1, 2}), VideoFrameError::truncated()},
      {"length cut short", plus(header(2), {1, 0}), VideoFrameError::truncated()},
      {"count 0", plus(header(2), {0, 9, 9}), std::nullopt, false, 0, 2},
      {"three complete sets and data", plus(header(3), {3, 0, 1, 7, 0, 0, 0, 2, 8, 9, 5, 6}), std::nullopt, true, 3, 2},
      {"high flag bits are ignored", plus(header(0x81), {4}), std::nullopt, true, 0, 1},
  };
  for (const Case& c : cases) {
    auto r = VideoFrame::decode(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->key, c.key) << c.what;
    EXPECT_EQ(r->parameter_sets.size(), c.sets) << c.what;
    EXPECT_EQ(r->data.size(), c.data) << c.what;
    EXPECT_EQ(r->width, 1920) << c.what;
    EXPECT_EQ(r->height, 1080) << c.what;
    EXPECT_EQ(r->number, 0x01020304u) << c.what;
  }
  EXPECT_EQ(VideoFrameError::truncated().text(), "truncated video frame");
  EXPECT_EQ(VideoFrameError::unsupported_layout(2).text(), "unsupported video frame layout 2");
  // An unset result's error is no frame's fault.
  EXPECT_EQ((varo::Result<VideoFrame, VideoFrameError>().error().text()), "no result");
  EXPECT_NE(VideoFrameError(), VideoFrameError::truncated());
}

// The count byte and the 16-bit lengths cannot describe more; such a frame is refused
// rather than written with a wrapped count or length that the client would misread.
TEST(VideoFrame, RefusesWhatTheLayoutCannotHold) {
  VideoFrame many;
  many.parameter_sets.assign(256, Bytes{0x40});
  auto r = many.encode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "a video frame holds at most 255 parameter sets, not 256");
  many.parameter_sets.resize(255);
  ASSERT_TRUE(many.encode().ok());
  EXPECT_EQ(VideoFrame::decode(*many.encode())->parameter_sets.size(), 255u);

  VideoFrame big;
  big.parameter_sets = {Bytes(65536, 1)};
  r = big.encode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "a parameter set of 65536 bytes is too long for a video frame");
  big.parameter_sets = {Bytes(65535, 1)};
  auto ok = big.encode();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*VideoFrame::decode(*ok), big);
}

}  // namespace
}  // namespace varoproto
