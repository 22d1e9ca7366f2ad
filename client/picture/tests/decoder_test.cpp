// The decoder thread and the picture conversion: real x265 streams (8-bit and HDR10) decoded,
// converted and checked by colour; key frame waits, corrupt frames, size changes, and the
// conversions' arithmetic and size checks on hand-made samples.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/log.h"
#include "client/picture/decoder.h"
#include "testkit/testkit.h"
#include "protocol/hevc.h"

namespace varopane::client {
namespace {

using varoproto::Bytes;
using varoproto::VideoFrame;
namespace hevc = varoproto::hevc;

// ---------- streams made by the x265 command ----------

struct Yuv {
  // Sample codes at the clip's own depth: up to 255 for 8-bit input, up to 1023 for 10-bit.
  int y, u, v;
};

// Four quadrants: top left, top right, bottom left, bottom right.
void write_quadrants(const std::filesystem::path& path, int w, int h, int frames, const Yuv (&q)[4], bool ten_bit) {
  std::ofstream out(path, std::ios::binary);
  // Ten-bit samples go out as two bytes, low byte first: 573 is 0x023D and is written as 3D 02.
  auto put = [&](int value) {
    if (ten_bit) {
      out.put(char(value & 0xFF));
      out.put(char(value >> 8));
    } else {
      out.put(char(value));
    }
  };
  // Gives the index into q for a luma position. In a 160x96 picture (80, 0) gives 1 and (0, 48)
  // gives 2.
  auto quadrant = [&](int x, int y) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); };
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) put(q[quadrant(x, y)].y);
    // The planes are 4:2:0, a whole U plane and then a whole V plane at half size each way.
    // Doubling the chroma position lets the same quadrant test serve them.
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) put(q[quadrant(2 * x, 2 * y)].u);
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) put(q[quadrant(2 * x, 2 * y)].v);
  }
}

// The x265 command's stream cut into access units and taken apart as the host does.
std::vector<VideoFrame> encode(const std::filesystem::path& dir, int w, int h, int frames, int key_interval,
                               const Yuv (&q)[4], bool hdr) {
  // The size is part of both names, so clips of different sizes can share one directory without
  // overwriting each other.
  auto raw = dir / fmt::format("raw{}x{}.yuv", w, h);
  auto file = dir / fmt::format("clip{}x{}.hevc", w, h);
  write_quadrants(raw, w, h, frames, q, hdr);
  std::string depth = hdr ? "--input-depth 10 --output-depth 10 --profile main10 --colorprim bt2020 "
                            "--transfer smpte2084 --colormatrix bt2020nc --range limited "
                          : "";
  // The tests lean on these options. Equal keyint and min-keyint with no scene cuts put key frames
  // at exact multiples of the interval; no B-frames means pictures leave in the order the frames
  // went in; repeated headers give each key frame its own parameter sets; and the delimiters from
  // --aud mark where the stream is cut below.
  auto cmd = fmt::format(
      "x265 --log-level error --input {} --input-res {}x{} --fps 60 {}--preset ultrafast --keyint {} "
      "--min-keyint {} --no-open-gop --no-scenecut --bframes 0 --aud --repeat-headers --no-info -o {} 2>&1",
      raw.string(), w, h, depth, key_interval, key_interval, file.string());
  auto r = varo::testkit::run_command(cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.output;
  auto stream = varo::testkit::read_file(file);
  std::vector<Bytes> units;
  for (auto unit : hevc::split_annex_b(varoproto::as_bytes(stream))) {
    // A delimiter opens a new access unit. The empty check gives a stream that does not begin with
    // one a first unit to append to.
    if (hevc::nal_type(unit[0]) == hevc::kAccessUnitDelimiter || units.empty()) units.emplace_back();
    // The splitter returns units without their start codes, and scan_nal_units is given Annex B
    // again, so each unit gets a four-byte start code back.
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    units.back().insert(units.back().end(), kStart, kStart + 4);
    units.back().insert(units.back().end(), unit.begin(), unit.end());
  }
  std::vector<VideoFrame> out;
  for (auto& au : units) {
    auto scan = hevc::scan_nal_units(au);
    VideoFrame f;
    f.number = uint32_t(out.size());
    // Times step by 16,667, a 60th of a second in microseconds, from a start other than zero, so a
    // frame time that was lost or counted afresh would show up in the tests.
    f.time = 1'000'000 + out.size() * 16'667;
    f.width = uint16_t(w);
    f.height = uint16_t(h);
    f.key = scan.key;
    f.parameter_sets = std::move(scan.parameter_sets);
    f.data = std::move(scan.data);
    out.push_back(std::move(f));
  }
  // One access unit for each source frame; the tests index the clips by frame number and would
  // read the wrong frames otherwise.
  EXPECT_EQ(out.size(), size_t(frames));
  return out;
}

// Limited-range codes. By the formula further down white comes out as 254 rather than 255, (1192 *
// 235 - 19072) >> 10, and green as 0, 255, 1, which is why the expected colours below look
// slightly off.
constexpr Yuv kBlack{16, 128, 128}, kWhite{235, 128, 128}, kRed{63, 102, 240}, kGreen{173, 42, 26};
constexpr Yuv kColours[4] = {kBlack, kWhite, kRed, kGreen};

// What the decoder handed out, in order.
struct Events {
  std::mutex mu;
  std::vector<DecoderEvent> list;

  DecoderSink sink() {
    return [this](DecoderEvent e) {
      std::lock_guard lk(mu);
      list.push_back(std::move(e));
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return list.size();
  }
  bool wait_for(size_t n) {
    // The lock is taken inside size() for each poll and not held between polls, so the decoder's
    // thread can go on adding events. The result is false if the events do not come in time.
    return varo::testkit::wait_until([&] { return size() >= n; }, std::chrono::seconds(15));
  }
  // One letter an event: "P" a picture, "S" a status.
  std::string letters() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& e : list) s += std::holds_alternative<DecoderEvent::Picture>(e.value) ? 'P' : 'S';
    return s;
  }
  // The texts in order with the pictures left out, copied so that the test can look at them
  // without the lock.
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> s;
    for (auto& e : list)
      if (auto st = std::get_if<DecoderEvent::Status>(&e.value)) s.push_back(st->text);
    return s;
  }
  std::vector<DecodedPicture> pictures() {
    std::lock_guard lk(mu);
    std::vector<DecodedPicture> s;
    for (auto& e : list)
      if (auto p = std::get_if<DecoderEvent::Picture>(&e.value)) s.push_back(p->picture);
    return s;
  }
};

