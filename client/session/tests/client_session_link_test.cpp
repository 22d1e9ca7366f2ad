// A client session from end to end across three processes: the signalling service, a host
// process running the link's Host, and this process connecting through the service with
// dial::connect and driving the session with a ClientSession.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/log.h"
#include "testkit/fork.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "client/session/client_session.h"
#include "link/roles/client.h"
#include "link/roles/host.h"
#include "link/identity/identity.h"
#include "link/session/session.h"
#include "link/identity/random.h"
#include "protocol/control.h"
#include "protocol/datagram.h"
#include "protocol/video_frame.h"

namespace varopane::client::session {
namespace {

using namespace std::chrono_literals;
using varo::testkit::say;
using varolink::Bytes;
using varolink::Inbound;
using varoproto::ControlMessage;
using varoproto::Kind;

Bytes picture(std::uint32_t number, bool key) {
  varoproto::VideoFrame frame;
  frame.number = number;
  frame.time = 5000 + number;
  frame.width = 320;
  frame.height = 180;
  frame.key = key;
  frame.data = Bytes(2000 + number, static_cast<std::uint8_t>(number));
  return *frame.encode();
}

// The host process: a Host in its room that, on the paired client's session, answers the hello
// with a welcome, a stream, three pictures and pointer states, and reports what the client sent
// and how the session ended.
void host_process(int report, std::string service_url, Bytes secret, std::string client_id) {
  varo::Runtime rt{2, "varopane-link"};
  varolink::HostConfig config;
  config.service_url = std::move(service_url);
  config.secret = std::move(secret);
  config.name = "Desk PC";
  config.paired = {{client_id, "Laptop"}};
  config.loopback_only = true;
  auto started = varolink::Host::start(rt.executor(), config);
  if (!started) {
    say(report, "no host: " + started.error().text());
    ::_exit(0);
  }
  auto [host, events] = *started;
  std::shared_ptr<varolink::LinkSession> session;
  while (!session) {
    auto e = events.receive_blocking_for(30s);
    if (!e) {
      say(report, "no session");
      ::_exit(0);
    }
    if (auto* s = e->get<varolink::HostEvent::Session>()) session = s->session;
  }
  auto inbox = session->take_inbox();
  auto send = [&](const ControlMessage& m) {
    auto text = m.encode();
    (void)rt.block_on(session->send_control(varoproto::as_bytes(text)));
  };
  for (;;) {
    auto item = inbox->receive_blocking_for(30s);
    if (!item) {
      say(report, "no end");
      break;
    }
    if (auto* c = std::get_if<Inbound::Control>(&item->item)) {
      auto m = ControlMessage::decode(std::string_view(reinterpret_cast<const char*>(c->bytes.data()), c->bytes.size()));
      if (!m) continue;
      if (auto* hello = m->get<Kind::Hello>()) {
        say(report, "hello " + hello->deviceName);
        varoproto::HostWelcome welcome;
        welcome.hostName = "Desk PC";
        welcome.inputMode = "inject";
        welcome.features = {"gamepad"};
        send(ControlMessage(welcome));
        send(ControlMessage(varoproto::StreamDescription{"hevc", 320, 180, 60, 4000000, "display", 320, 180, 1}));
        for (std::uint32_t n = 0; n < 3; ++n) (void)session->send_frame(picture(n, n == 0), n == 0);
        for (std::uint16_t seq = 1; seq <= 5; ++seq) {
          session->send_datagram(varoproto::Datagram{seq, varoproto::Cursor{100, 50, true, false, 3}}.encode());
          std::this_thread::sleep_for(20ms);
        }
      } else if (auto* text = m->get<Kind::Text>()) {
        say(report, "text " + text->text);
      } else if (auto* bye = m->get<Kind::Bye>()) {
        say(report, "bye " + bye->reason);
      }
    } else if (auto* dg = std::get_if<Inbound::Datagram>(&item->item)) {
      auto d = varoproto::Datagram::decode(dg->bytes);
      auto* p = d ? std::get_if<varoproto::PointerPosition>(&d->body) : nullptr;
      if (p) say(report, "pointer " + std::to_string(p->x) + " " + std::to_string(p->y));
    } else if (auto* ended = std::get_if<Inbound::Ended>(&item->item)) {
      say(report, "end " + ended->reason);
      break;
    }
  }
  host->shutdown();
  std::this_thread::sleep_for(500ms);
  ::_exit(0);
}

// The service, the host process in its room, and this process's session with it, started
// and past the host's report of the hello.
class ClientSessionOverTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.started()) << svc.output();
    auto host_secret = varolink::crypto::random_bytes<32>();
    auto client_secret = varolink::crypto::random_bytes<32>();
    const Bytes host_bytes(host_secret.begin(), host_secret.end());
    const Bytes client_bytes(client_secret.begin(), client_secret.end());
    auto host_id = varolink::identity::device_id_of_secret(host_bytes);
    auto client_id = varolink::identity::device_id_of_secret(client_bytes);
    ASSERT_TRUE(host_id && client_id);

