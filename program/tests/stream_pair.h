// A host process and a client process on loopback, for the end-to-end test, the stream bench
// and the demo: the host runs `session::start` on a real link session (test pattern, input
// dry-run), the client a `ClientSession` whose frames go through the HEVC decoder. Both ends'
// sockets and keys are made before the fork, so the child starts its own threads.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "client/picture/decoder.h"
#include "host/session/host_services.h"
#include "host/session/session.h"
#include "platform/video/hevc_transform.h"
#include "testkit/fork.h"
#include "testkit/loopback_udp_io.h"
#include "client/session/client_session.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/quic/quic.h"
#include "link/session/session.h"
#include "protocol/clock_sync.h"

namespace varopane::host::test {

using namespace std::chrono_literals;

// What both processes need, made before the fork.
struct PairSetup {
  std::shared_ptr<varolink::testing::LoopbackUdpIo> host_io =
      std::make_shared<varolink::testing::LoopbackUdpIo>();
  std::shared_ptr<varolink::testing::LoopbackUdpIo> client_io =
      std::make_shared<varolink::testing::LoopbackUdpIo>();
  std::shared_ptr<varolink::TlsConfig> host_config;
  std::shared_ptr<varolink::TlsConfig> client_config;

  PairSetup() {
    auto host = varolink::Identity::generate();
    auto client = varolink::Identity::generate();
    host_config = *varolink::identity::server_tls_config(host, client.device_id());
    client_config = *varolink::identity::client_tls_config(client, host.device_id());
  }
};

// The host process's end of the link: accepts the client's connection and control stream on
// the runtime. None (after reporting why) when the client did not come.
struct HostLink {
  std::unique_ptr<varolink::quic::Endpoint> endpoint;
  std::shared_ptr<varolink::LinkSession> link;
};
inline std::optional<HostLink> accept_host_link(int report, varo::Runtime& rt, PairSetup& setup) {
  auto io = std::move(setup.host_io);  // the only reference: the socket goes before the runtime
  io->start(rt.executor(), std::nullopt, varolink::testing::LoopbackUdpIo::client_synthetic());
  HostLink out;
  out.endpoint = std::make_unique<varolink::quic::Endpoint>(rt.executor(), io);
  out.endpoint->serve(setup.host_config);
  auto conn = rt.block_on(out.endpoint->accept());
  if (!conn) {
    varo::testkit::say(report, "no connection");
    return std::nullopt;
  }
  auto stream = rt.block_on((*conn)->accept_bidi());
  std::uint8_t marker = 0;
  if (!stream || !rt.block_on((*conn)->read_exact(*stream, std::span<std::uint8_t>(&marker, 1)))) {
    varo::testkit::say(report, "no control stream");
    return std::nullopt;
  }
  varolink::SessionSetup link_setup;
  link_setup.connection = *conn;
  link_setup.control_stream = *stream;
  link_setup.peer_id = varolink::identity::peer_device_id(**conn)->hex();
  link_setup.peer_name = "stream client";
  link_setup.path = varo::Watch<varolink::PathKind>(varolink::PathKind::Loopback);
  link_setup.sends_frames = true;
  link_setup.max_frames = 8;
  out.link = varolink::LinkSession::start(rt.executor(), std::move(link_setup));
  return out;
}

// A host named `name` that streams the test pattern at the encoder's fastest, its input as `input`.
inline RunOptions pattern_host(std::string name, InputMode input) {
  RunOptions options;
  options.name = std::move(name);
  options.source = CaptureSource::test_pattern;
  options.input = input;
  options.encoder_speed = 100;
  return options;
}

// The host process's body: serves one session until it ends, then reports its build count and
// whether the session's threads are gone. With `capture` a display source takes its desktop;
// with `encoders` the streams are encoded by what that search finds, and the host reports the
// encoders its streams ran on (each stream's line) before it ends.
inline void run_host_process(int report, PairSetup& setup, RunOptions options,
                             std::shared_ptr<varoplatform::DisplayCapture> capture = nullptr,
                             std::shared_ptr<varoplatform::EncoderRegistry> encoders = nullptr) {
  varo::log::Capture log;
  varo::Runtime rt(2, "varopane-link");
  auto host = accept_host_link(report, rt, setup);
  if (!host) return;
  auto& link = host->link;
  SessionNeighbours n;
  n.options = std::make_shared<RunOptions>(std::move(options));
  n.display_capture = capture;
  n.encoders = encoders;
  n.services = linux_host_services(std::move(capture));
  auto session = session::start(rt.executor(), link, n, HandOver{});
  if (!session) return varo::testkit::say(report, "no session");
  varo::testkit::say(report, "started");
  while (!session->ended.load() || power::process_marks().watching_clients.load() != 0)
    std::this_thread::sleep_for(20ms);
  // The pipeline thread was joined by the end; the record's stream is gone with it.
  bool stream_gone;
  {
    std::lock_guard lk(session->mu);
    stream_gone = !session->state.running_stream && !session->pipeline;
  }
  if (encoders) {
    std::string names;
    for (auto& e : log.events())
      if (auto at = e.message.find(", encoder "); e.message.starts_with("session: streaming") && at != std::string::npos)
        names += (names.empty() ? "" : "; ") + e.message.substr(at + 10);
    varo::testkit::say(report, "encoders " + names);
  }
  varo::testkit::say(report, fmt::format("ended builds {} kept {} stream gone {}", session->builds.load(),
                                         log.count(" (kept)"), stream_gone));
  std::this_thread::sleep_for(300ms);  // the closed connection drains
}

// The client process's end of a link to the host: a ClientSession over a QUIC endpoint of its
// own and a decoder. What is kept of the events and pictures is the subclass's; each subclass's
// destructor calls stop(), so the reader thread ends before the subclass's members do.
class LinkedClient {
 public:
  virtual ~LinkedClient() = default;
  LinkedClient() = default;
  LinkedClient(const LinkedClient&) = delete;
  LinkedClient& operator=(const LinkedClient&) = delete;

