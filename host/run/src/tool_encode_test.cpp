// `encode-test`: the host's HEVC encoder without a client. Pictures (the test pattern, raw NV12
// from a file, or a nearly still screen) go in at a fixed rate; every frame goes through the
// session's frame layout and back and lands in a raw HEVC Annex B file; sizes, bitrates and
// encode times are printed.
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>

#include "base/text.h"
#include "host/picture/capture.h"
#include "host/picture/pattern.h"
#include "host/run/tool_commands.h"
#include "host/system/command_options.h"
#include "protocol/hevc.h"
#include "protocol/video_frame.h"

namespace varopane::host::tools {

// Measures the encoder by feeding it pictures at a steady pace and recording what comes back.
// encode_test reads the options, opens the file and starts the encoder, whose callback,
// write_frame, packs, unpacks and writes the frames and adds a FrameRecord for each. The feeding
// loops share only the Written state with that callback and stop early when it reports a failure.
// The encoder is ended before the records are read, so its last frames are in the figures. This
// first function gives the bitrate over a range of those records, as the report before and after a
// bitrate change needs.
double window_kbps(const std::vector<FrameRecord>& records, uint32_t fps, uint64_t from, uint64_t to) {
  uint64_t n = records.size();
  // Both ends are cut to the records there are, so a range past the end, or one whose start isn't
  // below its end, counts no bytes and gives 0.
  from = std::min(from, n);
  to = std::min(to, n);
  uint64_t bytes = 0, frames = 0;
  if (to > from) {
    frames = to - from;
    for (uint64_t i = from; i < to; ++i) bytes += records[i].bytes;
  }
  // The floor keeps an empty range from dividing by zero. At 60 fps, 120 records last 2 seconds,
  // so 1000000 bytes in them make 4000 kbps.
  double seconds = std::max(double(frames) / double(std::max<uint32_t>(fps, 1)), 0.001);
  return double(bytes) * 8 / 1000 / seconds;
}

namespace {

using namespace std::chrono_literals;

// The frame writer's shared state: the file, the records and the first failure.
struct Written {
  std::mutex mu;
  std::ofstream file;
  std::vector<FrameRecord> records;
  std::optional<varo::Error> failure;
  // Set with `failure`, and read by the feeding loop without the lock, which a writer busy with
  // the file holds: the pictures' pace never waits for the encoder's side.
  std::atomic<bool> failed{false};
  uint32_t counter = 0;

  // The caller holds the mutex. The flag is set after the error is stored, and the error itself is
  // read only under the lock.
  void fail(varo::Error error) {
    failure = std::move(error);
    failed = true;
  }
};

// The file is written from the frame as it was unpacked again, not from the encoder's own bytes,
// so a loss in the layout would show in the output. The size that is recorded is that of the
// packed frame, headers included, and so differs from what the file grows by.
void write_frame(Written& w, EncodedFrame frame) {
  std::lock_guard lk(w.mu);
  if (w.failure) return;
  varoproto::VideoFrame vf;
  vf.number = w.counter++;
  vf.time = frame.time_us;
  // The frame layout holds each side in 16 bits, so sizes above 65535 would not survive this cast.
  vf.width = uint16_t(frame.width);
  vf.height = uint16_t(frame.height);
  vf.key = frame.key_frame;
  for (auto& p : frame.parameter_sets) vf.parameter_sets.emplace_back(p.begin(), p.end());
  // Moves the data out of the frame; after this only its key mark and its times are still used.
  vf.data = std::move(frame.data);
  auto packed = vf.encode();
  if (!packed) {
    w.fail(varo::Error("our own frame decodes"));
    return;
  }
  auto back = varoproto::VideoFrame::decode(*packed);
  if (!back) {
    w.fail(varo::Error("our own frame decodes"));
    return;
  }
  auto annex_b = varoproto::hevc::to_annex_b(back->parameter_sets, back->data);
  if (!annex_b) {
    w.fail(varo::Error("valid length prefixes"));
    return;
  }
  w.file.write(reinterpret_cast<const char*>(annex_b->data()), std::streamsize(annex_b->size()));
  // Pushes the bytes out now, so that a full disk fails this frame and not a later one, and the
  // frame gets no record.
  w.file.flush();
  if (!w.file) {
    w.fail(system_reason(errno).context("can write the output file"));
    return;
  }
  // The encoder's own time: the hand-in (where a synchronous encoder does its work) and the
  // wait for its output.
  w.records.push_back(FrameRecord{packed->size(), frame.key_frame, frame.input_ms + frame.encode_ms});
}

uint64_t wall_us(varo::Clock& clock) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count());
}

