// Wake-on-LAN: MAC and address reading, the subnet choice, and real magic packets between two
// network namespaces that the test makes (a private LAN on a veth pair; nothing leaves it).
#include "client/session/wake.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/log.h"
#include "testkit/netns.h"

namespace varopane::client::session::wake {
namespace {

// Checks the wake-up code in two stages. Tables of plain values first cover MAC parsing, the
// packet's bytes and the subnet arithmetic. Then a fixture links two namespaces, opens a listener
// inside the host's one, runs each send inside the client's one, and reads what arrived. Datagrams
// queue on that one listener in the order they were sent, so the tests call receive() in that
// order and treat the first result as proof of what was, or was not, sent before it.
constexpr Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  // The result is in host byte order, so ip(192, 168, 1, 5) is 0xC0A80105. The parts are unsigned
  // because shifting a signed 192 left by 24 would overflow an int.
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(WakeMac, ReadsOnlySixTwoDigitPartsWithOneSeparator) {
  const MacAddress aabb = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  struct Case {
    const char* text;
    std::optional<MacAddress> mac;
  };
  // The all-zero and all-ones addresses are well formed but still expected to be refused, with
  // either separator. Blanks are not trimmed.
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", aabb},          {"AA-BB-CC-DD-EE-FF", aabb},
      {"aA:bB:cc:DD:ee:Ff", aabb},          {"01:02:03:04:05:06", MacAddress{1, 2, 3, 4, 5, 6}},
      {"aa:bb-cc:dd:ee:ff", std::nullopt},  // a "-" anywhere makes "-" the separator
      {"aabb.ccdd.eeff", std::nullopt},     {"aabbccddeeff", std::nullopt},
      {"aa:bb:cc:dd:ee", std::nullopt},     {"aa:bb:cc:dd:ee:ff:00", std::nullopt},
      {"aa:bb:cc:dd:ee:f", std::nullopt},   {"aa:bb:cc:dd:ee:fff", std::nullopt},
      {" aa:bb:cc:dd:ee:ff", std::nullopt}, {"aa:bb:cc:dd:ee:ff ", std::nullopt},
      {"aa:bb:cc:dd:ee:fg", std::nullopt},  {"aa:bb:cc:dd:ee:", std::nullopt},
      {"aa::bb:cc:dd:ee", std::nullopt},    {"", std::nullopt},
      {"00:00:00:00:00:00", std::nullopt},  {"ff:ff:ff:ff:ff:ff", std::nullopt},
      {"FF-FF-FF-FF-FF-FF", std::nullopt},
  };
  // Comparing whole optionals checks the refusal and the parsed value in one step.
  for (const Case& c : cases) EXPECT_EQ(parse_mac(c.text), c.mac) << '"' << c.text << '"';