// Reads one RGBA pixel and checks on the way that it is opaque. In a 160-wide picture (40, 24)
// starts at byte (24 * 160 + 40) * 4 = 15520.
std::array<int, 3> pixel(const DecodedPicture& p, uint64_t x, uint64_t y) {
  const uint8_t* at = p.rgba.data() + (y * p.width + x) * 4;
  EXPECT_EQ(at[3], 255);
  return {at[0], at[1], at[2]};
}

// The slack is per channel and allows for the lossy encoder, which does not give back the exact
// codes it was fed.
void expect_near(std::array<int, 3> got, std::array<int, 3> want, int slack, const std::string& where) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[size_t(c)], want[size_t(c)], slack) << where << " channel " << c;
}

// The quadrant centres of a 8-bit picture hold the pattern's colours.
void expect_quadrants(const DecodedPicture& p) {
  uint64_t w = p.width, h = p.height;
  // Stops this helper before pixel() could read past a buffer of the wrong size; the calling test
  // itself goes on.
  ASSERT_EQ(p.rgba.size(), w * h * 4);
  // Centres lie far from the quadrant borders, where compression and shared chroma mix
  // neighbouring colours. At 160x96 they are (40, 24), (120, 24), (40, 72) and (120, 72).
  expect_near(pixel(p, w / 4, h / 4), {0, 0, 0}, 6, "black");
  expect_near(pixel(p, 3 * w / 4, h / 4), {254, 254, 254}, 6, "white");
  expect_near(pixel(p, w / 4, 3 * h / 4), {254, 0, 0}, 10, "red");
  expect_near(pixel(p, 3 * w / 4, 3 * h / 4), {0, 255, 1}, 10, "green");
}

// Running x265 is slow, so the clips are encoded once for the suite and shared. Tests must not
// change them; one that needs damaged frames copies them first.
class DecoderStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the encoder the pointers stay null. SetUp then fails each test with a message before
    // its body can follow them, and deleting null at the end does nothing.
    if (!varo::testkit::have_program("x265")) return;
    dir_ = new varo::testkit::TempDir;
    sdr_ = new std::vector<VideoFrame>(encode(dir_->path(), 160, 96, 20, 10, kColours, false));
    // Four frames at a key interval of ten, so frame 0 is the single key frame of this clip.
    small_ = new std::vector<VideoFrame>(encode(dir_->path(), 96, 64, 4, 10, kColours, false));
  }
  static void TearDownTestSuite() {
    delete sdr_;
    delete small_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(dir_) << "the x265 command is missing: scripts/install-deps installs it";
  }
  static inline varo::testkit::TempDir* dir_ = nullptr;
  static inline std::vector<VideoFrame>* sdr_ = nullptr;    // 160x96, key frames at 0 and 10
  static inline std::vector<VideoFrame>* small_ = nullptr;  // 96x64
};

TEST_F(DecoderStreams, PatternDecodesToItsColours) {
  varo::log::Capture log;
  Events events;
  {
    // The sink, the decoder and this inner scope form the pattern of most thread tests: push, let
    // the decoder go out of scope, then read the events, which by then are complete and need no
    // waiting.
    auto decoder = decoder::start(events.sink());
    decoder->set_p010_output(true);  // raw planes are for HDR10 streams only
    for (auto& f : *sdr_) decoder->push(f);
  }  // the drop decodes every queued frame before it returns
  // One letter per pushed frame. If a status turned up instead, its text is printed with the
  // failure.
  ASSERT_EQ(events.letters(), std::string(20, 'P')) << ::testing::PrintToString(events.statuses());
  auto pictures = events.pictures();
  for (size_t i = 0; i < pictures.size(); ++i) {
    auto& p = pictures[i];
    EXPECT_EQ(p.width, 160u);
    EXPECT_EQ(p.height, 96u);
    // The frame's own time must come back with its picture, although the engine is fed times
    // counted from zero, as SampleTimesCountFromZeroPerEngine shows.
    EXPECT_EQ(p.frame_time, (*sdr_)[i].time);
    EXPECT_FALSE(p.hdr);
    EXPECT_FALSE(p.p010);
    EXPECT_GE(p.decode_ms, 0.0);
    expect_quadrants(p);
  }
  EXPECT_TRUE(log.has("decoder: NV12 output, 160x96"));
}

// Asked for planes, the decoder hands over the engine's NV12 planes: no RGBA, and the planes
// convert to exactly the bytes the RGBA form gives for the same stream.
TEST_F(DecoderStreams, PlanesFormHandsOverPlanesOfTheSameColours) {
  // Two separate event lists, so the two forms of the same clip can be compared picture by
  // picture.
  Events rgba_events, plane_events;
  {
    auto decoder = decoder::start(rgba_events.sink());
    for (auto& f : *sdr_) decoder->push(f);
  }
  {
    auto decoder = decoder::start(plane_events.sink(), decoder::software_transforms(), PictureForm::planes);
    for (auto& f : *sdr_) decoder->push(f);
  }
  auto want = rgba_events.pictures();
  auto got = plane_events.pictures();
  ASSERT_EQ(got.size(), sdr_->size()) << ::testing::PrintToString(plane_events.statuses());
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_TRUE(got[i].yuv);
    // A picture carries one form or the other, so the RGBA buffer stays empty when planes were
    // asked for.
    EXPECT_TRUE(got[i].rgba.empty());
    EXPECT_EQ(got[i].frame_time, (*sdr_)[i].time);
    const auto& planes = *got[i].yuv;
    EXPECT_EQ(planes.width, 160u);
    EXPECT_EQ(planes.height, 96u);
    auto converted = varoplatform::yuv_to_rgba(planes);
    ASSERT_TRUE(converted);
    // Exact equality, with no slack: both roads start from the same decoded bytes, so a difference
    // can come only from the conversion. Comparing inside EXPECT_TRUE keeps a mismatch from
    // printing 61,440 bytes.
    EXPECT_TRUE(*converted == want[i].rgba);
  }
  // And the colours are the pattern's.
  DecodedPicture first = got[0];
  // expect_quadrants reads RGBA, so the converted planes are put where it looks.
  first.rgba = *varoplatform::yuv_to_rgba(*first.yuv);
  expect_quadrants(first);
}

