// Load on the signalling service: 200 rooms, each a host and 3 members, relaying 1 KB packets
// through varopane-signal on loopback for 10 seconds. Each member keeps a window of packets in
// flight to its host, which sends each one back; every delivery is timed one way. The same load
// runs first on a service of one thread, then on one with its default threads (the machine's
// cores, at most 8). A last run of fresh rooms on the threaded service sends at half the rate
// its first run delivered, each member one packet at a time on its own schedule, for the
// latency of a service that is busy but not saturated. The load generators run on event loops
// of their own, one thread each, so that the clients keep up with the service.
//
// Then the same load through nginx with the tree's deployment configuration (plain on
// loopback): the threaded service behind it, for the balancer's cost beside the direct figure;
// and one single-thread instance behind it against three, each room on the instance its id
// hashes to, for how near three instances come to three times one when each has a core (the
// rate and the tail of each).
//
// Last, what a join costs through nginx in front of the three, one join at a time: when the
// room's host is on the instance its id hashes to; when no host is anywhere (every instance
// asked); when the instance it hashes to is dead (its connection refused) and the host went
// on to the next; and when that instance is back and passes the join on. And the processor
// time nginx and the instances spend on a join.
#include "testkit/balancer.h"
#include "testkit/signal_service.h"
#include "link/identity/identity.h"
#include "link/identity/derived_ids.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;

namespace {

constexpr int kRooms = 200;
constexpr int kMembers = 3;
constexpr std::size_t kPacket = 1024;
constexpr int kWindow = 2;
constexpr auto kRun = 10s;

struct Totals {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::atomic<bool> sending{false};
  std::chrono::nanoseconds pace{0};  // between a member's sends; zero: as fast as the window allows
  std::mutex mu;
  std::vector<std::uint32_t> latencies_us;
};

std::uint64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One relay record: a 16-bit length, then the packet, whose first 8 bytes carry the send time.
std::string record(std::uint64_t stamp) {
  std::string r(2 + kPacket, '\0');
  r[0] = static_cast<char>(kPacket >> 8);
  r[1] = static_cast<char>(kPacket & 0xff);
  std::memcpy(r.data() + 2, &stamp, 8);
  return r;
}
std::uint64_t stamp_of(const std::string& frame, std::size_t record_at) {
  std::uint64_t s = 0;
  if (frame.size() >= record_at + 2 + 8) std::memcpy(&s, frame.data() + record_at + 2, 8);
  return s;
}

long rss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

net::awaitable<bool> open(Ws& ws, std::uint16_t port, const std::string& target, const std::string& auth) {
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::as_tuple(net::use_awaitable));
  if (cec) co_return false;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    if (!auth.empty()) req.set(beast::http::field::authorization, auth);
  }));
  auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, net::as_tuple(net::use_awaitable));
  co_return !hec;
}

struct Latencies {
  std::vector<std::uint32_t> v;
  void add(std::uint64_t sent_ns) { v.push_back(static_cast<std::uint32_t>((now_ns() - sent_ns) / 1000)); }
  void hand_to(Totals& t) {
    std::lock_guard lk(t.mu);
    t.latencies_us.insert(t.latencies_us.end(), v.begin(), v.end());
  }
};

// The host: every packet that comes in goes back to the member it came from.
net::awaitable<void> host_loop(std::shared_ptr<Ws> ws, Totals& t) {
  Latencies lat;
  int left = 0;
  ws->binary(true);
  while (left < kMembers) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws->async_read(b, net::as_tuple(net::use_awaitable));
    if (ec) break;
    std::string frame = beast::buffers_to_string(b.data());
    if (ws->got_text()) {
      if (frame.find("\"leave\"") != std::string::npos) ++left;
      continue;
    }
    // The peer prefix, then one or more records of the member's packets.
    std::string back = frame.substr(0, 4);
    for (std::size_t at = 4; at + 2 + kPacket <= frame.size(); at += 2 + kPacket) {
      lat.add(stamp_of(frame, at));
      t.delivered++;
      back += record(now_ns());
    }
    t.sent += (back.size() - 4) / (2 + kPacket);
    ws->binary(true);
    auto [wec, wn] = co_await ws->async_write(net::buffer(back), net::as_tuple(net::use_awaitable));
    if (wec) break;
  }
  lat.hand_to(t);
  co_await ws->async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
}

