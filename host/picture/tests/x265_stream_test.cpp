// The test pattern through the real encoder thread into an HEVC file that ffmpeg decodes: key
// frames at the start and on request, bitrate changes, 10-bit HDR10, and with two frame threads a
// still screen's last change reaching libavcodec's decoder. Each test runs on both of libx265's
// roads: libx265 directly, and through libavcodec's encoder class, the road of the GPU encoders.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/scope_guard.h"
#include "base/thread.h"
#include "collected.h"
#include "host/picture/capture.h"
#include "host/picture/pattern.h"
#include "testkit/testkit.h"
#include "protocol/hevc.h"

// libx265 3.5 itself leaks a little at every encoder_open/encoder_close (a plain program that
// opens and closes one encoder shows the same); those leaks are not ours to report. Nor are
// fontconfig's caches, kept for the process once the privacy covers open a face.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libfontconfig.so\n"; }

namespace varopane::host {
namespace {

namespace vp = varoplatform;
using varo::testkit::run_command;
using varo::testkit::TempDir;
using varo::testkit::wait_until;

enum class Road { direct, libavcodec };

std::shared_ptr<vp::EncoderRegistry> registry(Road road, uint32_t frame_threads = 0) {
  if (road == Road::direct) return vp::x265_registry(frame_threads);
  vp::LibavcodecChoice c;
  c.software = vp::LibavcodecChoice::Software::libavcodec;
  c.frame_threads = frame_threads;
  return vp::libavcodec_registry(c);
}

std::string software_name(Road road) {
  return road == Road::direct ? "x265 HEVC encoder" : "libx265 HEVC encoder through libavcodec";
}

class EncoderRoad : public ::testing::TestWithParam<Road> {};

// One stream: the pattern thread feeding the encoder thread through a sink.
struct Stream {
  std::shared_ptr<test::Collected<EncodedFrame>> out = std::make_shared<test::Collected<EncodedFrame>>();
  std::shared_ptr<std::atomic<bool>> key_request = std::make_shared<std::atomic<bool>>(false);
  EncoderThreadHandle encoder;
  std::optional<CaptureThread> source;

  Stream(EncoderSettings s, Road road) {
    auto started = capture::start_encoder_thread(registry(road), s, nullptr,
                                                 [out = out](EncodedFrame f) { out->add(std::move(f)); });
    EXPECT_TRUE(started.ok()) << started.error().text();
    if (!started) return;
    encoder = *started;
    auto open = std::make_shared<std::atomic<bool>>(true);
    source.emplace(capture::start_pattern_thread(s.width, s.height, s.frame_rate, s.hdr,
                                                 PictureSink(open, key_request, encoder)));
  }
  bool wait_frames(size_t n) {
    return wait_until([&] { return out->size() >= n; }, std::chrono::seconds(20));
  }
  // Stops the source, then the encoder; returns every frame made.
  std::vector<EncodedFrame> stop() {
    source.reset();
    encoder.reset();
    return out->take();
  }
};

EncoderSettings small(bool hdr) {
  EncoderSettings s;
  s.width = 320;
  s.height = 180;
  s.frame_rate = 60;
  s.bitrate = 1'000'000;
  s.hdr = hdr;
  s.speed = 0;
  return s;
}

void write_annex_b(const std::filesystem::path& path, const std::vector<EncodedFrame>& frames) {
  std::ofstream f(path, std::ios::binary);
  for (auto& fr : frames) {
    auto au = varoproto::hevc::to_annex_b(fr.parameter_sets, fr.data);
    ASSERT_TRUE(au.has_value());
    f.write(reinterpret_cast<const char*>(au->data()), std::streamsize(au->size()));
  }
}

// Frame types as ffprobe reads them from the file, one letter a frame ("K" key, "-" other).
std::string key_letters(const std::filesystem::path& path) {
  auto r = run_command("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + path.string());
  EXPECT_EQ(r.code, 0) << r.output;
  std::string letters;
  for (char c : r.output)
    if (c == '1' || c == '0') letters += c == '1' ? 'K' : '-';
  return letters;
}

TEST_P(EncoderRoad, PatternDecodesWithKeyFramesWhereAsked) {
  ASSERT_TRUE(varo::testkit::have_program("ffprobe")) << "ffprobe is missing: scripts/install-deps installs it";
  TempDir dir;
  Stream stream(small(false), GetParam());
  ASSERT_TRUE(stream.encoder);
  EXPECT_EQ(stream.encoder->name(), software_name(GetParam()) + " (ldvbr)");
  EXPECT_FALSE(stream.encoder->hardware());
  EXPECT_FALSE(stream.encoder->takes_textures());
  ASSERT_TRUE(stream.wait_frames(20));
  stream.key_request->store(true);
  size_t asked_at = stream.out->size();
  ASSERT_TRUE(stream.wait_frames(asked_at + 15));
  auto frames = stream.stop();

  // The first frame is a key frame carrying VPS, SPS and PPS; only key frames carry them.
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames[0].key_frame);
  ASSERT_EQ(frames[0].parameter_sets.size(), 3u);
  EXPECT_EQ(varoproto::hevc::nal_type(frames[0].parameter_sets[0][0]), 32);
  EXPECT_EQ(varoproto::hevc::nal_type(frames[0].parameter_sets[1][0]), 33);
  EXPECT_EQ(varoproto::hevc::nal_type(frames[0].parameter_sets[2][0]), 34);
  size_t keys = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 320u);
    EXPECT_EQ(frames[i].height, 180u);
    EXPECT_EQ(frames[i].parameter_sets.empty(), !frames[i].key_frame) << i;
    // x265 encodes inside the call that takes the picture: that time is the frame's "encode"
    // (it read 0 while the call was counted as "input").
    EXPECT_GT(frames[i].encode_ms, 0.0) << i;
    EXPECT_EQ(frames[i].input_ms, 0.0) << i;
    if (frames[i].key_frame) ++keys;
  }
  // An unlimited GOP: the start and the request, nothing else.
  EXPECT_EQ(keys, 2u);
  auto later = std::find_if(frames.begin() + 1, frames.end(), [](auto& f) { return f.key_frame; });
  ASSERT_NE(later, frames.end());
  EXPECT_GE(size_t(later - frames.begin()), asked_at);
  EXPECT_LE(size_t(later - frames.begin()), asked_at + 3);