// The window's decoder asks the render nodes for HEVC decoding; where none offers it (no node,
// or one whose driver does not open) it says why once and decodes every picture in software.
TEST_F(DecoderStreams, WithoutAGpuDecoderTheHardwareRoadDecodesInSoftware) {
  varo::testkit::TempDir empty, fake;
  // A plain text file with a render node's name: it is found by the search, but no driver can open
  // it.
  std::ofstream(fake / "renderD128") << "not a device";
  // The second reason stops at the open bracket, because what follows is the driver's own error
  // text and differs between machines.
  struct Case {
    std::string nodes;
    std::string why;
  } cases[] = {
      {empty.path().string(), "decoder: HEVC decoding in software (no render node in " + empty.path().string() + ")"},
      {fake.path().string(), "decoder: HEVC decoding in software (" + (fake / "renderD128").string() +
                                 ": its VA-API driver did not open ("},
  };
  for (auto& c : cases) {
    // A fresh capture for each case, so the count below sees this case's lines alone.
    varo::log::Capture log;
    Events events;
    {
      auto decoder = decoder::start(events.sink(), decoder::hardware_transforms(c.nodes), PictureForm::planes);
      for (auto& f : *sdr_) decoder->push(f);
    }
    ASSERT_EQ(events.letters(), std::string(20, 'P')) << ::testing::PrintToString(events.statuses());
    // Once for twenty frames: the reason is logged when the engine is chosen, not with each
    // picture.
    EXPECT_EQ(log.count(c.why), 1u) << c.nodes;
    DecodedPicture first = events.pictures()[0];
    ASSERT_TRUE(first.yuv);
    first.rgba = *varoplatform::yuv_to_rgba(*first.yuv);
    expect_quadrants(first);
  }
}

// Each push below gives exactly one event, so the letters can be read against the pushes in order.
// A failure of either kind must send the thread back to waiting, since later frames refer to a
// picture that was never decoded.
TEST_F(DecoderStreams, WaitsForKeyFrameAtStartAndAfterFailures) {
  Events events;
  auto frames = *sdr_;
  VideoFrame bad_lengths = frames[3];
  bad_lengths.data.push_back(0);  // one byte left over after the last unit
  VideoFrame corrupt = frames[6];
  // The slice's picture parameter set id becomes one no stream may have.
  {
    auto& d = corrupt.data;
    ASSERT_GT(d.size(), 12u);
    // Bytes 0 to 3 are the unit's length and 4 and 5 its header, so the slice header starts at 6.
    // After the leading 1 bit come 19 zero bits and a 1, an Exp-Golomb number of at least 2^19 - 1
    // = 524,287, while HEVC allows picture parameter set ids only up to 63. The lengths stay
    // right, so the frame passes that check and fails in the engine.
    d[6] = 0x80;
    d[7] = 0x00;
    d[8] = 0x08;
  }
  {
    auto decoder = decoder::start(events.sink());
    decoder->push(frames[1]);  // no key frame yet
    decoder->push(frames[2]);
    decoder->push(frames[0]);  // key frame
    decoder->push(frames[1]);
    decoder->push(bad_lengths);
    decoder->push(frames[4]);  // must wait again
    decoder->push(frames[10]);  // key frame
    decoder->push(corrupt);
    decoder->push(frames[7]);
    decoder->push(frames[10]);
    decoder->push(frames[11]);
  }
  // Two frames wait, 0 and 1 decode, the bad lengths and frame 4 give statuses, 10 decodes, the
  // corrupt frame and 7 give statuses, then 10 and 11 decode.
  EXPECT_EQ(events.letters(), "SSPPSSPSSPP");
  auto statuses = events.statuses();
  ASSERT_EQ(statuses.size(), 6u);
  EXPECT_EQ(statuses[0], "waiting for a keyframe");
  EXPECT_EQ(statuses[1], "waiting for a keyframe");
  EXPECT_EQ(statuses[2], "a frame with bad NAL lengths");
  EXPECT_EQ(statuses[3], "waiting for a keyframe");
  // The end of this text is FFmpeg's own wording for invalid data, so it shows that the engine
  // refused the frame and not the thread's own length check.
  EXPECT_EQ(statuses[4], "the decoder refused a frame: Invalid data found when processing input");
  EXPECT_EQ(statuses[5], "waiting for a keyframe");
  // The pictures decoded after each failure must be whole as well, not built on damaged
  // references.
  for (auto& p : events.pictures()) expect_quadrants(p);
}

TEST_F(DecoderStreams, KeyFrameOfNewSizeReplacesTheDecoder) {
  varo::log::Capture log;
  Events events;
  {
    auto decoder = decoder::start(events.sink());
    decoder->push((*sdr_)[0]);
    decoder->push((*small_)[1]);  // the new size without its key frame: the old decoder stays
    // Decodes because the refused frame of the other size left the old engine and its reference
    // picture in place.
    decoder->push((*sdr_)[1]);
    decoder->push((*small_)[0]);
    decoder->push((*small_)[1]);
    decoder->push((*sdr_)[2]);  // the old size now waits
  }
  // The lone delta frame of the new size waits, its key frame then brings a new engine, and after
  // that the old size is the one that has to wait.
  EXPECT_EQ(events.letters(), "PSPPPS");
  auto pictures = events.pictures();
  ASSERT_EQ(pictures.size(), 4u);
  EXPECT_EQ(pictures[1].width, 160u);
  EXPECT_EQ(pictures[2].width, 96u);
  EXPECT_EQ(pictures[2].height, 64u);
  for (auto& p : pictures) expect_quadrants(p);
  EXPECT_TRUE(log.has("decoder: NV12 output, 96x64"));
}