  const auto packet = magic_packet(aabb);
  // Six bytes of 0xFF and sixteen copies of the six-byte address make 6 + 16 * 6 = 102. The size
  // is asserted because the loops below index up to byte 101.
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  // Bytes 6 and 12 must both be aabb[0], and the last one, 101, is aabb[5] because 95 % 6 = 5.
  for (std::size_t i = 6; i < 102; ++i) ASSERT_EQ(packet[i], aabb[(i - 6) % 6]) << i;
}

TEST(WakeSubnet, PicksTheFirstInterfaceOnTheHostsSubnet) {
  const InterfaceAddr lan{ip(192, 168, 1, 5), ip(255, 255, 255, 0)};
  const InterfaceAddr other{ip(10, 0, 0, 2), ip(255, 0, 0, 0)};
  const InterfaceAddr lan2{ip(192, 168, 1, 6), ip(255, 255, 255, 0)};
  const InterfaceAddr loopback{ip(127, 0, 0, 1), ip(255, 0, 0, 0)};
  // The three fields are the interface's own address to send from, the host, and the subnet's
  // broadcast address.
  const WakeTarget to20{ip(192, 168, 1, 5), ip(192, 168, 1, 20), ip(192, 168, 1, 255)};
  struct Case {
    const char* what;
    std::optional<std::string> ipv4;
    std::vector<InterfaceAddr> interfaces;
    std::optional<WakeTarget> target;
  };
  const Case cases[] = {
      {"the LAN interface", "192.168.1.20", {loopback, other, lan}, to20},
      {"first of two on the subnet", "192.168.1.20", {lan, lan2}, to20},
      {"first of two, other order",
       "192.168.1.20",
       {lan2, lan},
       WakeTarget{ip(192, 168, 1, 6), ip(192, 168, 1, 20), ip(192, 168, 1, 255)}},
      {"no address", std::nullopt, {lan}, std::nullopt},
      {"leading zero", "192.168.001.20", {lan}, std::nullopt},
      {"0 is a number",
       "10.0.0.7",
       {other},
       WakeTarget{ip(10, 0, 0, 2), ip(10, 0, 0, 7), ip(10, 255, 255, 255)}},
      {"blanks after it", "192.168.1.20 ", {lan}, std::nullopt},
      {"sixteen characters", "1192.168.100.200", {lan}, std::nullopt},
      {"three parts", "192.168.1", {lan}, std::nullopt},
      {"five parts", "192.168.1.20.1", {lan}, std::nullopt},
      {"over 255", "192.168.1.256", {lan}, std::nullopt},
      {"empty part", "192.168..20", {lan}, std::nullopt},
      {"sign", "192.168.1.+2", {lan}, std::nullopt},
      {"subnet's own address", "192.168.1.0", {lan}, std::nullopt},
      {"subnet's broadcast", "192.168.1.255", {lan}, std::nullopt},
      {"the host is this PC", "192.168.1.5", {lan}, std::nullopt},
      {"host mask only", "192.168.1.20", {{ip(192, 168, 1, 5), 0xFFFFFFFFu}}, std::nullopt},
      {"zero mask", "192.168.1.20", {{ip(192, 168, 1, 5), 0}}, std::nullopt},
      {"other subnet", "192.168.2.20", {lan, other}, std::nullopt},
      {"no interfaces", "192.168.1.20", {}, std::nullopt},
      {"a mask with a hole is used as it is",
       "192.168.7.5",
       {{ip(192, 168, 1, 5), ip(255, 255, 0, 255)}},
       WakeTarget{ip(192, 168, 1, 5), ip(192, 168, 7, 5), ip(192, 168, 255, 5)}},
  };
  for (const Case& c : cases) {
    // The MAC is valid in every row, so only the address and the interfaces can decide the result.
    EXPECT_EQ(find_subnet(WakeInfo{"aa:bb:cc:dd:ee:ff", c.ipv4, std::nullopt}, c.interfaces), c.target)
        << c.what;
    // Without a subnet nothing is sent.
    if (!c.target) {
      EXPECT_FALSE(send_magic_packet(WakeInfo{"aa:bb:cc:dd:ee:ff", c.ipv4, std::nullopt}, c.interfaces))
          << c.what;
    }
  }
  EXPECT_EQ(format_ipv4(ip(192, 168, 1, 255)), "192.168.1.255");
}

// Both addresses are in host byte order, ready to compare with ip(). The destination stays 0 if
// the datagram came without packet info.
struct Received {
  std::vector<std::uint8_t> bytes;
  Ipv4 from = 0;
  Ipv4 to = 0;  // the destination address the datagram carried
};

// Two namespaces on one veth pair: the client's (10.77.0.1/24) and the sleeping host's
// (10.77.0.2/24) with a listener on port 9.
class WakeLan : public testing::Test {
 protected:
  // These repeat the addresses written as text in SetUp, so the two have to change together.
  static constexpr Ipv4 kClient = ip(10, 77, 0, 1);
  static constexpr Ipv4 kHost = ip(10, 77, 0, 2);
  static constexpr Ipv4 kBroadcast = ip(10, 77, 0, 255);
  static constexpr Ipv4 kMask = ip(255, 255, 255, 0);

