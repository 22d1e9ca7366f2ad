// The host session's stream between two processes on loopback: a host process runs the
// session at 1080p60 over a private Xvfb on which moving content plays (ffmpeg's testsrc2, a
// new picture each 1/60 s), and again over the test pattern (figures ending in _test_pattern,
// almost still content that costs the encoder next to nothing); a client process decodes with
// the client's decoder. Figures: latency from the picture's capture to the client's decoded
// picture (by the frame's wall time), pictures decoded a second, and the floor of the same
// encoder settings going from the encoder thread to the decoder in one process.
//
//   bench_host_stream                      figures
//   bench_host_stream --demo SECONDS PNG   a 1280x720 stream printing fps and latency each
//                                          second, the last decoded picture saved as PNG
#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../program/tests/stream_pair.h"
#include "host/picture/duplication.h"
#include "testkit/xvfb.h"
#include "host/picture/cursor.h"
#include "host/picture/pattern.h"
#include "platform/video/hevc_transform.h"
#include "protocol/video_frame.h"
// Xlib last: its macros (Status, ...) would clash with our names.
#include "drawer.h"

namespace {

using namespace std::chrono_literals;
using varopane::host::test::percentile;

constexpr int kSeconds = 6;

varopane::host::RunOptions host_options(bool moving) {
  varopane::host::RunOptions o;
  o.name = "bench host";
  o.source = moving ? varopane::host::CaptureSource::display : varopane::host::CaptureSource::test_pattern;
  o.input = varopane::host::InputMode::dry_run;
  return o;
}

// The same pictures and encoder settings as the session's first 1080p60 stream, from the
// encoder thread straight into the decoder; the latencies of the pictures decoded.
std::vector<double> encode_decode_floor(uint32_t width, uint32_t height, uint32_t fps, int seconds) {
  std::mutex mu;
  std::vector<double> latencies;
  auto decoder = varopane::client::decoder::start([&](varopane::client::DecoderEvent e) {
    if (auto* p = std::get_if<varopane::client::DecoderEvent::Picture>(&e.value)) {
      double ms = double(varoproto::clock::now_micros() - int64_t(p->picture.frame_time)) / 1000.0;
      std::lock_guard lk(mu);
      latencies.push_back(ms);
    }
  });
  varopane::host::SessionState st;
  varopane::host::session::apply_build_bitrate(st, width, height, fps, false);
  varopane::host::EncoderSettings settings;
  settings.width = width;
  settings.height = height;
  settings.frame_rate = fps;
  settings.bitrate = uint32_t(st.bitrate);
  settings.speed = 50;
  uint32_t number = 0;
  auto sink = [&decoder, &number](varopane::host::EncodedFrame f) {
    varoproto::VideoFrame vf;
    vf.number = number++;
    vf.time = f.time_us;
    vf.width = uint16_t(f.width);
    vf.height = uint16_t(f.height);
    vf.key = f.key_frame;
    for (auto& p : f.parameter_sets) vf.parameter_sets.emplace_back(p.begin(), p.end());
    vf.data = std::move(f.data);
    decoder->push(std::move(vf));
  };
  auto encoder = varopane::host::capture::start_encoder_thread(varoplatform::x265_registry(), settings, nullptr, sink);
  if (!encoder) {
    fmt::print(stderr, "no encoder: {}\n", encoder.error().text());
    return {};
  }
  auto open = std::make_shared<std::atomic<bool>>(true);
  auto key = std::make_shared<std::atomic<bool>>(true);
  {
    auto source = varopane::host::capture::start_pattern_thread(width, height, fps, false,
                                                          varopane::host::PictureSink(open, key, *encoder));
    std::this_thread::sleep_for(1s);
    {
      std::lock_guard lk(mu);
      latencies.clear();  // the warm-up
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  encoder->reset();
  decoder.reset();
  std::lock_guard lk(mu);
  return latencies;
}

bool save_png(const varopane::client::DecodedPicture& picture, const std::string& path) {
  auto png = varopane::host::cursor::encode_png(picture.rgba, uint32_t(picture.width), uint32_t(picture.height));
  if (!png) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  return bool(out);
}

int run(bool demo, bool moving, int seconds, const std::string& png_path) {
  std::unique_ptr<varo::testkit::Xvfb> x;
  if (moving) {
    std::string why;
    x = varo::testkit::Xvfb::start(1920, 1080, &why);
    if (!x) {
      fmt::print(stderr, "no Xvfb for the moving content: {}\n", why);
      return 1;
    }
  }
  varopane::host::test::PairSetup setup;  // before any thread
  auto options = host_options(moving);
  varo::testkit::Forked host([&](int fd) {
    std::shared_ptr<varoplatform::DisplayCapture> capture;
    if (moving) capture = std::shared_ptr<varoplatform::DisplayCapture>(varoplatform::x11_display_capture(x->display()));
    varopane::host::test::run_host_process(fd, setup, options, capture);
  });
  std::unique_ptr<varo::bench::Drawer> drawer;
  if (moving) {
    drawer = varo::bench::Drawer::open(x->display(), 1920, 1080);
    if (!drawer) {
      fmt::print(stderr, "no drawer on {}\n", x->display());
      return 1;
    }
    drawer->run();
  }
  const std::string tail = moving ? "" : "_test_pattern";
  int64_t width = demo ? 1280 : 1920, height = demo ? 720 : 1080;
  varopane::host::test::StreamClient client;
  client.keep_last_ = demo;
  if (!client.connect(setup, varopane::host::test::stream_hello(width, height))) {
    fmt::print(stderr, "no session with the host process\n");
    return 1;
  }
  if (host.line() != "started" || !client.wait([](auto& f) { return f.welcome && f.decoded >= 30; })) {
    fmt::print(stderr, "no stream from the host process\n");
    return 1;
  }
  auto welcome = *client.figures().welcome;
  client.reset_counts();
  uint64_t last_decoded = 0;
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(1s);
    if (!demo) continue;
    auto f = client.figures();
    auto recent = std::vector<double>(f.latency_ms.end() - std::min<size_t>(f.latency_ms.size(), f.decoded - last_decoded),
                                      f.latency_ms.end());
    fmt::print("client: {:2} s  {}x{}  {:5.1f} fps  latency {:6.1f} ms (p99 {:6.1f})\n", s, f.last_width,
               f.last_height, double(f.decoded - last_decoded), percentile(recent, 0.5), percentile(recent, 0.99));
    last_decoded = f.decoded;
  }
  auto f = client.figures();
  client.session().close();
  client.wait([](auto& f) { return f.ended.has_value(); }, 10s);
  auto ended = host.line();
  client.stop();
  if (demo) {
    fmt::print("host:   {}x{} {} at {} fps; {}\n", welcome.stream.width, welcome.stream.height,
               welcome.stream.source, welcome.stream.fps, ended);
    if (!f.last || !save_png(*f.last, png_path)) {
      fmt::print(stderr, "no picture to save\n");
      return 1;
    }
    fmt::print("client: last picture saved as {}\n", png_path);
    return 0;
  }
  if (drawer) drawer->stop();
  double median = percentile(f.latency_ms, 0.5);
  fmt::print("figure host_frame_latency_ms{} {:.2f} ms\n", tail, median);
  fmt::print("figure host_frame_latency_p99_ms{} {:.2f} ms\n", tail, percentile(f.latency_ms, 0.99));
  // Where the time went: the frame's arrival at the client, before its decode.
  fmt::print("figure host_frame_received_ms{} {:.2f} ms\n", tail, percentile(f.received_ms, 0.5));
  fmt::print("figure host_frame_received_p99_ms{} {:.2f} ms\n", tail, percentile(f.received_ms, 0.99));
  fmt::print("figure host_stream_fps_1080p{} {:.1f} fps\n", tail, double(f.decoded) / seconds);
  fmt::print("figure host_stream_decoded_of_drawn{} {:.3f} share\n", tail, double(f.decoded) / (60.0 * seconds));
  // The floor's pictures are the test pattern's: the encoder thread and decoder alone.
  if (!moving) {
    auto floor = encode_decode_floor(uint32_t(welcome.stream.width), uint32_t(welcome.stream.height),
                                     uint32_t(welcome.stream.fps), seconds);
    fmt::print("figure host_encode_decode_floor_ms_test_pattern {:.2f} ms\n", percentile(floor, 0.5));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--demo") {
    int seconds = argc >= 3 ? std::atoi(argv[2]) : 5;
    std::string png = argc >= 4 ? argv[3] : "host-stream.png";
    return run(true, false, std::max(seconds, 1), png);
  }
  int moving = run(false, true, kSeconds, "");
  int still = run(false, false, kSeconds, "");
  return moving || still;
}
