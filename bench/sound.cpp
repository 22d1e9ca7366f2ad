// The host's sound to the client's speaker, against PulseAudio's own loopback. One private
// daemon holds both ends: a host sink and a client sink. Tone bursts are played into the host
// sink; this process records both sinks' monitors on one connection (one clock) and times each
// burst's onset at the host sink to its onset at the client sink.
//   sound_latency_ms: through the capture thread, a link session pair on loopback (the host end
//     in a child process), the client session's receiver and the speaker thread;
//   sound_floor_ms: the same sinks joined by module-loopback instead.
// And where our time goes, each stage's median and its share of their sum (the stages meet at
// instants of one clock, the host process's and this one's monotonic clock being the same):
//   sound_stage_host_ms: the onset at the host sink to the send of the first packet of its
//     burst: the recording's fragments, the capture thread's turn, the 20 ms Opus frame;
//   sound_stage_link_ms: that send to the speaker's taking the first sound from the client's
//     receive buffer: the link, the receive buffer's start and the speaker thread's turn;
//   sound_stage_device_ms: that take to the onset at the client sink: what the speaker's
//     stream had queued ahead of it, and the sink.
// And what the design allows, to hold the first against:
//   sound_design_floor_ms: the design's own waits (the receive buffer plays once 60 ms of the
//     sound have come, the onset's own frame and two more; the capture and the speaker turn
//     every 10 ms, half a turn's wait each on the median) plus what no implementation of it
//     saves: PulseAudio's own floor above, the link's one way (half the session's smallest
//     round trip) and Opus's own delay (a burst's onset through the host's encoder and a
//     decoder, measured here). The speaker's 40 ms is a bound, not a wait: a null sink pulls a
//     stream's queue ahead of its clock, and its monitor hears it then, so what a new sound
//     waits behind there is in PulseAudio's floor;
//   sound_design_ratio: sound_latency_ms over sound_design_floor_ms;
//   sound_design_bound_ms: the most the design allows: whole turns, and 40 ms queued ahead.
// The machine may be shared with other work: medians, over a dozen bursts.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "../program/tests/stream_pair.h"
#include "audio/opus.h"
#include "protocol/clock_sync.h"
#include "protocol/control.h"
#include "client/devices/speaker.h"
#include "host/sound/sound.h"
#include "platform/sound/sound.h"
#include "testkit/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varoplatform::sound::Device;
using varoplatform::sound::SoundSystem;

constexpr int kBursts = 12;

// The design's numbers, in milliseconds.
constexpr double kReceiveWait = double(varoaudio::AudioReceiver::kRefillFrames) * 20;  // 60 ms of sound
constexpr double kCaptureTurn = 10;
constexpr double kSpeakerTurn = 10;
constexpr double kSpeakerQueue = 40;

// The first loud sample of interleaved stereo samples, as a frame index.
std::optional<size_t> loud_from(const std::vector<int16_t>& samples) {
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::abs(int(samples[i])) > 4000) return i / 2;
  return std::nullopt;
}

// Opus's own delay of a burst's onset, as the host encodes it and the client decodes it: the
// median over onsets at several places in their frame; negative when the codec would not run.
double codec_onset_ms(const std::vector<int16_t>& burst) {
  std::vector<double> delays;
  for (size_t lead = 0; lead < varoaudio::kFrameSamples; lead += 97) {
    auto encoder = varoaudio::AudioEncoder::create(2, false, int32_t(varopane::host::sound::kSoundBitrate));
    auto decoder = varoaudio::AudioDecoder::create(2);
    if (!encoder || !decoder) return -1;
    std::vector<int16_t> in(2 * varoaudio::kFrameSamples * 3 + 2 * lead, 0);
    in.insert(in.end(), burst.begin(), burst.end());
    std::vector<int16_t> out;
    for (auto& frame : encoder->push(in)) {
      auto packet = encoder->encode_frame(frame);
      if (!packet) return -1;
      auto decoded = decoder->decode(std::span<const uint8_t>(*packet));
      if (!decoded) return -1;
      out.insert(out.end(), decoded->begin(), decoded->end());
    }
    auto from = loud_from(in), to = loud_from(out);
    if (from && to) delays.push_back(double(*to - *from) / 48);
  }
  if (delays.empty()) return -1;
  return varopane::host::test::percentile(delays, 0.5);
}

int64_t micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The two instants of a burst inside our path: its first packet's send at the host (read from
// the host process's report lines) and the speaker's first take of its sound.
struct Stages {
  std::function<std::optional<int64_t>()> sent_us;  // the next burst's send, from the host
  std::atomic<bool> armed{false};
  std::atomic<int64_t> taken_us{0};
  std::vector<double> host_ms, link_ms, device_ms;
};