TEST_F(DecoderStreams, Hdr10DecodesAsTenBitToneMappedOrRaw) {
  // Black, reference white (203 nits is PQ code 0.58), and the same pair below.
  constexpr Yuv kHdrBlack{64, 512, 512}, kHdrWhite{573, 512, 512};
  constexpr Yuv kHdr[4] = {kHdrBlack, kHdrWhite, kHdrBlack, kHdrWhite};
  auto frames = encode(dir_->path(), 128, 64, 3, 10, kHdr, true);
  varo::log::Capture log;
  Events events;
  auto decoder = decoder::start(events.sink());
  decoder->push(frames[0]);
  // The output form is switched from this thread while the decoder works on its own. Waiting for
  // each picture before switching ties the switch to one frame; without it frame 0 might already
  // come out raw.
  ASSERT_TRUE(events.wait_for(1));
  decoder->set_p010_output(true);
  decoder->push(frames[1]);
  ASSERT_TRUE(events.wait_for(2));
  decoder->set_p010_output(false);
  decoder->push(frames[2]);
  // Dropping the decoder finishes frame 2 before the events are read.
  decoder.reset();

  ASSERT_EQ(events.letters(), "PPP") << ::testing::PrintToString(events.statuses());
  auto pictures = events.pictures();
  EXPECT_TRUE(log.has("decoder: P010 (HDR, PQ) output, 128x64"));
  // Pictures 0 and 2 were decoded with raw output off and must be tone mapped, which also shows
  // that the switch can be turned back.
  for (size_t i : {0u, 2u}) {
    auto& p = pictures[i];
    EXPECT_TRUE(p.hdr);
    EXPECT_FALSE(p.p010);
    ASSERT_EQ(p.rgba.size(), 128u * 64 * 4);
    expect_near(pixel(p, 32, 16), {0, 0, 0}, 3, "black");
    // 247 is what the tone curve gives for reference white, the value that ToneCurvePoints checks
    // at 1.0.
    expect_near(pixel(p, 96, 48), {247, 247, 247}, 6, "reference white");
  }
  auto& raw = pictures[1];
  EXPECT_TRUE(raw.hdr);
  EXPECT_TRUE(raw.rgba.empty());
  ASSERT_TRUE(raw.p010);
  // 128 samples of two bytes, with no padding at this width.
  EXPECT_EQ(raw.p010->stride, 256u);
  EXPECT_EQ(raw.p010->width, 128u);
  EXPECT_EQ(raw.p010->height, 64u);
  EXPECT_FALSE(raw.p010->full_range);
  ASSERT_EQ(raw.p010->data.size(), 256u * 64 * 3 / 2);
  // The ten bits sit at the top of a little-endian word: 573 is stored as 0x8F40, bytes 40 8F, and
  // the shift by 6 brings it back.
  auto luma = [&](size_t x, size_t y) {
    auto at = raw.p010->data.data() + y * 256 + 2 * x;
    return (at[0] | (at[1] << 8)) >> 6;
  };
  EXPECT_NEAR(luma(32, 16), 64, 4);
  EXPECT_NEAR(luma(96, 48), 573, 4);
}

// ---------- the thread's steps against stand-in engines ----------

struct FakeLog {
  std::mutex mu;
  std::vector<std::pair<int, int64_t>> pushes;  // (engine number, sample time)
  int made = 0;
};

// An engine that records its input and gives a scripted series of outputs.
class FakeTransform : public HevcTransform {
 public:
  FakeTransform(std::shared_ptr<FakeLog> log, int number, std::vector<varo::Result<TransformOutput>> script,
                OutputFormat format)
      : log_(std::move(log)), number_(number), script_(std::move(script)), format_(format) {}
  varo::Result<OutputFormat> output_format() override { return format_; }
  void set_output_stride(uint32_t) override {}
  varo::Status push(std::span<const uint8_t>, int64_t time, int64_t duration) override {
    // The same duration is expected for each sample; it is also the step between the sample times
    // in the tests below.
    EXPECT_EQ(duration, 166667);
    std::lock_guard lk(log_->mu);
    log_->pushes.emplace_back(number_, time);
    return varo::ok();
  }
  varo::Result<TransformOutput> pull() override {
    // Past the end of the script a default output says that nothing is ready, which ends the
    // thread's pulling for that frame without an event.
    if (next_ >= script_.size()) return TransformOutput{};
    auto out = script_[next_++];
    // After a scripted stream change the engine offers no usable form, so asking for the format
    // again must fail. The Changing engine below covers a change that succeeds.
    if (out && out->kind == TransformOutput::Kind::stream_change) format_.subtype = OutputSubtype::other;
    return out;
  }

 private:
  std::shared_ptr<FakeLog> log_;
  int number_;
  std::vector<varo::Result<TransformOutput>> script_;
  size_t next_ = 0;
  OutputFormat format_;
};

VideoFrame tiny(bool key, uint16_t w = 16, uint16_t h = 16) {
  VideoFrame f;
  f.width = w;
  f.height = h;
  f.key = key;
  // A length of 2 and then just a two-byte unit header. It passes the thread's length check, and
  // the scripted engines do not look at the contents.
  f.data = {0, 0, 0, 2, 0x02, 0x01};
  return f;
}

TEST(DecoderThread, SampleTimesCountFromZeroPerEngine) {
  auto log = std::make_shared<FakeLog>();
  TransformMaker maker = [log](uint32_t w, uint32_t h) -> varo::Result<std::unique_ptr<HevcTransform>> {
    // Engines are numbered from 1 in the order they are made, and the number goes into each
    // recorded push.
    int n = ++log->made;
    return std::unique_ptr<HevcTransform>(new FakeTransform(log, n, {}, OutputFormat{.width = w, .height = h}));
  };
  Events events;
  {
    auto decoder = decoder::start(events.sink(), maker);
    decoder->push(tiny(true));
    decoder->push(tiny(false));
    decoder->push(tiny(false));
    decoder->push(tiny(true, 32, 32));
    decoder->push(tiny(false, 32, 32));
  }
  // An empty script gives neither pictures nor failures, and a frame without output is not itself
  // an event.
  EXPECT_EQ(events.size(), 0u);
  // Times are multiples of 166,667 and begin again at 0 when the 32x32 key frame brings the second
  // engine.
  std::vector<std::pair<int, int64_t>> want = {{1, 0}, {1, 166667}, {1, 333334}, {2, 0}, {2, 166667}};
  EXPECT_EQ(log->pushes, want);
}