// Takes over the bytes and stamps the picture with two clocks: a steady instant for measuring, and
// the wall time in microseconds that travels with the frame.
Picture stamped(std::vector<uint8_t> bytes, varo::Clock& clock) {
  Picture p;
  p.pixels = std::move(bytes);
  p.captured_at = Instant::clock::now();
  p.time_us = wall_us(clock);
  return p;
}

struct Options {
  std::string out;
  uint64_t frames = 300;
  uint32_t fps = 60;
  uint32_t bitrate = 8'000'000;
  uint32_t width = 1920, height = 1080;
  // Counted from 0, like the pictures in the feeding loop.
  std::optional<uint64_t> keyframe_at;
  // The picture's number first, then the new rate in bits a second.
  std::optional<std::pair<uint64_t, uint32_t>> bitrate_at;
  bool software = false;
  RateControl rate_control = RateControl::ldvbr;
  std::optional<uint32_t> speed;
  bool hdr = false;
  bool still = false;
  std::optional<std::string> input;
};

// Reads the options that can be checked before the output file is touched; read_rest takes the
// others afterwards. An option that is absent keeps the default from Options.
varo::Result<Options> read_options(std::span<const std::string> args) {
  Options o;
  auto out = main::option_value(args, "--out");
  if (!out) return varo::fail("--out FILE is required");
  o.out = *out;
  auto frames = main::u64_option(args, "--frames");
  if (!frames) return std::move(frames).error();
  if (*frames) o.frames = **frames;
  auto fps = main::u32_option(args, "--fps");
  if (!fps) return std::move(fps).error();
  if (*fps) o.fps = **fps;
  // A rate of 0 would divide the pacing and every bitrate figure by zero.
  if (o.fps == 0) return varo::fail("--fps must be at least 1");
  auto bitrate = main::u32_option(args, "--bitrate");
  if (!bitrate) return std::move(bitrate).error();
  if (*bitrate) o.bitrate = **bitrate;
  if (auto size = main::option_value(args, "--size")) {
    auto x = size->find('x');
    if (x == std::string::npos) return varo::fail("--size is WxH");
    // For "1920x1080" the 'x' is at index 4, so the width is the first four characters and the
    // height starts at index 5. Further text after the height is left to the number parser to
    // refuse.
    auto w = main::parse_u32(size->substr(0, x));
    if (!w) return std::move(w).error();
    auto h = main::parse_u32(size->substr(x + 1));
    if (!h) return std::move(h).error();
    o.width = *w;
    o.height = *h;
  }
  auto key = main::u64_option(args, "--keyframe-at");
  if (!key) return std::move(key).error();
  o.keyframe_at = *key;
  if (auto at = main::option_value(args, "--bitrate-at")) {
    auto colon = at->find(':');
    if (colon == std::string::npos) return varo::fail("--bitrate-at is FRAME:BPS");
    // "120:4000000" gives picture 120 and 4000000 bits a second.
    auto frame = main::parse_u64(at->substr(0, colon));
    if (!frame) return std::move(frame).error();
    auto bps = main::parse_u32(at->substr(colon + 1));
    if (!bps) return std::move(bps).error();
    o.bitrate_at = std::pair{*frame, *bps};
  }
  return o;
}

varo::Status read_rest(std::span<const std::string> args, Options& o) {
  o.software = main::has_flag(args, "--software-encoder");
  // A word that isn't known counts as ldvbr.
  if (auto rc = main::option_value(args, "--rate-control")) o.rate_control = parse_rate_control(*rc).value_or(RateControl::ldvbr);
  auto speed = main::u32_option(args, "--speed");
  if (!speed) return std::move(speed).error();
  o.speed = *speed;
  o.hdr = main::has_flag(args, "--hdr");
  o.still = main::has_flag(args, "--still");
  o.input = main::option_value(args, "--input");
  return varo::ok();
}

