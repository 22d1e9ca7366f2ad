// How long a paired client takes to connect: from dial::connect through the signalling
// service on loopback (room, signed hello, QUIC over the relay) until the host's first control
// message arrives. The median of 10 connects after one warm-up.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/async.h"
#include "testkit/signal_service.h"
#include "link/roles/client.h"
#include "link/roles/host.h"
#include "link/identity/identity.h"
#include "link/session/session.h"
#include "link/identity/random.h"

namespace {

using namespace std::chrono_literals;
using namespace varolink;
using Clock = std::chrono::steady_clock;

constexpr int kConnects = 10;

// What a host session does first: tell the client something on the control stream.
varo::awaitable<void> greet(std::shared_ptr<LinkSession> session) {
  // The text only has to arrive as a control message: the client's timing loop checks the item's
  // kind and never reads its content.
  static const std::string kHello = R"({"b":{},"t":"keyframe"})";
  const Bytes message(kHello.begin(), kHello.end());
  auto send = session->send_control(message);
  (void)co_await std::move(send);
  auto inbox = session->take_inbox();
  // Stays in the session, dropping whatever comes in, until the inbox closes or reports the end,
  // so this coroutine holds its reference to the session while the client is still measuring.
  for (;;) {
    auto next = inbox->receive();
    auto item = co_await std::move(next);
    if (!item || std::holds_alternative<Inbound::Ended>(item->item)) co_return;
  }
}

}  // namespace

int main() {
  varo::testkit::SignalService svc({VARO_BINARY_DIR "/service/varopane-signal", std::nullopt, std::nullopt, {}});
  if (!svc.started()) {
    std::fprintf(stderr, "the signalling service did not start\n%s", svc.output().c_str());
    return 1;
  }
  const Identity client = Identity::generate();
  // Host and client each get their own runtime, so neither end's coroutines wait for the other's
  // worker threads.
  varo::Runtime host_rt(2, "varopane-link");
  varo::Runtime client_rt(2, "varopane-link");

  HostConfig config;
  config.service_url = svc.url();
  auto secret = crypto::random_bytes<32>();
  config.secret.assign(secret.begin(), secret.end());
  config.name = "Bench host";
  // The client's identity has to exist before this point, because the host is given its device id
  // as the paired one.
  config.paired = {{client.device_id().hex(), "Bench client"}};
  config.allow_loopback = true;
  config.loopback_only = true;  // no STUN servers: nothing leaves this machine
  auto started = Host::start(host_rt.executor(), config);
  if (!started) {
    std::fprintf(stderr, "host: %s\n", started.error().text().c_str());
    return 1;
  }
  auto [host, events] = *started;
  // Keeps the greeting tasks. Only the host_run thread appends while it runs, and main touches the
  // vector again only after the join, so it needs no lock.
  std::vector<varo::Task<void>> served;
  std::thread host_run([&, events = events]() mutable {
    for (;;) {
      auto e = events.receive_blocking();
      if (!e) return;
      if (auto* s = e->get<HostEvent::Session>()) served.push_back(varo::spawn(host_rt.executor(), greet(s->session)));
    }
  });
  // Polls for at most 100 x 50 ms = 5 s, which keeps the host's own sign-on out of the first
  // connect.
  for (int i = 0; i < 100 && !host->status().service_connected; ++i) std::this_thread::sleep_for(50ms);

  std::vector<double> times;
  // The bound is inclusive: rounds 0 to 10 make 11 connects, and round 0 is the warm-up whose time
  // is dropped.
  for (int i = 0; i <= kConnects; ++i) {
    ConnectOptions o;
    o.service_url = svc.url();
    o.identity_secret = Bytes(client.secret().bytes().begin(), client.secret().bytes().end());
    o.name = "Bench client";
    o.host_id = host->device_id().hex();
    o.allow_loopback = true;
    o.loopback_only = true;
    // The clock starts once the options are filled in, so copying the secret and ids is not
    // counted.
    const auto start = Clock::now();
    auto session = client_rt.block_on(dial::connect(std::move(o)));
    if (!session) {
      std::fprintf(stderr, "connect: %s\n", session.error().text().c_str());
      return 1;
    }
    auto inbox = (*session)->take_inbox();
    bool greeted = false;
    // Items of other kinds are passed over. The 10 s limit applies to each receive, not to the
    // whole wait.
    while (!greeted) {
      auto item = inbox->receive_blocking_for(10s);
      if (!item) break;
      greeted = std::holds_alternative<Inbound::Control>(item->item);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!greeted) {
      std::fprintf(stderr, "no control message from the host\n");
      return 1;
    }
    if (i > 0) times.push_back(ms);
    (*session)->close(CloseCode::ClosedByPeer, "bye");
    while (auto item = inbox->receive_blocking_for(5s))
      if (std::holds_alternative<Inbound::Ended>(item->item)) break;
    // The link goes a second after the end; let it go before the next connect.
    std::this_thread::sleep_for(1500ms);
  }

  host->shutdown();
  std::this_thread::sleep_for(500ms);
  // Closing the events lets the thread's blocking receive come back empty, which the join depends
  // on.
  events.close();
  host_run.join();
  served.clear();

  std::sort(times.begin(), times.end());
  std::fprintf(stderr, "connects: min %.1f ms, max %.1f ms\n", times.front(), times.back());
  // With 10 sorted times this is index 5, the upper of the two middle values.
  fmt::print("figure link_connect_ms {:.1f} ms\n", times[times.size() / 2]);
  return 0;
}