// The welcome's size makes the engine before the first frame comes; that engine still waits
// for a key frame, and once one exists a later size waits for its own key frame instead.
TEST(DecoderThread, APreparedEngineServesTheFirstKeyFrame) {
  auto log = std::make_shared<FakeLog>();
  TransformMaker maker = [log](uint32_t w, uint32_t h) -> varo::Result<std::unique_ptr<HevcTransform>> {
    // Here the lock matters for the count too: the test polls it while the decoder's thread may be
    // making an engine.
    std::lock_guard lk(log->mu);
    int n = ++log->made;
    return std::unique_ptr<HevcTransform>(new FakeTransform(log, n, {}, OutputFormat{.width = w, .height = h}));
  };
  auto made = [&] {
    std::lock_guard lk(log->mu);
    return log->made;
  };
  Events events;
  {
    auto decoder = decoder::start(events.sink(), maker);
    auto prepare = decoder->preparer();
    prepare(0, 16);  // no size: nothing
    prepare(16, 16);
    // Waiting here proves that the engine was made from the size alone, before a frame had been
    // pushed.
    ASSERT_TRUE(varo::testkit::wait_until([&] { return made() == 1; }, std::chrono::seconds(15)));
    decoder->push(tiny(false));
    decoder->push(tiny(true));
    decoder->push(tiny(false));
    prepare(32, 32);  // an engine exists: the new size waits for its key frame
    decoder->push(tiny(false, 32, 32));
    decoder->push(tiny(true, 32, 32));
  }
  EXPECT_EQ(made(), 2);
  // The first delta frame was refused before it reached the engine, so it used up no sample time:
  // the key frame after it still starts at 0. Engine 1 serving that key frame shows that the
  // prepared engine was kept.
  std::vector<std::pair<int, int64_t>> want = {{1, 0}, {1, 166667}, {2, 0}};
  EXPECT_EQ(log->pushes, want);
  // One for the delta frame before the first key frame and one for the delta frame of the new
  // size.
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"waiting for a keyframe", "waiting for a keyframe"}));
}

TEST(DecoderThread, FailuresBecomeStatusTexts) {
  struct Case {
    const char* name;
    // A plain function pointer, so the cases below are lambdas without captures and get the log as
    // an argument.
    varo::Result<std::unique_ptr<HevcTransform>> (*make)(std::shared_ptr<FakeLog>);
    const char* first;
  };
  Case cases[] = {
      {"none", [](std::shared_ptr<FakeLog>) -> varo::Result<std::unique_ptr<HevcTransform>> {
         return varo::fail("this system has no HEVC decoder here");
       }, "no HEVC decoder: this system has no HEVC decoder here"},
      {"no output form", [](std::shared_ptr<FakeLog> log) -> varo::Result<std::unique_ptr<HevcTransform>> {
         return std::unique_ptr<HevcTransform>(new FakeTransform(
             std::move(log), 1, {}, OutputFormat{.subtype = OutputSubtype::other, .width = 16, .height = 16}));
       }, "no HEVC decoder: the decoder offers neither NV12 nor P010 output"},
      {"output fails", [](std::shared_ptr<FakeLog> log) -> varo::Result<std::unique_ptr<HevcTransform>> {
         return std::unique_ptr<HevcTransform>(new FakeTransform(
             std::move(log), 1, {varo::fail("broken stream")}, OutputFormat{.width = 16, .height = 16}));
       }, "decoding failed: broken stream"},
      {"stream change to nothing usable", [](std::shared_ptr<FakeLog> log) -> varo::Result<std::unique_ptr<HevcTransform>> {
         // The engine was made with a good format here, so the text lacks the "no HEVC decoder:"
         // prefix that failures at the start carry.
         TransformOutput change;
         change.kind = TransformOutput::Kind::stream_change;
         return std::unique_ptr<HevcTransform>(
             new FakeTransform(std::move(log), 1, {change}, OutputFormat{.width = 16, .height = 16}));
       }, "the decoder offers neither NV12 nor P010 output"},
      {"short picture", [](std::shared_ptr<FakeLog> log) -> varo::Result<std::unique_ptr<HevcTransform>> {
         TransformOutput picture;
         picture.kind = TransformOutput::Kind::picture;
         // A 16x16 NV12 picture needs 16 * 16 * 3 / 2 = 384 bytes; this one is a single byte
         // short.
         picture.sample.bytes.assign(16 * 16 * 3 / 2 - 1, 16);
         return std::unique_ptr<HevcTransform>(
             new FakeTransform(std::move(log), 1, {picture}, OutputFormat{.width = 16, .height = 16}));
       }, "a picture of 383 bytes does not fit 16x16"},
  };
  for (auto& c : cases) {
    auto log = std::make_shared<FakeLog>();
    Events events;
    {
      // Each call builds a new engine with its script at the start, so the third frame meets the
      // same failure as the first.
      auto decoder = decoder::start(events.sink(), [&, log](uint32_t, uint32_t) { return c.make(log); });
      decoder->push(tiny(true));
      decoder->push(tiny(false));
      decoder->push(tiny(true));
    }
    // The key frame fails, the delta frame waits for another one, and the next key frame makes a
    // new engine and fails again.
    EXPECT_EQ(events.letters(), "SSS") << c.name;
    auto st = events.statuses();
    ASSERT_EQ(st.size(), 3u) << c.name;
    EXPECT_EQ(st[0], c.first) << c.name;
    EXPECT_EQ(st[1], "waiting for a keyframe") << c.name;
    EXPECT_EQ(st[2], c.first) << c.name << ": every key frame tries again";
  }
}