  bool connect(PairSetup& setup, varopane::client::session::HelloParams hello, const std::string& peer_name) {
    // The socket belongs to this runtime's context: the client keeps the only reference, so the
    // socket goes before the runtime does.
    io_ = std::move(setup.client_io);
    io_->start(rt_.executor(), setup.host_io->port(), varolink::testing::LoopbackUdpIo::host_synthetic());
    endpoint_ = std::make_unique<varolink::quic::Endpoint>(rt_.executor(), io_);
    auto conn = rt_.block_on(
        endpoint_->connect(varolink::testing::LoopbackUdpIo::host_synthetic(), setup.client_config));
    if (!conn) return false;
    auto stream = rt_.block_on((*conn)->open_bidi());
    const std::uint8_t marker = varolink::LinkSession::kControlStreamMarker;
    if (!stream || !rt_.block_on((*conn)->write(*stream, varolink::ByteView(&marker, 1)))) return false;
    varolink::SessionSetup link_setup;
    link_setup.connection = *conn;
    link_setup.control_stream = *stream;
    link_setup.peer_id = varolink::identity::peer_device_id(**conn)->hex();
    link_setup.peer_name = peer_name;
    link_setup.path = varo::Watch<varolink::PathKind>(varolink::PathKind::Loopback);
    link_ = varolink::LinkSession::start(rt_.executor(), std::move(link_setup));
    decoder_ = varopane::client::decoder::start(
        [this](varopane::client::DecoderEvent e) { on_decoded(std::move(e)); });
    auto started = varopane::client::session::ClientSession::start(rt_.executor(), link_, std::move(hello));
    if (!started) return false;
    session_ = started->session;
    events_ = std::move(started->events);
    reader_ = std::thread([this] { read_events(); });
    return true;
  }

  void stop() {
    if (session_) session_->close();
    if (reader_.joinable()) reader_.join();
    decoder_.reset();
    session_.reset();
    events_.reset();
    if (link_ && link_->connection()->close_cause()) std::this_thread::sleep_for(300ms);
    link_.reset();
    endpoint_.reset();
    io_.reset();
    rt_.stop();
  }

  varopane::client::session::ClientSession& session() { return *session_; }

 protected:
  // Takes the session's events on the reader thread until the last one.
  virtual void read_events() = 0;
  virtual void on_decoded(varopane::client::DecoderEvent e) = 0;