    host.emplace([&](int report) { host_process(report, svc.url(), host_bytes, *client_id); });
    rt.emplace(2, "varopane-link");
    varolink::ConnectOptions options;
    options.service_url = svc.url();
    options.identity_secret = client_bytes;
    options.name = "Laptop";
    options.host_id = *host_id;
    options.loopback_only = true;
    // The host may still be joining its room: try again while it is offline.
    for (int attempt = 0; attempt < 50 && !link; ++attempt) {
      auto connected = rt->block_on(varolink::dial::connect(options));
      if (connected) {
        link = *connected;
      } else {
        ASSERT_EQ(connected.error().text(), "the host is offline");
        std::this_thread::sleep_for(100ms);
      }
    }
    ASSERT_TRUE(link);

    HelloParams hello;
    hello.device_name = "Laptop";
    hello.platform = "windows";
    hello.viewport = {1280, 720, 1.0, "window"};
    auto made = ClientSession::start(rt->executor(), link, hello);
    ASSERT_TRUE(made);
    started.emplace(std::move(*made));
    ASSERT_EQ(host_says("hello "), "hello Laptop");
  }

  void TearDown() override {
    if (started) {
      if (!closed) session().close();
      // The session ends, then the client's link lets go of its resources a second after the
      // connection: both before the runtime stops.
      while (events().receive_blocking_for(10s)) {
      }
      EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("released the session's link"); }, 10s));
    }
    started.reset();
    link.reset();
    if (host) {
      EXPECT_EQ(host->wait(), 0);
    }
    if (rt) rt->stop();
  }

  ClientSession& session() { return *started->session; }
  void close() {
    closed = true;
    session().close();
  }
  SessionEvents& events() { return started->events; }
  // The host's next report line that starts with `prefix` (others are dropped); empty when none.
  std::string host_says(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      auto line = host->line(left);
      if (line.empty() || line.rfind(prefix, 0) == 0) return line;
    }
  }

  varo::log::Capture log;
  varo::testkit::SignalService svc{{varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}}};
  std::optional<varo::testkit::Forked> host;
  std::optional<varo::Runtime> rt;
  std::shared_ptr<varolink::LinkSession> link;
  std::optional<ClientSession::Started> started;
  bool closed = false;
};

TEST_F(ClientSessionOverTheService, TheHostsWelcomeStreamPicturesAndPointerReachTheWindow) {
  std::optional<varoproto::HostWelcome> welcome;
  std::optional<varoproto::StreamDescription> stream;
  std::vector<std::uint32_t> frames;
  std::optional<SessionEvent::Pointer> pointer;
  std::optional<varolink::PathKind> path;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((!welcome || !stream || frames.size() < 3 || !pointer) && std::chrono::steady_clock::now() < deadline) {
    auto e = events().receive_blocking_for(1s);
    if (!e) continue;
    if (auto* w = std::get_if<SessionEvent::Welcome>(&e->event)) welcome = w->welcome;
    if (auto* s = std::get_if<SessionEvent::Stream>(&e->event)) stream = s->stream;
    if (auto* f = std::get_if<SessionEvent::Frame>(&e->event)) {
      EXPECT_EQ(f->frame.data, Bytes(2000 + f->frame.number, static_cast<std::uint8_t>(f->frame.number)));
      frames.push_back(f->frame.number);
    }
    if (auto* p = std::get_if<SessionEvent::Pointer>(&e->event)) pointer = *p;
    if (auto* p = std::get_if<SessionEvent::Path>(&e->event)) path = p->kind;
    ASSERT_FALSE(std::holds_alternative<SessionEvent::Ended>(e->event));
  }
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->hostName, "Desk PC");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->width, 320);
  EXPECT_EQ(frames, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->x, 100);
  EXPECT_EQ(pointer->shape, 3u);
  EXPECT_TRUE(path);
  EXPECT_EQ(session().take_counters().frame_gaps, 0u);
}

TEST_F(ClientSessionOverTheService, TheClientsTextAndPointerReachTheHost) {
  session().send(ControlMessage::make<Kind::Text>({"typed on the laptop"}));
  EXPECT_EQ(host_says("text "), "text typed on the laptop");
  // Datagrams may be lost: send the position until the host reports it.
  std::string line;
  for (int i = 0; i < 50 && line.empty(); ++i) {
    session().send_pointer(varoproto::PointerPosition{640, 360});
    line = host_says("pointer ", 200ms);
  }
  EXPECT_EQ(line, "pointer 640 360");
}

// Closing says "bye" to the host, which reads it as the peer's close; this side's events end
// with "closed", and the client's link lets go of its resources after the connection.
TEST_F(ClientSessionOverTheService, ClosingSaysByeAndEndsBothSides) {
  close();
  EXPECT_EQ(host_says("bye "), "bye the client closed the session");
  EXPECT_EQ(host_says("end "), "end closed_by_peer");
  std::optional<std::string> ended;
  while (auto e = events().receive_blocking_for(10s)) {
    if (auto* end = std::get_if<SessionEvent::Ended>(&e->event)) ended = end->reason;
  }
  EXPECT_EQ(ended, "closed");
  EXPECT_TRUE(events().is_closed());
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("released the session's link"); }, 10s));
}

}  // namespace
}  // namespace varopane::client::session