TEST(DecoderThread, PictureOfNoSizeIsRefused) {
  Events events;
  {
    // Uses the real engine, not a scripted one: a width of 0 has to be refused while the engine is
    // being made.
    auto decoder = decoder::start(events.sink());
    decoder->push(tiny(true, 0, 16));
  }
  EXPECT_EQ(events.statuses(),
            std::vector<std::string>{"no HEVC decoder: the decoder refused HEVC input: a picture size of 0x16"});
}

TEST(DecoderThread, StreamChangeRenegotiatesAndAsksAgain) {
  auto log = std::make_shared<FakeLog>();
  // Announces P010 HDR10 output before its first picture.
  class Changing : public FakeTransform {
   public:
    using FakeTransform::FakeTransform;
    // The first format is NV12 of 16x18 and the one after the change is P010 with PQ. The stride
    // of 64 is twice what 16 samples need, so a stride worked out from the width would give a
    // wrong layout.
    varo::Result<OutputFormat> output_format() override {
      OutputFormat f{.width = 16, .height = 18};
      if (changed_) f = OutputFormat{.subtype = OutputSubtype::p010, .pq = true, .width = 16, .height = 18,
                                     .default_stride = 64};
      return f;
    }
    // Answers with the change, then one picture, then nothing. The test pushes a single frame, so
    // the picture arrives only if the thread pulls again after the change without waiting for more
    // input.
    varo::Result<TransformOutput> pull() override {
      TransformOutput out;
      if (!changed_) {
        changed_ = true;
        out.kind = TransformOutput::Kind::stream_change;
      } else if (!given_) {
        given_ = true;
        out.kind = TransformOutput::Kind::picture;
        // 18 rows of 64 bytes and half as much chroma, 1,728 bytes in all.
        out.sample.bytes.assign(64 * 18 * 3 / 2, 0);
      }
      return out;
    }
    bool changed_ = false, given_ = false;
  };
  varo::log::Capture capture;
  Events events;
  {
    auto decoder = decoder::start(events.sink(), [log](uint32_t, uint32_t) -> varo::Result<std::unique_ptr<HevcTransform>> {
      // The base's script and format stay empty, since both methods that would use them are
      // overridden.
      return std::unique_ptr<HevcTransform>(new Changing(log, 1, {}, {}));
    });
    decoder->set_p010_output(true);
    decoder->push(tiny(true));
  }
  ASSERT_EQ(events.letters(), "P");
  auto p = events.pictures()[0];
  EXPECT_TRUE(p.hdr);
  ASSERT_TRUE(p.p010);
  EXPECT_EQ(p.p010->stride, 64u);
  // The raw copy keeps the engine's 18 rows, which its chroma offset depends on, while the
  // picture's height stays the frame's 16.
  EXPECT_EQ(p.p010->height, 18u);
  EXPECT_EQ(p.height, 16u);
  EXPECT_TRUE(capture.has("decoder: NV12 output, 16x18"));
  EXPECT_TRUE(capture.has("decoder: P010 (HDR, PQ) output, 16x18"));
}

// ---------- conversion on hand-made samples ----------

DecoderState shape(uint32_t w, uint32_t h, uint32_t out_h, uint32_t stride, bool p010) {
  // Sets up a state by hand so the conversions run without an engine. h is the picture's rows and
  // out_h the rows in the sample, so chroma starts at stride * out_h; the stride is in bytes. P010
  // states are marked PQ unless the test clears it.
  DecoderState s;
  s.width = w;
  s.height = h;
  s.out_width = w;
  s.out_height = out_h;
  s.stride = stride;
  s.is_p010 = p010;
  s.is_pq = p010;
  return s;
}

TEST(PictureConversion, Nv12BlackAndWhiteAndSizeChecks) {
  auto s = shape(2, 2, 2, 2, false);
  // One row of black, one of white, and a single neutral U and V pair that serves the four pixels.
  std::vector<uint8_t> sample = {16, 16, 235, 235, 128, 128};
  auto rgba = decoder::convert_nv12_rows(s, sample);
  ASSERT_TRUE(rgba.ok()) << rgba.error().text();
  std::vector<uint8_t> want = {0, 0, 0, 255, 0, 0, 0, 255, 254, 254, 254, 255, 254, 254, 254, 255};
  EXPECT_EQ(*rgba, want);

  sample.push_back(99);  // longer: only what the planes need is read
  EXPECT_EQ(*decoder::convert_nv12_rows(s, sample), want);
  // Five bytes where the planes need six.
  sample.resize(5);
  auto short_one = decoder::convert_nv12_rows(s, sample);
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().text(), "a picture of 5 bytes does not fit 2x2");

  // The sample is long enough here; the fault is four pixels in a two-byte row. The text names the
  // stride and the rows, so it says 2x2 and not 4x2.
  auto too_wide = shape(4, 2, 2, 2, false);
  EXPECT_EQ(decoder::convert_nv12_rows(too_wide, std::vector<uint8_t>(64, 0)).error().text(),
            "a picture of 64 bytes does not fit 2x2");
  // Four picture rows cannot come from two output rows, however long the sample is.
  auto too_tall = shape(2, 4, 2, 2, false);
  EXPECT_FALSE(decoder::convert_nv12_rows(too_tall, std::vector<uint8_t>(64, 0)).ok());
  // An odd output height: the last row's chroma must lie inside the sample.
  auto odd = shape(2, 3, 3, 2, false);
  // Three luma rows of 2 bytes and two chroma rows make 10 bytes. The usual 3 / 2 rule gives 9 for
  // this size and would let the last chroma row run past the end.
  EXPECT_EQ(decoder::convert_nv12_rows(odd, std::vector<uint8_t>(9, 128)).error().text(),
            "a picture of 9 bytes does not fit 2x3");
  EXPECT_TRUE(decoder::convert_nv12_rows(odd, std::vector<uint8_t>(10, 128)).ok());

  // An odd width reads the V of its last pair one column further, which must be in the row.
  EXPECT_EQ(decoder::convert_nv12_rows(shape(3, 2, 2, 3, false), std::vector<uint8_t>(9, 128)).error().text(),
            "a picture of 9 bytes does not fit 3x2");
  // A stride of 4 holds both pairs of a 3-wide row. The result is 3 * 2 pixels of 4 bytes, with no
  // trace of the padding.
  EXPECT_EQ(decoder::convert_nv12_rows(shape(3, 2, 2, 4, false), std::vector<uint8_t>(12, 16))->size(), 24u);
  // The same rule in P010: two pairs need 8 bytes a row and the stride is 6.
  EXPECT_FALSE(decoder::convert_picture(*std::make_unique<DecoderState>(shape(3, 2, 2, 6, true)),
                                        std::vector<uint8_t>(18, 0)).ok());

  auto hdr = shape(2, 2, 2, 4, true);
  // Two rows of 4 bytes and one chroma row need 12 bytes. The tone-mapping road and the raw road
  // below must refuse the short sample with the same text.
  EXPECT_EQ(decoder::convert_picture(hdr, std::vector<uint8_t>(11, 0)).error().text(),
            "a picture of 11 bytes does not fit 4x2 P010");
  EXPECT_EQ(decoder::read_output(hdr, std::vector<uint8_t>(11, 0)).error().text(),
            "a picture of 11 bytes does not fit 4x2 P010");
}