// Onset of sound in a monitor: the time of the first loud sample, from the arrival time of the
// block it came in and its place in that block. Reads before `armed` only drain.
struct OnsetWatch {
  std::unique_ptr<varoplatform::sound::RecordStream> stream;
  bool armed = false;
  std::optional<Clock::time_point> onset;
  void read(Clock::time_point now) {
    std::vector<int16_t> block;
    if (!stream->read(block) || !armed || onset) return;
    for (size_t i = 0; i < block.size(); ++i)
      if (std::abs(int(block[i])) > 4000) {
        auto after = std::chrono::microseconds(int64_t(double(block.size() - i) / 2 / 48000 * 1e6));
        onset = now - after;
        return;
      }
  }
};

// Times kBursts bursts from the host sink to the client sink; the median in milliseconds.
double time_bursts(SoundSystem& sys, Stages* stages = nullptr) {
  Device host{"host", ""}, client{"client", ""};
  auto play = sys.open_playback(host);
  auto host_monitor = sys.open_record(host, true);
  auto client_monitor = sys.open_record(client, true);
  if (!play || !host_monitor || !client_monitor) {
    fmt::print(stderr, "the sinks would not open\n");
    return -1;
  }
  OnsetWatch at_host{std::move(*host_monitor)}, at_client{std::move(*client_monitor)};
  std::vector<double> delays;
  auto burst = varo::testkit::sine_tone(1000, 0.1, 0.6);
  for (int b = 0; b < kBursts; ++b) {
    // Half a second of quiet lets the last burst's tail pass.
    at_host.armed = at_client.armed = false;
    at_host.onset = at_client.onset = std::nullopt;
    auto quiet_until = Clock::now() + 500ms;
    while (Clock::now() < quiet_until) {
      std::this_thread::sleep_for(1ms);
      (void)sys.pump();
      at_host.read(Clock::now());
      at_client.read(Clock::now());
    }
    at_host.armed = at_client.armed = true;
    if (stages) {
      stages->taken_us = 0;
      stages->armed = true;
    }
    (void)(*play)->write(burst);
    auto give_up = Clock::now() + 3s;
    while (Clock::now() < give_up && !(at_host.onset && at_client.onset)) {
      std::this_thread::sleep_for(1ms);
      (void)sys.pump();
      auto now = Clock::now();
      at_host.read(now);
      at_client.read(now);
    }
    std::optional<int64_t> sent = stages ? stages->sent_us() : std::nullopt;
    if (at_host.onset && at_client.onset && b > 0) {  // the first burst warms the path up
      delays.push_back(std::chrono::duration<double, std::milli>(*at_client.onset - *at_host.onset).count());
      if (stages && sent && stages->taken_us > 0) {
        const double host = double(micros(*at_host.onset)), client = double(micros(*at_client.onset));
        const double taken = double(stages->taken_us.load());
        stages->host_ms.push_back((double(*sent) - host) / 1000);
        stages->link_ms.push_back((taken - double(*sent)) / 1000);
        stages->device_ms.push_back((client - taken) / 1000);
      }
    }
  }
  if (delays.empty()) return -1;
  return varopane::host::test::percentile(delays, 0.5);
}

void host_process(int report, varopane::host::test::PairSetup& setup, const std::string& server) {
  varo::Runtime rt(2, "varopane-link");
  auto host = varopane::host::test::accept_host_link(report, rt, setup);
  if (!host) return;
  // Each burst's first packet (the first after a quiet of more than 100 ms) is reported with
  // the instant it was sent.
  auto link = host->link;
  auto last = std::make_shared<Clock::time_point>();
  auto send = [link, last, report](std::span<const std::uint8_t> d) {
    const auto now = Clock::now();
    if (now - *last > 100ms) varo::testkit::say(report, "sent " + std::to_string(micros(now)));
    *last = now;
    link->send_datagram(d);
  };
  auto capture = varopane::host::sound::start_capture("Speakers (Host)", varopane::host::sound::kSoundBitrate,
                                                      std::move(send), varoplatform::sound::pulse_backend(server));
  auto inbox = host->link->take_inbox();
  varo::testkit::say(report, "started");
  for (;;) {
    auto item = rt.block_on(inbox->receive());
    if (!item || std::holds_alternative<varolink::Inbound::Ended>(item->item)) break;
    // The client's clock pings are answered as a host session answers them: the link's round
    // trip is one of the floors.
    auto* control = std::get_if<varolink::Inbound::Control>(&item->item);
    if (!control) continue;
    auto m = varoproto::ControlMessage::decode(
        std::string_view(reinterpret_cast<const char*>(control->bytes.data()), control->bytes.size()));
    if (!m || !m->get<varoproto::Kind::Ping>()) continue;
    const auto& ping = *m->get<varoproto::Kind::Ping>();
    const std::string pong =
        varoproto::ControlMessage(varoproto::ClockPong{ping.id, ping.clientTime, varoproto::clock::now_micros()})
            .encode();
    (void)rt.block_on(host->link->send_control(varo::as_bytes(pong)));
  }
  capture.reset();
  inbox.reset();
  host->link.reset();
  std::this_thread::sleep_for(300ms);
}

}  // namespace