// A member: a window of packets to the host; each echo that returns lets one more go.
net::awaitable<void> member_loop(std::shared_ptr<Ws> ws, Totals& t) {
  Latencies lat;
  int in_flight = 0;
  ws->binary(true);
  const int window = t.pace.count() > 0 ? 1 : kWindow;
  net::steady_timer timer(ws->get_executor());
  std::chrono::steady_clock::time_point next;
  auto wait_turn = [&]() -> net::awaitable<void> {
    if (t.pace.count() == 0) co_return;
    timer.expires_at(next);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    next += t.pace;
  };
  while (!t.sending) co_await net::steady_timer(ws->get_executor(), 1ms).async_wait(net::use_awaitable);
  // Paced members start spread over one interval from now, so their sends do not come in bursts.
  next = std::chrono::steady_clock::now() + t.pace * static_cast<std::int64_t>(now_ns() % 1000) / 1000;
  co_await wait_turn();
  for (; in_flight < window; ++in_flight) {
    t.sent++;
    co_await ws->async_write(net::buffer(record(now_ns())), net::as_tuple(net::use_awaitable));
  }
  while (in_flight > 0) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws->async_read(b, net::as_tuple(net::use_awaitable));
    if (ec) break;
    if (ws->got_text()) continue;
    std::string frame = beast::buffers_to_string(b.data());
    for (std::size_t at = 0; at + 2 + kPacket <= frame.size(); at += 2 + kPacket) {
      lat.add(stamp_of(frame, at));
      t.delivered++;
      --in_flight;
    }
    while (t.sending && in_flight < window) {
      co_await wait_turn();
      if (!t.sending) break;
      ++in_flight;
      t.sent++;
      auto [wec, wn] = co_await ws->async_write(net::buffer(record(now_ns())), net::as_tuple(net::use_awaitable));
      if (wec) co_return;
    }
  }
  lat.hand_to(t);
  co_await ws->async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
}

net::awaitable<void> room(net::io_context& ioc, std::uint16_t port, Totals& t) {
  // Each room's connections and coroutines stay on the loop it was started on.
  varolink::Identity host = varolink::Identity::generate();
  std::string id = varolink::derived::room_id(host.device_id().bytes());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto h = std::make_shared<Ws>(ioc);
  if (!co_await open(*h, port, "/v1/rooms/" + id + "/host",
                     varolink::identity::host_authorization(host, static_cast<std::uint64_t>(secs.count())))) {
    t.failed++;
    co_return;
  }
  std::vector<std::shared_ptr<Ws>> members;
  for (int i = 0; i < kMembers; ++i) {
    auto m = std::make_shared<Ws>(ioc);
    if (!co_await open(*m, port, "/v1/rooms/" + id + "/join", "")) {
      t.failed++;
      co_return;
    }
    beast::flat_buffer b;  // "joined"
    co_await m->async_read(b, net::use_awaitable);
    members.push_back(m);
  }
  for (int i = 0; i < kMembers; ++i) {  // the host's "join" frames
    beast::flat_buffer b;
    co_await h->async_read(b, net::use_awaitable);
  }
  t.ready++;
  net::co_spawn(ioc, host_loop(h, t), net::detached);
  for (auto& m : members) net::co_spawn(ioc, member_loop(m, t), net::detached);
}

// The load generators' threads: half the machine's cores, at least 2. A client does about
// the work the service does for it, so this keeps the clients from being what limits the rate.
std::size_t client_loops() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

struct Relayed {
  double packets_per_s = 0;
  double p99_us = 0;
  std::uint64_t lost = 0;
  int failed = 0;
};

// One run of fresh rooms on the service: `pace` between each member's sends, or a window of
// packets in flight when zero.
Relayed relay(std::uint16_t port, std::chrono::nanoseconds pace) {
  Totals t;
  t.pace = pace;
  const std::size_t n = client_loops();
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<net::io_context>(1));
    guards.push_back(net::make_work_guard(*loops.back()));
  }
  for (int r = 0; r < kRooms; ++r) {
    net::io_context& ioc = *loops[static_cast<std::size_t>(r) % n];
    net::co_spawn(ioc, room(ioc, port, t), net::detached);
  }
  std::vector<std::thread> threads;
  for (auto& l : loops) threads.emplace_back([loop = l.get()] { loop->run(); });

  varo::testkit::wait_until([&] { return t.ready + t.failed == kRooms; }, 60s);
  if (t.failed) std::fprintf(stderr, "%d rooms could not be set up\n", t.failed.load());
  auto start = std::chrono::steady_clock::now();
  t.sending = true;
  std::this_thread::sleep_for(kRun);
  t.sending = false;
  auto delivered_at_end = t.delivered.load();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Let what is in flight come home; the members then leave and the hosts close.
  varo::testkit::wait_until([&] { return t.delivered == t.sent; }, 10s);
  guards.clear();
  for (auto& th : threads) th.join();

  Relayed out;
  std::vector<std::uint32_t>& lat = t.latencies_us;
  std::sort(lat.begin(), lat.end());
  out.p99_us = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  out.packets_per_s = static_cast<double>(delivered_at_end) / seconds;
  out.lost = t.sent.load() - t.delivered.load();
  out.failed = t.failed.load();
  return out;
}

