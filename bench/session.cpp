// Link session figures on loopback: how long a 40 KB frame (a 1080p picture at streaming
// rates) takes from send_frame to the client's inbox at 60 frames a second, median and 99th
// percentile (and the session's first frame apart), and how many frame bytes a second reach
// the client.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/async.h"
#include "mux_end.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/quic/quic.h"
#include "link/session/session.h"

namespace {

using namespace std::chrono_literals;
using namespace varolink;
using Clock = std::chrono::steady_clock;

struct Pair {
  // Each end's link on one thread, as the host and the client run it.
  varo::Runtime host_rt{1, "varopane-link"};
  varo::Runtime client_rt{1, "varopane-link"};
  bench::MuxEnd host_end, client_end;
  std::unique_ptr<quic::Endpoint> host_endpoint, client_endpoint;
  std::shared_ptr<LinkSession> host, client;
  std::optional<Inbox> inbox;
};

bool connect(Pair& p) {
  auto host_id = Identity::generate();
  auto client_id = Identity::generate();
  auto host_config = identity::server_tls_config(host_id, client_id.device_id());
  auto client_config = identity::client_tls_config(client_id, host_id.device_id());
  if (!host_config || !client_config) return false;
  auto host_packets = p.host_end.start(p.host_rt.executor(), p.client_end.port(), client_link_address());
  auto client_packets = p.client_end.start(p.client_rt.executor(), p.host_end.port(), host_link_address(7));
  p.host_endpoint = std::make_unique<quic::Endpoint>(p.host_rt.executor(), host_packets);
  p.client_endpoint = std::make_unique<quic::Endpoint>(p.client_rt.executor(), client_packets);
  p.host_endpoint->serve(*host_config);

  auto client_conn = p.client_rt.block_on(p.client_endpoint->connect(host_link_address(7), *client_config));
  if (!client_conn) return false;
  auto stream = p.client_rt.block_on((*client_conn)->open_bidi());
  const std::uint8_t marker = varolink::LinkSession::kControlStreamMarker;
  if (!stream || !p.client_rt.block_on((*client_conn)->write(*stream, ByteView(&marker, 1)))) return false;
  auto host_conn = p.host_rt.block_on(p.host_endpoint->accept());
  if (!host_conn) return false;
  auto host_stream = p.host_rt.block_on((*host_conn)->accept_bidi());
  std::uint8_t got = 0;
  if (!host_stream || !p.host_rt.block_on((*host_conn)->read_exact(*host_stream, std::span<std::uint8_t>(&got, 1)))) {
    return false;
  }

  SessionSetup host;
  host.connection = *host_conn;
  host.control_stream = *host_stream;
  host.sends_frames = true;
  p.host = LinkSession::start(p.host_rt.executor(), std::move(host));
  SessionSetup client;
  client.connection = *client_conn;
  client.control_stream = *stream;
  p.client = LinkSession::start(p.client_rt.executor(), std::move(client));
  p.inbox = p.client->take_inbox();
  return true;
}

// The frame's number and send time ride in its first bytes.
Bytes make_frame(std::size_t size, std::uint32_t number) {
  Bytes f(size, 0x5A);
  auto t = Clock::now().time_since_epoch().count();
  std::memcpy(f.data(), &number, 4);
  std::memcpy(f.data() + 4, &t, 8);
  return f;
}

}  // namespace

int main() {
  Pair p;
  if (!connect(p)) {
    fmt::print(stderr, "no session\n");
    return 1;
  }

  // Latency: 40 KB key frames at 60 a second for 10 seconds, after half a second that is not
  // counted: the first frames of a connection wait for its slow start and for the pacer, whose
  // rate starts from the handshake's round trips (how long a session takes to its first picture
  // is the window benchmark's figure). The first frame's own figure is printed beside.
  constexpr int kWarmFrames = 30;
  constexpr int kLatencyFrames = 600;
  std::vector<double> latencies;
  double first_frame_us = 0;
  std::thread receiver([&] {
    for (int received = 0; received < kWarmFrames + kLatencyFrames;) {
      auto item = p.inbox->receive_blocking_for(5s);
      if (!item) return;
      auto* frame = std::get_if<Inbound::Frame>(&item->item);
      if (!frame) continue;
      Clock::rep sent;
      std::uint32_t number;
      std::memcpy(&number, frame->bytes.data(), 4);
      std::memcpy(&sent, frame->bytes.data() + 4, 8);
      const double us =
          std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch() - Clock::duration(sent))
              .count();
      ++received;
      if (number == 0) first_frame_us = us;
      if (number >= static_cast<std::uint32_t>(kWarmFrames)) latencies.push_back(us);
    }
  });
  auto next = Clock::now();
  for (int i = 0; i < kWarmFrames + kLatencyFrames; ++i) {
    std::this_thread::sleep_until(next);
    p.host->send_frame(make_frame(40000, static_cast<std::uint32_t>(i)), true);
    next += std::chrono::microseconds(16667);
  }
  receiver.join();
  if (latencies.empty()) return 1;
  std::sort(latencies.begin(), latencies.end());
  fmt::print("figure session_frame_latency_us {:.0f} us\n", latencies[latencies.size() / 2]);
  fmt::print("figure session_frame_latency_p99_us {:.0f} us\n", latencies[latencies.size() * 99 / 100]);
  fmt::print("figure session_first_frame_latency_us {:.0f} us\n", first_frame_us);

  // Goodput: 1 MB key frames as fast as the queue admits them, for 3 seconds.
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) {
      auto item = p.inbox->receive_blocking_for(100ms);
      if (!item) continue;
      if (auto* frame = std::get_if<Inbound::Frame>(&item->item)) received += frame->bytes.size();
    }
  });
  const auto start = Clock::now();
  const auto end = start + 3s;
  Bytes big(1 << 20, 0x33);
  while (Clock::now() < end) {
    if (p.host->send_frame(big, true) == FrameSend::Refused) std::this_thread::sleep_for(500us);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  drain.join();
  fmt::print("figure session_goodput_mbytes_per_s {:.1f} MB/s\n", received.load() / seconds / 1e6);

  p.client->close(CloseCode::ClosedByPeer, "closed");
  // Lets the close reach the host's session before both sides are dropped.
  std::this_thread::sleep_for(500ms);
  p.inbox.reset();
  p.host.reset();
  p.client.reset();
  p.host_endpoint.reset();
  p.client_endpoint.reset();
  p.client_rt.stop();
  p.host_rt.stop();
  return 0;
}