int main() {
  std::string why;
  auto d = varo::testkit::PulseDaemon::start({{"client", "Speakers (Client)"}, {"host", "Speakers (Host)"}},
                                             std::nullopt, &why);
  if (!d) {
    fmt::print(stderr, "no PulseAudio: {}\n", why);
    return 1;
  }
  auto backend = varoplatform::sound::pulse_backend(d->server());
  double ours = -1, link_floor = -1;
  Stages stages;
  {
    varopane::host::test::PairSetup setup;  // before any thread of this process
    varo::testkit::Forked host([&](int fd) { host_process(fd, setup, d->server()); });
    varopane::host::test::StreamClient client;
    if (!client.connect(setup, varopane::host::test::stream_hello(320, 180)) || host.line() != "started") {
      fmt::print(stderr, "no link\n");
      return 1;
    }
    auto& session = client.session();
    session.set_sound(true);
    // The client's speaker plays on the default sink, "client".
    auto speaker = varopane::client::sound::new_speaker(backend);
    if (!speaker->start([&](std::span<int16_t> block) {
          size_t sound = session.read_sound(block);
          if (stages.armed && std::any_of(block.begin(), block.begin() + std::ptrdiff_t(sound),
                                          [](int16_t v) { return std::abs(int(v)) > 4000; })) {
            stages.taken_us = micros(Clock::now());
            stages.armed = false;
          }
          return sound;
        }))
      return 1;
    auto sys = backend();
    if (!sys) return 1;
    stages.sent_us = [&]() -> std::optional<int64_t> {
      // The host's line for this burst; older ones (a burst whose onset was missed) are skipped.
      std::optional<int64_t> newest;
      for (std::string line = host.line(1s); line.starts_with("sent "); line = host.line(50ms))
        newest = std::stoll(line.substr(5));
      return newest;
    };
    ours = time_bursts(**sys, &stages);
    if (auto rtt = session.min_round_trip()) link_floor = *rtt / 2;
    speaker->stop();
    session.close();
    client.wait([](auto& f) { return f.ended.has_value(); }, 5s);
    host.wait();
    client.stop();
  }
  auto loaded = d->run("pactl load-module module-loopback source=host.monitor sink=client latency_msec=1");
  if (loaded.code != 0) {
    fmt::print(stderr, "no module-loopback\n");
    return 1;
  }
  auto sys = backend();
  if (!sys) return 1;
  double floor = time_bursts(**sys);
  const double codec = codec_onset_ms(varo::testkit::sine_tone(1000, 0.1, 0.6));
  const double floors = std::max(floor, 0.0) + std::max(link_floor, 0.0) + std::max(codec, 0.0);
  const double design = kReceiveWait + kCaptureTurn / 2 + kSpeakerTurn / 2 + floors;
  const double bound = kReceiveWait + kCaptureTurn + kSpeakerTurn + kSpeakerQueue + floors;
  fmt::print("figure sound_latency_ms {:.1f} ms\n", ours);
  fmt::print("figure sound_design_floor_ms {:.1f} ms\n", design);
  fmt::print("figure sound_design_ratio {:.2f} x\n", ours / design);
  fmt::print("figure sound_design_bound_ms {:.1f} ms\n", bound);
  fmt::print("figure sound_floor_ms {:.1f} ms\n", floor);
  fmt::print("figure sound_link_floor_ms {:.1f} ms\n", link_floor);
  fmt::print("figure sound_codec_floor_ms {:.1f} ms\n", codec);
  using varopane::host::test::percentile;
  if (!stages.host_ms.empty()) {
    const double host = percentile(stages.host_ms, 0.5), link = percentile(stages.link_ms, 0.5),
                 device = percentile(stages.device_ms, 0.5), sum = host + link + device;
    auto stage = [&](const char* name, double ms) {
      fmt::print("figure sound_stage_{}_ms {:.1f} ms\n", name, ms);
      fmt::print("figure sound_stage_{}_share {:.0f} %\n", name, sum > 0 ? 100 * ms / sum : 0);
    };
    stage("host", host);
    stage("link", link);
    stage("device", device);
  }
  return ours > 0 && floor > 0 && link_floor >= 0 && codec >= 0 ? 0 : 1;
}