TEST(PictureConversion, P010WithoutPqMatchesNv12OfItsTopBits) {
  const uint32_t w = 6, h = 4;
  // A fixed seed, so a failure comes back with the same bytes on the next run.
  std::mt19937 rng(7);
  std::vector<uint8_t> nv12(w * h * 3 / 2);
  for (auto& b : nv12) b = uint8_t(rng());
  std::vector<uint8_t> p010(nv12.size() * 2);
  for (size_t i = 0; i < nv12.size(); ++i) {
    // The 8-bit value ends up as the word's high byte and two random bits lie below it: 200 with
    // low bits 3 gives 0xC8C0. The results can match only if the conversion leaves those low bits
    // out.
    uint16_t word = uint16_t(((nv12[i] << 2) | (rng() & 3)) << 6);
    p010[2 * i] = uint8_t(word & 0xFF);
    p010[2 * i + 1] = uint8_t(word >> 8);
  }
  auto eight = shape(w, h, h, w, false);
  auto ten = shape(w, h, h, 2 * w, true);
  // Clearing PQ sends the ten-bit samples down the plain road, without tone mapping.
  ten.is_pq = false;
  auto a = decoder::convert_nv12_rows(eight, nv12);
  auto b = decoder::convert_nv12_rows(ten, p010);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

// The 8-bit conversion as its formula reads, one pixel at a time.
std::vector<uint8_t> nv12_by_the_formula(const DecoderState& s, const std::vector<uint8_t>& sample) {
  // Filling with 255 sets the alpha bytes; the loop writes the other three.
  std::vector<uint8_t> out(size_t(s.width) * s.height * 4, 255);
  const uint8_t* chroma = sample.data() + size_t(s.stride) * s.out_height;
  for (uint32_t r = 0; r < s.height; ++r)
    for (uint32_t x = 0; x < s.width; ++x) {
      int32_t y = sample[size_t(r) * s.stride + x];
      // U sits at the even column of a pair and V at the odd one, so columns 4 and 5 both read U
      // at 4 and V at 5.
      int32_t u = chroma[size_t(r / 2) * s.stride + (x & ~1u)] - 128;
      int32_t v = chroma[size_t(r / 2) * s.stride + (x | 1u)] - 128;
      // Fixed point with ten fraction bits. 19072 is 1192 * 16, so luma 16 gives exactly 0.
      int32_t d = 1192 * y - 19072;
      uint8_t* px = out.data() + (size_t(r) * s.width + x) * 4;
      // The clamp comes after the shift, and the shift rounds down: -128 becomes -1 and then 0.
      px[0] = uint8_t(std::clamp((d + 1836 * v) >> 10, 0, 255));
      px[1] = uint8_t(std::clamp((d - 546 * v - 218 * u) >> 10, 0, 255));
      px[2] = uint8_t(std::clamp((d + 2163 * u) >> 10, 0, 255));
    }
  return out;
}

TEST(PictureConversion, Nv12RowsMatchTheFormulaExactly) {
  // Widths around the eight-pixel steps, padded strides and rows; random bytes reach every clamp.
  struct Case {
    uint32_t width, height, out_height, stride;
  };
  const Case cases[] = {{6, 4, 4, 6},       {8, 2, 2, 8},       {13, 65, 66, 14},
                        {64, 135, 136, 80}, {1918, 70, 72, 1920}, {1920, 1080, 1088, 1920}};
  std::mt19937 rng(3);
  for (auto c : cases) {
    auto s = shape(c.width, c.height, c.out_height, c.stride, false);
    // One byte more than the planes need, which the conversion must accept and leave unread.
    std::vector<uint8_t> sample(size_t(c.stride) * c.out_height * 3 / 2 + 1);
    for (auto& b : sample) b = uint8_t(rng());
    auto want = nv12_by_the_formula(s, sample);
    auto got = decoder::convert_nv12_rows(s, sample);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), want.size());
    // Finds the first byte that differs, so a failure gives one position instead of a message for
    // each wrong byte. Dividing it by four times the width gives the row.
    size_t first_diff = 0;
    while (first_diff < want.size() && (*got)[first_diff] == want[first_diff]) ++first_diff;
    EXPECT_EQ(first_diff, want.size()) << c.width << "x" << c.height << ": first differing byte " << first_diff;
  }
}

// The tone-mapping threads are each picture's own: none of them is left once the picture is
// converted, while the engine's state (and its tables) lives on.
TEST(PictureConversion, ToneMappingThreadsEndWithTheirPicture) {
  // On Linux this directory has one entry for each thread of the process.
  auto tasks = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // P010 with PQ at 1080 rows takes the tone-mapping road.
  auto s = shape(64, 1080, 1088, 128, true);
  std::vector<uint8_t> sample(size_t(128) * 1088 * 3 / 2, 0);
  const size_t before = tasks();
  for (int picture = 0; picture < 3; ++picture) {
    auto rgba = decoder::convert_picture(s, sample);
    ASSERT_TRUE(rgba.ok()) << rgba.error().text();
    // Checked straight after the call, so the threads must have been joined before the conversion
    // returned; threads still winding down would raise the count.
    EXPECT_EQ(tasks(), before) << "after picture " << picture;
  }
  ASSERT_TRUE(s.tables);
}