varo::testkit::SignalService::Config service_config(const std::string& threads, std::uint16_t port) {
  varo::testkit::SignalService::Config c{
      VARO_BINARY_DIR "/service/varopane-signal", std::nullopt, std::nullopt,
      {"--members-per-room", "8", "--connections-per-second", "100000", "--connection-burst", "100000",
       "--max-connections", "100000", "--connections-per-address", "100000", "--threads", threads,
       "--trust-forwarded-from", varo::testkit::Balancer::kBalancerAddress}};
  c.port = port;
  return c;
}

struct Service {
  varo::testkit::SignalService svc;
  explicit Service(const std::string& threads, std::uint16_t port = 0) : svc(service_config(threads, port)) {
    if (!svc.started()) std::fprintf(stderr, "the service did not start:\n%s", svc.output().c_str());
  }
  // Waits until the last run's rooms have gone.
  void settle() {
    varo::testkit::wait_until([&] { return svc.output().find("host left room") != std::string::npos; }, 5s);
    std::this_thread::sleep_for(1s);
  }
};

bool bad(const Relayed& r) { return r.failed || r.lost; }

// One run of fresh rooms through nginx in front of `instances`.
Relayed through_balancer(const std::vector<Service*>& instances) {
  std::vector<std::uint16_t> ports;
  for (auto* s : instances) ports.push_back(s->svc.port());
  varo::testkit::Balancer lb({VARO_SOURCE_DIR "/service/deploy/nginx/varopane-signal.conf", ports, std::nullopt,
                              std::nullopt, std::nullopt, 4});
  if (!lb.started()) {
    std::fprintf(stderr, "nginx did not start:\n%s", lb.output().c_str());
    Relayed r;
    r.failed = kRooms;
    return r;
  }
  return relay(lb.port(), std::chrono::nanoseconds(0));
}

// Each member's pace for half the deliveries a second of `full`: each member's packet is
// delivered twice (to its host and back).
std::chrono::nanoseconds half_pace(const Relayed& full) {
  const double per_member = full.packets_per_s / 2 / 2 / (kRooms * kMembers);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / per_member));
}

