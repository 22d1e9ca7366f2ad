// Candidate gathering on a virtual clock: what a list holds, when gathering runs again, and a
// real address change inside a pair of network namespaces.
#include "link/net/gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "mux_fixture.h"
#include "testkit/netns.h"
#include "testkit/testkit.h"
#include "link/net/mux.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;
using test::LoopbackSocket;

SocketAddress sa(std::string_view t) { return SocketAddress::parse(t).value(); }

// A STUN server that answers every request with one fixed mapped address and counts them.
class AnsweringServer {
 public:
  explicit AnsweringServer(SocketAddress mapped) : mapped_(mapped), thread_([this] { serve(); }) {}
  ~AnsweringServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return socket_.address().to_string(); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      auto r = socket_.receive(20ms);
      if (!r || r->second.size() != 20) continue;
      stun::TransactionId id;
      std::copy(r->second.begin() + 8, r->second.end(), id.begin());
      ++requests_;
      socket_.send_to(r->first, test::binding_success(id, mapped_));
    }
  }
  LoopbackSocket socket_;
  SocketAddress mapped_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Local addresses the test can change, counting how often they are asked for.
struct FakeLocal {
  std::mutex mu;
  addr::LocalAddresses now;
  std::atomic<int> calls{0};
  std::function<addr::LocalAddresses()> fn() {
    return [this] {
      ++calls;
      std::lock_guard lock(mu);
      return now;
    };
  }
  void set(std::string_view v4) {
    std::lock_guard lock(mu);
    now.ipv4 = IpAddress::parse(v4);
  }
};

struct Rig {
  varo::Runtime rt{2, "varopane-test"};
  varo::VirtualClock clock;
  std::shared_ptr<Mux> mux;
  uint16_t port = 0;
  varo::Watch<bool> stop{false};
  Rig() {
    auto fd = addr::bind_link_socket();
    EXPECT_TRUE(fd.ok());
    mux = Mux::bind(rt.executor(), *fd, RelayQueue(kRelayQueueSize), clock).value();
    port = *mux->local_port();
  }
  ~Rig() {
    stop.set(true);
    mux->close();
  }
  // Waits until the gathering task is parked in its 5-second wait (not in a STUN attempt).
  bool parked_in_tick() {
    return varo::testkit::wait_until(
        [&] { return clock.sleeper_count() == 1 && clock.next_deadline() == clock.now() + gather::kTick; });
  }
  SocketAddress at(std::string_view ip) { return SocketAddress(*IpAddress::parse(ip), port); }
};

gather::Candidates wait_for_list(varo::Watch<gather::Candidates>& w, uint64_t after_version) {
  EXPECT_TRUE(varo::testkit::wait_until([&] { return w.version() > after_version; }));
  return w.get();
}

TEST(Gather, GathersAgainOnAddressChangeAndEvery120Seconds) {
  Rig r;
  AnsweringServer server(sa("81.0.2.9:4000"));
  FakeLocal local;
  local.set("192.168.1.20");
  gather::GatherOptions options;
  options.stun_servers = {server.address(), server.address()};
  options.local_addresses = local.fn();
  auto list = gather::start(r.rt.executor(), r.mux, options, r.stop, r.clock);

  // The second server saw the same address: added once.
  EXPECT_EQ(wait_for_list(list, 0), (gather::Candidates{r.at("192.168.1.20"), sa("81.0.2.9:4000")}));
  EXPECT_EQ(server.requests(), 2);
  ASSERT_TRUE(r.parked_in_tick());

  // Nothing changed: a tick costs one local probe and no STUN query; nobody is woken.
  int probes = local.calls;
  r.clock.advance(gather::kTick);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return local.calls == probes + 1; }));
  ASSERT_TRUE(r.parked_in_tick());
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(list.version(), 1u);

  // Another network: the next tick gathers and publishes.
  local.set("192.168.1.30");
  r.clock.advance(gather::kTick);
  EXPECT_EQ(wait_for_list(list, 1), (gather::Candidates{r.at("192.168.1.30"), sa("81.0.2.9:4000")}));
  ASSERT_TRUE(r.parked_in_tick());
  EXPECT_EQ(server.requests(), 4);

  // 120 s after that gathering the servers are asked again; the same outcome wakes nobody.
  for (int i = 0; i < 23; ++i) {
    r.clock.advance(gather::kTick);
    ASSERT_TRUE(r.parked_in_tick());
  }
  EXPECT_EQ(server.requests(), 4);
  r.clock.advance(gather::kTick);  // 120 s
  ASSERT_TRUE(varo::testkit::wait_until([&] { return server.requests() == 6; }));
  ASSERT_TRUE(r.parked_in_tick());
  EXPECT_EQ(list.version(), 2u);

  // The stop signal ends the task within its wait, and the watch closes.
  r.stop.set(true);
  EXPECT_TRUE(varo::testkit::wait_until([&] { return list.is_closed(); }));
}