TEST(PictureConversion, ToneCurvePoints) {
  auto t = decoder::make_tone_tables();
  ASSERT_EQ(t.pq.size(), 4096u);
  ASSERT_EQ(t.curve.size(), 8976u);
  EXPECT_EQ(t.pq[0], 0.0f);
  // The table is in multiples of the 203-nit reference white, so PQ's top of 10,000 nits is about
  // 49.26.
  EXPECT_NEAR(t.pq[4095], 10000.0 / 203.0, 0.01);
  EXPECT_EQ(decoder::tone_curve(t, 1.0f), 247);
  EXPECT_EQ(decoder::tone_curve(t, 0.8f), 231);
  EXPECT_EQ(decoder::tone_curve(t, 0.0f), 0);
  // Values below zero must give black and not index the table before its start.
  EXPECT_EQ(decoder::tone_curve(t, -3.0f), 0);
  // The curve reaches full white at 1.5625 and stays there, also for inputs beyond the largest PQ
  // value. At 1.5 it must still be below 255, so highlights are not cut off early.
  for (float v : {1.5625f, 2.0f, 49.0f, 1000.0f}) EXPECT_EQ(decoder::tone_curve(t, v), 255) << v;
  EXPECT_LT(decoder::tone_curve(t, 1.5f), 255);
}

// The planes handed to the window start their chroma after the engine's padded rows, and a
// sample too short for its size (or a P010 one) is refused rather than handed on.
TEST(PictureConversion, PlanesTakeTheEnginesLayOutAndRefuseWhatDoesNotFit) {
  struct Case {
    const char* what;
    DecoderState state;
    size_t bytes;
    bool fits;
  };
  // For the 5x3 cases a row holds three pairs, 6 bytes, and there are two chroma rows, so 18 + 12
  // = 30 bytes fit and 24 do not. A stride of 5 would put the last V outside its row.
  const Case cases[] = {
      {"1080 rows in 1088", shape(6, 1080, 1088, 8, false), 8 * 1088 * 3 / 2, true},
      {"odd size, the last chroma row and pair inside", shape(5, 3, 3, 6, false), 6 * 3 + 6 * 2, true},
      {"one chroma row short", shape(5, 3, 3, 6, false), 6 * 3 + 6, false},
      {"a stride narrower than the pairs", shape(5, 2, 2, 5, false), 5 * 2 + 5, false},
      {"fewer output rows than the picture's", shape(4, 4, 2, 4, false), 64, false},
      {"P010", shape(4, 2, 2, 8, true), 8 * 3, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> sample(c.bytes, 7);
    // Taken before the move, so the result can be checked to hold the very same buffer.
    const uint8_t* first = sample.data();
    auto planes = decoder::take_planes(c.state, std::move(sample));
    ASSERT_EQ(planes.ok(), c.fits) << c.what;
    if (!c.fits) continue;
    EXPECT_EQ(planes->bytes.data(), first) << c.what << ": the sample's own bytes, not a copy";
    EXPECT_EQ(planes->width, c.state.width) << c.what;
    EXPECT_EQ(planes->height, c.state.height) << c.what;
    EXPECT_EQ(planes->stride, c.state.stride) << c.what;
    // Counted over the output rows: 8 * 1088 = 8704 in the first case, where the picture's own
    // 1080 rows would point into luma padding.
    EXPECT_EQ(planes->chroma_offset, uint64_t(c.state.stride) * c.state.out_height) << c.what;
  }
}

TEST(PictureConversion, PaddedOutputRowsAndChunks) {
  // A 1080-row picture in 1088 output rows: 1080 rows converted, the raw copy keeps 1088.
  auto s = shape(4, 1080, 1088, 8, true);
  // Ten surplus bytes at the end, which the raw copy must leave off.
  std::vector<uint8_t> sample(8 * 1088 * 3 / 2 + 10, 0);
  // Black is 64 << 6 = 0x1000, whose low byte is already 0, so setting the high byte is enough.
  for (size_t i = 0; i + 1 < 8 * 1088; i += 2) sample[i + 1] = uint8_t((64 << 6) >> 8);  // luma black
  // Neutral chroma for the whole plane. Zeros here would be strong colour, and the black expected
  // below would not come out.
  for (size_t i = 8 * 1088; i + 1 < 8 * 1088 * 3 / 2; i += 2) {
    uint16_t word = 512 << 6;
    sample[i] = uint8_t(word & 0xFF);
    sample[i + 1] = uint8_t(word >> 8);
  }
  auto rgba = decoder::convert_picture(s, sample);
  ASSERT_TRUE(rgba.ok()) << rgba.error().text();
  ASSERT_EQ(rgba->size(), 4u * 1080 * 4);
  // Checks each byte, so a seam between the chunks or a row read from the wrong place would show.
  for (size_t i = 0; i < rgba->size(); ++i) ASSERT_EQ((*rgba)[i], i % 4 == 3 ? 255 : 0) << i;
  ASSERT_TRUE(s.tables);
  auto raw = decoder::read_output(s, sample);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->height, 1088u);
  // 13,056 bytes: the padded rows are kept and the surplus is gone.
  EXPECT_EQ(raw->data.size(), 8u * 1088 * 3 / 2);

  // The rows are shared out, rounded up, and then made even, so two rows that use the same chroma
  // row stay in one chunk. 1080 over 8 is 135 and becomes 136, which leaves 128 for the last
  // chunk.
  EXPECT_EQ(decoder::rows_per_chunk(1, 8), 2u);
  EXPECT_EQ(decoder::rows_per_chunk(2, 8), 2u);
  EXPECT_EQ(decoder::rows_per_chunk(1080, 8), 136u);
  EXPECT_EQ(decoder::rows_per_chunk(1080, 4), 270u);
  // A single row is less than the smallest chunk, so the chunk must be cut to the rows there are.
  auto one_row = shape(2, 1, 2, 4, true);
  EXPECT_TRUE(decoder::convert_picture(one_row, std::vector<uint8_t>(12, 0)).ok());
}

}  // namespace
}  // namespace varopane::client
