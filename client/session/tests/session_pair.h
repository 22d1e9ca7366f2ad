// A ClientSession on a real LinkSession pair: the host end runs in a forked child as a scripted
// host (it reports every control message and datagram it gets, and does what this process tells
// it through a pipe), the client end and its ClientSession run in this process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "testkit/link_pair.h"
#include "testkit/testkit.h"
#include "client/session/client_session.h"
#include "link/identity/hex.h"
#include "protocol/control.h"
#include "protocol/datagram.h"

namespace varopane::client::session::testing {

using namespace std::chrono_literals;
using varolink::Bytes;
using varolink::ByteView;
using varolink::Inbound;
using varolink::testing::Devices;
using varolink::testing::LoopbackUdpIo;
using varolink::testing::ForkedEnd;
using varolink::testing::run_for;
using varolink::testing::say;
using varolink::testing::SessionEnd;
using varoproto::ControlMessage;
using varoproto::Kind;

// The scripted host's clock runs this far ahead of the client's when it answers pings.
inline constexpr std::int64_t kHostAhead = 7'000'000;
// Control texts longer than this are reported by kind and size only.
inline constexpr std::size_t kLongControl = 4096;

inline std::string hex_of(ByteView bytes) { return varolink::hex::to_hex(bytes); }

inline Bytes bytes_of_hex(std::string_view hex) {
  Bytes out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

inline std::string_view text_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Reads lines from a descriptor (the command pipe in the child).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The host child's two loops: one does what the command pipe says, the other reports what the
// client sends, answers pings once told to, and ends with the session.
inline void scripted_host(int report, int commands, std::shared_ptr<LoopbackUdpIo> io,
                          std::shared_ptr<varolink::TlsConfig> config) {
  SessionEnd end;
  end.serve(std::move(io), std::move(config));
  if (!end.accept()) {
    say(report, "no session");
    ::_exit(0);
  }
  std::atomic<bool> pongs{false};
  // Both loops report: one line at a time.
  std::mutex report_mu;
  auto tell = [&](const std::string& line) {
    std::lock_guard lock(report_mu);
    say(report, line);
  };
  std::thread doer([&] {
    LineReader lines(commands);
    while (auto line = lines.next()) {
      auto space = line->find(' ');
      std::string verb = line->substr(0, space);
      std::string rest = space == std::string::npos ? "" : line->substr(space + 1);
      if (verb == "ctl") {
        (void)end.send_control(rest);
      } else if (verb == "frame") {
        (void)end.session->send_frame(bytes_of_hex(rest.substr(2)), rest[0] == '1');
      } else if (verb == "dg") {
        end.session->send_datagram(bytes_of_hex(rest));
      } else if (verb == "close") {
        end.session->close(static_cast<varolink::CloseCode>(std::stoul(rest)), "test");
      } else if (verb == "pongs") {
        pongs = true;
        tell("pongs on");  // pings the test hears of after this line are answered
      }
    }
  });
  doer.detach();  // the process ends with _exit below, wherever the doer is
  for (;;) {
    auto item = end.next(60s);
    if (!item) {
      tell("no end");
      break;
    }
    if (auto* c = std::get_if<Inbound::Control>(&item->item)) {
      auto text = std::string(text_of(c->bytes));
      if (text.size() > kLongControl) {
        auto message = ControlMessage::decode(text);
        tell(fmt::format("ctl-long {} {}", message ? message->kind_text() : "?", text.size()));
        continue;
      }
      // Whether to answer is settled before the test hears of the ping, so a "pongs" sent after
      // it never answers it late.
      const bool answer = pongs;
      tell("ctl " + text);
      auto message = ControlMessage::decode(text);
      if (answer && message && message->kind() == Kind::Ping) {
        auto* ping = message->get<Kind::Ping>();
        varoproto::ClockPong pong{ping->id, ping->clientTime, ping->clientTime + kHostAhead};
        (void)end.send_control(ControlMessage(pong).encode());
      }
    } else if (auto* dg = std::get_if<Inbound::Datagram>(&item->item)) {
      tell("dg " + hex_of(dg->bytes));
    } else if (auto* ended = std::get_if<Inbound::Ended>(&item->item)) {
      tell("end " + ended->reason);
      break;
    }
  }
  ::_exit(0);
}

inline HelloParams default_hello() {
  HelloParams hello;
  hello.device_name = "test laptop";
  hello.platform = "windows";
  hello.viewport = {1920, 1080, 1.5, "window"};
  return hello;
}

// The client's end: a LinkSession whose inbox is left for the ClientSession.
class ClientEnd {
 public:
  ClientEnd() = default;
  ~ClientEnd() {
    events.reset();
    session.reset();
    // Every connection finishes its closing period before the runtime goes; connections torn
    // down with the runtime in the middle of it are never freed.
    if (endpoint) (void)run_for(rt, endpoint->shut_down(), 10s);
    link.reset();
    endpoint.reset();
    udp_.reset();
    rt.stop();
  }
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;

  bool connect(std::shared_ptr<LoopbackUdpIo> udp, std::uint16_t host_port, std::shared_ptr<varolink::TlsConfig> config) {
    udp_ = udp;
    udp->start(rt.executor(), host_port, LoopbackUdpIo::host_synthetic());
    endpoint = std::make_unique<varolink::quic::Endpoint>(rt.executor(), udp);
    auto conn = run_for(rt, endpoint->connect(LoopbackUdpIo::host_synthetic(), config));
    if (!conn || !*conn) return false;
    auto c = **conn;
    auto stream = varolink::testing::open_control_stream(rt, c);
    if (!stream) return false;
    varolink::SessionSetup setup;
    setup.connection = c;
    setup.control_stream = *stream;
    setup.peer_id = varolink::identity::peer_device_id(*c)->hex();
    setup.peer_name = "test host";
    setup.path = path;
    setup.sends_frames = false;
    link = varolink::LinkSession::start(rt.executor(), std::move(setup));
    return true;
  }

  varo::Runtime rt{2, "varopane-link"};
  varo::Watch<varolink::PathKind> path{varolink::PathKind::Loopback};
  std::unique_ptr<varolink::quic::Endpoint> endpoint;
  std::shared_ptr<varolink::LinkSession> link;
  std::shared_ptr<ClientSession> session;
  std::optional<SessionEvents> events;

 private:
  std::shared_ptr<LoopbackUdpIo> udp_;
};

// A scripted host in a child and a ClientSession on the client's end of the link.
class Pair {
 public:
  explicit Pair(SessionOptions options = {}, HelloParams hello = default_hello()) {
    ::signal(SIGPIPE, SIG_IGN);  // a host child that is gone must not end this process
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    auto host_io = std::make_shared<LoopbackUdpIo>();
    auto client_io = std::make_shared<LoopbackUdpIo>();
    auto host_config = devices_.host_config();
    auto client_config = devices_.client_config();
    host_ = std::make_unique<ForkedEnd>([&](int report) {
      ::close(fds[1]);
      client_io->abandon();
      scripted_host(report, fds[0], host_io, host_config);
    });
    ::close(fds[0]);
    commands_ = fds[1];
    host_io->abandon();
    client_ = std::make_unique<ClientEnd>();
    if (!client_->connect(client_io, host_io->port(), client_config)) return;
    auto started = ClientSession::start(client_->rt.executor(), client_->link, std::move(hello), std::move(options));
    if (!started) return;
    client_->session = started->session;
    client_->events.emplace(std::move(started->events));
  }
  ~Pair() {
    client_.reset();
    if (commands_ >= 0) ::close(commands_);
    host_.reset();
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  bool ready() const { return client_->session != nullptr; }
  ClientSession& session() { return *client_->session; }
  std::shared_ptr<ClientSession> shared_session() { return client_->session; }
  ClientEnd& client() { return *client_; }

  // ---- The host's side ----
  void host_do(const std::string& command) {
    std::string line = command + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(commands_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // From the host's word that it answers pings on: every ping after it gets its pong.
  bool host_pongs() {
    host_do("pongs");
    return !host_line([](const std::string& l) { return l == "pongs on"; }).empty();
  }
  void host_send(const ControlMessage& message) { host_do("ctl " + message.encode()); }
  void host_send_text(const std::string& text) { host_do("ctl " + text); }
  void host_frame(ByteView frame, bool key_for_link = true) {
    host_do(fmt::format("frame {} {}", key_for_link ? 1 : 0, hex_of(frame)));
  }
  void host_datagram(ByteView datagram) { host_do("dg " + hex_of(datagram)); }
  void host_pointer(std::uint16_t seq, std::uint16_t x) {
    host_datagram(varoproto::Datagram{seq, varoproto::Cursor{x, 2, true, false, 9}}.encode());
  }

  // The next report line that `keep` accepts, within `limit`; lines passed over stay for later
  // calls in their order. Empty when none came.
  std::string host_line(const std::function<bool(const std::string&)>& keep, std::chrono::milliseconds limit = 15s) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (keep(*it)) {
        std::string line = *it;
        lines_.erase(it);
        return line;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      std::string line = host_->line(left);
      if (line.empty()) return "";
      if (keep(line)) return line;
      lines_.push_back(std::move(line));
    }
  }
  // The next control message the host got, pings left out unless asked for.
  std::optional<ControlMessage> host_control(bool pings = false, std::chrono::milliseconds limit = 15s) {
    auto line = host_line(
        [&](const std::string& l) { return l.rfind("ctl ", 0) == 0 && (pings || !is_ping(l)); }, limit);
    if (line.empty()) return std::nullopt;
    auto message = ControlMessage::decode(line.substr(4));
    if (!message) return std::nullopt;
    return std::move(*message);
  }
  std::optional<ControlMessage> host_ping(std::chrono::milliseconds limit = 15s) {
    auto line = host_line([&](const std::string& l) { return is_ping(l); }, limit);
    if (line.empty()) return std::nullopt;
    auto message = ControlMessage::decode(line.substr(4));
    if (!message) return std::nullopt;
    return std::move(*message);
  }
  // The next datagram the host got.
  std::optional<Bytes> host_datagram_line(std::chrono::milliseconds limit = 15s) {
    auto line = host_line([](const std::string& l) { return l.rfind("dg ", 0) == 0; }, limit);
    if (line.empty()) return std::nullopt;
    return bytes_of_hex(line.substr(3));
  }
  std::string host_end(std::chrono::milliseconds limit = 15s) {
    return host_line([](const std::string& l) { return l.rfind("end ", 0) == 0 || l == "no end"; }, limit);
  }

  // ---- The window's side ----
  // The next event, path reports left out unless asked for.
  std::optional<SessionEvent> event(bool paths = false, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = client_->events->receive_blocking_for(left);
      if (!e) return std::nullopt;
      if (!paths && std::holds_alternative<SessionEvent::Path>(e->event)) continue;
      return e;
    }
  }
  template <class T>
  std::optional<T> event_of(std::chrono::milliseconds limit = 15s) {
    auto e = event(std::is_same_v<T, SessionEvent::Path>, limit);
    if (!e) return std::nullopt;
    if (auto* hit = std::get_if<T>(&e->event)) return std::move(*hit);
    ADD_FAILURE() << "another event came: index " << e->event.index();
    return std::nullopt;
  }

  // A message that marks a point in the client's control stream.
  void mark(const std::string& text) { session().send(ControlMessage::make<Kind::Text>({text})); }
  // The texts of the control messages the host got (pings left out) up to the mark, which is
  // not included.
  std::vector<std::string> host_texts_until_mark(const std::string& text) {
    const std::string mark = "ctl " + ControlMessage::make<Kind::Text>({text}).encode();
    std::vector<std::string> out;
    for (;;) {
      auto line = host_line([&](const std::string& l) { return l.rfind("ctl ", 0) == 0 && !is_ping(l); });
      if (line.empty()) {
        ADD_FAILURE() << "the mark " << text << " never came";
        return out;
      }
      if (line == mark) return out;
      out.push_back(line.substr(4));
    }
  }
  // Control messages the host got (pings left out) up to the mark, which is not included.
  std::vector<ControlMessage> host_controls_until_mark(const std::string& text) {
    std::vector<ControlMessage> out;
    for (;;) {
      auto m = host_control();
      if (!m) {
        ADD_FAILURE() << "the mark " << text << " never came";
        return out;
      }
      if (auto* t = m->get<Kind::Text>(); t && t->text == text) return out;
      out.push_back(std::move(*m));
    }
  }

 private:
  static bool is_ping(const std::string& line) { return line.rfind("ctl ", 0) == 0 && line.ends_with(R"("t":"ping"})"); }

  Devices devices_;
  std::unique_ptr<ForkedEnd> host_;
  std::unique_ptr<ClientEnd> client_;
  int commands_ = -1;
  std::deque<std::string> lines_;
};

}  // namespace varopane::client::session::testing