  // A skip or a failed assertion here leaves listener_ at -1. TearDown still runs then, and closes
  // nothing.
  void SetUp() override {
    std::string why;
    if (!varo::testkit::NetNamespaces::available(&why)) GTEST_SKIP() << why;
    // The position in this list is the index used in later calls: 0 is the client, 1 the host.
    net_.emplace(std::vector<std::string>{"wake-client", "wake-host"});
    ASSERT_TRUE(net_->link(0, "lan0", 1, "lan1")) << net_->error();
    // "brd +" sets the broadcast address by filling the host bits with ones, here 10.77.0.255.
    ASSERT_TRUE(net_->ip(0, "addr add 10.77.0.1/24 brd + dev lan0")) << net_->error();
    ASSERT_TRUE(net_->ip(1, "addr add 10.77.0.2/24 brd + dev lan1")) << net_->error();
    // A socket stays in the namespace it was created in, so the descriptor can be polled and read
    // later from outside.
    auto listener = net_->value_inside(1, [] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // Unicast and broadcast carry the same bytes, so the tests need the destination address to
      // tell them apart. This option delivers it with each datagram.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(kWakePort);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    });
    // Two things can go wrong: the call inside the namespace, or the socket itself, which shows as
    // -1 below.
    ASSERT_TRUE(listener) << net_->error();
    listener_ = *listener;
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  // What the client sees as its interfaces, read inside its namespace.
  std::vector<InterfaceAddr> client_interfaces() {
    auto found = net_->value_inside(0, ipv4_interfaces);
    EXPECT_TRUE(found) << net_->error();
    return found.value_or(std::vector<InterfaceAddr>{});
  }
  bool send_from_client(const WakeInfo& info, const std::vector<InterfaceAddr>& interfaces) {
    // The lambda borrows both arguments, which is fine because its result is back before this
    // function returns.
    auto sent = net_->value_inside(0, [&] { return send_magic_packet(info, interfaces); });
    EXPECT_TRUE(sent) << net_->error();
    // A call that could not run also returns false, but the check above has already failed the
    // test, so it cannot pass for a refusal.
    return sent.value_or(false);
  }

  // The next datagram on port 9 of the host's namespace, waiting at most 5 s.
  std::optional<Received> receive() {
    pollfd p{listener_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1. Both mean that no datagram was received.
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    Received r;
    // Far more room than the 102 bytes expected, so a packet that is too long shows its extra
    // bytes instead of being cut to fit.
    r.bytes.resize(2048);
    sockaddr_in from{};
    iovec iov{r.bytes.data(), r.bytes.size()};
    // The CMSG macros read cmsghdr structures straight out of this buffer, so it needs their
    // alignment.
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(listener_, &msg, 0);
    if (n < 0) return std::nullopt;
    // Cut to the received length, so that comparing the vectors also compares the sizes.
    r.bytes.resize(static_cast<std::size_t>(n));
    r.from = ntohl(from.sin_addr.s_addr);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        r.to = ntohl(reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr);
    return r;
  }

  // Made only once SetUp knows namespaces are available. It is destroyed after TearDown, so the
  // listener closes first.
  std::optional<varo::testkit::NetNamespaces> net_;
  int listener_ = -1;
};

TEST_F(WakeLan, MagicPacketReachesTheHostThenItsSubnetsBroadcast) {
  std::vector<InterfaceAddr> interfaces = client_interfaces();
  EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), InterfaceAddr{kClient, kMask}), interfaces.end());
  EXPECT_NE(
      std::find(interfaces.begin(), interfaces.end(), InterfaceAddr{ip(127, 0, 0, 1), ip(255, 0, 0, 0)}),
      interfaces.end());