  auto file = dir / "pattern.hevc";
  write_annex_b(file, frames);
  auto decoded = run_command("ffmpeg -v error -xerror -i " + file.string() + " -f null - 2>&1");
  EXPECT_EQ(decoded.code, 0) << decoded.output;
  EXPECT_EQ(decoded.output, "");
  auto letters = key_letters(file);
  ASSERT_EQ(letters.size(), frames.size()) << "every frame decodes";
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(letters[i] == 'K', frames[i].key_frame) << i;
  auto probe = run_command("ffprobe -v error -show_entries stream=profile,pix_fmt -of csv=p=0 " + file.string());
  EXPECT_EQ(probe.output, "Main,yuv420p\n");
}

// A flat NV12 picture of one luma level.
Picture flat_picture(uint32_t w, uint32_t h, uint8_t level, uint64_t time_us) {
  std::vector<uint8_t> px(size_t(w) * h * 3 / 2, 128);
  std::fill(px.begin(), px.begin() + ptrdiff_t(size_t(w) * h), level);
  return Picture{std::move(px), MonoClock::now(), time_us, 0, 0, 0};
}

// Decodes frames in order with libavcodec, low delay as the client does: the centre luma of each
// picture out.
std::vector<int> decode_centres(const std::vector<EncodedFrame>& frames) {
  std::vector<int> centres;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  EXPECT_NE(codec, nullptr);
  if (!codec) return centres;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  varo::ScopeGuard freed([&] {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  });
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  for (auto& f : frames) {
    auto au = varoproto::hevc::to_annex_b(f.parameter_sets, f.data);
    EXPECT_TRUE(au.has_value());
    if (!au) return centres;
    EXPECT_EQ(av_new_packet(packet, int(au->size())), 0);
    std::memcpy(packet->data, au->data(), au->size());
    EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
    av_packet_unref(packet);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      centres.push_back(frame->data[0][size_t(frame->height / 2) * size_t(frame->linesize[0]) + size_t(frame->width / 2)]);
      av_frame_unref(frame);
    }
  }
  return centres;
}