  varo::Runtime rt_{2, "varopane-link"};
  std::shared_ptr<varolink::testing::LoopbackUdpIo> io_;
  std::unique_ptr<varolink::quic::Endpoint> endpoint_;
  std::shared_ptr<varolink::LinkSession> link_;
  std::shared_ptr<varopane::client::session::ClientSession> session_;
  std::optional<varopane::client::session::SessionEvents> events_;
  std::unique_ptr<varopane::client::Decoder> decoder_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// The stream's figures as the client sees them: frames, decoded pictures and their latency.
class StreamClient final : public LinkedClient {
 public:
  struct Figures {
    uint64_t frames = 0;   // video frames received
    uint64_t decoded = 0;  // pictures the decoder gave
    uint64_t keys = 0;
    std::vector<double> latency_ms;  // picture drawn at the host → decoded here
    std::vector<double> received_ms;  // picture drawn at the host → its frame taken here
    std::vector<varoproto::StreamDescription> streams;
    std::optional<varoproto::HostWelcome> welcome;
    std::vector<std::string> statuses;
    std::optional<std::string> bye;
    std::optional<std::string> ended;
    std::optional<varopane::client::DecodedPicture> last;
    uint32_t last_width = 0;
    uint32_t last_height = 0;
    int64_t key_after_stream = -1;  // whether the first frame after each "stream" was a key frame
  };

  bool connect(PairSetup& setup, varopane::client::session::HelloParams hello) {
    return LinkedClient::connect(setup, std::move(hello), "stream host");
  }

  ~StreamClient() override { stop(); }

  Figures figures() {
    std::lock_guard lk(mu_);
    return figures_;
  }
  // Waits until `done` holds for the figures, or the limit passes.
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return done(figures_); });
  }
  // Forgets the latencies and counts so far (after a warm-up).
  void reset_counts() {
    std::lock_guard lk(mu_);
    figures_.frames = figures_.decoded = figures_.keys = 0;
    figures_.latency_ms.clear();
    figures_.received_ms.clear();
  }

 private:
  void read_events() override {
    for (;;) {
      auto e = events_->receive_blocking_for(60s);
      if (!e) return;
      std::unique_lock lk(mu_);
      if (auto* w = std::get_if<varopane::client::session::SessionEvent::Welcome>(&e->event)) {
        figures_.welcome = w->welcome;
        figures_.streams.push_back(w->welcome.stream);
        figures_.key_after_stream = -1;
      } else if (auto* s = std::get_if<varopane::client::session::SessionEvent::Stream>(&e->event)) {
        figures_.streams.push_back(s->stream);
        figures_.key_after_stream = -1;
      } else if (auto* f = std::get_if<varopane::client::session::SessionEvent::Frame>(&e->event)) {
        figures_.frames += 1;
        figures_.received_ms.push_back(double(varoproto::clock::now_micros() - int64_t(f->frame.time)) / 1000.0);
        if (f->frame.key) figures_.keys += 1;
        // Frames travel apart from the description, so the old stream's last frames may
        // still come after it: the first frame of the described size is the one that counts.
        if (figures_.key_after_stream < 0 && !figures_.streams.empty() &&
            f->frame.width == figures_.streams.back().width && f->frame.height == figures_.streams.back().height)
          figures_.key_after_stream = f->frame.key ? 1 : 0;
        lk.unlock();
        decoder_->push(std::move(f->frame));
        lk.lock();
      } else if (auto* b = std::get_if<varopane::client::session::SessionEvent::Bye>(&e->event)) {
        figures_.bye = b->reason;
      } else if (auto* end = std::get_if<varopane::client::session::SessionEvent::Ended>(&e->event)) {
        figures_.ended = end->reason;
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
    }
  }

  void on_decoded(varopane::client::DecoderEvent e) override {
    auto now = varoproto::clock::now_micros();
    std::lock_guard lk(mu_);
    if (auto* p = std::get_if<varopane::client::DecoderEvent::Picture>(&e.value)) {
      figures_.decoded += 1;
      figures_.latency_ms.push_back(double(now - int64_t(p->picture.frame_time)) / 1000.0);
      figures_.last_width = uint32_t(p->picture.width);
      figures_.last_height = uint32_t(p->picture.height);
      if (keep_last_) figures_.last = std::move(p->picture);
    } else if (auto* s = std::get_if<varopane::client::DecoderEvent::Status>(&e.value)) {
      figures_.statuses.push_back(s->text);
    }
    cv_.notify_all();
  }

 public:
  bool keep_last_ = false;

 private:
  Figures figures_;
};

inline varopane::client::session::HelloParams stream_hello(int64_t width, int64_t height) {
  varopane::client::session::HelloParams h;
  h.device_name = "stream client";
  h.platform = "linux";
  h.viewport = {width, height, 1.0, "window"};
  h.features = {"quality", "frameRate", "displays"};
  return h;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace varopane::host::test