// Lists the positions of the keyframes among the written records, for example "[0, 120]", or "[]"
// when there are none.
std::string key_list(const std::vector<FrameRecord>& records) {
  std::string s = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].key_frame) continue;
    // A length above 1 means that a number already follows the bracket, so a comma is due.
    if (s.size() > 1) s += ", ";
    s += std::to_string(i);
  }
  return s + "]";
}

}  // namespace

varo::Status encode_test(std::span<const std::string> args, const ToolPlatform& platform) {
  auto opts = read_options(args);
  if (!opts) return std::move(opts).error();
  Options& o = *opts;
  auto written = std::make_shared<Written>();
  // Opened before the encoder starts, so a path that can't be written ends the command early. An
  // existing file is emptied here.
  written->file.open(o.out, std::ios::binary | std::ios::trunc);
  if (!written->file) return system_reason(errno).context("could not create " + varo::shown(o.out));
  if (auto s = read_rest(args, o); !s) return s;

  EncoderSettings settings;
  settings.speed = o.speed;
  settings.width = o.width;
  settings.height = o.height;
  settings.frame_rate = o.fps;
  settings.bitrate = o.bitrate;
  settings.software = o.software;
  settings.hdr = o.hdr;
  settings.rate_control = o.rate_control;
  auto started = capture::start_encoder_thread(platform.encoders, settings, nullptr,
                                               [written](EncodedFrame f) { write_frame(*written, std::move(f)); });
  if (!started) return std::move(started).error();
  EncoderThreadHandle encoder = std::move(*started);
  auto& print = out(platform);
  print << fmt::format("encoder: {} ({}), {}x{} @{} fps, {} kbps\n", encoder->name(),
                       encoder->hardware() ? "hardware" : "software", o.width, o.height, o.fps, o.bitrate / 1000);
  print.flush();
  varo::Clock& clock = *platform.clock;
  // Pictures go in at the asked rate, measured from one start, whatever the encoder does: one
  // that falls behind drops a picture that a newer one overtook before it was taken, and
  // "frames out" tells how many it wrote.
  auto failed = [&] { return written->failed.load(); };

  if (o.still) {
    // Drawn once and copied for each picture, so that nothing differs between two pictures but the
    // small block below.
    auto base = pattern::draw_sdr(o.width, o.height, 0);
    for (uint64_t i = 0; i < o.frames && !failed(); ++i) {
      auto copy = base;
      // Every second picture gets a block 3 wide and 24 high at the centre, so each picture
      // differs slightly from the one before, like a blinking text cursor. At 1920x1080 that is
      // rows 540 to 563 and columns 960 to 962. The second bound in each loop keeps tiny pictures
      // from being written past their edge.
      if (i % 2 == 1) {
        for (uint32_t row = o.height / 2; row < o.height / 2 + 24 && row < o.height; ++row)
          for (uint32_t col = o.width / 2; col < o.width / 2 + 3 && col < o.width; ++col)
            copy[size_t(row) * o.width + col] = 235;
      }
      // Only the first picture asks for a keyframe, so the sizes after it show what small changes
      // cost.
      encoder->send_picture(stamped(std::move(copy), clock), i == 0);
      sleep_for(platform, 500ms);
    }
    // The last frames, then the encoder's end, which hands over what it still holds.
    sleep_for(platform, 500ms);
    // Must come before the lock: the frames that the encoder hands over while ending go through
    // write_frame, which takes the same mutex.
    encoder.reset();
    std::lock_guard lk(written->mu);
    if (written->failure) return *written->failure;
    auto& r = written->records;
    // The first frame is reported by itself, since a whole picture would hide the small sizes of
    // the rest in the average.
    uint64_t first = r.empty() ? 0 : r[0].bytes, rest_total = 0, largest = 0;
    for (size_t i = 1; i < r.size(); ++i) {
      rest_total += r[i].bytes;
      largest = std::max(largest, r[i].bytes);
    }
    uint64_t average = r.size() > 1 ? rest_total / (r.size() - 1) : 0;
    print << fmt::format("frames out: {} of {}; first {} bytes; the rest {} bytes each on average (largest {})\n",
                         r.size(), o.frames, first, average, largest);
    // Two pictures a second, as the pause above paces them: an average of 5000 bytes makes 80
    // kbps.
    print << fmt::format("an idle screen at two frames a second: {:.0f} kbps\n", double(average) * 2 * 8 / 1000);
    return varo::ok();
  }

  std::ifstream input;
  if (o.input) {
    input.open(*o.input, std::ios::binary);
    if (!input) {
      // Saved at once, because ending the encoder can change errno before the message is built.
      int e = errno;
      encoder.reset();
      return system_reason(e).context("could not open " + varo::shown(*o.input));
    }
  }
  // One and a half bytes for each pixel: 3110400 for 1920x1080. The cast makes the whole product
  // size_t, so large sizes don't overflow 32 bits.
  size_t picture_size = size_t(o.width) * o.height * 3 / 2;
  auto start = clock.now();
  for (uint64_t i = 0; i < o.frames && !failed(); ++i) {
    // Set before the picture is sent, so the new rate is asked for ahead of picture number i
    // itself.
    if (o.bitrate_at && o.bitrate_at->first == i) encoder->set_bitrate(o.bitrate_at->second);
    std::vector<uint8_t> bytes;
    if (o.input) {
      bytes.resize(picture_size);
      input.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(picture_size));
      if (size_t(input.gcount()) != picture_size) break;  // the file ran out: fewer frames, no error
    } else {
      bytes = o.hdr ? pattern::draw_hdr(o.width, o.height, i) : pattern::draw_sdr(o.width, o.height, i);
    }
    bool key = i == 0 || (o.keyframe_at && *o.keyframe_at == i);
    encoder->send_picture(stamped(std::move(bytes), clock), key);
    // Counted from the start and not from the last picture, so small delays don't add up. At 60
    // fps the picture with i = 59 is followed by a wait until one second after the start; a loop
    // that runs late skips the wait until it has caught up.
    auto due = start + std::chrono::duration_cast<varo::Clock::duration>(std::chrono::duration<double>(
                           double(i + 1) / double(o.fps)));
    auto now = clock.now();
    if (due > now) sleep_for(platform, due - now);
  }
  sleep_for(platform, 500ms);
  // Ended before the lock is taken, as in the still case, so the last frames can still be written
  // and counted.
  encoder.reset();

  std::lock_guard lk(written->mu);
  if (written->failure) return *written->failure;
  auto& r = written->records;
  uint64_t total = 0;
  double encode_sum = 0, worst = 0;
  for (auto& rec : r) {
    total += rec.bytes;
    encode_sum += rec.encode_ms;
    worst = std::max(worst, rec.encode_ms);
  }
  // Spread over the length that was asked for, 5 seconds for 300 pictures at 60 fps, so dropped
  // pictures lower the figure. No pictures at all gives 0 and not a division by zero.
  double kbps = o.frames == 0 ? 0.0 : double(total) * 8 / 1000 / (double(o.frames) / double(o.fps));
  double mean = r.empty() ? 0 : encode_sum / double(r.size());
  print << fmt::format("frames out: {} of {}; keyframes at {}\n", r.size(), o.frames, key_list(r));
  print << fmt::format("average {:.0f} kbps; encode mean {:.1f} ms, worst {:.1f} ms\n", kbps, mean, worst);
  if (o.bitrate_at) {
    uint64_t at = o.bitrate_at->first;
    // Leaves out the first 30 records, where the opening keyframe weighs most, and the 30 after
    // the change, while the encoder settles. With the change at 150 and 300 records, it compares
    // records 30 to 149 with 180 to 299.
    print << fmt::format("before frame {}: {:.0f} kbps; after: {:.0f} kbps\n", at, window_kbps(r, o.fps, 30, at),
                         window_kbps(r, o.fps, at + 30, r.size()));
  }
  print << fmt::format("wrote {}\n", o.out);
  return varo::ok();
}

varo::Status encode_test_command(std::span<const std::string> args) { return finish(encode_test(args, linux_platform())); }

}  // namespace varopane::host::tools