// libx265 with two frame threads gives a frame out only when a later picture goes in; the
// encoder thread feeds the last picture again when none comes. Each change is sent once and
// the screen then stays still: its frame still comes, and every frame decodes to its picture,
// a repeat to the picture it repeats.
TEST_P(EncoderRoad, StillScreenWithTwoFrameThreadsStillDeliversItsLastChange) {
  EncoderSettings s = small(false);
  s.width = 640;
  s.height = 360;
  auto out = std::make_shared<test::Collected<EncodedFrame>>();
  auto started = capture::start_encoder_thread(registry(GetParam(), 2), s, nullptr,
                                               [out](EncodedFrame f) { out->add(std::move(f)); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto encoder = *started;
  const std::vector<uint8_t> levels = {40, 200, 90, 160};
  std::map<uint64_t, uint8_t> level_at;
  for (size_t k = 0; k < levels.size(); ++k) {
    uint64_t time = 1'000 + k;
    level_at[time] = levels[k];
    encoder->send_picture(flat_picture(s.width, s.height, levels[k], time), false);
    ASSERT_TRUE(wait_until(
        [&] {
          auto got = out->snapshot();
          return std::any_of(got.begin(), got.end(), [&](auto& f) { return f.time_us == time && !f.repeat; });
        },
        std::chrono::seconds(20)))
        << "the frame of change " << k << " never came out of the still screen";
  }
  EXPECT_EQ(encoder->figures().fed.load(), levels.size());
  EXPECT_GE(encoder->figures().repeated.load(), levels.size()) << "each change waited for a repeat to push it out";
  auto frames = out->snapshot();
  encoder.reset();

  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].key_frame);
  EXPECT_FALSE(frames[0].repeat);
  size_t news = 0;
  for (auto& f : frames) {
    ASSERT_TRUE(level_at.count(f.time_us)) << "a frame of no picture sent: " << f.time_us;
    if (!f.repeat) ++news;
  }
  EXPECT_EQ(news, levels.size()) << "one new frame for each change, the rest repeats";
  auto centres = decode_centres(frames);
  ASSERT_EQ(centres.size(), frames.size()) << "every frame decodes at once (low delay)";
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_NEAR(centres[i], level_at[frames[i].time_us], 3) << "frame " << i << (frames[i].repeat ? " (repeat)" : "");
}