  const WakeInfo info{"AA-BB-CC-DD-EE-01", "10.77.0.2", "unused"};
  ASSERT_TRUE(send_from_client(info, interfaces));
  const auto expected = magic_packet(*parse_mac(info.mac));
  const std::vector<std::uint8_t> bytes(expected.begin(), expected.end());
  auto unicast = receive();
  ASSERT_TRUE(unicast);
  EXPECT_EQ(unicast->bytes, bytes);
  EXPECT_EQ(unicast->from, kClient);
  EXPECT_EQ(unicast->to, kHost);
  auto broadcast = receive();
  ASSERT_TRUE(broadcast);
  EXPECT_EQ(broadcast->bytes, bytes);
  EXPECT_EQ(broadcast->from, kClient);
  EXPECT_EQ(broadcast->to, kBroadcast);
}

// Shows that nothing was sent without waiting for a timeout: a stray packet from a refused request
// would be queued ahead of the good one.
TEST_F(WakeLan, RefusedRequestsSendNothing) {
  const std::vector<InterfaceAddr> interfaces = client_interfaces();
  for (const char* mac :
       {"aa:bb-cc:dd:ee:ff", "aa:bb:cc:dd:ee", "00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff", "wake me"})
    EXPECT_FALSE(send_from_client(WakeInfo{mac, "10.77.0.2", std::nullopt}, interfaces)) << mac;
  EXPECT_FALSE(send_from_client(WakeInfo{"aa:bb:cc:dd:ee:01", "10.78.0.2", std::nullopt}, interfaces));
  EXPECT_FALSE(send_from_client(WakeInfo{"aa:bb:cc:dd:ee:01", std::nullopt, std::nullopt}, interfaces));

  // The first datagram the host sees is the one of the good request that follows.
  ASSERT_TRUE(send_from_client(WakeInfo{"aa:bb:cc:dd:ee:02", "10.77.0.2", std::nullopt}, interfaces));
  auto first = receive();
  ASSERT_TRUE(first);
  // Byte 11 ends the first copy of the address. The requests refused for their IP address use a
  // MAC ending in 01, so 02 can only be the good request.
  EXPECT_EQ(first->bytes[6 + 5], 0x02);
  EXPECT_EQ(first->to, kHost);
}

TEST_F(WakeLan, AnUnboundSocketReportsNothingSent) {
  varo::log::Capture log;
  // An address this PC does not have: the socket cannot be bound there.
  EXPECT_FALSE(send_from_client(WakeInfo{"aa:bb:cc:dd:ee:03", "10.77.0.2", std::nullopt},
                                {{ip(10, 77, 0, 9), kMask}}));
  EXPECT_TRUE(log.has("no wake-up socket on 10.77.0.9: Cannot assign requested address"));
  auto events = log.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().target, "varopane::client::session::wake");
  EXPECT_EQ(events.back().level, varo::log::Level::warn);
}

TEST_F(WakeLan, AFailedSendStillLeavesTheBroadcast) {
  // The route to the host refuses traffic: the unicast fails, the broadcast still goes out.
  ASSERT_TRUE(net_->ip(0, "route add prohibit 10.77.0.2/32")) << net_->error();
  varo::log::Capture log;
  // One of the two sends is enough for a true result.
  EXPECT_TRUE(
      send_from_client(WakeInfo{"aa:bb:cc:dd:ee:04", "10.77.0.2", std::nullopt}, client_interfaces()));
  EXPECT_TRUE(log.has("magic packet to 10.77.0.2:9: Permission denied"));
  auto got = receive();
  ASSERT_TRUE(got);
  // The broadcast is first in the queue, so no unicast went out before it.
  EXPECT_EQ(got->to, kBroadcast);
  EXPECT_EQ(got->bytes.size(), 102u);

  // Both refused: nothing went out, and the caller hears so.
  ASSERT_TRUE(net_->ip(0, "route replace prohibit 10.77.0.255/32 table local")) << net_->error();
  // Without this, the message from the first round would satisfy the unicast check below.
  log.clear();
  EXPECT_FALSE(
      send_from_client(WakeInfo{"aa:bb:cc:dd:ee:04", "10.77.0.2", std::nullopt}, client_interfaces()));
  EXPECT_TRUE(log.has("magic packet to 10.77.0.2:9: Permission denied"));
  EXPECT_TRUE(log.has("magic packet to 10.77.0.255:9: Permission denied"));
}

}  // namespace
}  // namespace varopane::client::session::wake