// Processor time of a process and its threads so far, in microseconds.
double cpu_us(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// nginx's worker processes: the children of its master.
std::vector<int> children_of(int parent) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// A room's host, held open through the balancer.
struct JoinRoom {
  std::string id;
  varolink::Identity identity = varolink::Identity::generate();
  std::unique_ptr<Ws> host;
};

// Opens the room's host through the balancer.
bool enter(net::io_context& ioc, std::uint16_t port, JoinRoom& r) {
  r.id = varolink::derived::room_id(r.identity.device_id().bytes());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  r.host = std::make_unique<Ws>(ioc);
  auto ok = std::make_shared<bool>(false);
  net::co_spawn(ioc,
                [&r, port, secs, ok]() -> net::awaitable<void> {
                  *ok = co_await open(*r.host, port, "/v1/rooms/" + r.id + "/host",
                                      varolink::identity::host_authorization(r.identity,
                                                                             static_cast<std::uint64_t>(secs.count())));
                },
                net::detached);
  ioc.restart();
  ioc.run();
  return *ok;
}

struct Joins {
  double p50_us = 0;
  double p99_us = 0;
  int unexpected = 0;  // joins that opened where none should, or the reverse
};

// One join at a time of each of `rooms`, `rounds` times; each should open or not as `opens`.
Joins time_joins(net::io_context& ioc, std::uint16_t port, const std::vector<std::string>& rooms, int rounds,
                 bool opens) {
  std::vector<double> us;
  Joins out;
  for (int round = 0; round < rounds; ++round)
    for (const auto& id : rooms) {
      Ws ws(ioc);
      bool opened = false;
      const auto start = std::chrono::steady_clock::now();
      net::co_spawn(ioc, [&]() -> net::awaitable<void> { opened = co_await open(ws, port, "/v1/rooms/" + id + "/join", ""); },
                    net::detached);
      ioc.restart();
      ioc.run();
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      out.unexpected += opened != opens;
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    out.p50_us = us[us.size() / 2];
    out.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  return out;
}

// The rooms whose host the instance's log has entering.
std::vector<std::string> rooms_on(const varo::testkit::SignalService& svc, const std::vector<JoinRoom>& rooms) {
  std::vector<std::string> out;
  const std::string log = svc.output();
  for (const auto& r : rooms)
    if (log.find("host entered room=" + r.id) != std::string::npos) out.push_back(r.id);
  return out;
}

// Join figures through nginx in front of `three`; the first of them is killed and started
// again on its port. False when a join went otherwise than it should.
bool join_figures(std::array<std::unique_ptr<Service>, 3>& three) {
  constexpr int kJoinRooms = 60;
  constexpr int kRounds = 5;
  std::vector<std::uint16_t> ports;
  for (auto& s : three) ports.push_back(s->svc.port());
  varo::testkit::Balancer lb({VARO_SOURCE_DIR "/service/deploy/nginx/varopane-signal.conf", ports, std::nullopt,
                              std::nullopt, std::nullopt, 2});
  if (!lb.started()) {
    std::fprintf(stderr, "nginx did not start:\n%s", lb.output().c_str());
    return false;
  }
  net::io_context ioc(1);
  std::vector<JoinRoom> rooms(kJoinRooms);
  for (auto& r : rooms)
    if (!enter(ioc, lb.port(), r)) return false;
  std::vector<std::string> all;
  for (auto& r : rooms) all.push_back(r.id);
  // Wait for the log lines that say where each host went.
  varo::testkit::wait_until([&] {
    std::size_t n = 0;
    for (auto& s : three) n += rooms_on(s->svc, rooms).size();
    return n == rooms.size();
  }, 10s);

  std::vector<int> measured{three[0]->svc.pid(), three[1]->svc.pid(), three[2]->svc.pid()};
  for (int w : children_of(lb.pid())) measured.push_back(w);
  auto cpu = [&] {
    double sum = 0;
    for (int pid : measured) sum += cpu_us(pid);
    return sum;
  };
  const double cpu_before = cpu();
  Joins home = time_joins(ioc, lb.port(), all, kRounds, true);
  const double cpu_per_join = (cpu() - cpu_before) / (kJoinRooms * kRounds);
  std::vector<std::string> nowhere;
  for (int i = 0; i < kJoinRooms; ++i) nowhere.push_back(varolink::derived::room_id(varolink::Identity::generate().device_id().bytes()));
  Joins none = time_joins(ioc, lb.port(), nowhere, kRounds, false);

  // The first instance dies; its hosts enter again through nginx and go on to the next
  // instance of their rings. Then it comes back and passes their joins on.
  const std::vector<std::string> moved = rooms_on(three[0]->svc, rooms);
  const std::uint16_t port = three[0]->svc.port();
  ::kill(three[0]->svc.pid(), SIGKILL);
  three[0]->svc.stop();
  three[0].reset();
  for (auto& r : rooms)
    if (std::find(moved.begin(), moved.end(), r.id) != moved.end() && !enter(ioc, lb.port(), r)) return false;
  Joins dead = time_joins(ioc, lb.port(), moved, kRounds, true);
  three[0] = std::make_unique<Service>("1", port);
  if (!three[0]->svc.started()) return false;
  Joins back = time_joins(ioc, lb.port(), moved, kRounds, true);
  const bool passed_on = !moved.empty() && three[0]->svc.output().find("refused a join of room=" + moved.front()) != std::string::npos;

  std::printf("figure signal_join_p50_us_home %.0f us\n", home.p50_us);
  std::printf("figure signal_join_p99_us_home %.0f us\n", home.p99_us);
  std::printf("figure signal_join_p50_us_no_host %.0f us\n", none.p50_us);
  std::printf("figure signal_join_p99_us_no_host %.0f us\n", none.p99_us);
  std::printf("figure signal_join_p50_us_instance_dead %.0f us\n", dead.p50_us);
  std::printf("figure signal_join_p99_us_instance_dead %.0f us\n", dead.p99_us);
  std::printf("figure signal_join_p50_us_instance_back %.0f us\n", back.p50_us);
  std::printf("figure signal_join_p99_us_instance_back %.0f us\n", back.p99_us);
  std::printf("figure signal_join_cpu_us %.0f us\n", cpu_per_join);
  std::printf("figure signal_join_moved_rooms %zu rooms\n", moved.size());
  std::fflush(stdout);
  const int unexpected = home.unexpected + none.unexpected + dead.unexpected + back.unexpected;
  if (unexpected) std::fprintf(stderr, "%d joins went otherwise than they should\n", unexpected);
  if (!passed_on) std::fprintf(stderr, "the instance that came back passed no join on\n");
  return unexpected == 0 && passed_on;
}

}  // namespace

int main() {
  // One thread: the rate the threads are measured against.
  Relayed single, single_half;
  {
    Service one("1");
    if (!one.svc.started()) return 1;
    std::this_thread::sleep_for(200ms);
    single = relay(one.svc.port(), std::chrono::nanoseconds(0));
    std::printf("figure signal_relay_packets_per_s_1_thread %.0f packets/s\n", single.packets_per_s);
    std::printf("figure signal_relay_p99_us_1_thread %.0f us\n", single.p99_us);
    std::fflush(stdout);
    if (single.packets_per_s > 0) {
      one.settle();
      single_half = relay(one.svc.port(), half_pace(single));
      std::printf("figure signal_relay_half_rate_p99_us_1_thread %.0f us\n", single_half.p99_us);
      std::fflush(stdout);
    }
    one.svc.stop();
  }

  // The service and its clients share the machine: each gets half of its cores.
  const std::string threads = std::to_string(std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2)));
  Service many(threads);
  if (!many.svc.started()) return 1;
  std::this_thread::sleep_for(200ms);
  long rss_start = rss_kb(many.svc.pid());
  Relayed full = relay(many.svc.port(), std::chrono::nanoseconds(0));
  many.settle();
  long rss_end = rss_kb(many.svc.pid());
  std::printf("figure signal_relay_threads %s threads\n", threads.c_str());
  std::printf("figure signal_relay_packets_per_s %.0f packets/s\n", full.packets_per_s);
  std::printf("figure signal_relay_p99_us %.0f us\n", full.p99_us);
  std::printf("figure signal_relay_lost_packets %llu packets\n", static_cast<unsigned long long>(full.lost));
  std::printf("figure signal_rss_growth_kb %ld kB\n", rss_end - rss_start);
  std::fflush(stdout);

  Relayed half;
  if (full.packets_per_s > 0) {
    half = relay(many.svc.port(), half_pace(full));
    std::printf("figure signal_relay_half_rate_packets_per_s %.0f packets/s\n", half.packets_per_s);
    std::printf("figure signal_relay_half_rate_p99_us %.0f us\n", half.p99_us);
  }
  many.settle();

  Relayed balanced = through_balancer({&many});
  std::printf("figure signal_relay_packets_per_s_balancer %.0f packets/s\n", balanced.packets_per_s);
  std::printf("figure signal_relay_p99_us_balancer %.0f us\n", balanced.p99_us);
  if (full.packets_per_s > 0)
    std::printf("figure signal_relay_balancer_to_direct %.2f ratio\n", balanced.packets_per_s / full.packets_per_s);
  std::fflush(stdout);
  many.svc.stop();

  // Single-thread instances, so that three of them have the cores that one lacks.
  std::array<std::unique_ptr<Service>, 3> instances{std::make_unique<Service>("1"), std::make_unique<Service>("1"),
                                                    std::make_unique<Service>("1")};
  for (auto& i : instances)
    if (!i->svc.started()) return 1;
  Relayed one_behind = through_balancer({instances[0].get()});
  instances[0]->settle();
  Relayed three = through_balancer({instances[0].get(), instances[1].get(), instances[2].get()});
  std::printf("figure signal_relay_packets_per_s_1_instance %.0f packets/s\n", one_behind.packets_per_s);
  std::printf("figure signal_relay_packets_per_s_3_instances %.0f packets/s\n", three.packets_per_s);
  std::printf("figure signal_relay_p99_us_1_instance %.0f us\n", one_behind.p99_us);
  std::printf("figure signal_relay_p99_us_3_instances %.0f us\n", three.p99_us);
  if (one_behind.packets_per_s > 0)
    std::printf("figure signal_relay_3_instances_to_1 %.2f ratio\n", three.packets_per_s / one_behind.packets_per_s);
  std::fflush(stdout);
  for (auto& i : instances) i->settle();
  const bool joins_good = join_figures(instances);
  return bad(single) || bad(single_half) || bad(full) || bad(half) || bad(balanced) || bad(one_behind) ||
                 bad(three) || !joins_good
             ? 1
             : 0;
}