TEST_P(EncoderRoad, PictureColoursSurviveTheRoundTrip) {
  // Pictures go in with interleaved chroma and the encoder splits it into planes: a slip or a
  // swap there shows as wrong colours once the stream is decoded.
  if (!varo::testkit::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  auto out = std::make_shared<test::Collected<EncodedFrame>>();
  auto settings = small(false);
  settings.bitrate = 4'000'000;
  auto encoder = capture::start_encoder_thread(registry(GetParam()), settings, nullptr,
                                               [out](EncodedFrame f) { out->add(std::move(f)); });
  ASSERT_TRUE(encoder.ok()) << encoder.error().text();
  const uint32_t w = settings.width, h = settings.height;
  const int count = 12;
  std::vector<uint8_t> last;
  for (int n = 0; n < count; ++n) {
    Picture p;
    last = pattern::draw_sdr(w, h, uint64_t(n));
    p.pixels = last;
    (*encoder)->send_picture(std::move(p), n == 0);
    ASSERT_TRUE(wait_until([&] { return out->size() >= size_t(n + 1); }, std::chrono::seconds(20))) << n;
  }
  encoder->reset();
  auto file = dir / "colours.hevc";
  write_annex_b(file, out->take());
  auto raw = dir / "colours.yuv";
  auto decoded = run_command("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt yuv420p " + raw.string() +
                             " 2>&1");
  ASSERT_EQ(decoded.code, 0) << decoded.output;
  auto bytes = varo::testkit::read_file(raw);
  const size_t luma = size_t(w) * h, picture = luma * 3 / 2;
  ASSERT_EQ(bytes.size(), picture * count);
  const uint8_t* got = reinterpret_cast<const uint8_t*>(bytes.data()) + picture * (count - 1);
  // The centre of each bar, in the lower part of the picture (away from the box and the number).
  uint32_t y = h * 5 / 6;
  for (uint32_t bar = 0; bar < 8; ++bar) {
    uint32_t x = (2 * bar + 1) * w / 16;
    size_t c = size_t(y / 2) * (w / 2) + x / 2;
    int want_u = last[luma + size_t(y / 2) * w + 2 * (x / 2)], want_v = last[luma + size_t(y / 2) * w + 2 * (x / 2) + 1];
    EXPECT_NEAR(got[size_t(y) * w + x], last[size_t(y) * w + x], 6) << "luma of bar " << bar;
    EXPECT_NEAR(got[luma + c], want_u, 6) << "U of bar " << bar;
    EXPECT_NEAR(got[luma + luma / 4 + c], want_v, 6) << "V of bar " << bar;
  }
}

TEST_P(EncoderRoad, BitrateChangeIsTaken) {
  pattern::set_noise(true);  // noise needs every bit it is given
  varo::ScopeGuard quiet([] { pattern::set_noise(false); });
  auto s = small(false);
  s.bitrate = 3'000'000;
  s.rate_control = RateControl::cbr;
  Stream stream(s, GetParam());
  ASSERT_TRUE(stream.encoder);
  ASSERT_TRUE(stream.wait_frames(30));
  stream.encoder->set_bitrate(200'000);
  size_t changed_at = stream.out->size();
  ASSERT_TRUE(stream.wait_frames(changed_at + 40));
  auto frames = stream.stop();
  quiet.run_now();

  auto mean_bytes = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += frames[i].data.size();
    return sum / double(to - from);
  };
  double before = mean_bytes(5, changed_at);
  double after = mean_bytes(changed_at + 20, changed_at + 40);
  // 3 Mbit/s at 60 fps is about 6 kB a frame, 200 kbit/s about 0.4 kB.
  EXPECT_GT(before, 3000);
  EXPECT_LT(after, before / 4) << "before " << before << " after " << after;
}

TEST_P(EncoderRoad, HdrDecodesAsMain10) {
  ASSERT_TRUE(varo::testkit::have_program("ffprobe")) << "ffprobe is missing: scripts/install-deps installs it";
  TempDir dir;
  Stream stream(small(true), GetParam());
  ASSERT_TRUE(stream.encoder);
  ASSERT_TRUE(stream.wait_frames(24));
  auto frames = stream.stop();
  ASSERT_TRUE(frames[0].key_frame);
  auto file = dir / "hdr.hevc";
  write_annex_b(file, frames);
  auto decoded = run_command("ffmpeg -v error -xerror -i " + file.string() + " -f null - 2>&1");
  EXPECT_EQ(decoded.code, 0) << decoded.output;
  EXPECT_EQ(key_letters(file).size(), frames.size());
  auto probe = run_command("ffprobe -v error -show_entries stream=profile,pix_fmt,color_transfer,color_primaries "
                           "-of csv=p=0 " + file.string());
  EXPECT_EQ(probe.output, "Main 10,yuv420p10le,smpte2084,bt2020\n");
}

// A host held to some of the machine's processors (`taskset`, a service's CPUAffinity) keeps its
// encoder there: libx265's pool threads would otherwise move onto the whole NUMA node.
TEST_P(EncoderRoad, EncoderThreadsKeepToTheProcessorsTheHostWasGiven) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  if (cpus.size() < 3) GTEST_SKIP() << "fewer than three processors";
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(cpus[0], &two);
  CPU_SET(cpus[1], &two);
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  varo::ScopeGuard back([&] { sched_setaffinity(0, sizeof all, &all); });
  EXPECT_EQ(varo::usable_processors(), 2u);
  Stream stream(small(false), GetParam());
  back.run_now();  // the encoder's threads were started from here: they inherit the two
  ASSERT_TRUE(stream.encoder);
  ASSERT_TRUE(stream.wait_frames(10));
  size_t checked = 0;
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = varo::testkit::read_file(t.path() / "comm");
    if (!name.starts_with("varopane-encode")) continue;
    cpu_set_t got;
    CPU_ZERO(&got);
    ASSERT_EQ(sched_getaffinity(pid_t(std::stoi(t.path().filename().string())), sizeof got, &got), 0);
    EXPECT_TRUE(CPU_EQUAL(&got, &two)) << name << " runs on " << CPU_COUNT(&got) << " processors";
    ++checked;
  }
  EXPECT_GT(checked, 1u) << "the encoder thread and libx265's pool";
  stream.stop();
}

INSTANTIATE_TEST_SUITE_P(Libx265, EncoderRoad, ::testing::Values(Road::direct, Road::libavcodec),
                         [](const auto& info) { return info.param == Road::direct ? "Direct" : "ThroughLibavcodec"; });

}  // namespace
}  // namespace varopane::host