TEST(Gather, LoopbackFirstAndLoopbackOnly) {
  Rig r;
  AnsweringServer server(sa("81.0.2.9:4000"));
  FakeLocal local;
  local.set("192.168.1.20");
  gather::GatherOptions options;
  options.stun_servers = {server.address(), server.address()};
  options.local_addresses = local.fn();
  options.include_loopback = true;
  varo::Watch<bool> stop1(false);
  auto with = gather::start(r.rt.executor(), r.mux, options, stop1, r.clock);
  EXPECT_EQ(wait_for_list(with, 0),
            (gather::Candidates{r.at("127.0.0.1"), r.at("192.168.1.20"), sa("81.0.2.9:4000")}));
  ASSERT_TRUE(r.parked_in_tick());
  stop1.close();  // losing the stop signal's sender ends the task too
  EXPECT_TRUE(varo::testkit::wait_until([&] { return with.is_closed(); }));

  const int calls = local.calls, requests = server.requests();
  options.loopback_only = true;
  auto only = gather::start(r.rt.executor(), r.mux, options, r.stop, r.clock);
  EXPECT_EQ(wait_for_list(only, 0), gather::Candidates{r.at("127.0.0.1")});
  ASSERT_TRUE(r.parked_in_tick());
  EXPECT_EQ(local.calls, calls);
  EXPECT_EQ(server.requests(), requests);
}

TEST(Gather, NoSocketNoGathering) {
  varo::Runtime rt(1, "varopane-test");
  auto mux = Mux::bind(rt.executor(), std::nullopt, RelayQueue(kRelayQueueSize)).value();
  auto list = gather::start(rt.executor(), mux, {}, varo::Watch<bool>(false));
  EXPECT_TRUE(list.is_closed());
  EXPECT_TRUE(list.get().empty());
}

// Runs inside the first namespace (the test below re-executes this binary there): gathers with
// the system's own address discovery, changes the veth address and expects a new list.
TEST(GatherNetnsChild, Run) {
  const char* dev = std::getenv("VARO_GATHER_NETNS_DEV");
  if (!dev) GTEST_SKIP() << "runs only inside the namespace made by Gather.VethAddressChange";
  Rig r;
  gather::GatherOptions options;
  options.stun_servers = {"", ""};  // no STUN server in this little network
  auto list = gather::start(r.rt.executor(), r.mux, options, r.stop, r.clock);
  EXPECT_EQ(wait_for_list(list, 0), gather::Candidates{r.at("10.77.1.1")});
  ASSERT_TRUE(r.parked_in_tick());

  const std::string d = dev;
  auto moved = varo::testkit::run_command("ip addr flush dev " + d + " && ip addr add 10.77.1.5/24 dev " + d +
                                          " && ip route replace default via 10.77.1.2 2>&1");
  ASSERT_EQ(moved.code, 0) << moved.output;
  r.clock.advance(gather::kTick);
  EXPECT_EQ(wait_for_list(list, 1), gather::Candidates{r.at("10.77.1.5")});

  // Without a default route the routing table names no source, and the interface's address is
  // not offered in its place.
  auto unrouted = varo::testkit::run_command("ip route del default 2>&1");
  ASSERT_EQ(unrouted.code, 0) << unrouted.output;
  EXPECT_FALSE(addr::probe_local_ip(SocketAddress::v4({0, 0, 0, 0}, 0), SocketAddress::v4({1, 1, 1, 1}, 53)));
  EXPECT_EQ(addr::local_addresses(), addr::LocalAddresses{});
}

TEST(Gather, VethAddressChangePublishesNewList) {
  std::string why;
  if (!varo::testkit::NetNamespaces::available(&why)) GTEST_FAIL() << why;
  varo::testkit::NetNamespaces ns({"gather-a", "gather-b"});
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.link(0, "va0", 1, "vb0")) << ns.error();
  ASSERT_TRUE(ns.ip(0, "addr add 10.77.1.1/24 dev va0")) << ns.error();
  ASSERT_TRUE(ns.ip(1, "addr add 10.77.1.2/24 dev vb0")) << ns.error();
  ASSERT_TRUE(ns.ip(0, "route add default via 10.77.1.2")) << ns.error();

  varo::testkit::TempDir dir;
  auto argv = ns.exec_prefix(0);
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=GatherNetnsChild.Run");
  varo::testkit::Child child(argv, dir / "child.log", {"VARO_GATHER_NETNS_DEV=va0"});
  auto status = child.wait(20000ms);
  std::string log = varo::testkit::read_file(dir / "child.log");
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(*status, 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

}  // namespace
}  // namespace varolink
